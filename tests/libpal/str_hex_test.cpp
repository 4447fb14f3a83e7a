/*
 * Tests the hex helpers: byte-to-hex encoders, hex-to-byte decoders with and without separators,
 * '?' wildcard patterns and the single-digit value table. Sized-buffer calls return a length on
 * success and -1 when the buffer is too small. A null buffer returns the size that is needed. The
 * _dup variants return memory that the caller frees with os_free. Two tests check the results
 * beyond fixed cases: one compares the encoder with xxd output, and one fuzzes the decoders with
 * small exact-size buffers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_hex.h"
#include "libpal/str_test_log.h"

TEST(StrHex, Encode) {
    const unsigned char b[] = {0x0a, 0xff};
    char out[8];
    // The return value counts the hex characters without the terminator. With a null buffer it is
    // the size needed including the NUL (5 for two bytes), so a buffer of 4 fails with -1.
    EXPECT_EQ(str_bin_encode_hex(b, 2, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "0aff");
    EXPECT_EQ(str_bin_encode_hex(b, 2, nullptr, 0), 5);
    EXPECT_EQ(str_bin_encode_hex(b, 2, out, 4), -1);
    // A length of -1 reads the input as NUL-terminated text, so "AZ" encodes as bytes 0x41 and
    // 0x5a.
    EXPECT_EQ(str_bin_encode_hex("AZ", -1, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "415a");
    // The _buf form returns a bool and needs room for the NUL. On failure it leaves an empty
    // string rather than a partial one.
    EXPECT_TRUE(str_bin_encode_hex_buf(b, 2, out, 5));
    EXPECT_STREQ(out, "0aff");
    EXPECT_FALSE(str_bin_encode_hex_buf(b, 2, out, 4));
    EXPECT_STREQ(out, "");
    char *d = str_bin_encode_hex_dup(b, 2);
    EXPECT_STREQ(d, "0aff");
    os_free(d);
    d = str_text_encode_hex_dup("hi");
    EXPECT_STREQ(d, "6869");
    os_free(d);
}

TEST(StrHex, Decode) {
    unsigned char out[8];
    // Upper- and lower-case digits both decode. Passing true reserves one extra byte, so two
    // decoded bytes need 3 and a size of 2 fails. An odd digit count or a non-hex character gives
    // -1.
    EXPECT_EQ(str_hex_decode_bin("0AfF", false, out, sizeof(out)), 2);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(str_hex_decode_bin("0AfF", true, nullptr, 0), 3);
    EXPECT_EQ(str_hex_decode_bin("0AfF", true, out, 2), -1);
    EXPECT_EQ(str_hex_decode_bin("0Af", false, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex_decode_bin("0g", false, out, sizeof(out)), -1);
    size_t n = 0;
    // The duplicate is NUL-terminated after its n decoded bytes, which is why STREQ can read it as
    // "ABC".
    void *p = str_hex_decode_dup("414243", &n);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(static_cast<char *>(p), "ABC");
    os_free(p);
    char messy[] = " 41 42\r\n43\t";
    // The _clean variant removes spaces, CR, LF and tabs from the caller's string in place before
    // it decodes.
    p = str_hex_decode_dup_clean(messy, &n);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(messy, "414243");
    os_free(p);
    char *s = str_hex_decode_str("6869");
    EXPECT_STREQ(s, "hi");
    os_free(s);
    EXPECT_EQ(str_hex_decode_str("686"), nullptr);

    // With false, the decoded text must be digits and of even length, and each adjacent pair is
    // swapped. With true, letters are accepted: "61626364" comes back as "abcd".
    s = str_hex_decode_swap_pairs("31323334", false); // "1234" -> "2143"
    EXPECT_STREQ(s, "2143");
    os_free(s);
    s = str_hex_decode_swap_pairs("61626364", true);
    EXPECT_STREQ(s, "abcd");
    os_free(s);
    EXPECT_EQ(str_hex_decode_swap_pairs("61626364", false), nullptr); // not digits
    EXPECT_EQ(str_hex_decode_swap_pairs("313233", false), nullptr);   // odd length
    EXPECT_EQ(str_hex_decode_swap_pairs("", false), nullptr);

    size_t nb = 0;
    // str_hex_to_bin takes an explicit length. On failure it leaves the byte count from the
    // earlier call untouched (nb is still 2). "0x" fails because 'x' is not a hex digit.
    EXPECT_TRUE(str_hex_to_bin("0a0b", 4, out, sizeof(out), &nb));
    EXPECT_EQ(nb, 2u);
    EXPECT_FALSE(str_hex_to_bin("0a0b0", 5, out, sizeof(out), &nb));
    EXPECT_EQ(nb, 2u);
    EXPECT_FALSE(str_hex_to_bin("0a0b", 4, out, 1, &nb));
    EXPECT_FALSE(str_hex_to_bin("0x", 2, out, sizeof(out), &nb));

    const char *seps = "0a:0b-0c";
    // Any of ':', '-', ' ', '.' and '_' may separate byte pairs. A lone nibble, whether at the
    // start or after a separator, gives -1, and so does a third byte when the buffer holds only
    // two.
    EXPECT_EQ(str_hex_decode_seps(seps, strlen(seps), out, sizeof(out)), 3);
    EXPECT_EQ(out[2], 0x0c);
    EXPECT_EQ(str_hex_decode_seps("0a 0b.0c_0d", 11, out, sizeof(out)), 4);
    EXPECT_EQ(str_hex_decode_seps("0", 1, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex_decode_seps("0a:0", 4, out, sizeof(out)), -1);
    EXPECT_EQ(str_hex_decode_seps("0a:0b:0c", 8, out, 2), -1);

    // Returns 0 on success and 1 on malformed text. A separator of 0 means none is expected, and
    // separators are optional, so "0a0b" passes with ':'. A doubled or trailing separator fails.
    // Empty and null input both return 0.
    EXPECT_EQ(str_hex_decode_sep("0a:0b:0c", ':', out), 0);
    EXPECT_EQ(out[1], 0x0b);
    EXPECT_EQ(str_hex_decode_sep("0a0b", 0, out), 0);
    EXPECT_EQ(str_hex_decode_sep("0a0b", ':', out), 0);
    EXPECT_EQ(str_hex_decode_sep("0a::0b", ':', out), 1);
    EXPECT_EQ(str_hex_decode_sep("0a:", ':', out), 1);
    EXPECT_EQ(str_hex_decode_sep("0a0", 0, out), 1);
    EXPECT_EQ(str_hex_decode_sep("", ':', out), 0);
    EXPECT_EQ(str_hex_decode_sep(nullptr, ':', out), 0);
}

TEST(StrHex, Patterns) {
    unsigned char b[8];
    char m[8];
    // Each '?' stands for one whole byte: its value is 0 and its mask entry is '?'. Known bytes
    // get '_' in the mask. Null output pointers only count the bytes. A trailing lone nibble or a
    // non-hex character gives -1.
    EXPECT_EQ(str_hex_pattern_decode("0a?ff", b, m), 3);
    EXPECT_EQ(b[0], 0x0a);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0xff);
    EXPECT_EQ(std::string(m, 3), "_?_");
    EXPECT_EQ(str_hex_pattern_decode("0a?ff", nullptr, nullptr), 3);
    EXPECT_EQ(str_hex_pattern_decode("0a?f", b, m), -1);
    EXPECT_EQ(str_hex_pattern_decode("0a x", b, m), -1);
    uint8_t *bytes = nullptr;
    char *mask = nullptr;
    size_t n = 0;
    EXPECT_EQ(str_hex_pattern_decode_dup("??10", &bytes, &n, &mask), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(mask, "??_");
    EXPECT_EQ(bytes[2], 0x10);
    os_free(bytes);
    os_free(mask);
}

TEST(StrHex, ValueTable) {
    // Checks every byte value: '0'-'9' map to 0-9, 'a'-'f' and 'A'-'F' map to 10-15, and
    // everything else maps to -1.
    for (int c = 0; c < 256; c++) {
        int expect = (c >= '0' && c <= '9')   ? c - '0'
                     : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                     : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                              : -1;
        ASSERT_EQ(pl_hex_value(c), expect) << c;
    }
}

// Hex of random bytes equals xxd -p, and decodes back.
TEST(StrHex, AgainstXxd) {
    test_util::temp_dir tmp("str_hex_test");
    ASSERT_FALSE(tmp.path().empty());
    const char *dir = tmp.path().c_str();
    // The fixed seed makes the 3000 bytes the same on every run. xxd -p with a huge column count
    // prints them all on one lowercase line, and the loop below strips only its trailing newlines.
    std::mt19937 rng(4);
    std::string data(3000, 0);
    for (auto &c : data)
        c = (char)rng();
    std::string f = std::string(dir) + "/d.bin";
    std::ofstream(f, std::ios::binary) << data;
    std::string ref = str_test::run("xxd -p -c 100000 " + f);
    while (!ref.empty() && ref.back() == '\n')
        ref.pop_back();
    // The explicit size is required because the random data contains NUL bytes, which a length of
    // -1 would stop at.
    char *h = str_bin_encode_hex_dup(data.data(), (ssize_t)data.size());
    EXPECT_EQ(std::string(h), ref);
    size_t n = 0;
    void *back = str_hex_decode_dup(h, &n);
    ASSERT_EQ(n, data.size());
    EXPECT_EQ(memcmp(back, data.data(), n), 0);
    os_free(back);
    os_free(h);
}

// The decoders never write past the size they are given, and a result that fits equals the
// decode into a large buffer.
TEST(StrHex, DecodersStayInsideSmallBuffers) {
    // Inputs are 0 to 19 characters drawn from hex digits, separators and 'g', so they decode to
    // at most 10 bytes and always fit in big. The exact-size heap buffer of 0 to 11 bytes lets a
    // memory checker catch any overrun.
    std::mt19937 rng(12);
    const char chars[] = "0123456789abcdefABCDEF -.:_g";
    for (int i = 0; i < 5000; i++) {
        std::string t;
        size_t len = rng() % 20;
        for (size_t k = 0; k < len; k++)
            t += chars[rng() % (sizeof(chars) - 1)];
        size_t n = rng() % 12;
        uint8_t big[64];
        std::unique_ptr<uint8_t[]> out(new uint8_t[n]);

        ssize_t want = str_hex_decode_seps(t.c_str(), t.size(), big, sizeof(big));
        ssize_t got = str_hex_decode_seps(t.c_str(), t.size(), out.get(), n);
        if (got >= 0) {
            ASSERT_EQ(got, want) << t;
            EXPECT_EQ(memcmp(out.get(), big, (size_t)got), 0) << t;
        }

        want = str_hex_decode_bin(t.c_str(), true, big, sizeof(big));
        got = str_hex_decode_bin(t.c_str(), true, out.get(), n);
        // With true, success needs want+1 bytes. For example, want=2 with n=2 must fail, while n=3
        // must return 2.
        if (want < 0 || (size_t)want + 1 > n)
            EXPECT_EQ(got, -1) << t;
        else
            EXPECT_EQ(got, want) << t;

        size_t wbytes = 0, gbytes = 0;
        bool wok = str_hex_to_bin(t.c_str(), t.size(), big, sizeof(big), &wbytes);
        bool gok = str_hex_to_bin(t.c_str(), t.size(), out.get(), n, &gbytes);
        // Only one direction is checked: a decode that succeeds into the small buffer must also
        // succeed into the large one, with the same count.
        if (gok) {
            EXPECT_TRUE(wok) << t;
            EXPECT_EQ(gbytes, wbytes) << t;
        }
    }
}
