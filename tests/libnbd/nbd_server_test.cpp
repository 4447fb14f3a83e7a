// The request checks and error mapping as tables, the read-only flag per connection, secrets
// kept out of the logs, and the stop of a server with clients in every state.
#include <chrono>
#include <thread>

#include "libnbd/nbd_test_util.h"
#include "libpal/env/os_time.h"

using namespace test_util;
using namespace nbd_test;

namespace {

// Every row runs through nbd_request_check against a 1 MiB export, and then through an
// encode/decode round trip.
TEST(NbdProto, RequestCheckTable) {
    // 1 << 20 = 1048576 bytes, so offset size - 1 is the last valid byte.
    const int64_t size = 1 << 20;
    // The expected verdict of one request: its action, its error code, and its payload, which is
    // the number of data bytes the checker reports for the request.
    struct row {
        const char *what;
        nbd_request req;
        bool readonly;
        int32_t action;
        uint32_t error;
        uint32_t payload;
    } rows[] = {
        {"read", {NBD_REQUEST_MAGIC, 0, NBD_CMD_READ, 1, 0, 4096}, false, NBD_REQ_RUN, 0, 0},
        {"read to the end",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_READ, 1, size - 1, 1},
         true,
         NBD_REQ_RUN,
         0,
         0},
        {"read past",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_READ, 1, size - 1, 2},
         false,
         NBD_REQ_ERROR,
         NBD_EINVAL,
         0},
        {"wrap",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_READ, 1, ~0ull, 2},
         false,
         NBD_REQ_ERROR,
         NBD_EINVAL,
         0},
        {"write fua", {NBD_REQUEST_MAGIC, 1, NBD_CMD_WRITE, 1, 0, 512}, false, NBD_REQ_RUN, 0, 512},
        {"write ro",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_WRITE, 1, 0, 512},
         true,
         NBD_REQ_ERROR,
         NBD_EPERM,
         512},
        {"trim ro",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_TRIM, 1, 0, 512},
         true,
         NBD_REQ_ERROR,
         NBD_EPERM,
         0},
        {"zeroes ro",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_WRITE_ZEROES, 1, 0, 512},
         true,
         NBD_REQ_ERROR,
         NBD_EPERM,
         0},
        {"write oversize",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_WRITE, 1, 0, 0xFFFFFFFFu},
         false,
         NBD_REQ_ERROR,
         NBD_EINVAL,
         0xFFFFFFFFu},
        {"write bad flag",
         {NBD_REQUEST_MAGIC, 4, NBD_CMD_WRITE, 1, 0, 16},
         false,
         NBD_REQ_ERROR,
         NBD_EINVAL,
         16},
        {"trim larger than the cap",
         {NBD_REQUEST_MAGIC, 0, NBD_CMD_TRIM, 1, 0, (uint32_t)size},
         false,
         NBD_REQ_RUN,
         0,
         0},
        {"flush", {NBD_REQUEST_MAGIC, 0, NBD_CMD_FLUSH, 1, 0, 0}, true, NBD_REQ_RUN, 0, 0},
        {"disc", {NBD_REQUEST_MAGIC, 0, NBD_CMD_DISC, 1, 0, 0}, false, NBD_REQ_DISC, 0, 0},
        {"unknown", {NBD_REQUEST_MAGIC, 0, 5, 1, 0, 0}, false, NBD_REQ_ERROR, NBD_EINVAL, 0},
        {"bad magic", {0x25609514, 0, NBD_CMD_READ, 1, 0, 0}, false, NBD_REQ_CLOSE, 0, 0},
    };
    // Each row is checked by value, and its label is streamed into the failure message so that a
    // failing row can be identified.
    for (const row &r : rows) {
        // The expected payload is a write's length even where the verdict is an error (512 for
        // "write ro", 0xFFFFFFFF for "write oversize"), and 0 for trim, zeroes and the other
        // commands that carry no data.
        nbd_req_verdict v = nbd_request_check(&r.req, size, r.readonly);
        EXPECT_EQ(v.action, r.action) << r.what;
        EXPECT_EQ(v.error, r.error) << r.what;
        EXPECT_EQ(v.payload, r.payload) << r.what;
        // Wire round trip.
        nbd_request_wire w;
        // back is zero-initialized before decoding so that memcmp over the whole struct compares
        // only what decode wrote.
        nbd_request back{};
        nbd_request_encode(&r.req, &w);
        nbd_request_decode(&w, &back);
        // Encoding to the wire form and decoding it must reproduce the request exactly, bad magic
        // and unknown command included.
        EXPECT_EQ(memcmp(&back, &r.req, sizeof back), 0) << r.what;
    }
}

TEST(NbdProto, ErrorMappingAndInfoLengths) {
    struct {
        verr code;
        uint32_t error;
    } map[] = {{-250, NBD_EIO},    {-254, NBD_EIO},    {-147, NBD_EIO},  {-148, NBD_EIO},
               {-128, NBD_ENOSPC}, {-152, NBD_ENOSPC}, {-38, NBD_EPERM}, {-8, NBD_ENOMEM},
               {-1, NBD_EINVAL},   {0, NBD_EINVAL}};
    // Each status code must map to the listed NBD error; codes not listed here, 0 among them, are
    // expected to give NBD_EINVAL.
    for (auto &m : map)
        EXPECT_EQ(nbd_error_from_status(m.code), m.error) << m.code;
    // The expected results are pinned by value; at 0xFFFFFFFF, moving the second argument from
    // 4096 to 4097 flips the result from 0 to 1.
    EXPECT_EQ(nbd_info_opt_check(3, 0), -1);
    EXPECT_EQ(nbd_info_opt_check(5, 0), 1);
    EXPECT_EQ(nbd_info_opt_check(6, 0), 0);
    EXPECT_EQ(nbd_info_opt_check(10, 5), 1);
    EXPECT_EQ(nbd_info_opt_check(0xFFFFFFFFu, 4097), 1);
    EXPECT_EQ(nbd_info_opt_check(0xFFFFFFFFu, 4096), 0);
    // 13 = 4 (name length field) + 3 (name) + 2 (request count) + 2 x 2 (two 16-bit requests), the
    // same layout raw_client::info_data builds.
    EXPECT_TRUE(nbd_info_opt_len_matches(4 + 3 + 2 + 4, 3, 2));
    // 4 + 4096 + 2 + 2 x 65535 = 135172, which is not 0xFFFFFFFF, so the length must not match.
    EXPECT_FALSE(nbd_info_opt_len_matches(0xFFFFFFFFu, 4096, 0xFFFF));
}

TEST(NbdServer, ReadOnlyFlagIsCopiedPerConnection) {
    temp_dir d("ktbd_nbds");
    std::string f = d.file("a.img");
    make_pattern_file(f, 65536);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    raw_client a(srv.port());
    ASSERT_TRUE(a.handshake());
    uint16_t flags = 0;
    ASSERT_TRUE(a.go(f, nullptr, &flags));
    EXPECT_EQ(flags, NBD_TFLAGS_RO);
    // The global flag changes only after connection a has finished NBD_OPT_GO, so a must keep the
    // read-only flags it was given.
    nbd_set_readonly(0);
    raw_client b(srv.port());
    ASSERT_TRUE(b.handshake());
    ASSERT_TRUE(b.go(f, nullptr, &flags));
    EXPECT_EQ(flags, NBD_TFLAGS_RW);
    // The first connection keeps its read-only access.
    ASSERT_TRUE(a.request(NBD_CMD_WRITE, 0, 1, 0, 4, "abcd"));
    EXPECT_EQ(a.read_reply().error, NBD_EPERM);
    ASSERT_TRUE(b.request(NBD_CMD_WRITE, 0, 2, 0, 4, "abcd"));
    EXPECT_EQ(b.read_reply().error, 0u);
    // Only b's write may reach the file, because a's write was refused with NBD_EPERM.
    EXPECT_EQ(read_all(f).substr(0, 4), "abcd");
}

TEST(NbdServer, ExportNamesAreMaskedInLogs) {
    temp_dir d("ktbd_nbds");
    std::string f = d.file("a.img");
    make_pattern_file(f, 65536);
    // The key is 64 repeated characters, so any leak of it shows up as a plain substring in the
    // captured log.
    const std::string key(64, 'c');
    server srv(true);
    ASSERT_TRUE(srv.ok());
    // Capturing starts after the server is up, so only this connection's log lines are checked.
    log_capture cap;
    {
        raw_client c(srv.port());
        ASSERT_TRUE(c.handshake());
        // The key sits in the query part of the export name; the path must still be logged, but
        // the key must not.
        std::string name = "file://" + f + "?alg=aes&key=" + key;
        ASSERT_TRUE(c.send_opt(NBD_OPT_INFO, raw_client::info_data(name, {})));
        opt_reply r = c.read_opt_reply(); // opened or refused: either way it was logged
        ASSERT_TRUE(r.ok);
        ASSERT_TRUE(c.send_opt(NBD_OPT_ABORT, ""));
        EXPECT_TRUE(c.closed_by_server());
    }
    // Stopping first guarantees the capture is complete before the log is searched.
    nbd_stop_all(); // the client thread has logged all it will
    EXPECT_TRUE(cap.any_contains(f));
    EXPECT_FALSE(cap.any_contains(key));
}

TEST(NbdServer, AllowListsRefuseOtherExportsAndPeers) {
    temp_dir d("ktbd_nbds");
    std::string f = d.file("a.img"), g = d.file("b.img");
    make_pattern_file(f, 4096);
    make_pattern_file(g, 4096);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    // The pattern matches a.img but not b.img, so INFO on g is refused while GO on f succeeds.
    nbd_server_set_export_allow((d.path() + "/a.*").c_str());
    raw_client c(srv.port());
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_opt(NBD_OPT_INFO, raw_client::info_data(g, {})));
    EXPECT_EQ(c.read_opt_reply().type, NBD_REP_ERR_UNKNOWN);
    EXPECT_TRUE(c.go(f));
    nbd_server_set_export_allow("");
    nbd_server_set_client_allow("10.*");
    raw_client refused(srv.port());
    std::string g2;
    EXPECT_FALSE(refused.recv_n(g2, NBD_GREETING_SIZE));
    // The client allow list is emptied again before the server is stopped.
    nbd_server_set_client_allow("");
}

TEST(NbdServer, StopEndsClientsInEveryState) {
    temp_dir d("ktbd_nbds");
    std::string f = d.file("a.img");
    make_pattern_file(f, 1 << 20);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    // Three clients are left in different states (after GO, mid-negotiation, mid-payload) so that
    // the stop is exercised on each.
    raw_client idle(srv.port()); // in transmission, silent
    ASSERT_TRUE(idle.handshake());
    ASSERT_TRUE(idle.go(f));
    raw_client nego(srv.port()); // greeting read, no flags sent
    std::string g;
    ASSERT_TRUE(nego.recv_n(g, NBD_GREETING_SIZE));
    raw_client mid(srv.port()); // a write whose payload never comes in full
    ASSERT_TRUE(mid.handshake());
    ASSERT_TRUE(mid.go(f));
    // The header announces 65536 bytes but only 100 are sent, leaving the server waiting for the
    // rest.
    ASSERT_TRUE(mid.request(NBD_CMD_WRITE, 0, 1, 0, 65536, std::string(100, 'x')));
    raw_client gone(srv.port()); // left on its own before the stop
    ASSERT_TRUE(gone.handshake());
    ASSERT_TRUE(gone.go(f));
    // This client disconnects on its own, so its context must already be freed before the stop.
    ASSERT_TRUE(gone.request(NBD_CMD_DISC, 0, 1, 0, 0));
    EXPECT_TRUE(gone.closed_by_server());
    // Wait (with a generous limit) until the one that left has released its context.
    for (int i = 0; i < 6000 && cli_mgr_count() != 3; i++)
        os_sleep_ms(10);
    EXPECT_EQ(cli_mgr_count(), 3u);
    nbd_stop_all();
    EXPECT_TRUE(cli_mgr_stopped());
    // The server thread must have exited with status 0 once the stop returns.
    EXPECT_EQ(nbdsrv_wait_exit(), 0);
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(nego.closed_by_server());
    EXPECT_TRUE(mid.closed_by_server());
    // Nothing listens any more.
    raw_client late(srv.port());
    // The raw_client constructor sets fd to -1 when connect fails.
    EXPECT_EQ(late.fd(), -1);
    // The partial write never reached the file.
    EXPECT_NE(read_all(f).substr(0, 100), std::string(100, 'x'));
}

} // namespace

// Each connection runs on a thread named "clisrv" (the system shows it with a suffix), and a stop
// frees every context: the connection's thread is gone when the stop returns.
TEST(NbdServer, ConnectionThreadsAreNamedAndJoinedAtTheStop) {
    // Counts this process's threads whose comm starts with "clisrv_": grep -l prints one path per
    // match and wc -l counts the paths, giving a string like "2".
    auto clisrv_threads = [] {
        int st = -1;
        std::string out = rtrim(run("grep -l '^clisrv_' /proc/" + std::to_string(getpid()) +
                                        "/task/*/comm 2>/dev/null | wc -l",
                                    &st));
        return out;
    };
    // Threads of earlier tests that ended on their own may still be leaving.
    for (int i = 0; i < 6000 && clisrv_threads() != "0"; i++)
        os_sleep_ms(10);
    ASSERT_EQ(clisrv_threads(), "0");
    server srv;
    ASSERT_TRUE(srv.ok());
    raw_client a(srv.port()), b(srv.port());
    std::string g;
    // Receiving the greeting shows that this connection's thread is already running.
    ASSERT_TRUE(a.recv_n(g, NBD_GREETING_SIZE)); // greeted: its thread runs
    ASSERT_TRUE(b.recv_n(g, NBD_GREETING_SIZE));
    EXPECT_EQ(clisrv_threads(), "2");
    EXPECT_EQ(cli_mgr_count(), 2u);
    nbd_stop_all();
    // The count is checked right after the stop, with no waiting, because the stop must have
    // joined both threads.
    EXPECT_EQ(clisrv_threads(), "0");
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_TRUE(b.closed_by_server());
}
