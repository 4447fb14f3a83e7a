// The URL driver's texts: HTTP status lines, Content-Range headers, the query items kept on a
// URL, and the masking of secret headers in the verbose trace.
#include <gtest/gtest.h>

#include <string>

#include "libblock/bd_curl_text.h"

namespace {

TEST(CurlText, StatusLines) {
    struct {
        const char *line;
        int code;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\n", 206},
        {"HTTP/2 200\r\n", 200},
        {"HTTP/1.0 404 Not Found", 404},
        {"HTTP/1.1 20 short\r\n", -1},
        {"HTTP/1.1 2066 long\r\n", -1},
        {"Content-Range: bytes 0-1/2\r\n", -1},
        {"HTTP/1.1\r\n", -1},
        {"http/1.1 200 OK\r\n", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(curl_http_status(c.line, strlen(c.line)), c.code) << c.line;
}

// The header name and the unit match in any case, and any run of spaces may follow the colon. A
// total of "*" comes back as -1. Values reach INT64_MAX, and one digit step beyond 63 bits fails
// the whole line.
TEST(CurlText, ContentRange) {
    struct {
        const char *line;
        int r;
        curl_range want;
    } cases[] = {
        {"Content-Range: bytes 0-99/5000\r\n", 0, {0, 99, 5000}},
        {"content-range:bytes 100-199/*\r\n", 0, {100, 199, -1}},
        {"CONTENT-RANGE:  Bytes  5-5/6", 0, {5, 5, 6}},
        {"Content-Range: bytes 9223372036854775806-9223372036854775806/9223372036854775807\r\n",
         0,
         {INT64_MAX - 1, INT64_MAX - 1, INT64_MAX}},
        {"Content-Range: bytes 0-9223372036854775808/*\r\n", -1, {}}, // beyond 63 bits
        {"Content-Range: bytes 5-4/10\r\n", -1, {}},                  // last before first
        {"Content-Range: bytes 0-10/10\r\n", -1, {}},                 // last beyond total
        {"Content-Range: bytes */5000\r\n", -1, {}},                  // unsatisfied
        {"Content-Range: bytes 0-1/2 x\r\n", -1, {}},
        {"Content-Range: items 0-1/2\r\n", -1, {}},
        {"Content-Range: bytes0-1/2\r\n", -1, {}},
        {"Content-Ranges: bytes 0-1/2\r\n", -1, {}},
        {"Content-Range: bytes -1-2/3\r\n", -1, {}},
        {"Content-Range: bytes 1-2/\r\n", -1, {}},
    };
    for (auto &c : cases) {
        // Preloading 7, 8, 9 shows whether a failed parse wrote any field, since failures must
        // leave the record as it was.
        curl_range r{7, 8, 9};
        EXPECT_EQ(curl_content_range_parse(c.line, strlen(c.line), &r), c.r) << c.line;
        curl_range want = c.r == 0 ? c.want : curl_range{7, 8, 9}; // unchanged on failure
        EXPECT_EQ(r.first, want.first) << c.line;
        EXPECT_EQ(r.last, want.last) << c.line;
        EXPECT_EQ(r.total, want.total) << c.line;
    }
}

// Driver options are removed and other items keep their order. With keep false every item goes, as
// the ftp case shows. "key" is dropped only when "alg" appears, whether it comes before or after.
TEST(CurlText, UrlKeepsOnlyForeignQueryItems) {
    struct {
        const char *url;
        bool keep;
        const char *want;
    } cases[] = {
        {"http://h/p?a=1&read_timeout=15&b=2&connect_timeout=6&write_timeout=8", true,
         "http://h/p?a=1&b=2"},
        {"http://h/p?username=u&password=p&cookie=c&ftpport=-&debug=1&proxy=x&proxy_url=eA", true,
         "http://h/p"},
        {"http://h/p?sector_size=512&vol_idx=1&sector_offset=2&flags=rw&X-Sig=a%26b", true,
         "http://h/p?X-Sig=a%26b"},
        // The cipher key only goes when the layer takes it (an alg is named).
        {"http://h/p?key=api", true, "http://h/p?key=api"},
        {"http://h/p?key=secret&alg=aes", true, "http://h/p"},
        {"http://h/p?alg=aes&key=secret&k=1", true, "http://h/p?k=1"},
        {"http://h/p? read_timeout =1&&x&=y", true, "http://h/p?x&=y"},
        {"http://h/p?a=1#frag", true, "http://h/p?a=1"},
        {"ftp://h/p?a=1&read_timeout=3", false, "ftp://h/p"},
        {"http://h/p", true, "http://h/p"},
        {"http://h/p?", true, "http://h/p"},
    };
    for (auto &c : cases) {
        char out[256];
        ASSERT_EQ(curl_url_strip(c.url, c.keep, out, sizeof out), 0) << c.url;
        EXPECT_STREQ(out, c.want) << c.url;
    }
    char small[8];
    EXPECT_EQ(curl_url_strip("http://host/path", true, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

// Masking matches only exact header names, in any case and with spaces before the colon, so
// X-Cookie stays. A masked line ends in "\n" instead of "\r\n", while the request line and the
// final blank line pass unchanged.
TEST(CurlText, SecretHeadersAreMasked) {
    std::string in = "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YWxpY2U6cHc=\r\n"
                     "cookie: a=b\r\nProxy-Authorization : Basic eHg=\r\nX-Cookie: shown\r\n"
                     "Set-Cookie: s=1\r\n\r\n";
    std::string out = curl_mask_headers(in.data(), in.size());
    EXPECT_EQ(out, "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: <hidden>\n"
                   "cookie: <hidden>\nProxy-Authorization : <hidden>\nX-Cookie: shown\r\n"
                   "Set-Cookie: <hidden>\n\r\n");
}

} // namespace
