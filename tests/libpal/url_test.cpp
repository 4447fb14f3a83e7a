#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_map.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"
#include "common/test_util.h"
#include "libpal/str_test_log.h"

namespace {

using test_util::py_map;

struct parsed {
    bool ok;
    std::string protocol, user, passwd, host, port, path, query, hash;
};

parsed parse(const char *text) {
    std::vector<char> buf(URL_BUF_SIZE);
    url_info u;
    parsed p{};
    p.ok = url_parser(&u, buf.data(), URL_BUF_SIZE, text) == 0;
    if (!p.ok) return p;
    p.protocol = u.protocol;
    p.user = u.user;
    p.passwd = u.passwd;
    p.host = u.host;
    p.port = std::to_string(u.port);
    p.path = u.path;
    p.query = u.query;
    p.hash = u.hash;
    return p;
}

std::string joined(const parsed &p) {
    return p.protocol + "|" + p.user + "|" + p.passwd + "|" + p.host + "|" + p.port + "|" + p.path +
           "|" + p.query + "|" + p.hash;
}

} // namespace

TEST(Url, OrdinaryUrlsAgainstUrlsplit) {
    // For ordinary URLs the parts equal Python's urlsplit, except that an empty path after a
    // host part reads "/".
    std::vector<std::string> urls = {
        "ktp://user:secret@host:6688/dir/file?x=1#top",
        "ktp://user@host:6688/dir/file?x=1",
        "ktps://host/p",
        "http://host",
        "https://h.example:443/a/b/c?q=1&r=2",
        "ktp://[fe80::1]:8080",
        "ktp://[::1]/x?y=z#f",
        "ktp://h/a@b",
        "ktp://a@b@h/p",
        "ktp://u:p:w@h/",
        "ftp://h:21/%41b?c=%20#frag",
        "tcp://10.0.0.1:9",
        "ktp://h?x=1",
        "ktp://h:70000/p",
        "ktp://h:65535/p",
        "udp://h:0/p",
    };
    std::vector<std::string> want = py_map(
        "from urllib.parse import urlsplit\n"
        "for u in items:\n"
        "    s = urlsplit(u.decode())\n"
        "    try:\n"
        "        port = s.port or 0\n"
        "    except ValueError:\n"
        "        out.write(b'ERR\\0'); continue\n"
        "    f = [s.scheme, s.username or '', s.password or '', s.hostname or '', str(port),\n"
        "         s.path, s.query, s.fragment]\n"
        "    out.write('|'.join(f).encode() + b'\\0')\n",
        urls);
    ASSERT_EQ(want.size(), urls.size());
    str_test::log_capture cap;
    for (size_t i = 0; i < urls.size(); i++) {
        parsed p = parse(urls[i].c_str());
        if (want[i] == "ERR") {
            EXPECT_FALSE(p.ok) << urls[i];
            continue;
        }
        ASSERT_TRUE(p.ok) << urls[i];
        parsed w = p; // reuse the field layout for Python's values
        std::vector<std::string> f;
        size_t s = 0;
        for (size_t b; (b = want[i].find('|', s)) != std::string::npos; s = b + 1)
            f.push_back(want[i].substr(s, b - s));
        f.push_back(want[i].substr(s));
        ASSERT_EQ(f.size(), 8u) << want[i];
        w = {true, f[0], f[1], f[2], f[3], f[4], f[5].empty() ? "/" : f[5], f[6], f[7]};
        EXPECT_EQ(joined(p), joined(w)) << urls[i];
    }
    EXPECT_TRUE(cap.any_contains("port out of range"));
}

TEST(Url, DeliberateDifferences) {
    struct row {
        const char *text;
        const char *want; // protocol|user|passwd|host|port|path|query|hash
    } rows[] = {
        // A fragment without a query after it is dropped; the query's fragment stays.
        {"ktp://h/p#frag", "ktp|||h|0|/p||"},
        {"ktp://h/p?q=1#frag", "ktp|||h|0|/p|q=1|frag"},
        {"ktp://h/p#frag?q=1", "ktp|||h|0|/p|q=1|"},
        // No scheme: a plain path; "#" stays in it.
        {"/dev/ada0?sector_size=4096", "file||||0|/dev/ada0|sector_size=4096|"},
        {"/dir/a#b.img", "file||||0|/dir/a#b.img||"},
        // "///name/..." names a client session.
        {"///srv1/images/a.img", "name|||srv1|0|/images/a.img||"},
        // Blanks and quotes around the text go; backslashes become slashes.
        {"  \"ktp://h\\dir\\f\"  ", "ktp|||h|0|/dir/f||"},
        // Runs of "?" and blanks before the query are skipped.
        {"ktp://h/p?? x=1", "ktp|||h|0|/p|x=1|"},
        // An unterminated IPv6 literal ends with the authority.
        {"ktp://[fe80::1/p", "ktp|||fe80::1|0|/p||"},
    };
    for (const row &r : rows) {
        parsed p = parse(r.text);
        ASSERT_TRUE(p.ok) << r.text;
        EXPECT_EQ(joined(p), r.want) << r.text;
    }
}

TEST(Url, ParserBoundsAndErrors) {
    str_test::log_capture cap;
    url_info u;
    char small[16];
    memset(small, 'Z', sizeof(small));
    // Parts that do not fit are refused; nothing is written past the buffer.
    EXPECT_EQ(url_parser(&u, small, 12, "ktp://host/a/long/path"), -1);
    EXPECT_EQ(small[12], 'Z');
    EXPECT_STREQ(u.host, "");
    EXPECT_EQ(url_parser(&u, small, 16, "ktp://h/p?q"), 0);
    EXPECT_STREQ(u.query, "q");
    EXPECT_EQ(url_parser(&u, nullptr, 16, "x"), -1);
    EXPECT_EQ(url_parser(&u, small, 16, "ktp://h:99999999999999/p"), -1);
    // A text over the working size is refused by the bounded copy, then parses as empty.
    std::string huge(10000, 'a');
    std::vector<char> buf(URL_BUF_SIZE);
    EXPECT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, huge.c_str()), 0);
    EXPECT_STREQ(u.path, "");
}

TEST(Url, Getters) {
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_protocol("ktps://h/p", out), 0);
    EXPECT_STREQ(out, "ktps");
    EXPECT_STREQ(url_get_proto_text("ktps://h/p", out), "ktps://...");
    EXPECT_STREQ(url_get_proto_text("/dev/x", out), "file://...");
    struct {
        const char *t;
        int32_t id;
    } ids[] = {{"/a", 1},         {"tcp://h", 2},   {"UDP://h", 3},   {"http://h", 20},
               {"HTTPS://h", 20}, {"ftp://h", 21},  {"ftps://h", 21}, {"///s/p", 100},
               {"dev://x", 101},  {"net://x", 102}, {"ktp://h", 110}, {"ktps://h", 110},
               {"gopher://h", 0}};
    for (auto &r : ids)
        EXPECT_EQ(url_get_proto_id(r.t), r.id) << r.t;
    EXPECT_EQ(url_get_host("ktp://u:p@h1:5/x", out), 0);
    EXPECT_STREQ(out, "h1");
    EXPECT_EQ(url_get_host("/plain", out), -1);
    EXPECT_EQ(url_get_path("ktp://h/x/y?z", out, 8), 0);
    EXPECT_STREQ(out, "/x/y");
    EXPECT_EQ(url_get_path("?q", out, 8), -1);
    strcpy(out, "keep");
    EXPECT_EQ(url_get_file_name("ktp://h/dir/name.img?x=1", out, 16), 0);
    EXPECT_STREQ(out, "name.img");
    strcpy(out, "keep");
    EXPECT_EQ(url_get_file_name("ktp://h/dir/name.img", out, 4), -1);
    EXPECT_STREQ(out, "keep");

    std::vector<char> buf(URL_BUF_SIZE);
    url_info u;
    ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, "HTTP://h/x"), 0);
    EXPECT_EQ(url_get_port(&u), 80);
    EXPECT_FALSE(url_is_tcp(&u)); // exact names only
    ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, "https://h/x"), 0);
    EXPECT_EQ(url_get_port(&u), 443);
    EXPECT_TRUE(url_is_tcp(&u));
    EXPECT_TRUE(url_is_tls(&u));
    ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, "ktp://h:6688/x"), 0);
    EXPECT_EQ(url_get_port(&u), 6688);
    EXPECT_TRUE(url_is_tcp(&u));
    EXPECT_FALSE(url_is_tls(&u));
    ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, "udp://h/x"), 0);
    EXPECT_EQ(url_get_port(&u), 0);
    EXPECT_FALSE(url_is_tcp(&u));
}

TEST(Url, BuildRoundTrip) {
    std::vector<char> buf(URL_BUF_SIZE), out(URL_BUF_SIZE);
    url_info u;
    for (const char *t : {"ktp://user:pw@host:6688/dir/file?x=1#top", "ktp://u@h/p",
                          "http://h/a?b=c", "file:///dev/sda"}) {
        ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, t), 0);
        EXPECT_STREQ(url_build(&u, out.data()), t);
    }
    ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, "/dev/sda?x=1"), 0);
    EXPECT_STREQ(url_build(&u, out.data()), "file:///dev/sda");
    testing::internal::CaptureStdout();
    ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, "ktp://a:b@h:1/p?q#z"), 0);
    url_dump(&u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "protocol=ktp\nuser=a\npasswd=_\nhost=h\nport=1\npath=/p\nquery=q\nhash=z\n");
}

// An IPv6 host is written back in brackets, so the rebuilt URL reads with the same host and
// port (Python's urllib as the reference reader); the masked form keeps them too.
TEST(Url, BuildKeepsIpv6Brackets) {
    std::vector<char> buf(URL_BUF_SIZE), out(URL_BUF_SIZE), hidden(URL_BUF_SIZE);
    const char *const urls[] = {"ktp://[::1]:6688/dir/f", "ktps://u:pw@[fe80::1]:8080/p?x=1",
                                "ktp://[2001:db8::7]/p", "tcp://[::ffff:127.0.0.1]:9/"};
    std::vector<std::string> built;
    for (const char *t : urls) {
        url_info u;
        ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, t), 0) << t;
        built.push_back(url_build(&u, out.data()));
        EXPECT_STREQ(out.data(), t);
        url_info back;
        std::vector<char> b2(URL_BUF_SIZE);
        ASSERT_EQ(url_parser(&back, b2.data(), URL_BUF_SIZE, out.data()), 0);
        EXPECT_STREQ(back.host, u.host);
        EXPECT_EQ(back.port, u.port);
        url_hide_secret(t, hidden.data());
        EXPECT_NE(strstr(hidden.data(), (std::string("[") + u.host + "]").c_str()), nullptr)
            << hidden.data();
        EXPECT_EQ(strstr(hidden.data(), "pw"), nullptr) << hidden.data();
    }
    std::vector<std::string> ref =
        py_map("from urllib.parse import urlsplit\n"
               "for x in items:\n"
               "    s = urlsplit(x.decode())\n"
               "    out.write(('%s %s' % (s.hostname, s.port or 0)).encode() + b'\\0')\n",
               built);
    ASSERT_EQ(ref.size(), built.size());
    for (size_t i = 0; i < built.size(); i++) {
        url_info u;
        ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, urls[i]), 0);
        EXPECT_EQ(ref[i], std::string(u.host) + " " + std::to_string(u.port)) << built[i];
    }
}

TEST(Url, HidingSecrets) {
    std::vector<char> out(URL_BUF_SIZE);
    EXPECT_STREQ(url_hide_secret("ktp://u:pw@h:1/p?key=abc&alg=aes&x=1&pwd=s&passwd=t", out.data()),
                 "ktp://u@h:1/p?key=_&alg=_&x=1&pwd=_&passwd=_");
    EXPECT_STREQ(url_hide_secret("ktp://h/p?x=1", out.data()), "ktp://h/p?x=1");
    EXPECT_STREQ(url_safe_hide_fmt("ktp://u:pw@h:1/p?key=abc&x=1#z", out.data()),
                 "ktp://user:pwd@host:port/p?key=_&x=1#hash");
    EXPECT_STREQ(url_safe_hide_fmt("ktp://u@h/p", out.data()), "ktp://user@host/p");
    EXPECT_STREQ(url_safe_hide_fmt("///s/p", out.data()), "///host/p");
    EXPECT_STREQ(url_safe_hide_fmt("/dev/x?pwd=1", out.data()), "/dev/x?pwd=_");
    EXPECT_STREQ(url_safe_hide_fmt(nullptr, out.data()), "");
    {
        str_test::log_capture cap;
        EXPECT_STREQ(url_safe_hide_fmt("ktp://h:70000/", out.data()), "url parser error");
    }
}

// Every item the query readers take for a secret key is masked, also with blanks, tabs or line
// breaks around the key's name.
TEST(Url, SecretsMaskedAsTheReaderReadsThem) {
    const struct {
        const char *url, *key;
    } cases[] = {
        {"tcp://h/p?a=1& pwd=secret", "pwd"},  {"tcp://h/p?a=1&\npwd=secret", "pwd"},
        {"tcp://h/p?a=1&\tpwd=secret", "pwd"}, {"tcp://h/p?pwd =secret&a=1", "pwd"},
        {"tcp://h/p?\v key\t=secret", "key"},  {"tcp://h/p?x=1&\r\fpasswd=secret", "passwd"},
        {"tcp://h/p?alg =secret", "alg"},      {"ktp://u:w@h/p?pwd=secret&b#f", "pwd"},
    };
    std::vector<char> out(URL_BUF_SIZE), val(URL_BUF_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // The reader takes the item for the key...
        url_get_query_str(c.url, c.key, "", val.data(), URL_BUF_SIZE);
        ASSERT_STREQ(val.data(), "secret");
        // ...so both masks hide it, and the rebuilt URL reads back masked.
        url_safe_hide_fmt(c.url, out.data());
        EXPECT_EQ(std::string(out.data()).find("secret"), std::string::npos) << out.data();
        url_hide_secret(c.url, out.data());
        EXPECT_EQ(std::string(out.data()).find("secret"), std::string::npos) << out.data();
        url_get_query_str(out.data(), c.key, "", val.data(), URL_BUF_SIZE);
        EXPECT_STREQ(val.data(), "_") << out.data();
    }
}

// A secret's value is hidden as far as the query reader reads it: on to the next "&", past any
// "?" or "#" inside it; the reader then finds only the mask.
TEST(Url, SecretMaskEndsWhereTheReaderEnds) {
    const struct {
        const char *text, *key, *masked;
    } cases[] = {
        {"/tmp/d.img?pwd=ab?cdefgh", "pwd", "/tmp/d.img?pwd=_"},
        {"/tmp/d.img?alg=aes&key=k1#k2secret", "key", "/tmp/d.img?alg=_&key=_"},
        {"/tmp/d.img?key=k1#k2secret&x=1", "key", "/tmp/d.img?key=_&x=1"},
        {"http://h/p?cookie=a?b#c?d&debug=1", "cookie", "http://h/p?cookie=_&debug=1"},
        {"/d?x=1&pwd=s?t#u&y=2", "pwd", "/d?x=1&pwd=_&y=2"},
    };
    std::vector<char> out(URL_BUF_SIZE), val(URL_BUF_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        url_get_query_str(c.text, c.key, "", val.data(), URL_BUF_SIZE);
        ASSERT_GT(strlen(val.data()), 2u);
        EXPECT_STREQ(url_hide_secret(c.text, out.data()), c.masked);
        url_get_query_str(out.data(), c.key, "", val.data(), URL_BUF_SIZE);
        EXPECT_STREQ(val.data(), "_");
        std::string shape = url_safe_hide_fmt(c.text, out.data());
        for (const char *tail : {"cdefgh", "k2secret", "b#c", "t#u"})
            EXPECT_EQ(shape.find(tail), std::string::npos) << shape;
    }
}

// A value that would end a request line, header or command: raw CR or LF, or an escape that
// decodes to CR, LF or NUL.
TEST(Url, TextBreaksLine) {
    const struct {
        const char *text;
        bool breaks;
    } cases[] = {
        {"plain", false}, {"a%20b%2F%3D", false}, {"a\rb", true},       {"a\nb", true},
        {"a%0db", true},  {"a%0Ab", true},        {"a%00", true},       {"%0", false},
        {"%", false},     {"a%250a", false},      {"tab\there", false}, {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_text_breaks_line(c.text), c.breaks) << c.text;
    EXPECT_FALSE(url_text_breaks_line(nullptr));
}

// Every credential form the system reads from a device string, in every place it can stand:
// neither mask lets the secret through, whether it stands plain, percent-encoded in a nested
// URL or inside Base64; what is not secret stays readable.
TEST(Url, EveryCredentialFormIsMasked) {
    const std::string mark = "Zq7SECRETq";
    auto b64 = [](const std::string &t) {
        std::vector<char> enc(PL_BASE64_ENCODE_LEN(t.size()));
        str_base64_encode(t.data(), t.size(), enc.data(), enc.size());
        return std::string(enc.data());
    };
    const std::string proxy = "http://u:" + mark + "@127.0.0.1:3128";
    const std::string proxy_b64 = b64(proxy);
    const struct {
        std::string text, kept;
    } cases[] = {
        {"http://127.0.0.1:8/disk.img?username=u&password=" + mark, "username=u"},
        {"ftp://127.0.0.1:8/disk.img?password=" + mark + "&username=u&debug=1", "debug=1"},
        {"http://u:" + mark + "@127.0.0.1:8/disk.img", "u@127.0.0.1:8/disk.img"},
        {"ftp://u:p@ss" + mark + "@127.0.0.1:8/disk.img", "/disk.img"},
        {"ktp://127.0.0.1:8/disk.img?proxy_url=http%3A%2F%2Fu%3A" + mark + "%40127.0.0.1%3A3128",
         "proxy_url=http"},
        {"ktp://127.0.0.1:8/disk.img?proxy_url=" + proxy + "&x=1", "u@127.0.0.1:3128&x=1"},
        {"http://127.0.0.1:8/disk.img?proxy_url=" + proxy_b64, "disk.img?proxy_url=_"},
        {"http://127.0.0.1:8/disk.img?x=1&proxy_url=" + proxy_b64.substr(0, proxy_b64.find('=')) +
             "%3D%3D",
         "x=1"},
        {"/tmp/disk.img?alg=aes&key=" + mark, "/tmp/disk.img?alg=_"},
        {"/tmp/disk.img?pwd=" + mark, "/tmp/disk.img"},
        {"/tmp/disk.img?a=1&\tpasswd =" + mark, "a=1"},
        {"/tmp/disk.img?PASSWORD=" + mark, "/tmp/disk.img"},
        {"http://127.0.0.1:8/disk.img?cookie=sid%3D" + mark + "&debug=1", "debug=1"},
        {"ktps://us%40er:" + mark + "@[::1]:8/disk.img", "us%40er@[::1]:8"},
        {"///u:" + mark + "@session/disk.img", "///u@session/disk.img"},
        {"/tmp/disk.img?wcache=memory&src=http%3A%2F%2Fh%2Fd%3Fpassword%3D" + mark,
         "wcache=memory"},
        {"/tmp/disk.img?src=http%253A%252F%252Fu%253A" + mark + "%2540h", "/tmp/disk.img"},
        {"http://127.0.0.1:8/disk.img?x=1#frag&password=" + mark, "x=1#frag"},
        {"password=" + mark, "password=_"},
        {"http://127.0.0.1:8/a?b=1?key=" + mark, "b=1?key=_"},
    };
    std::vector<char> out(URL_BUF_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string hidden = url_hide_secret(c.text.c_str(), out.data());
        EXPECT_EQ(hidden.find(mark), std::string::npos) << hidden;
        EXPECT_EQ(hidden.find(proxy_b64.substr(0, 16)), std::string::npos) << hidden;
        EXPECT_NE(hidden.find(c.kept), std::string::npos) << hidden;
        std::string shape = url_safe_hide_fmt(c.text.c_str(), out.data());
        EXPECT_EQ(shape.find(mark), std::string::npos) << shape;
        EXPECT_EQ(shape.find(proxy_b64.substr(0, 16)), std::string::npos) << shape;
    }
    // The shape keeps no secret of a scheme part either.
    std::string scheme = url_safe_hide_fmt(("\vkey=" + mark + "://h/p").c_str(), out.data());
    EXPECT_EQ(scheme.find(mark), std::string::npos) << scheme;
    // Texts without a secret come back as they were given.
    for (const char *t : {"/tmp/disk.img", "/tmp/disk.img?x=1&sector_size=4096",
                          "http://127.0.0.1:8/a/b.img?username=u&connect_timeout=5#z",
                          "ktp://[::1]:8/d?proxy_url=http%3A%2F%2F127.0.0.1%3A3128"})
        EXPECT_STREQ(url_hide_secret(t, out.data()), t);
    // A text longer than the output is cut, its secrets masked first.
    std::string longer = "/tmp/d?password=" + mark + "&x=" + std::string(URL_BUF_SIZE, 'a');
    std::string cut = url_hide_secret(longer.c_str(), out.data());
    EXPECT_EQ(cut.size(), (size_t)URL_BUF_SIZE - 1);
    EXPECT_EQ(cut.find(mark), std::string::npos);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
}

// Whatever the parser reads as the password never shows in either mask, also where the parser
// reads the text otherwise than it stands: in quotes or blanks, with backslashes for slashes,
// or in odd bytes; and in a value that a reader parses as a URL of its own.
TEST(Url, MasksHideThePasswordTheParserReads) {
    const struct {
        std::string text, passwd, masked;
    } cases[] = {
        {"\"///name\xc2\xc2%2]1\"\"\x05\"k:tp251]1\xff\"kt\xffx=%41Akt\xfc\x99\xff\xff\xffx@`\x02@"
         "\x05ps://[fe\xa9"
         "1\"",
         "tp251]1\xff\"kt\xffx=%41Akt\xfc\x99\xff\xff\xffx@`\x02",
         "\"///name\xc2\xc2%2]1\"\"\x05\"k@\x05ps://[fe\xa9"
         "1\""},
        {"'///u:secret1@session/d'", "secret1", "'///u@session/d'"},
        {" \t///u:secret2@session/d\n", "secret2", " \t///u@session/d\n"},
        {"\\\\\\u:secret3@session\\d", "secret3", "\\\\\\u@session\\d"},
        {"http:\\\\u:secret4@h\\d", "secret4", "http:\\\\u@h\\d"},
        {"\"ktp:/\\u:secret5@h/d?x=1\"", "secret5", "\"ktp:/\\u@h/d?x=1\""},
        {"ftp://u:secret6@h\\x@y/z", "secret6", "ftp://u@h\\x@y/z"},
        {"' \"ktp://u:se:cret7@h/d\" '", "se:cret7", "' \"ktp://u@h/d\" '"},
    };
    std::vector<char> out(URL_BUF_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        url_info u;
        std::vector<char> buf(URL_BUF_SIZE);
        url_parser(&u, buf.data(), URL_BUF_SIZE, c.text.c_str());
        EXPECT_EQ(std::string(u.passwd), c.passwd);
        EXPECT_EQ(url_hide_secret(c.text.c_str(), out.data()), c.masked);
        std::string shape = url_safe_hide_fmt(c.text.c_str(), out.data());
        EXPECT_EQ(shape.find(c.passwd), std::string::npos) << shape;
    }
    // A text the parser refuses (its port) keeps none of it either.
    EXPECT_STREQ(url_hide_secret("'ktp://u:secret9@h:99999/d'", out.data()), "'ktp://u@h:99999/d'");
    // A value that a reader takes as a URL of its own (a proxy), quoted.
    const std::string nested = "ktp://[::1]:8/d?proxy_url='///u:secret8@s/p'&x=1";
    url_info u;
    std::vector<char> buf(URL_BUF_SIZE), val(URL_BUF_SIZE);
    url_get_query_str(nested.c_str(), "proxy_url", "", val.data(), URL_BUF_SIZE);
    ASSERT_EQ(url_parser(&u, buf.data(), URL_BUF_SIZE, val.data()), 0);
    ASSERT_STREQ(u.passwd, "secret8");
    EXPECT_EQ(url_hide_secret(nested.c_str(), out.data()),
              std::string("ktp://[::1]:8/d?proxy_url='///u@s/p'&x=1"));
}

TEST(Url, CleanAndTests) {
    char t[64] = "  \"'a\\b'\"  ";
    EXPECT_STREQ(url_clean(t), "a/b");
    EXPECT_TRUE(url_has_no_scheme("/dev/x"));
    EXPECT_FALSE(url_has_no_scheme(" 'ktp://h' "));
    EXPECT_TRUE(url_is_path_like("C:x"));
    EXPECT_TRUE(url_is_path_like("\\x"));
    EXPECT_TRUE(url_is_path_like("ktp://h"));
    EXPECT_FALSE(url_is_path_like("name"));
    EXPECT_TRUE(url_is_drive_index("0:"));
    EXPECT_FALSE(url_is_drive_index("a:"));
    std::vector<char> name(URL_BUF_SIZE), rest(URL_BUF_SIZE);
    EXPECT_EQ(url_split_name("///srv/img/a", name.data(), rest.data(), true), 0);
    EXPECT_STREQ(name.data(), "srv");
    EXPECT_STREQ(rest.data(), "/img/a");
    url_split_name("///srv/img/a", name.data(), rest.data(), false);
    EXPECT_STREQ(rest.data(), "img/a");
    url_split_name("///srv", name.data(), rest.data(), true);
    EXPECT_STREQ(name.data(), "srv");
    EXPECT_STREQ(rest.data(), "");
    url_split_name("///srv", name.data(), rest.data(), false);
    EXPECT_STREQ(rest.data(), "/");
    url_split_name("/plain/p", name.data(), rest.data(), false);
    EXPECT_STREQ(name.data(), "");
    EXPECT_STREQ(rest.data(), "/plain/p");
    std::vector<char> q(URL_BUF_SIZE);
    strcpy(q.data(), "a b");
    EXPECT_STREQ(url_quote(q.data()), "\"a b\"");
    strcpy(q.data(), "a;b");
    EXPECT_STREQ(url_quote_single(q.data()), "'a;b'");
    int x = 0;
    url_mem_fmt(q.data(), &x, 42);
    void *p = nullptr;
    size_t n = 0;
    EXPECT_EQ(url_mem_parse(q.data(), &p, &n), 0);
    EXPECT_EQ(p, &x);
    EXPECT_EQ(n, 42u);
    EXPECT_EQ(url_mem_parse("mem://zz", &p, &n), -1);
}

TEST(Url, QueryReaders) {
    EXPECT_TRUE(url_has_query("ktp://h/p?a=1&b=2", "b"));
    EXPECT_FALSE(url_has_query("ktp://h/p?a=1&b=2", "c"));
    EXPECT_TRUE(url_has_query("a=1&b=2", "a"));
    EXPECT_FALSE(url_has_query2("a=1&b=2", "a"));
    EXPECT_TRUE(url_has_query2("x?a=1", "a"));
    char out[16];
    EXPECT_STREQ(url_get_query_str("x?a=b%20c&d=1", "a", "def", out, sizeof(out)), "b c");
    EXPECT_STREQ(url_get_query_str("x?a=b", "z", "def", out, sizeof(out)), "def");
    {
        str_test::log_capture cap;
        EXPECT_STREQ(url_get_query_str("x?a=0123456789abcdefgh", "a", "d", out, sizeof(out)), "");
    }
    char *d = url_get_query_dup("x?k=v%26w", "k", nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "v&w");
    os_free(d);
    EXPECT_EQ(url_get_query_dup("x?k=v", "z", nullptr), nullptr);
    d = url_get_query_dup("x?k=v", "z", "dd");
    EXPECT_STREQ(d, "dd");
    os_free(d);

    EXPECT_EQ(url_get_query_int("dev?n=", "n", 7), 7);
    EXPECT_EQ(url_get_query_int("dev?n=42", "n", 7), 42);
    EXPECT_EQ(url_get_query_int("dev?m=42", "n", 7), 7);
    {
        str_test::log_capture cap;
        EXPECT_EQ(url_get_query_int("dev?n=abc", "n", 7), 0);
        EXPECT_TRUE(cap.any_contains("illegal char"));
        std::string long_val = "dev?n=" + std::string(64, '1');
        EXPECT_EQ(url_get_query_int(long_val.c_str(), "n", 7), 7);
    }
    EXPECT_EQ(url_get_query_int64("dev?n=-9000000000", "n", 1), -9000000000ll);
    EXPECT_EQ(url_get_query_size("dev?size=1.5M", "size", 1), 1572864u);
    EXPECT_EQ(url_get_query_size("dev", "size", 5), 5u);
}

TEST(Url, HasQueryRows) {
    struct row {
        const char *text, *key;
        bool has, has2;
    } rows[] = {
        {"\xe2\x80\xa6/cp?cp=1252", "cp", true, true},
        {"ktp://h/cp?cp=1252", "cp", true, true},
        {"ktp://h/cp?cp=1252", "c", false, false},
        {"cp=1252", "cp", true, false},
        {"x?&&cp=1&", "cp", true, true},
        {"x?a=1&&", "cp", false, false},
        {"x?cp", "cp", false, false},
        {"x?bare&cp=1", "cp", false, false}, // an item without "=" ends the search
        {"x? cp = 1 ", "cp", true, true},
        {"x?", "cp", false, false},
        {"", "cp", false, false},
        {"x?=1", "", true, true},
    };
    for (const row &r : rows) {
        EXPECT_EQ(url_has_query(r.text, r.key), r.has) << r.text;
        EXPECT_EQ(url_has_query2(r.text, r.key), r.has2) << r.text;
    }
}

// Random texts over the characters that steer the readers and editors: every call returns.
// Random texts: every routine ends, the readers agree with each other, the masks leave no
// secret value a reader could find, and a deleted key is gone for the reader.
TEST(Url, QueryRoutinesEndOnRandomInput) {
    str_test::log_capture cap;
    std::mt19937 rng(4);
    const char alpha[] = "ab=&?#/\\.:@[]% \t\r\n'\"\x80";
    const char *const secrets[] = {"alg", "key", "pwd", "passwd"};
    std::vector<char> b1(URL_BUF_SIZE), b2(URL_BUF_SIZE), v(URL_BUF_SIZE);
    for (int it = 0; it < 3000; it++) {
        std::string t, k;
        for (size_t n = rng() % 40; n > 0; n--)
            t += alpha[rng() % (sizeof(alpha) - 1)];
        for (size_t n = rng() % 3; n > 0; n--)
            k += alpha[rng() % (sizeof(alpha) - 1)];
        if (rng() % 4 == 0) t += "&" + std::string(secrets[rng() % 4]) + "=s3cr3t";
        SCOPED_TRACE(t);
        char out[32];
        bool has = url_has_query(t.c_str(), k.c_str());
        if (url_has_query2(t.c_str(), k.c_str())) {
            EXPECT_TRUE(has);
        }
        url_get_query_str(t.c_str(), k.c_str(), "d", out, sizeof(out));
        if (!has) {
            EXPECT_STREQ(out, "d");
            EXPECT_EQ(url_get_query_size(t.c_str(), k.c_str(), 1), 1u);
        }
        str_map *m = url_get_query_map(t.c_str());
        str_map_free(m);
        url_info u;
        url_parser(&u, b1.data(), URL_BUF_SIZE, t.c_str());
        for (auto *mask : {url_hide_secret, url_safe_hide_fmt}) {
            mask(t.c_str(), b2.data());
            EXPECT_EQ(std::string(b2.data()).find("s3cr3t"), std::string::npos) << b2.data();
            for (const char *key : secrets) {
                url_get_query_str(b2.data(), key, "", v.data(), URL_BUF_SIZE);
                EXPECT_TRUE(v[0] == 0 || v[0] == '_') << b2.data();
            }
        }
        for (uint32_t mode = 1; mode <= 4; mode++) {
            memset(b1.data(), 0, b1.size());
            memcpy(b1.data(), t.c_str(), t.size());
            if (url_set_query(b1.data(), "k", "v", mode & 1, mode) != 0) continue;
            if (mode == URL_QUERY_DEL_EXIST) {
                EXPECT_FALSE(url_has_query2(b1.data(), "k"));
            }
        }
    }
}

TEST(Url, QueryMap) {
    str_map *m = url_get_query_map("ktp://h/p?a=1&b=x%20y&a=1&c=");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 3u);
    EXPECT_STREQ(str_map_get(m, "a"), "1");
    EXPECT_STREQ(str_map_get(m, "b"), "x y");
    EXPECT_STREQ(str_map_get(m, "c"), "");
    str_map_free(m);
    EXPECT_EQ(url_get_query_map("ktp://h/p"), nullptr);
    str_test::log_capture cap;
    m = url_get_query_map("ktp://h/p?a=1&bare&c=3");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_TRUE(cap.has_text("str_get_key_and_val [bare] failed\n"));
    str_map_free(m);
}

TEST(Url, SetQueryModes) {
    struct row {
        const char *url;
        uint32_t mode;
        const char *want;
    } rows[] = {
        {"a?x=1&y=2&x=3", 1, "a?x=9&y=2&x=9"},
        {"a?x=1&y=2&x=3", 2, "a?x=1&y=2&x=3"},
        {"a?x=1&y=2&x=3", 3, "a?x=9&y=2&x=9"},
        {"a?x=1&y=2&x=3", 4, "a?y=2"},
        {"a", 3, "a"},
        {"a", 1, "a?x=9"},
        {"a", 2, "a?x=9"},
        {"a?", 1, "a?x=9"},
        {"a?", 4, "a"},
        {"a?y=2", 2, "a?y=2&x=9"},
        {"a?xx=1", 1, "a?xx=1&x=9"},
        {"a?x=1&x=1", 1, "a?x=9"},
    };
    for (const row &r : rows) {
        char url[URL_BUF_SIZE];
        strcpy(url, r.url);
        EXPECT_EQ(url_set_query(url, "x", "9", true, r.mode), 0) << r.url;
        EXPECT_STREQ(url, r.want) << r.url << " mode " << r.mode;
    }
    char url[URL_BUF_SIZE] = "a?k=1";
    EXPECT_EQ(url_del_query(url, "k"), 0);
    EXPECT_STREQ(url, "a");
    EXPECT_EQ(url_set_query_int(url, "n", -3), 0);
    EXPECT_EQ(url_set_query_int64(url, "m", 9000000000ll, 2), 0);
    EXPECT_STREQ(url, "a?n=-3&m=9000000000");
    EXPECT_EQ(url_set_query_kv(url, "v=a b"), 0);
    EXPECT_EQ(url_set_query_kv_raw(url, "r=c%20d"), 0);
    EXPECT_STREQ(url, "a?n=-3&m=9000000000&v=a%20b&r=c%20d");
    EXPECT_EQ(url_set_query_esc(url, "n", "1", 3), 0);
    EXPECT_EQ(url_set_query_str(url, "v", "&"), 0);
    EXPECT_EQ(url_set_query_raw(url, "r", "x"), 0);
    EXPECT_STREQ(url, "a?n=1&m=9000000000&v=%26&r=x");
}

TEST(Url, SetQueryRefusals) {
    str_test::log_capture cap;
    char url[URL_BUF_SIZE] = "a?x=1";
    struct {
        const char *key, *val;
        bool esc;
        uint32_t mode;
        const char *why;
    } rows[] = {
        {nullptr, "v", true, 1, "key or val cannot be null"},
        {"k", nullptr, true, 1, "key or val cannot be null"},
        {"", "v", true, 1, "key cannot be empty"},
        {"a b", "v", true, 1, "key cannot contain"},
        {"a=b", "v", true, 1, "key cannot contain"},
        {"k", "v&wcache=/path", false, 1, "escape_val cannot contain"},
        {"k", "v=w", false, 1, "escape_val cannot contain"},
        {"k", "v#frag", false, 1, "escape_val cannot contain"},
        {"k", "v\nw", false, 1, "escape_val cannot contain"},
        {"k", "", true, 1, "val cannot be empty"},
        {"k", "v", true, 7, "invalid mode"},
    };
    for (auto &r : rows) {
        cap.clear();
        EXPECT_EQ(url_set_query(url, r.key, r.val, r.esc, r.mode), -1) << r.why;
        EXPECT_STREQ(url, "a?x=1");
        EXPECT_TRUE(cap.any_contains(r.why)) << r.why;
    }
    // The refusal log masks a secret value and the URL's secrets.
    char secret[URL_BUF_SIZE] = "ktp://u:topsecret@h/p?key=abc";
    cap.clear();
    EXPECT_EQ(url_set_query(secret, "key", "k&1", false, 1), -1);
    EXPECT_FALSE(cap.any_contains("topsecret"));
    EXPECT_FALSE(cap.any_contains("abc"));
    EXPECT_FALSE(cap.any_contains("k&1"));
    // A result over the URL size leaves the URL as it was.
    std::string big = "a?x=" + std::string(URL_BUF_SIZE - 10, 'v');
    std::vector<char> b(URL_BUF_SIZE);
    strcpy(b.data(), big.c_str());
    EXPECT_EQ(url_set_query(b.data(), "y", "0123456789", true, 1), -1);
    EXPECT_EQ(std::string(b.data()), big);
}

TEST(Url, SetQueryValuesAgainstParseQsl) {
    std::mt19937 rng(99);
    std::string alpha = "ab Z09&=+;?#%/:@\"'~-._\t\x01\x7f";
    std::uniform_int_distribution<size_t> len(1, 12), pick(0, alpha.size() - 1);
    std::vector<std::string> vals, urls;
    for (int i = 0; i < 150; i++) {
        std::string v;
        for (size_t n = len(rng); n > 0; n--)
            v += alpha[pick(rng)];
        char url[URL_BUF_SIZE] = "ktp://h/p?first=1";
        ASSERT_EQ(url_set_query_str(url, "v", v.c_str()), 0);
        ASSERT_EQ(url_set_query_str(url, "last", "2"), 0);
        char out[64];
        EXPECT_EQ(std::string(url_get_query_str(url, "v", "", out, sizeof(out))), v);
        vals.push_back(v);
        urls.push_back(url);
    }
    std::vector<std::string> got =
        py_map("from urllib.parse import urlsplit, parse_qsl\n"
               "for u in items:\n"
               "    q = dict(parse_qsl(urlsplit(u.decode()).query, keep_blank_values=True))\n"
               "    assert sorted(q) == ['first', 'last', 'v'], q\n"
               "    out.write(q['v'].encode() + b'\\0')\n",
               urls);
    ASSERT_EQ(got.size(), vals.size());
    for (size_t i = 0; i < vals.size(); i++)
        EXPECT_EQ(got[i], vals[i]) << urls[i];
}

TEST(Url, Base64AndPaths) {
    char url[URL_BUF_SIZE] = "ktp://h/p";
    EXPECT_EQ(url_set_query_b64(url, "k", "ab"), 0);
    EXPECT_STREQ(url, "ktp://h/p?k=YWIA");
    EXPECT_EQ(url_set_query_b64url(url, "k", "a"), 0);
    EXPECT_STREQ(url, "ktp://h/p?k=YQA,");
    EXPECT_EQ(url_add_path(url, "sub"), 0);
    EXPECT_STREQ(url, "ktp://h/p/sub?k=YQA,");
    EXPECT_EQ(url_add_path(url, "\\x"), 0);
    EXPECT_STREQ(url, "ktp://h/p/sub\\x?k=YQA,");
    char plain[URL_BUF_SIZE] = "ktp://h/p";
    EXPECT_EQ(url_add_path(plain, "/q"), 0);
    EXPECT_STREQ(plain, "ktp://h/p/q");
    EXPECT_EQ(url_add_query(plain, "a=1"), 0);
    EXPECT_EQ(url_add_query(plain, "b=2"), 0);
    EXPECT_STREQ(plain, "ktp://h/p/q?a=1&b=2");
    str_test::log_capture cap;
    std::vector<char> b(URL_BUF_SIZE, 'x');
    b[URL_BUF_SIZE - 3] = 0;
    EXPECT_EQ(url_add_query(b.data(), "a=1"), -1);
    EXPECT_EQ(strlen(b.data()), (size_t)URL_BUF_SIZE - 3);
}

// Credentials in a device string never reach the log when a copy overflows.
TEST(Url, OverflowsDoNotLogSecrets) {
    std::string url = "ktp://admin:hunter2secret@host:6688/" + std::string(9000, 'p');
    testing::internal::CaptureStderr();
    url_info u{};
    char buf[8192];
    url_parser(&u, buf, sizeof(buf), url.c_str()); // too long: emptied and logged
    char small[8];
    url_get_query_str("/dev?key=hunter2secret-key-material", "key", "", small, sizeof(small));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(small, "");
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}
