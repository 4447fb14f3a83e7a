/*
 * Tests the server and client ends of named pipes, each made of two fifos, name_0 and name_1, in a
 * directory the fixture sets before each test and resets after. A test opens the server end, which
 * creates the fifos. It then runs a peer (a client on a thread, or a Python child process) and
 * waits in os_name_pipe_srv_connect before exchanging bytes. The tests then check how each side
 * sees end of stream, and how the server rejects bad names, shared directories and files that are
 * not this user's fifos.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/test_util.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"

namespace {

using test_util::log_capture;
using test_util::shq;
using test_util::temp_dir;

// Pipes of these tests live in a private temporary directory.
class NamePipe : public ::testing::Test {
  protected:
    // SIGPIPE is ignored so that a write with no reader returns -1 instead of killing the test
    // process; ServerLeavingEndsTheClientStreamOnce relies on this.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(dir.path().empty());
        // The server rejects directories that others may write to, so the fixture narrows the
        // temporary directory to 0700 before handing it to the library.
        chmod(dir.path().c_str(), 0700);
        os_name_pipe_set_dir(dir.path().c_str());
    }
    // Passing nullptr brings the default directory back, so later tests never use a directory that
    // temp_dir has already deleted.
    void TearDown() override { os_name_pipe_set_dir(nullptr); }
    temp_dir dir{"ktbd_pipe"};
};

// Loops because one pipe read may return fewer bytes than asked, each time asking for at most 256
// or the bytes still wanted. It stops early on 0 (end of stream) or -1, so the result can be
// shorter than n.
std::string read_n(npipe_srv *s, size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
        int32_t r = os_name_pipe_srv_read(s, buf, uint32_t(std::min(sizeof buf, n - out.size())));
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

TEST_F(NamePipe, ServerAndClientThreadsTalk) {
    npipe_srv *s = os_name_pipe_srv_open("shell");
    ASSERT_NE(s, nullptr);
    struct stat st;
    // Each name gets two fifos, both expected to be real fifos (lstat does not follow links) with
    // mode 0600.
    for (const char *suffix : {"/shell_0", "/shell_1"}) {
        ASSERT_EQ(lstat((dir.path() + suffix).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The second round shows that the same server end accepts a new client after the previous one
    // has left.
    for (int round = 0; round < 2; round++) {
        std::thread client([] {
            npipe_cli *c = os_name_pipe_cli_open("shell");
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(os_name_pipe_cli_write(c, "hello", 5), 5);
            char buf[16] = {};
            int32_t n = os_name_pipe_cli_read(c, buf, sizeof buf);
            EXPECT_EQ(std::string(buf, size_t(std::max(n, 0))), "world");
            os_name_pipe_cli_close(c);
        });
        ASSERT_TRUE(os_name_pipe_srv_connect(s, -1));
        // A connect with a zero wait succeeds at once because the client from this round is still
        // attached.
        EXPECT_TRUE(os_name_pipe_srv_connect(s, 0)); // already connected
        EXPECT_EQ(read_n(s, 5), "hello");
        EXPECT_EQ(os_name_pipe_srv_write(s, "world", 5), 5);
        client.join();
        // The client's leaving is one end of stream, then the end waits for the next client.
        char b;
        EXPECT_EQ(os_name_pipe_srv_read(s, &b, 1), 0);
        errno = 0;
        // After the single 0, reads fail with ENOTCONN until a client connects again.
        EXPECT_EQ(os_name_pipe_srv_read(s, &b, 1), -1);
        EXPECT_EQ(errno, ENOTCONN);
    }
    // With no client attached, the test expects check to give 0 and flush to give -1.
    EXPECT_EQ(os_name_pipe_srv_check(s), 0);
    EXPECT_EQ(os_name_pipe_srv_flush(s), -1);
    os_name_pipe_srv_close(s);
    EXPECT_EQ(access((dir.path() + "/shell_0").c_str(), F_OK), 0); // the fifos stay
}

TEST_F(NamePipe, ConnectHonoursItsLimit) {
    npipe_srv *s = os_name_pipe_srv_open("lonely");
    ASSERT_NE(s, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // No client ever opens "lonely", so connect gives up and returns false, and not before its 60
    // ms limit has passed.
    EXPECT_FALSE(os_name_pipe_srv_connect(s, 60));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
    os_name_pipe_srv_close(s);
}

TEST_F(NamePipe, ChildProcessPeer) {
    npipe_srv *s = os_name_pipe_srv_open("py");
    ASSERT_NE(s, nullptr);
    std::string p0 = dir.path() + "/py_0", p1 = dir.path() + "/py_1";
    std::string out;
    // The Python peer writes into py_0 and reads from py_1, so the server reads the _0 fifo and
    // writes the _1 fifo.
    std::thread peer([&] {
        out = test_util::py("import os\nw=os.open(" + shq(p0) + ",os.O_WRONLY)\nr=os.open(" +
                            shq(p1) +
                            ",os.O_RDONLY)\nos.write(w,b'ping')\n"
                            "print(os.read(r,100).decode())\nos.close(w)");
    });
    ASSERT_TRUE(os_name_pipe_srv_connect(s, -1));
    EXPECT_EQ(read_n(s, 4), "ping");
    EXPECT_EQ(os_name_pipe_srv_write(s, "pong", 4), 4);
    peer.join();
    EXPECT_EQ(out, "pong");
    char b;
    // The peer closed its writing end before exiting, so the server's next read reports end of
    // stream.
    EXPECT_EQ(os_name_pipe_srv_read(s, &b, 1), 0);
    os_name_pipe_srv_close(s);
}

TEST_F(NamePipe, ServerLeavingEndsTheClientStreamOnce) {
    npipe_srv *s = os_name_pipe_srv_open("bye");
    ASSERT_NE(s, nullptr);
    npipe_cli *c = nullptr;
    // The client opens on a thread while the main thread waits in connect with no limit; c is read
    // only after join.
    std::thread client([&] { c = os_name_pipe_cli_open("bye"); });
    ASSERT_TRUE(os_name_pipe_srv_connect(s, -1));
    client.join();
    ASSERT_NE(c, nullptr);
    os_name_pipe_srv_close(s);
    char b;
    // Closing the server ends the client's stream once with 0, and reads after that fail with -1.
    EXPECT_EQ(os_name_pipe_cli_read(c, &b, 1), 0);
    EXPECT_EQ(os_name_pipe_cli_read(c, &b, 1), -1);
    EXPECT_EQ(os_name_pipe_cli_write(c, "x", 1), -1); // no reader: EPIPE, not a signal
    os_name_pipe_cli_close(c);
}

TEST_F(NamePipe, RefusesSharedDirectoriesForeignFilesAndBadNames) {
    // Empty names, names containing a slash, and "." or ".." are refused before anything is
    // created.
    for (const char *bad : {"", "a/b", "..", "."})
        EXPECT_EQ(os_name_pipe_srv_open(bad), nullptr) << bad;
    // A planted symlink or a regular file in place of a fifo.
    ASSERT_EQ(symlink("/etc/passwd", (dir.path() + "/evil_0").c_str()), 0);
    // A regular file named plain_0 stands where a fifo is expected, as the symlink evil_0 does
    // just above.
    test_util::write_all(dir.path() + "/plain_0", "x");
    {
        log_capture cap;
        // Both names are refused because their _0 path is not a fifo owned by this user. The
        // message is checked in the captured log.
        EXPECT_EQ(os_name_pipe_srv_open("evil"), nullptr);
        EXPECT_EQ(os_name_pipe_srv_open("plain"), nullptr);
        EXPECT_TRUE(cap.any_contains("is not a fifo of this user"));
    }
    // A directory others may write to.
    chmod(dir.path().c_str(), 0777);
    {
        log_capture cap;
        // Once the directory mode is 0777, any open is refused, even for a name with nothing on
        // disk.
        EXPECT_EQ(os_name_pipe_srv_open("open"), nullptr);
        EXPECT_TRUE(cap.any_contains("is not private to this user"));
    }
    chmod(dir.path().c_str(), 0700);
    // The default directory is made private when missing.
    os_name_pipe_set_dir(nullptr);
    // After the reset, os_name_pipe_dir names the default directory. The test expects it to exist
    // with mode 0700 and to be owned by the effective user.
    const char *def = os_name_pipe_dir();
    ASSERT_NE(def, nullptr);
    struct stat st;
    ASSERT_EQ(lstat(def, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

} // namespace
