// Remote directories, stat by path, statistics, the block-device list, whole-file writes, the
// stat text, the read-only right and the shell hand-off, against the test server
// (tests/libktcli/ktsd_fake.py).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktsd_fake.h"
#include "libktcli/ktsd_session.h"
#include "libktcli/ktsd/ktsd_cli_fs.h"
#include "libnet/net_inter.h"

using ktsd_test::hex;
using ktsd_test::session;
using test_util::ktsd_fake;
using test_util::temp_dir;

namespace {

// Each test gets its own temp dir, an error record and a fake server. The error record is handed
// to ktsd_cli_connect, and the tests read it again after later calls on that session, so those
// calls report their failures there too.
class KtsdDir : public ::testing::Test {
  protected:
    temp_dir dir{"ktsd_dir"};
    verr_info err{};
    std::unique_ptr<ktsd_fake> srv;

    // The old server is dropped before req.log is emptied, so it cannot write into the new run's
    // log. A port above zero means the new server came up; otherwise its output is printed with
    // the failure.
    void start(const std::string &args) {
        srv.reset();
        test_util::write_all(dir.file("req.log"), "");
        srv = std::make_unique<ktsd_fake>(args, dir.file("req.log"));
        ASSERT_GT(srv->port(), 0) << srv->output();
    }
    session connect(const std::string &query = "") {
        std::string u = "ktp://127.0.0.1:" + std::to_string(srv->port()) + "/";
        if (!query.empty()) u += "?" + query;
        return session(ktsd_cli_connect(u.c_str(), nullptr, &err));
    }
};

// The test server's entry i: numbers derived from i (see entry_line in the script).
void expect_entry(const ktsd_dirent *e, int i, const std::string &name, bool long_form) {
    SCOPED_TRACE(name);
    // Every fifth entry (i = 0, 5, 10, …) has type 1 and the rest type 2. For i = 7: uid 1007,
    // times 1700000007, 1700000008 and 1700000009, len 7000, and in long form st_blocks = (7000 +
    // 511) / 512 = 14.
    EXPECT_EQ(e->st.type, i % 5 == 0 ? 1 : 2);
    EXPECT_EQ(e->st.attrib_mode, 0644);
    EXPECT_EQ(e->st.uid, 1000 + i);
    EXPECT_EQ(e->st.gid, 100);
    EXPECT_EQ(e->st.time_access, 1700000000 + i);
    EXPECT_EQ(e->st.time_write, 1700000001 + i);
    EXPECT_EQ(e->st.time_create, 1700000002 + i);
    EXPECT_EQ(e->st.len, i * 1000);
    EXPECT_STREQ(e->name, name.c_str());
    EXPECT_EQ(std::string(e->path), "/d/" + name);
    // The short form leaves the nanosecond and inode fields at zero, and the test checks that they
    // really are zero.
    if (long_form) {
        EXPECT_EQ(e->st.time_access_ns, i);
        EXPECT_EQ(e->st.time_create_ns, i + 2);
        EXPECT_EQ(e->st.st_dev, 2049);
        EXPECT_EQ(e->st.st_ino, 5000 + i);
        EXPECT_EQ(e->st.st_blocks, (i * 1000 + 511) / 512);
    } else {
        EXPECT_EQ(e->st.time_access_ns, 0);
        EXPECT_EQ(e->st.st_ino, 0);
    }
}

// The number is zero-padded to four digits: 7 gives "f0007".
std::string entry_name(int i) {
    char n[16];
    snprintf(n, sizeof n, "f%04d", i);
    return n;
}

// Every entry once over several batches, then the end with a cleared error record; the
// commands and the entry form follow the server version; a batch that ends with a NUL or right
// after a newline makes the next read fetch the next batch.
TEST_F(KtsdDir, ListingOverSeveralBatches) {
    // Each case gives a server version, whether its batches end with a NUL, and the command
    // numbers expected for the open and the reads.
    struct vcase {
        const char *ver;
        bool nul;
        int open_cmd, read_cmd;
    } cases[] = {
        {"1.5.2", false, KTSD_CMD_OPENDIR, KTSD_CMD_READDIR_OLD},
        {"1.8.4", true, KTSD_CMD_OPENDIR, KTSD_CMD_READDIR},
        {"1.8.7", false, KTSD_CMD_OPENDIR2, KTSD_CMD_READDIR},
        {"1.8.7", true, KTSD_CMD_OPENDIR2, KTSD_CMD_READDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ver) + (c.nul ? " nul" : ""));
        start(std::string("--dir /d=40 --ver ") + c.ver + (c.nul ? " --dir-nul" : ""));
        session s = connect();
        ASSERT_TRUE(s) << verr_info_str(&err);
        // With 400-byte batches, the 40 entries need at least five read requests. The first
        // request must carry len=400.
        s->block_size = 400; // several batches of a few lines each
        // The log is cleared so that only the requests made after the connect are counted.
        srv->clear_log();
        ktsd_dir *d = ktsd_cli_opendir_path(s.get(), "/d");
        ASSERT_NE(d, nullptr) << verr_info_str(&err);
        // Only the 1.5.2 server answers in the short entry form.
        bool long_form = strcmp(c.ver, "1.5.2") != 0;
        for (int i = 0; i < 40; i++) {
            ktsd_dirent *e = ktsd_cli_readdir(d);
            ASSERT_NE(e, nullptr) << i << " " << verr_info_str(&err);
            expect_entry(e, i, entry_name(i), long_form);
        }
        EXPECT_EQ(ktsd_cli_telldir(d), 40u);
        // A stale code 99 is planted first. The check that err.code is 0 at the end then shows
        // that readdir clears the record, not merely that it leaves it alone.
        verr_info_set(&err, __FILE__, __LINE__, "t", 99, "%s", "stale");
        EXPECT_EQ(ktsd_cli_readdir(d), nullptr);
        EXPECT_EQ(err.code, 0);
        // Reading again after the end still gives null with no error.
        EXPECT_EQ(ktsd_cli_readdir(d), nullptr);
        EXPECT_EQ(err.code, 0);
        auto open = srv->matching("CMD " + std::to_string(c.open_cmd) + " ");
        ASSERT_EQ(open.size(), 1u);
        // The flag= field appears in the open request only when OPENDIR2 is used.
        EXPECT_EQ(open[0].find("flag=") != std::string::npos, c.open_cmd == KTSD_CMD_OPENDIR2);
        auto reads = srv->matching("CMD " + std::to_string(c.read_cmd) + " ");
        EXPECT_GE(reads.size(), 5u);
        EXPECT_NE(reads[0].find("len=400"), std::string::npos) << reads[0];
        // Closing sends exactly one CMD 43 line and removes the directory from the session's list.
        EXPECT_EQ(ktsd_cli_closedir(d), 0);
        EXPECT_EQ(srv->matching("CMD 43 ").size(), 1u);
        EXPECT_TRUE(s->dirs->empty());
    }
}

// An empty directory and failed opens. The pattern given to ktsd_cli_opendir reaches the server in
// the open request as pattern=*.txt.
TEST_F(KtsdDir, EmptyDirectoryAndOpenErrors) {
    start("--dir /e=0 --ver 1.8.4");
    session s = connect();
    ASSERT_TRUE(s);
    ktsd_dir *d = ktsd_cli_opendir(s.get(), "/e", "*.txt", 0);
    ASSERT_NE(d, nullptr);
    // The empty listing ends on the first read, with code 0, after exactly one CMD 44 request.
    EXPECT_EQ(ktsd_cli_readdir(d), nullptr);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(srv->matching("CMD 44 ").size(), 1u);
    EXPECT_NE(srv->matching("CMD 41 ")[0].find("pattern=*.txt"), std::string::npos);
    // A missing path fails with code 2 and the system's message text.
    EXPECT_EQ(ktsd_cli_opendir_path(s.get(), "/missing"), nullptr);
    EXPECT_EQ(err.code, 2);
    EXPECT_STREQ(err.msg, "No such file or directory");
    srv->clear_log();
    // A flag needs 1.8.5: refused before anything is sent.
    EXPECT_EQ(ktsd_cli_opendir(s.get(), "/e", nullptr, 1), nullptr);
    EXPECT_EQ(err.code, KTSD_E_NOT_SUPPORTED);
    EXPECT_TRUE(srv->lines().empty());
    // Closing at the session's end: the directory request goes before the logout.
    ktsd_cli_disconnect(s.release());
    ASSERT_TRUE(srv->wait_for("CMD 2 "));
    auto l = srv->lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].compare(0, 7, "CMD 43 "), 0);
}

TEST_F(KtsdDir, SeekFetchesANewBatch) {
    start("--dir /d=30");
    session s = connect();
    ASSERT_TRUE(s);
    // No --ver is given here, and the open with flag 1 goes out as CMD 45 carrying flag=1.
    ktsd_dir *d = ktsd_cli_opendir(s.get(), "/d", nullptr, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(srv->matching("CMD 45 ")[0].find("flag=1"), std::string::npos);
    for (int i = 0; i < 10; i++)
        ASSERT_NE(ktsd_cli_readdir(d), nullptr);
    // Positions behind the reader (3, 0) and the last entry (29) are all tried. Each seek must set
    // telldir to that position, and the next read must cost exactly one CMD 44. So a seek drops
    // the batch already held, even when the position lies inside it.
    for (uint64_t pos : {3u, 0u, 29u}) {
        SCOPED_TRACE(pos);
        size_t before = srv->matching("CMD 44 ").size();
        ASSERT_EQ(ktsd_cli_seekdir(d, pos), 0) << verr_info_str(&err);
        EXPECT_EQ(ktsd_cli_telldir(d), pos);
        ktsd_dirent *e = ktsd_cli_readdir(d);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, entry_name(static_cast<int>(pos)).c_str());
        EXPECT_EQ(srv->matching("CMD 44 ").size(), before + 1);
    }
    // Each seek sends one DATA 8 10050 line. The third carries the position as the text "29" plus
    // its NUL, three bytes, hex-encoded.
    auto seeks = srv->matching("DATA 8 10050 ");
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_EQ(seeks[2], "DATA 8 10050 " + hex(std::string("29", 3)));
}

// A name holding a TAB or a line break never shifts the fields of what is returned: such a
// line is refused (status 2) and reading goes on with the next one.
TEST_F(KtsdDir, DamagedLinesAreRefusedNotMisread) {
    // The server gets three regular entries, then four more whose names hold a TAB, a newline or
    // nothing odd.
    start("--dir /d=3 --dirent '/d=a\\tb' --dirent /d=ok1 --dirent '/d=x\\ny' --dirent /d=ok2");
    session s = connect();
    ASSERT_TRUE(s);
    ktsd_dir *d = ktsd_cli_opendir_path(s.get(), "/d");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    int refused = 0;
    // The guard caps the loop at 20 reads, so a listing that never ends fails instead of hanging.
    for (int guard = 0; guard < 20; guard++) {
        ktsd_dirent *e = ktsd_cli_readdir(d);
        if (e) {
            names.push_back(e->name);
            // the numbers belong to the name: entry i of the server's list
            int i = names.back() == "ok1" ? 4 : names.back() == "ok2" ? 6 : atoi(e->name + 1);
            expect_entry(e, i, e->name, true);
            continue;
        }
        // A null with code 0 is the end of the listing. A null with a code set is a refused line,
        // and the loop keeps reading after it.
        if (err.code == 0) break;
        EXPECT_EQ(err.code, KTSD_E_DATA);
        refused++;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"f0000", "f0001", "f0002", "ok1", "ok2"}));
    EXPECT_EQ(refused, 4); // "a\tb" once, "x\ny" as three broken lines
}

TEST_F(KtsdDir, BatchFailures) {
    // Each case gives the server arguments, the error code expected and whether the session is
    // dead afterwards.
    struct fcase {
        std::string args;
        int32_t code;
        bool session_closed;
    } cases[] = {
        {"--fault cmd=44,n=2,kind=errno,val=9", 9, true},
        {"--fault cmd=44,n=1,kind=text,val=zz", KTSD_E_FAIL, true}, // cannot unpack
        {"--fault cmd=44,n=1,kind=close", KTSD_E_NET, true},
        // a line longer than the batch arrives without its newline
        {"--dirent /d=" + std::string(300, 'n'), KTSD_E_DATA, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // The file /x exists so that a stat afterwards shows whether the session still works.
        start("--dir /d=3 --file /x=10 " + c.args);
        session s = connect();
        ASSERT_TRUE(s);
        // With 200-byte batches, the 300-character name can never fit in one batch.
        s->block_size = 200;
        ktsd_dir *d = ktsd_cli_opendir_path(s.get(), "/d");
        ASSERT_NE(d, nullptr);
        // Log output is captured during the reads; only the KTSD_E_DATA case checks it.
        test_util::log_capture cap;
        ktsd_dirent *e = nullptr;
        for (int i = 0; i < 10 && (e = ktsd_cli_readdir(d)) != nullptr; i++) {
        }
        EXPECT_EQ(e, nullptr);
        // A dropped connection only has to yield some nonzero code.
        if (c.code == KTSD_E_NET) {
            EXPECT_NE(err.code, 0);
        } else {
            EXPECT_EQ(err.code, c.code) << verr_info_str(&err);
        }
        if (c.code == KTSD_E_DATA) {
            EXPECT_TRUE(cap.any_contains("error: info=[")) << "no log line";
        }
        ktsd_stat st{};
        // The stat must succeed exactly when the session survived. The errno, text and close
        // faults end the session; an over-long line does not.
        EXPECT_EQ(ktsd_cli_stat(s.get(), "/x", &st) == 0, !c.session_closed);
        // Closing still returns 0 after the session has failed.
        EXPECT_EQ(ktsd_cli_closedir(d), 0);
    }
}

TEST_F(KtsdDir, StatLstatStatfsLsblk) {
    for (const char *ver : {"1.5.2", "1.8.7"}) {
        SCOPED_TRACE(ver);
        start(std::string("--file /x=1234 --lsblk 'NAME\\tSIZE\\nsda\\t1000\\n' --ver ") + ver);
        session s = connect();
        ASSERT_TRUE(s);
        bool long_form = strcmp(ver, "1.5.2") != 0;
        srv->clear_log();
        ktsd_stat st{};
        // time_write_ns is preset to 77 to show that stat overwrites it, with 2 in long form and 0
        // in short form.
        st.time_write_ns = 77;
        ASSERT_EQ(ktsd_cli_stat(s.get(), "/x", &st), 0) << verr_info_str(&err);
        // The long form is requested with CMD 7 and the short form with CMD 6.
        EXPECT_EQ(srv->matching(long_form ? "CMD 7 " : "CMD 6 ").size(), 1u);
        EXPECT_EQ(st.len, 1234);
        EXPECT_EQ(st.time_write, 200);
        EXPECT_EQ(st.time_write_ns, long_form ? 2 : 0);
        EXPECT_EQ(st.st_ino, long_form ? 99 : 0);
        ktsd_stat lst{};
        ASSERT_EQ(ktsd_cli_lstat(s.get(), "/x", &lst), 0);
        // lstat sends CMD 28 with the path under both versions.
        EXPECT_EQ(srv->matching("CMD 28 path=/x").size(), 1u);
        EXPECT_EQ(lst.time_create_ns, long_form ? 3 : 0);
        EXPECT_EQ(ktsd_cli_stat(s.get(), "/nope", &st), -1);
        EXPECT_EQ(err.code, 2);
        ktsd_statfs fs{};
        ASSERT_EQ(ktsd_cli_statfs(s.get(), "/x", &fs), 0);
        EXPECT_EQ(fs.flags, 7);
        EXPECT_EQ(fs.name_len, 255);
        EXPECT_EQ(fs.avail_bytes, int64_t{1} << 40);
        EXPECT_EQ(fs.free_bytes, (int64_t{1} << 40) + 5);
        EXPECT_EQ(fs.total_bytes, int64_t{1} << 42);
        EXPECT_STREQ(fs.fs_name, "ext4");
        EXPECT_STREQ(fs.vol_name, "vol/x");
        char out[64];
        // The 64-byte buffer holds the whole lsblk text.
        ASSERT_EQ(ktsd_cli_lsblk(s.get(), out, sizeof out), 0);
        EXPECT_STREQ(out, "NAME\tSIZE\nsda\t1000\n");
        // With room for 6 bytes the text is cut to 5 characters plus a NUL, giving "NAME\t".
        ASSERT_EQ(ktsd_cli_lsblk(s.get(), out, 6), 0);
        EXPECT_STREQ(out, "NAME\t");
        EXPECT_NE(srv->matching("CMD 3 ")[0].find("param="), std::string::npos);
    }
}

TEST_F(KtsdDir, PathWrite) {
    for (const char *pack : {"lz4", "none"}) {
        SCOPED_TRACE(pack);
        start("");
        // The pack setting travels in the connect query. Under both settings the server must log
        // the same plain bytes.
        session s = connect(std::string("pack=") + pack);
        ASSERT_TRUE(s);
        std::string data(20000, '\0');
        // The bytes follow (i * 31) % 251, which starts with a NUL at i = 0 and covers many byte
        // values.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>((i * 31) % 251);
        ASSERT_EQ(ktsd_cli_path_write(s.get(), "/dir", "f.bin", data.data(),
                                      static_cast<uint32_t>(data.size()), 3),
                  0)
            << verr_info_str(&err);
        auto w = srv->matching("PATHWRITE ");
        ASSERT_EQ(w.size(), 1u);
        // The logged line holds the directory, the name, the flags and the whole data in hex.
        EXPECT_EQ(w[0], "PATHWRITE /dir f.bin flags=3 " + hex(data));
        // A zero-length write still sends a request, with flags 0.
        ASSERT_EQ(ktsd_cli_path_write(s.get(), "/dir", "empty", "", 0, 0), 0);
        EXPECT_EQ(srv->matching("PATHWRITE /dir empty flags=0 ").size(), 1u);
        // What was written reads back through a file handle.
        ktsd_file *f = ktsd_cli_open(s.get(), "/dir/f.bin", 0);
        ASSERT_NE(f, nullptr);
        std::string back(data.size(), '\0');
        // A single pread at offset 0 must return all 20000 bytes.
        ASSERT_EQ(ktsd_cli_pread(f, back.data(), static_cast<uint32_t>(back.size()), 0),
                  static_cast<int32_t>(data.size()));
        EXPECT_EQ(back, data);
    }
}

TEST_F(KtsdDir, StatTextEscapesThePath) {
    start("--file /disk=4096");
    session s = connect();
    ASSERT_TRUE(s);
    ktsd_dirent e{};
    // The flags 0x1f go out as the text "1f" after a TAB. "/disk\t1f" plus its NUL makes the 9
    // bytes checked below.
    ASSERT_EQ(ktsd_cli_stat_text(s.get(), "/disk", 0x1f, &e), 0) << verr_info_str(&err);
    EXPECT_STREQ(e.name, "disk");
    // These numbers follow the same pattern as expect_entry with i = 7.
    EXPECT_EQ(e.st.uid, 1007);
    EXPECT_EQ(e.st.st_ino, 5007);
    EXPECT_EQ(srv->matching("DATA 8 10006 ")[0],
              "DATA 8 10006 " + hex(std::string("/disk\t1f", 9)));
    // A TAB, line break or backslash in the path travels escaped: the server sees one field
    // and answers for the name as given (which it does not have).
    EXPECT_EQ(ktsd_cli_stat_text(s.get(), "/a\tb\\c\nd", 0, &e), -1);
    EXPECT_EQ(err.code, 2);
    EXPECT_EQ(srv->matching("DATA 8 10006 ")[1],
              "DATA 8 10006 " + hex(std::string("/a\\tb\\\\c\\nd\t0", 14)));
}

TEST_F(KtsdDir, ReadonlyFlag) {
    // Each case gives the server arguments, the flag expected and whether a CMD 8 request goes
    // out. The 1.6.0 server answers 0 without any request.
    struct rcase {
        const char *args;
        int32_t flag;
        bool sent;
    } cases[] = {
        {"--ver 1.6.0", 0, false},
        {"--ver 1.6.1", 1, true},
        {"--perms 'allow_set_readonly=1\\n'", 0, true},
        {"--perms 'allow_set_readonly=00\\n'", 0, true},
        {"--perms 'other=0\\n'", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        start(c.args);
        session s = connect();
        ASSERT_TRUE(s);
        srv->clear_log();
        // The flag is preset to 5 so that every case shows it was overwritten.
        int32_t flag = 5;
        ASSERT_EQ(ktsd_cli_get_readonly_flag(s.get(), &flag), 0);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(srv->matching("CMD 8 fd=0 cmd=10 ").size(), c.sent ? 1u : 0u);
    }
}

TEST_F(KtsdDir, ShellHandOff) {
    // The 1.8.6 server and a server started with --shell 0 are refused locally with fixed texts.
    // Neither refusal sends anything.
    struct scase {
        const char *args;
        int32_t code;
        const char *text;
    } cases[] = {
        {"--ver 1.8.6", KTSD_E_UPGRADE, KTSD_UPGRADE_TEXT},
        {"--shell 0", KTSD_E_DENIED, KTSD_SHELL_DENIED_TEXT},
        {"", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        start(c.args);
        session s = connect();
        ASSERT_TRUE(s);
        srv->clear_log();
        // A TAB in the command makes the call fail before anything is sent, as the line count
        // further down confirms.
        EXPECT_EQ(ktsd_cli_shell_loop(s.get(), "sh\t-c", "", "", "", 0, ""), nullptr);
        net_chan *ch = ktsd_cli_shell_loop(s.get(), "bash", nullptr, "x", "y", 24, "a\tb");
        if (c.text) {
            EXPECT_EQ(ch, nullptr);
            EXPECT_EQ(err.code, c.code);
            EXPECT_STREQ(err.msg, c.text);
            EXPECT_TRUE(srv->lines().empty());
            continue;
        }
        // On success the returned channel is the session's own connection.
        ASSERT_EQ(ch, &s->nc) << verr_info_str(&err);
        ASSERT_TRUE(srv->wait_for("DATA 20 10201 "));
        EXPECT_EQ(srv->lines().size(), 2u); // its CMD and DATA lines: the refused call sent nothing
        auto l = srv->matching("DATA 20 10201 ");
        ASSERT_EQ(l.size(), 1u);
        // The fields are joined by TABs: "bash", an empty field for the null, "x", "y", "24", then
        // "a\tb" with its TAB escaped. That is 17 characters plus a NUL, 18 bytes.
        EXPECT_EQ(l[0], "DATA 20 10201 " + hex(std::string("bash\t\tx\ty\t24\ta\\tb", 18)));
        ASSERT_EQ(net_write_full(ch, "hello", 5), 5);
        char buf[16] = {};
        int32_t got = 0;
        // net_read may return fewer bytes than asked, so it is called until all 11 bytes of
        // "shell:hello" have arrived.
        while (got < 11) {
            int32_t r = net_read(ch, buf + got, 11 - got);
            ASSERT_GT(r, 0);
            got += r;
        }
        EXPECT_EQ(std::string(buf, 11), "shell:hello");
        // The session ends without a logout, because its channel was handed to the shell.
        ktsd_cli_disconnect_nologout(s.release());
    }
}

} // namespace
