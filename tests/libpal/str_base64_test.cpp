/*
 * Tests libpal's base64 encoder and decoder in the standard alphabet and in a URL form that uses
 * '-', '_' and ',' for padding. Fixed vectors and edge cases pin the buffer-size rules, the
 * padding, the NUL that the text forms add or expect, and what error logs may contain. Seeded
 * random data is then checked against Python's base64 module and basenc, run as child processes.
 * Random short heap buffers check that decoding never writes past their end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_base64.h"
#include "libpal/str_test_log.h"

using str_test::log_capture;

namespace {

std::string enc(const std::string &in, bool url) {
    // The buffer is sized by the library's own macro. A negative return is flagged and turned into
    // an empty string, rather than a negative length cast to size_t.
    std::vector<char> out(PL_BASE64_ENCODE_LEN(in.size()));
    int n = str_base64_encode_imp(in.data(), in.size(), out.data(), out.size(), url);
    EXPECT_GE(n, 0);
    return std::string(out.data(), n < 0 ? 0 : (size_t)n);
}

} // namespace

// RFC 4648 section 10.
TEST(StrBase64, Rfc4648Vectors) {
    const char *rows[][2] = {{"", ""},
                             {"f", "Zg=="},
                             {"fo", "Zm8="},
                             {"foo", "Zm9v"},
                             {"foob", "Zm9vYg=="},
                             {"fooba", "Zm9vYmE="},
                             {"foobar", "Zm9vYmFy"}};
    for (auto &r : rows) {
        EXPECT_EQ(enc(r[0], false), r[1]);
        char out[16];
        int n = str_base64_decode(r[1], out, sizeof(out));
        ASSERT_EQ(n, (int)strlen(r[0]));
        EXPECT_EQ(std::string(out, n), r[0]);
    }
}

TEST(StrBase64, EdgeCases) {
    EXPECT_EQ(enc("abc", false), "YWJj");
    EXPECT_EQ(enc("a", false), "YQ==");
    EXPECT_EQ(enc("a", true), "YQ,,");
    char out[8];
    // The decoder accepts either padding character, or none at all.
    for (const char *t : {"YQ==", "YQ,,", "YQ"}) {
        ASSERT_EQ(str_base64_decode(t, out, sizeof(out)), 1) << t;
        EXPECT_EQ(out[0], 'a');
        EXPECT_EQ(out[1], 0); // terminated when there is room
    }
    // The out size must be above the encoded length.
    {
        log_capture log;
        EXPECT_EQ(str_base64_encode("a", 1, out, 4), -1);
        EXPECT_TRUE(log.has_fmt("expr[%s]: chk_assert failed\n"));
        EXPECT_EQ(str_base64_encode("a", 1, out, 5), 4);
        EXPECT_EQ(str_base64_encode(nullptr, 1, out, 5), -1);
    }
    {
        log_capture log;
        EXPECT_EQ(str_base64_decode("YW Jj", out, sizeof(out)), -1);
        // The log names the offending byte both in hex and as a character.
        EXPECT_TRUE(log.has_text("invalid chr=0x20 [ ]\n"));
    }
    // '-' and '_' decode as '+' and '/'.
    unsigned char b1[4], b2[4];
    EXPECT_EQ(str_base64_decode("-_-_", b1, sizeof(b1)), 3);
    EXPECT_EQ(str_base64_decode("+/+/", b2, sizeof(b2)), 3);
    EXPECT_EQ(memcmp(b1, b2, 3), 0);
    // A byte that does not fit fails; exactly fitting succeeds without a NUL.
    EXPECT_EQ(str_base64_decode("YWJj", b1, 2), -1);
    EXPECT_EQ(str_base64_decode("YWJj", b1, 3), 3);
}

TEST(StrBase64, TextForms) {
    char out[32];
    // The NUL is part of the encoded data: 3 bytes make four characters with no padding, and the
    // decoded copy below brings that NUL back with it.
    EXPECT_STREQ(str_base64_encode_str("ab", out, sizeof(out)), "YWIA"); // 3 bytes, NUL included
    char back[8];
    // Filling with 'x' shows that the terminator comes from the decode, not from the buffer.
    memset(back, 'x', sizeof(back));
    EXPECT_STREQ(str_base64_decode_buf(out, back, sizeof(back)), "ab");
    EXPECT_STREQ(str_base64_encode_str_url("\xff\xfe", out, sizeof(out)), "__4A");
    // str_base64_encode_text leaves the NUL out and pads, so the 2 bytes of "ab" get one '='.
    EXPECT_STREQ(str_base64_encode_text("ab", out, sizeof(out)), "YWI=");
    EXPECT_STREQ(str_base64_encode_text("abcdefg", out, sizeof(out)), "YWJjZGVmZw==");
    char small[8];
    EXPECT_STREQ(str_base64_encode_text("abcdefg", small, sizeof(small)), "");

    // Text encoded without its NUL still comes back terminated.
    memset(back, 'x', sizeof(back));
    EXPECT_STREQ(str_base64_decode_buf("YWJj", back, sizeof(back)), "abc");
    // No room for the terminator: empty, never unterminated.
    char four[3];
    EXPECT_STREQ(str_base64_decode_buf("YWJj", four, sizeof(four)), "");

    char *d = str_base64_encode_dup("foobar", 6);
    EXPECT_STREQ(d, "Zm9vYmFy");
    os_free(d);
    d = str_base64_encode_dup_url("\xfb\xff", 2);
    EXPECT_STREQ(d, "-_8,");
    os_free(d);
    size_t n = 0;
    // n receives the decoded length: 8 characters give 6 bytes, less one for the single '='.
    void *p = str_base64_decode_alloc("Zm9vYmE=", &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(memcmp(p, "fooba", 5), 0);
    os_free(p);
    log_capture log;
    EXPECT_EQ(str_base64_decode_alloc("Zm9v*", &n), nullptr);
}

// Failure messages never carry the text (it may be "user:password").
TEST(StrBase64, FailuresLogNoText) {
    log_capture log;
    char out[4];
    // 13 bytes plus the NUL need 20 encoded characters, far more than the 4-byte buffer, so the
    // encode fails and logs.
    str_base64_encode_str("user:password", out, sizeof(out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(log.count() > 0);
    EXPECT_FALSE(log.any_contains("password"));
    log.clear();
    char dec[64];
    str_base64_decode_buf("dXNlcjpwYXNzd29yZA*==", dec, sizeof(dec));
    EXPECT_STREQ(dec, "");
    EXPECT_TRUE(log.count() > 0);
    EXPECT_FALSE(log.any_contains("dXNlcjpwYXNzd29yZA"));
}

// Random data against Python's base64 (the URL-safe form with ',' padding) and basenc.
TEST(StrBase64, AgainstPythonAndBasenc) {
    test_util::temp_dir tmp("str_base64_test");
    ASSERT_FALSE(tmp.path().empty());
    const char *dir = tmp.path().c_str();
    std::mt19937 rng(8);
    std::vector<std::string> inputs;
    std::string hexes;
    // Each input is 0 to 69 random bytes and is handed to Python as a hex line, so that any byte
    // value survives the text file.
    for (int i = 0; i < 300; i++) {
        std::string s(rng() % 70, 0);
        for (auto &c : s)
            c = (char)rng();
        inputs.push_back(s);
        static const char d[] = "0123456789abcdef";
        for (unsigned char c : s)
            hexes += {d[c >> 4], d[c & 15]};
        hexes += "\n";
    }
    std::string in = std::string(dir) + "/in.txt", py = std::string(dir) + "/b.py";
    std::ofstream(in) << hexes;
    // Python prints the standard and URL-safe encodings of each line, separated by one space, with
    // '=' turned into ','. split('\n')[:-1] drops only the empty piece after the last newline, so
    // an empty input still gets its own line.
    std::ofstream(py) << "import base64\n"
                         "for h in open('"
                      << in
                      << "').read().split('\\n')[:-1]:\n"
                         "    b = bytes.fromhex(h)\n"
                         "    print(base64.b64encode(b).decode(), "
                         "base64.urlsafe_b64encode(b).decode().replace('=', ','))\n";
    std::string out = str_test::run("python3 " + py);
    size_t pos = 0;
    for (auto &s : inputs) {
        size_t sp = out.find(' ', pos), nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(enc(s, false), out.substr(pos, sp - pos));
        EXPECT_EQ(enc(s, true), out.substr(sp + 1, nl - sp - 1));
        for (const std::string &t : {out.substr(pos, sp - pos), out.substr(sp + 1, nl - sp - 1)}) {
            // The decode buffer has one byte beyond the data, leaving room for the NUL the decoder
            // adds when it fits.
            std::vector<char> dec(s.size() + 1);
            ASSERT_EQ(str_base64_decode(t.c_str(), dec.data(), dec.size()), (int)s.size());
            EXPECT_EQ(std::string(dec.data(), s.size()), s);
        }
        pos = nl + 1;
    }
    // basenc --base64url pads with '='; ours with ','.
    std::string raw = inputs[5];
    std::string bin = std::string(dir) + "/raw.bin";
    std::ofstream(bin, std::ios::binary) << raw;
    std::string b = str_test::run("basenc --base64url -w0 " + bin);
    for (auto &c : b)
        if (c == '=') c = ',';
    EXPECT_EQ(enc(raw, true), b);
}

// Decoding text a client sent never writes past the buffer it was given, whatever its size,
// and a result that fits matches the decode into a large buffer.
TEST(StrBase64, DecodeStaysInsideSmallBuffers) {
    log_capture log;
    std::mt19937 rng(11);
    // The character set mixes both alphabets and both padding characters, and about one draw in
    // fifty is any byte from 1 to 255, so valid, partly valid and invalid texts all occur.
    const char chars[] = "ABCabcxyz0189+/-_=,";
    for (int i = 0; i < 3000; i++) {
        std::string t;
        size_t len = rng() % 24;
        for (size_t k = 0; k < len; k++)
            t += rng() % 50 == 0 ? (char)(1 + rng() % 255) : chars[rng() % (sizeof(chars) - 1)];
        char big[64];
        // 64 bytes is ample, since 23 characters decode to at most 17 bytes.
        int want = str_base64_decode(t.c_str(), big, sizeof(big));
        size_t n = rng() % 20;
        // The second buffer is a heap block of exactly n bytes, 0 to 19, so any write past it
        // leaves the allocation.
        std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
        int got = str_base64_decode(t.c_str(), out.get(), n);
        // The small decode must fail exactly when the large one failed or its result does not fit
        // in n bytes.
        if (want < 0 || (size_t)want > n) {
            EXPECT_EQ(got, -1) << t;
        } else {
            ASSERT_EQ(got, want) << t;
            EXPECT_EQ(memcmp(out.get(), big, (size_t)got), 0) << t;
        }
        std::unique_ptr<char[]> text(new char[n + 1]);
        // The _buf form gets n+1 bytes, one more for the NUL, so it succeeds exactly when the
        // plain decode fits in n.
        char *r = str_base64_decode_buf(t.c_str(), text.get(), n + 1);
        if (want >= 0 && (size_t)want <= n) {
            EXPECT_EQ(memcmp(r, big, (size_t)want), 0) << t;
            EXPECT_EQ(r[want], 0) << t;
        } else {
            EXPECT_STREQ(r, "") << t;
        }
    }
}
