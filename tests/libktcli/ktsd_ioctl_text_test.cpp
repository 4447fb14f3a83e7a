// The numbered file and context ioctl requests: the texts they send (as the test server
// tests/libktcli/ktsd_fake.py logs them), their outputs, the refusal of texts that would add
// fields, version gates, and the credentials of the settings request (RC4 under the login key,
// checked against python3-cryptography, and only over TLS).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktsd_fake.h"
#include "libktcli/ktsd_session.h"
#include "libktcli/ktsd/ktsd_cli_fs.h"
#include "libssl/polarssl/ssl_cli.h"

using ktsd_test::hex;
using ktsd_test::session;
using test_util::ktsd_fake;
using test_util::temp_dir;

namespace {

// The logged data of a request: the text and its NUL.
std::string data_line(int cmd, int code, const std::string &text) {
    // Builds the log line the fake server writes for one request. The NUL is hexed along with the
    // text, so an empty text still logs "00". For example, data_line(20, 10014, "/p q") gives
    // "DATA 20 10014 2f70207100".
    return "DATA " + std::to_string(cmd) + " " + std::to_string(code) + " " +
           hex(text + std::string(1, '\0'));
}

// Each test starts its own fake server through start() and opens sessions through connect(). err
// is shared by every call and holds the error of the last call that failed.
class KtsdIoctlText : public ::testing::Test {
  protected:
    temp_dir dir{"ktsd_ioctl"};
    verr_info err{};
    std::unique_ptr<ktsd_fake> srv;

    // The earlier fake is dropped first, then the shared log file is emptied, so matching() sees
    // only the new server's lines. A failed ASSERT here returns from start() only, not from the
    // test.
    void start(const std::string &args) {
        srv.reset();
        test_util::write_all(dir.file("req.log"), "");
        srv = std::make_unique<ktsd_fake>(args, dir.file("req.log"));
        ASSERT_GT(srv->port(), 0) << srv->output();
    }
    // cred is put in front of the host as given, so it must end in '@' and be percent-encoded, as
    // in "bob:p%40ss@". On failure the returned session is empty and err says why.
    session connect(const char *scheme = "ktp", const std::string &cred = "") {
        std::string u =
            std::string(scheme) + "://" + cred + "127.0.0.1:" + std::to_string(srv->port()) + "/";
        return session(ktsd_cli_connect(u.c_str(), nullptr, &err));
    }
    std::vector<std::string> data_lines() const { return srv->matching("DATA "); }
};

// One call of each file ioctl shape and the exact text it sends.
TEST_F(KtsdIoctlText, FileIoctlTexts) {
    // The fake serves the file "/f", so the open below has something to open.
    start("--file /f=10");
    session s = connect();
    ASSERT_TRUE(s) << verr_info_str(&err);
    ktsd_file *f = ktsd_cli_open(s.get(), "/f", 0);
    ASSERT_NE(f, nullptr);
    // The three seconds values are sent first and then the three values that follow them in the
    // struct. Case 10029 turns {1700000000,5,1700000001,6,1700000002,7} into
    // "1700000000\t1700000001\t1700000002\t5\t6\t7".
    ktsd_times tm{1700000000, 5, 1700000001, 6, 1700000002, 7};
    // The record is not sent in struct order: -3 stays signed decimal, 0xabc goes as "abc", and
    // the last field 0x1234567890 is sent fourth, in hex. The tab in the name is escaped as the
    // two characters "\t".
    ktsd_attr at{"na\tme", -3, 0xabcu, 0xffffffffu, 9, 10, 0x10, 0x20, 0x1234567890ull};
    // A list of NUL-ended names whose last entry is the literal's own NUL. The names are "one" and
    // "t", tab, "wo". Case 10041 sends each NUL as "\0" and the tab as "\t", so the list ends in
    // "\0\0".
    static const char zz[] = "one\0t\two\0";
    ktsd_attr list = at;
    list.name = zz;
    // The handle is passed to the call, so the same table runs against the session and against the
    // file.
    struct fcase {
        std::function<int(void *)> call;
        int code;
        std::string text;
    } cases[] = {
        {[](void *h) { return ktsd_cli_fio_text(h, KTSD_FIO_TEXT_B, "/p q"); }, 10014, "/p q"},
        {[](void *h) { return ktsd_cli_fio_text(h, KTSD_FIO_TEXT_D, nullptr); }, 10042, ""},
        {[](void *h) { return ktsd_cli_fio_text2_flag(h, "/a", "/b", 1); }, 10016, "/a\t/b\t1"},
        {[](void *h) { return ktsd_cli_fio_text_num(h, KTSD_FIO_TEXT_NUM_E, "/a", 4294967295u); },
         10025, "/a\t4294967295"},
        {[](void *h) { return ktsd_cli_fio_text_num_u64(h, "/a", 7, 18446744073709551615ull); },
         10021, "/a\t7\t18446744073709551615"},
        {[](void *h) { return ktsd_cli_fio_text2_swap(h, KTSD_FIO_TEXT2_SWAP_A, "first", "2nd"); },
         10023, "2nd\tfirst"},
        {[](void *h) { return ktsd_cli_fio_text_num2(h, KTSD_FIO_TEXT_NUM2_B, "/o", 0, 33); },
         10028, "/o\t0\t33"},
        {[&](void *h) { return ktsd_cli_fio_path_times(h, KTSD_FIO_PATH_TIMES_A, "/t", &tm); },
         10029, "/t\t1700000000\t1700000001\t1700000002\t5\t6\t7"},
        {[](void *h) { return ktsd_cli_fio_text_i64(h, "/s", -42); }, 10035, "/s\t-42"},
        {[](void *h) { return ktsd_cli_rmdir2(h, "/d", 1); }, 10036, "/d\t1"},
        {[](void *h) { return ktsd_cli_remove2(h, "/r", 0); }, 10037, "/r\t0"},
        {[&](void *h) { return ktsd_cli_fio_path_attr(h, "/a\\b\tc", &at); }, 10038,
         "/a\\\\b\\tc\t-3\tabc\tffffffff\t1234567890\t20\t10\t9\t10"},
        {[&](void *h) { return ktsd_cli_fio_attr(h, &at); }, 10039,
         "-3\tabc\tffffffff\t1234567890\t20\t10\t9\t10"},
        {[&](void *h) {
             // With the single-name code, only at.name is sent, and its tab is escaped.
             return ktsd_cli_fio_path_name_attr(h, KTSD_FIO_PATH_NAME_ATTR, "/p", &at);
         },
         10040, "/p\tna\\tme\t-3\tabc\tffffffff\t1234567890\t20\t10\t9\t10"},
        {[&](void *h) {
             // With the names code, list.name is read as the NUL-separated list zz.
             return ktsd_cli_fio_path_name_attr(h, KTSD_FIO_PATH_NAMES_ATTR, "/p", &list);
         },
         10041, "/p\tone\\0t\\two\\0\\0\t-3\tabc\tffffffff\t1234567890\t20\t10\t9\t10"},
        {[](void *h) { return ktsd_cli_fio_text_flag(h, "x", 1); }, 10101, "x\t1"},
        {[](void *h) { return ktsd_cli_fio_num(h, KTSD_FIO_NUM, 123); }, 10102, "123"},
        {[](void *h) { return ktsd_cli_fio_num(h, KTSD_FIO_FLAG, 1); }, 10104, "1"},
        {[](void *h) { return ktsd_cli_fio_num2(h, 1, 2); }, 10103, "1\t2"},
        {[](void *h) { return ktsd_cli_fio_force(h, true); }, 10200, "force"},
    };
    // Every case runs on both handles and must send the same code and text on each.
    for (void *h : {static_cast<void *>(s.get()), static_cast<void *>(f)}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.code);
            // The log is cleared before each call, so exactly one DATA line belongs to this call.
            srv->clear_log();
            ASSERT_EQ(c.call(h), 0) << verr_info_str(&err);
            auto l = data_lines();
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0], data_line(20, c.code, c.text));
            // the request goes to the handle's descriptor (0 for the session)
            int64_t fd = h == s.get() ? 0 : f->fd;
            // Each request also logs a CMD 20 line that carries the handle's descriptor and the
            // ioctl code, and there must be exactly one.
            EXPECT_EQ(
                srv->matching("CMD 20 fd=" + std::to_string(fd) + " cmd=" + std::to_string(c.code))
                    .size(),
                1u);
        }
    }
    // Without "force" no data goes.
    srv->clear_log();
    // With false, the call still succeeds and a CMD line with len=0 is logged.
    ASSERT_EQ(ktsd_cli_fio_force(s.get(), false), 0);
    EXPECT_NE(srv->matching("CMD 20 fd=0 cmd=10200 len=0").size(), 0u);
    // Closing with an attribute record replaces the close request.
    srv->clear_log();
    // The record goes under code 10043 in the same field order as the attribute requests above.
    ASSERT_EQ(ktsd_cli_close_attr(f, &at), 0);
    EXPECT_EQ(data_lines()[0],
              data_line(20, 10043, "-3\tabc\tffffffff\t1234567890\t20\t10\t9\t10"));
    EXPECT_TRUE(srv->matching("CMD 11 ").empty());
    // The session holds no open files afterwards, so this call also ends f's entry even though no
    // close request (CMD 11) went out.
    EXPECT_TRUE(s->files->empty());
}

// Session s sends, under code 10202, the id that session other reports for itself, followed by a
// tab and the text.
TEST_F(KtsdIoctlText, SessionIdOfAnotherSession) {
    start("");
    session s = connect(), other = connect();
    ASSERT_TRUE(s && other);
    char id[32];
    int32_t n = 0;
    // The capacity is 31, not 32, which leaves room for the terminator written at id[n] below.
    ASSERT_EQ(ktsd_cli_ctx_ioctl(other.get(), KTSD_IOCTL2_GET_CTX_ID, nullptr, 0, id, 31, &n), 0);
    id[n] = 0;
    srv->clear_log();
    ASSERT_EQ(ktsd_cli_fio_session_text(s.get(), other.get(), "go"), 0);
    auto l = srv->matching("DATA 20 ");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], data_line(20, 10202, std::string(id) + "\tgo"));
}

// Texts that would add a field are refused before anything is sent, as are codes of another
// shape, an empty name list and gated requests on older servers.
TEST_F(KtsdIoctlText, RefusalsSendNothing) {
    // This version is older than the one that takes rmdir2, remove2 and rdir_open. All three pass
    // against 1.8.7 in the next test.
    start("--ver 1.7.7");
    session s = connect();
    ASSERT_TRUE(s);
    // An empty name is, as a names list, a list with no entries.
    ktsd_attr empty{"", 0, 0, 0, 0, 0, 0, 0, 0};
    // Plain names, so the refusal of rdir_open comes from the version alone.
    const char *five[5] = {"a", "b", "c", "d", "e"};
    struct rcase {
        std::function<int()> call;
        int32_t code;
    } cases[] = {
        {[&] { return ktsd_cli_fio_text2_flag(s.get(), "a\tb", "c", 0); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_fio_text2_flag(s.get(), "a", "c\n", 0); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_fio_text_num(s.get(), KTSD_FIO_TEXT_NUM_A, "x\ry", 1); },
         KTSD_E_PARAM},
        {[&] { return ktsd_cli_fio_text_num(s.get(), KTSD_FIO_TEXT_A, "x", 1); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_fio_text(s.get(), 10017, "x"); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_fio_text2_swap(s.get(), KTSD_FIO_TEXT2_SWAP_B, "a", "b\t"); },
         KTSD_E_PARAM},
        {[&] { return ktsd_cli_fio_text_i64(s.get(), "\t", 1); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_fio_text_flag(s.get(), "a\nb", 1); }, KTSD_E_PARAM},
        {[&] {
             return ktsd_cli_fio_path_name_attr(s.get(), KTSD_FIO_PATH_NAMES_ATTR, "/", &empty);
         },
         KTSD_E_FAIL}, // status 9: an empty list
        {[&] { return ktsd_cli_rmdir2(s.get(), "/d", 1); }, KTSD_E_UPGRADE},
        {[&] { return ktsd_cli_remove2(s.get(), "/d", 1); }, KTSD_E_UPGRADE},
        {[&] {
             return ktsd_cli_cio_text2_get(s.get(), KTSD_CIO_TEXT2_GET, "a\tb", "", nullptr, 0);
         },
         KTSD_E_PARAM},
        {[&] { return ktsd_cli_cio_text2(s.get(), KTSD_CIO_TEXT2, "a", "b\n"); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_cio_pair(s.get(), 10137, "a", "b"); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_cio_pair(s.get(), KTSD_CIO_PAIR_A, nullptr, nullptr); },
         KTSD_E_PARAM},
        {[&] { return ktsd_cli_cio_cmd(s.get(), KTSD_CIO_TEXT); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_smart_info(s.get(), "sda -d x", nullptr, 0); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_smart_info(s.get(), "-a", nullptr, 0); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_smart_test(s.get(), "/dev/sda", "short;reboot", nullptr, 0); },
         KTSD_E_PARAM},
        {[&] { return ktsd_cli_smart_abort(s.get(), "$(id)", nullptr, 0); }, KTSD_E_PARAM},
        {[&] { return ktsd_cli_rdir_open(s.get(), "/", 0, 0, five, "x", 0); }, KTSD_E_UPGRADE},
        {[&] { return ktsd_cli_cio_kv_set(s.get(), std::string(8182, 'a').c_str()); },
         KTSD_E_PARAM},
    };
    // Each refusal must return -1 and set err.code. The log must hold no line at all, not even a
    // CMD line, which shows that the check comes before anything is sent.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(i);
        srv->clear_log();
        EXPECT_EQ(cases[i].call(), -1);
        EXPECT_EQ(err.code, cases[i].code) << verr_info_str(&err);
        EXPECT_TRUE(srv->lines().empty());
    }
}

// 1.8.7 takes rdir_open and rmdir2 but not flag 0x10.
TEST_F(KtsdIoctlText, GatesOfNewerRequests) {
    start("--ver 1.8.7");
    session s = connect();
    ASSERT_TRUE(s);
    // List entries are escaped rather than refused. The tab becomes "\t", the null entry becomes
    // an empty field, and the backslash is doubled.
    const char *five[5] = {"a\tb", nullptr, "c\\", "d", "e"};
    // flag 0x10 needs 1.8.8
    EXPECT_EQ(ktsd_cli_rdir_open(s.get(), "/", KTSD_RDIR_F_188, 0, five, "x", 0), -1);
    EXPECT_EQ(err.code, KTSD_E_UPGRADE);
    // The trailing text is not escaped like the list, so a tab in it is refused.
    EXPECT_EQ(ktsd_cli_rdir_open(s.get(), "/", 0, 0, five, "x\t", 0), -1);
    EXPECT_EQ(err.code, KTSD_E_PARAM);
    // Neither refusal sent the request.
    EXPECT_TRUE(srv->matching("DATA 8 10120").empty());
    // Flags 0x0f are sent in hex as "f" and -2 as signed decimal. The blank in the path goes
    // unescaped.
    ASSERT_EQ(ktsd_cli_rdir_open(s.get(), "/r t", 0x0f, -2, five, "plain", 9), 0)
        << verr_info_str(&err);
    EXPECT_EQ(srv->matching("DATA 8 10120 ")[0],
              data_line(8, 10120, "/r t\tf\t-2\ta\\tb\t\tc\\\\\td\te\tplain\t9"));
    // Refused against 1.7.7 in the test above, accepted here.
    EXPECT_EQ(ktsd_cli_rmdir2(s.get(), "/d", 1), 0);
    // The server is replaced with one older still, so a new session is needed.
    start("--ver 1.6.6");
    s = connect();
    ASSERT_TRUE(s);
    EXPECT_EQ(ktsd_cli_vss_mount(s.get(), "C:", nullptr, 0), -1);
    EXPECT_EQ(err.code, KTSD_E_UPGRADE);
    // An upgrade refusal carries the fixed KTSD_UPGRADE_TEXT as its message.
    EXPECT_STREQ(err.msg, KTSD_UPGRADE_TEXT);
    // Like the other refusals, the gate stops the request before it is sent.
    EXPECT_TRUE(srv->matching("DATA 8 10111").empty());
}

// One call of each context ioctl shape: the text sent and the output returned.
TEST_F(KtsdIoctlText, ContextIoctlTextsAndOutputs) {
    // The fake answers these requests by echoing "out:" and the text it got.
    start("");
    session s = connect();
    ASSERT_TRUE(s);
    // "-" differs from "": "-" logs "DATA 8 <code> " with nothing after, while an empty or null
    // text still sends its NUL, so cio_text_get with nullptr logs "DATA 8 10132 00".
    struct ccase {
        std::function<int32_t(char *, int32_t)> call;
        int code;
        std::string text; // sent; "-" for no input
        std::string out;  // returned ("" for none)
    } cases[] = {
        {[&](char *o, int32_t c) { return ktsd_cli_cio_get(s.get(), KTSD_CIO_GET, o, c); }, 10123,
         "-", "out:"},
        {[&](char *o, int32_t c) {
             // Code 12 gets no output back, which shows as r of at most 1.
             return ktsd_cli_cio_text2_get(s.get(), KTSD_CIO_TEXT2_GET, "u", "v w", o, c);
         },
         12, "u\tv w", ""},
        {[&](char *o, int32_t c) {
             return ktsd_cli_cio_text2_get(s.get(), KTSD_CIO_TEXT2_GET_C, "u", "v", o, c);
         },
         10007, "u\tv", "out:u\tv"},
        {[&](char *o, int32_t c) {
             return ktsd_cli_cio_text_get(s.get(), KTSD_CIO_TEXT_GET_B, "any\ttext", o, c);
         },
         10003, "any\ttext", "out:any\ttext"},
        {[&](char *o, int32_t c) {
             return ktsd_cli_cio_text_get(s.get(), KTSD_CIO_TEXT_GET_D, nullptr, o, c);
         },
         10132, "", "out:"},
        {[&](char *, int32_t) { return ktsd_cli_cio_text2(s.get(), KTSD_CIO_TEXT2, "a", "b"); },
         10005, "a\tb", ""},
        {[&](char *, int32_t) { return ktsd_cli_cio_cmd(s.get(), KTSD_CIO_CMD_B); }, 10121, "-",
         ""},
        {[&](char *, int32_t) { return ktsd_cli_cio_text(s.get(), KTSD_CIO_TEXT, "t"); }, 10122,
         "t", ""},
        {[&](char *, int32_t) {
             // -1 goes as signed decimal, while 0xa, 0xb and 0xffffffff go as hex without a
             // prefix.
             return ktsd_cli_cio_nums7(s.get(), -1, 2, 3, 0xa, 0xb, 0xffffffff, 0);
         },
         10130, "-1\t2\t3\ta\tb\tffffffff\t0", ""},
        {[&](char *o, int32_t c) { return ktsd_cli_smart_scan(s.get(), o, c); }, 10100, "--scan",
         "out:--scan"},
        {[&](char *o, int32_t c) { return ktsd_cli_smart_info(s.get(), "/dev/sda", o, c); }, 10100,
         "--smart=on -j -a /dev/sda", "out:--smart=on -j -a /dev/sda"},
        {[&](char *o, int32_t c) { return ktsd_cli_smart_test(s.get(), "sdb", "short", o, c); },
         10100, "-t force -t short sdb", "out:-t force -t short sdb"},
        {[&](char *o, int32_t c) {
             return ktsd_cli_smart_abort(s.get(), "/dev/disk/by-id/ata-X_1", o, c);
         },
         10100, "-X /dev/disk/by-id/ata-X_1", "out:-X /dev/disk/by-id/ata-X_1"},
        {[&](char *o, int32_t c) { return ktsd_cli_vss_mount(s.get(), "C:\\", o, c); }, 10111,
         "C:\\", "out:C:\\"},
        {[&](char *, int32_t) {
             // Both values of a pair are escaped: the tab in "x\ty" becomes "\t" and the backslash
             // in "z\\" is doubled.
             return ktsd_cli_cio_pair(s.get(), KTSD_CIO_PAIR_A, "x\ty", "z\\");
         },
         10133, "x\\ty\tz\\\\", ""},
        {[&](char *, int32_t) { return ktsd_cli_cio_pair(s.get(), KTSD_CIO_PAIR_B, "x", nullptr); },
         10134, "x", ""},
        {[&](char *, int32_t) { return ktsd_cli_cio_pair(s.get(), KTSD_CIO_PAIR_G, nullptr, "y"); },
         10141, "\ty", ""},
        {[&](char *, int32_t) { return ktsd_cli_cio_pair(s.get(), KTSD_CIO_PAIR_E, "x", "y"); },
         10138, "x\t", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        srv->clear_log();
        char out[128];
        // Filling the buffer with 'Z' makes any byte the call does not write show up in the
        // compared string.
        memset(out, 'Z', sizeof out);
        int32_t r = c.call(out, sizeof out);
        ASSERT_GE(r, 0) << verr_info_str(&err);
        if (c.out.empty()) {
            // The call returns either nothing or only the server's NUL.
            EXPECT_LE(r, 1);
        } else {
            // r counts the server's NUL. For example, "out:u\tv" has 7 characters, so r is 8.
            EXPECT_EQ(r, static_cast<int32_t>(c.out.size() + 1)); // the server's NUL counts
            EXPECT_EQ(std::string(out), c.out);
        }
        auto l = srv->matching("DATA 8 " + std::to_string(c.code));
        if (c.text == "-") {
            EXPECT_EQ(l[0], "DATA 8 " + std::to_string(c.code) + " ");
        } else {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0], data_line(8, c.code, c.text));
        }
    }
    // An output is cut to the buffer and stays terminated.
    char small[5];
    // "out:--scan" is cut to 4 characters plus the terminator. The return is the 4 bytes kept, not
    // the full length of 11.
    EXPECT_EQ(ktsd_cli_smart_scan(s.get(), small, sizeof small), 4);
    EXPECT_STREQ(small, "out:");
}

TEST_F(KtsdIoctlText, NumericReplies) {
    // Eleven values are sent, the last being the largest uint64_t.
    start("--counters '1\\t2\\t3\\t4\\t5\\t6\\t7\\t8\\t9\\t10\\t18446744073709551615'");
    session s = connect();
    ASSERT_TRUE(s);
    uint64_t v[KTSD_COUNTERS] = {};
    ASSERT_EQ(ktsd_cli_cio_counters(s.get(), "q", v), 0) << verr_info_str(&err);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[9], 10u);
    EXPECT_EQ(v[10], UINT64_MAX);
    EXPECT_EQ(srv->matching("DATA 8 10001 ")[0], data_line(8, 10001, "q"));
    char out[32];
    uint32_t r = 0;
    // 0x1e is sent as "1e". The fake's hex reply "1f" is copied to out and parsed into r.
    ASSERT_EQ(ktsd_cli_cio_num_hex(s.get(), 0x1e, out, sizeof out, &r), 0);
    EXPECT_EQ(srv->matching("DATA 8 10009 ")[0], data_line(8, 10009, "1e"));
    EXPECT_STREQ(out, "1f");
    EXPECT_EQ(r, 0x1fu);
    ASSERT_EQ(ktsd_cli_cio_text_hex(s.get(), "w", &r), 0);
    EXPECT_EQ(r, 0x1fu);
    // The 32-byte buffer keeps 31 characters plus the terminator: "allow_set_readonly=0" is 20,
    // the line break 1, and "allow_writ" 10.
    ASSERT_EQ(ktsd_cli_cio_get(s.get(), KTSD_CIO_PERMS, out, sizeof out), 31);
    EXPECT_STREQ(out, "allow_set_readonly=0\nallow_writ");

    // These replies are refused: too few values, too many, 2^64, a negative value, text that is
    // not hex, and a hex value over 32 bits.
    struct bad {
        const char *args;
    } damaged[] = {{"--counters '1\\t2'"},
                   {"--counters '1\\t2\\t3\\t4\\t5\\t6\\t7\\t8\\t9\\t10\\t11\\t12'"},
                   {"--counters '1\\t2\\t3\\t4\\t5\\t6\\t7\\t8\\t9\\t10\\t18446744073709551616'"},
                   {"--counters '1\\t2\\t3\\t4\\t5\\t6\\t7\\t8\\t9\\t10\\t-1'"},
                   {"--hex-reply zz"},
                   {"--hex-reply 100000000"}};
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.args);
        start(d.args);
        s = connect();
        ASSERT_TRUE(s);
        // The fake's arguments decide which reply is damaged and so which call reads it.
        if (strstr(d.args, "counters")) {
            uint64_t w[KTSD_COUNTERS] = {7};
            EXPECT_EQ(ktsd_cli_cio_counters(s.get(), "", w), -1);
            // A refused reply leaves the caller's array untouched.
            EXPECT_EQ(w[0], 7u); // unchanged
        } else {
            EXPECT_EQ(ktsd_cli_cio_text_hex(s.get(), "", &r), -1);
        }
        // Every damaged reply is reported as KTSD_E_DATA.
        EXPECT_EQ(err.code, KTSD_E_DATA);
    }
}

// The encoder against python3-cryptography: RC4 keyed by the key text, then Base64, for both
// values only when both are non-empty. (The module takes RC4 keys of up to 32 bytes; the test
// server checks the 40-character login keys of real sessions with RC4 written out.)
TEST_F(KtsdIoctlText, CredentialEncodingMatchesPythonArc4) {
    // The 32-byte key stays within the module's RC4 key limit.
    const char *key = "0123456789abcdef0123456789abcdef";
    // Blanks around the key and '=' are dropped, so " passwd = p@ss w" is sent as "passwd=" plus
    // the encoded "p@ss w". The value before "\r\n" excludes the CR, and "userx" is left alone
    // because the key must match whole.
    const char *text = "a=1\nuser=bob\r\n passwd = p@ss w\nuserx=keep\n";
    char out[512];
    ASSERT_EQ(ktsd_kv_encrypt_creds(text, key, out, sizeof out), 0);
    std::string ref = test_util::py(
        "import base64\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
        "k=b'0123456789abcdef0123456789abcdef'\n"
        "e=lambda v: base64.b64encode(Cipher(algorithms.ARC4(k),mode=None).encryptor()"
        ".update(v)).decode()\n"
        "print(('a=1\\nuser='+e(b'bob')+'\\r\\npasswd='+e(b'p@ss w')+'\\nuserx=keep\\n')"
        ".encode().hex())");
    EXPECT_EQ(hex(out), ref);
    // Only one of the two: the text goes unchanged.
    ASSERT_EQ(ktsd_kv_encrypt_creds("user=bob\npasswd=\n", key, out, sizeof out), 0);
    EXPECT_STREQ(out, "user=bob\npasswd=\n");
    // Returns -1 when the output would not fit the 20 bytes given.
    EXPECT_EQ(ktsd_kv_encrypt_creds(text, key, out, 20), -1);
}

TEST_F(KtsdIoctlText, CredentialsOnlyOverTls) {
    // The CA, server certificate and key are written into the test folder.
    ASSERT_TRUE(test_util::make_pki(dir.path()));
    start("--user bob --password p@ss --proto 2 --tls " + dir.file("srv.crt") + " " +
          dir.file("srv.key"));
    libssl_ca_file_set(dir.file("ca.crt").c_str());
    libssl_exit();
    // "%40" is the '@' of the password p@ss.
    session s = connect("ktps", "bob:p%40ss@");
    ASSERT_TRUE(s) << verr_info_str(&err);
    // The TLS login agreed on a 40-character key, which the fake uses to decrypt.
    ASSERT_EQ(strlen(s->lkey), 40u);
    ASSERT_EQ(ktsd_cli_cio_kv_set(s.get(), "x=1\nuser=alice\npasswd=s3cret\n"), 0)
        << verr_info_str(&err);
    // The server decrypts with the login key it agreed on.
    auto kv = srv->matching("KV ");
    ASSERT_EQ(kv.size(), 1u);
    // The fake logs the decrypted pairs joined by '|'.
    EXPECT_EQ(kv[0], "KV x=1|user=alice|passwd=s3cret|");
    // The password does not appear in clear in the sent data.
    EXPECT_EQ(srv->matching("DATA 8 11 ")[0].find(hex("s3cret")), std::string::npos);
    // The CA setting is cleared again before the plain session below.
    libssl_ca_file_set(nullptr);
    libssl_exit();

    // Same credentials, no TLS.
    start("--user bob --password p@ss --proto 2");
    s = connect("ktp", "bob:p%40ss@");
    ASSERT_TRUE(s) << verr_info_str(&err);
    // Any text that sets user or passwd is refused with KTSD_E_DENIED and its fixed message.
    // Nothing is logged, whether one or both are present.
    for (const char *t : {"user=alice\npasswd=s3cret\n", "passwd=s3cret\n", "user=alice\n"}) {
        SCOPED_TRACE(t);
        srv->clear_log();
        EXPECT_EQ(ktsd_cli_cio_kv_set(s.get(), t), -1);
        EXPECT_EQ(err.code, KTSD_E_DENIED);
        EXPECT_STREQ(err.msg, KTSD_CRED_NEEDS_TLS_TEXT);
        EXPECT_TRUE(srv->lines().empty());
    }
    // Settings without credentials go over either kind of session.
    ASSERT_EQ(ktsd_cli_cio_kv_set(s.get(), "x=1\nuser=\n"), 0);
    EXPECT_EQ(srv->matching("DATA 8 11 ")[0], data_line(8, 11, "x=1\nuser=\n"));
}

} // namespace
