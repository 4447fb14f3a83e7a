// Named sessions and "///name/path" device strings, with python's configparser and
// urllib.parse.urlsplit as the references.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libktcli/client/kt_conf.h"
#include "libktcli/client/kt_session.h"
#include "libpal/comm/verr.h"
#include "libpal/utils/url_parser.h"

namespace {

class KtSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // KT_CACHE is cleared so a value from the environment cannot reach the settings. The
        // settings then point at a fresh directory, where write_py puts kt_client.ini.
        unsetenv("KT_CACHE");
        kt_conf_env_reset();
        kt_set_conf_env(dir_.path().c_str());
        file_ = dir_.file("kt_client.ini");
    }
    void TearDown() override {
        kt_conf_env_reset();
        // Clears KT_PROXY_FILE so no proxy path outlives this fixture.
        unsetenv("KT_PROXY_FILE");
    }
    // Sessions written by python's configparser.
    void write_py(const std::string &body) {
        // Receives python's exit status, so a script error fails the test instead of leaving the
        // file unchanged.
        int st = -1;
        test_util::py("import configparser\nc=configparser.RawConfigParser()\n" + body +
                          "c.write(open('" + file_ + "','w'))",
                      &st);
        ASSERT_EQ(0, st);
    }
    // urlsplit's view: scheme|user|password|host|port|path|query, credentials unquoted.
    std::string split(const std::string &url) {
        test_util::temp_dir t("ktcli_url");
        // The URL reaches python through a file, not spliced into the script, so quotes,
        // backslashes or newlines in it cannot change the script.
        test_util::write_all(t.file("u"), url);
        return test_util::py("from urllib.parse import urlsplit, unquote\n"
                             "u=urlsplit(open('" +
                             t.file("u") +
                             "').read())\n"
                             "f=lambda x: '' if x is None else unquote(str(x))\n"
                             "print('|'.join([u.scheme,f(u.username),f(u.password),"
                             "f(u.hostname),f(u.port),u.path,u.query]))");
    }
    test_util::temp_dir dir_{"ktcli_sess"};
    std::string file_;
};

TEST_F(KtSession, PathsBecomeUrls) {
    // Underscores in ip stand for IPv6 colons: 'fe80__1' comes out as host fe80::1. The
    // KTP_DEF_PORT and KTPS_DEF_PORT placeholders leave the port out of the URL.
    write_py("c['session/s1']={'prot':'ktp','use_ssl':'0','ip':'srv.example','port':'KTP_DEF_PORT',"
             "'user':'bob','pwd':'secret'}\n"
             "c['session/v6']={'prot':'ktp','use_ssl':'1','ip':'fe80__1','port':'9000'}\n"
             "c['session/v6def']={'prot':'ktp','use_ssl':'1','ip':'2001_db8__2',"
             "'port':'KTPS_DEF_PORT','proxy':'http://p:3128/'}\n"
             "c['session/loc']={'prot':'loc'}\n"
             "c['session/net']={'prot':'net'}\n");
    // s1 keeps ktp because use_ssl is 0 and carries the path's query over. use_ssl 1 gives ktps,
    // and the proxy key becomes a query parameter. loc yields the local path with its query, and a
    // trimmed, unquoted device path or an existing URL passes through unchanged.
    struct pcase {
        const char *path;
        const char *expect; // urlsplit view, or the plain result for non-URLs
        bool as_url;
    } cases[] = {
        {"///s1/dir/file.img?vol_idx=2&x=y",
         "ktp|bob|secret|srv.example||/dir/file.img|vol_idx=2&x=y", true},
        {"///v6/a/b", "ktps|||fe80::1|9000|/a/b|", true},
        {"///v6def/img", "ktps|||2001:db8::2||/img|proxy=http://p:3128/", true},
        {"///loc/srv/img.raw?flags=ro", "/srv/img.raw?flags=ro", false},
        {"///net/share/f", "net://net/share/f", false},
        {"  \"/dev/sda?vol_idx=1\" ", "/dev/sda?vol_idx=1", false},
        {"ktp://h/x", "ktp://h/x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        char out[URL_BUF_SIZE];
        verr_info err{};
        ASSERT_EQ(0, kt_conf_session_path_to_url(c.path, out, &err)) << err.msg;
        // URL results are compared through urlsplit so that equivalent spellings match, such as a
        // bracketed IPv6 host or percent escapes. Other results must equal the expected text
        // exactly.
        if (c.as_url)
            EXPECT_EQ(c.expect, split(out));
        else
            EXPECT_STREQ(c.expect, out);
    }
}

TEST_F(KtSession, InPlaceAndNumericPortWithOddSsl) {
    // use_ssl 3 is taken as TLS, giving the ktps scheme, and the numeric port 81 is kept as
    // written.
    write_py("c['session/o']={'prot':'ktp','use_ssl':'3','ip':'h','port':'81'}\n");
    char text[URL_BUF_SIZE];
    snprintf(text, sizeof text, "%s", "///o/p?q=1");
    verr_info err{};
    ASSERT_EQ(0, kt_conf_session_path_to_url_inplace(text, &err)) << err.msg;
    EXPECT_STREQ("ktps://h:81/p?q=1", text);
    snprintf(text, sizeof text, "%s", "///none/p");
    // An unknown session fails and leaves the buffer as it was.
    EXPECT_EQ(-1, kt_conf_session_path_to_url_inplace(text, &err));
    EXPECT_STREQ("///none/p", text);
}

TEST_F(KtSession, CredentialsArePercentEncoded) {
    // Characters that would move the host or cut the authority when written as they are.
    const std::string pwd = "p@ss:w/o?r#d%20&x=[]";
    kt_conf_client rec{};
    rec.kind = KT_CONF_KIND_KTP;
    snprintf(rec.name, sizeof rec.name, "evil");
    snprintf(rec.ip, sizeof rec.ip, "good.example");
    snprintf(rec.port, sizeof rec.port, "7001");
    snprintf(rec.user, sizeof rec.user, "u@attacker.example:1");
    snprintf(rec.pwd, sizeof rec.pwd, "%s", pwd.c_str());
    // Stores the record as session "evil" in the settings file, which the conversion then reads.
    ASSERT_EQ(0, kt_conf_client_set_info(&rec));
    char out[URL_BUF_SIZE];
    verr_info err{};
    ASSERT_EQ(0, kt_conf_session_path_to_url("///evil/v/img", out, &err)) << err.msg;
    // urlsplit must still find good.example and 7001 as host and port. Unquoting must give back
    // the user and password texts exactly.
    EXPECT_EQ("ktp|u@attacker.example:1|" + pwd + "|good.example|7001|/v/img|", split(out));
}

TEST_F(KtSession, OddPortPlaceholderIsRefused) {
    // use_ssl 2 has no placeholder, so "KTPS_DEF_PORT" would be appended as a port: refused.
    write_py("c['session/odd']={'prot':'ktp','use_ssl':'2','ip':'h','port':'KTPS_DEF_PORT'}\n"
             "c['session/slash']={'prot':'ktp','ip':'h/evil'}\n"
             "c['session/at']={'prot':'ktp','ip':'a@b'}\n");
    // An ip that holds '/' or '@' is refused as well. Each failure empties out and sets a message.
    for (const char *p : {"///odd/x", "///slash/x", "///at/x"}) {
        char out[URL_BUF_SIZE];
        verr_info err{};
        EXPECT_EQ(-1, kt_conf_session_path_to_url(p, out, &err)) << p;
        EXPECT_STREQ("", out);
        EXPECT_NE(0, err.msg[0]);
    }
}

TEST_F(KtSession, ErrorsNameTheReason) {
    char out[URL_BUF_SIZE];
    verr_info err{};
    EXPECT_EQ(-1, kt_conf_session_path_to_url("///s/x", out, &err));
    // With no settings file yet, lookups fail with the load error that names the file.
    EXPECT_EQ("conf_load [" + file_ + "] failed", std::string(err.msg));
    write_py("c['session/noip']={'prot':'ktp'}\nc['session/bad']={'prot':'smb'}\n");
    struct ecase {
        const char *path, *msg;
    } cases[] = {
        {"///nobody/x", "'nobody' does not exist"},
        {"///noip/x", "Failed to get ip"},
        {"///bad/x", "Unsupported protocol [smb]"},
    };
    for (const auto &c : cases) {
        err = verr_info{};
        EXPECT_EQ(-1, kt_conf_session_path_to_url(c.path, out, &err));
        EXPECT_STREQ(c.msg, err.msg);
    }
}

TEST_F(KtSession, RecordRoundTripThroughConfigparser) {
    kt_conf_client rec{};
    rec.kind = KT_CONF_KIND_KTP;
    snprintf(rec.name, sizeof rec.name, "box");
    rec.use_ssl = 1;
    snprintf(rec.ip, sizeof rec.ip, "10.0.0.5");
    snprintf(rec.port, sizeof rec.port, "KTPS_DEF_PORT");
    snprintf(rec.user, sizeof rec.user, "ann");
    snprintf(rec.pwd, sizeof rec.pwd, "pw@x:y/z");
    snprintf(rec.bs, sizeof rec.bs, "4M");
    snprintf(rec.fmod, sizeof rec.fmod, "600");
    snprintf(rec.dmod, sizeof rec.dmod, "700");
    // set_info creates the file owner-only, like the plain settings writes.
    ASSERT_EQ(0, kt_conf_client_set_info(&rec));
    EXPECT_EQ("600", test_util::rtrim(test_util::run("stat -c %a " + file_)));
    // proxy is empty, which gives the trailing separator. The port placeholder is stored as text,
    // not resolved.
    EXPECT_EQ("ktp|1|10.0.0.5|KTPS_DEF_PORT|ann|pw@x:y/z|4M|600|700|",
              test_util::py("import configparser\nc=configparser.RawConfigParser()\n"
                            "c.read('" +
                            file_ +
                            "', encoding='utf-8-sig')\n"
                            "s=c['session/box']\n"
                            "print('|'.join(s[k] for k in ('prot','use_ssl','ip','port','user',"
                            "'pwd','bs','fmod','dmod','proxy')))"));
    kt_conf_client back{};
    verr_info err{};
    ASSERT_EQ(0, kt_conf_client_get_info("box", &back, &err)) << err.msg;
    // Both records start zero-filled, so the byte comparison also checks that get_info leaves the
    // unused tail of each text field zero.
    EXPECT_EQ(0, memcmp(&rec, &back, sizeof rec));
    // Defaults of absent keys, texts cut to their fields.
    write_py("c['session/d']={'prot':'ktp','ip':'h','user':'" + std::string(300, 'u') + "'}\n");
    ASSERT_EQ(0, kt_conf_client_get_info("d", &back, &err));
    EXPECT_STREQ("2M", back.bs);
    EXPECT_STREQ("644", back.fmod);
    EXPECT_STREQ("755", back.dmod);
    EXPECT_EQ(0, back.use_ssl);
    // The 300-character user is cut to 255, which leaves room for the NUL in the field.
    EXPECT_EQ(255u, strlen(back.user));
    // A record of another kind writes nothing.
    kt_conf_client loc{};
    loc.kind = KT_CONF_KIND_LOC;
    snprintf(loc.name, sizeof loc.name, "l");
    // A LOC record is refused, and no session named l appears.
    EXPECT_EQ(-1, kt_conf_client_set_info(&loc));
    EXPECT_FALSE(kt_conf_client_is_exist("l"));
}

// Callback for kt_conf_walk_item. It appends "name:kind" to the vector passed as user and returns
// 0.
int collect(void *user, const char *name, int32_t kind) {
    static_cast<std::vector<std::string> *>(user)->push_back(std::string(name) + ":" +
                                                             std::to_string(kind));
    return 0;
}

TEST_F(KtSession, ManagementCalls) {
    write_py("c['session/a']={'prot':'ktp','ip':'h'}\n"
             "c['session/_Quick_Connection']={'prot':'ktp','ip':'q'}\n"
             "c['session/broken']={'prot':'ktp'}\n"
             "c['other']={'x':'1'}\n");
    std::vector<std::string> seen;
    // The walk lists a and a localhost entry of kind 2. It skips broken, which has no ip,
    // _Quick_Connection, and the section outside session/.
    EXPECT_EQ(0, kt_conf_walk_item(collect, &seen));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{"a:4", "localhost:2"}), seen);
    // network is reported as existing although no such section was written.
    EXPECT_TRUE(kt_conf_client_is_exist("network"));
    EXPECT_TRUE(kt_conf_client_is_exist("a"));
    // copy_move moves the session: a is gone afterwards.
    EXPECT_EQ(0, kt_conf_client_copy_move("a", "b"));
    EXPECT_FALSE(kt_conf_client_is_exist("a"));
    EXPECT_TRUE(kt_conf_client_is_exist("b"));
    EXPECT_EQ(0, kt_conf_client_remove("b"));
    EXPECT_FALSE(kt_conf_client_is_exist("b"));
    // The edits by copy_move and remove keep the file at mode 600.
    EXPECT_EQ("600", test_util::rtrim(test_util::run("stat -c %a " + file_)));
    // Without a readable file: is_exist answers true, the rest fail.
    kt_set_conf_env("/proc/ktbd_none");
    // is_exist answers true when the file cannot be read, while remove, copy_move and the walk
    // return -1.
    EXPECT_TRUE(kt_conf_client_is_exist("x"));
    EXPECT_EQ(-1, kt_conf_client_remove("x"));
    EXPECT_EQ(-1, kt_conf_client_copy_move("x", "y"));
    EXPECT_EQ(-1, kt_conf_walk_item(collect, &seen));
}

TEST_F(KtSession, PasswordsNeverReachTheLog) {
    const char *pwd = "Zq9-very-secret";
    // The '/' in ip makes the conversion fail after the session and its password have been read,
    // so the failure path's logging runs.
    write_py(std::string("c['session/s']={'prot':'ktp','ip':'h/bad','user':'u','pwd':'") + pwd +
             "'}\n");
    test_util::log_capture log;
    char out[URL_BUF_SIZE];
    verr_info err{};
    EXPECT_EQ(-1, kt_conf_session_path_to_url("///s/x", out, &err));
    // Requiring at least one log line keeps the absence check below from passing on an empty log.
    EXPECT_GT(log.count(), 0u);
    EXPECT_FALSE(log.any_contains(pwd));
    EXPECT_EQ(nullptr, strstr(err.msg, pwd));
}

} // namespace
