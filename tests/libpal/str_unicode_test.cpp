/*
 * Tests the libpal Unicode helpers: pl_utf8_encode, conversion between UTF-16LE and UTF-8, the
 * general pl_ucs_convert with its PL_UCS_ codes, and char16_t text copies. Hand-worked byte
 * sequences pin exact encodings and error results. Two randomized tests compare against the iconv
 * command and against the converter's own counting pass. That counting pass, run with null output
 * pointers, must predict exactly what a bounded conversion writes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/string/str_unicode.h"
#include "libpal/str_test_log.h"

namespace {

// The encoder writes no terminator, so its returned count n sets the length. It writes at most 4
// bytes, the size of b.
std::string utf8_of(uint32_t cp) {
    char b[4];
    int n = pl_utf8_encode(b, cp);
    return std::string(b, (size_t)n);
}

// Lays each 16-bit unit low byte first and adds no terminator.
std::string u16le(const std::u16string &s) {
    std::string b;
    for (char16_t u : s) {
        b += (char)(u & 0xff);
        b += (char)(u >> 8);
    }
    return b;
}

using TempDir = test_util::temp_dir;

} // namespace

TEST(StrUnicode, Utf8Encode) {
    EXPECT_EQ(utf8_of(0x41), "A");
    EXPECT_EQ(utf8_of(0xE9), "\xC3\xA9");
    EXPECT_EQ(utf8_of(0x20AC), "\xE2\x82\xAC");
    EXPECT_EQ(utf8_of(0x1F600), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_of(0x10FFFF), "\xF4\x8F\xBF\xBF");
    // A value past 0x10FFFF becomes a single '?', while 0x10FFFF itself still takes four bytes.
    EXPECT_EQ(utf8_of(0x110000), "?");
    // A null buffer makes the encoder return only the length.
    EXPECT_EQ(pl_utf8_encode(nullptr, 0x20AC), 3);
}

TEST(StrUnicode, GptNameAndBack) {
    // "EFI system partition" with a euro sign and an emoji (a surrogate pair).
    std::u16string name = u"EFI \u20ac \U0001F600 part";
    // Two NUL bytes form the 16-bit terminator the converters stop at.
    std::string raw = u16le(name) + std::string(2, '\0');
    std::vector<char> unaligned(raw.size() + 1);
    // Shifting by one byte puts every unit at an odd address, so reads must not assume alignment.
    memcpy(unaligned.data() + 1, raw.data(), raw.size()); // records on disk are packed
    char out[64];
    EXPECT_STREQ(str_utf16le_to_utf8(unaligned.data() + 1, out, sizeof(out)),
                 "EFI \xE2\x82\xAC \xF0\x9F\x98\x80 part");
    // The _len form counts the UTF-8 terminator too, hence strlen + 1.
    EXPECT_EQ(str_utf16le_to_utf8_len(raw.data()), (ssize_t)strlen(out) + 1);
    size_t need = 0;
    EXPECT_TRUE(str_utf16le_to_utf8_n(nullptr, &need, raw.data()));
    EXPECT_EQ(need, strlen(out) + 1);
    char small[8];
    // An 8-byte buffer cannot hold the converted text, so the result is empty rather than a
    // truncated prefix.
    EXPECT_STREQ(str_utf16le_to_utf8(raw.data(), small, sizeof(small)), "");

    char back[64];
    // The UTF-16LE length includes the 2-byte terminator, so it equals raw.size().
    EXPECT_EQ(str_utf8_to_utf16le_len(out), (ssize_t)raw.size());
    str_utf8_to_utf16le(out, back, sizeof(back));
    EXPECT_EQ(memcmp(back, raw.data(), raw.size()), 0);
    char tiny[4] = {1, 1, 1, 1};
    str_utf8_to_utf16le(out, tiny, sizeof(tiny));
    // When the text does not fit, the first two bytes are zeroed, leaving an empty 16-bit string.
    EXPECT_EQ(tiny[0], 0);
    EXPECT_EQ(tiny[1], 0);
}

TEST(StrUnicode, ConvertCodesAndErrors) {
    const char *in8 = "a\xE2\x82\xAC";
    const void *in = in8;
    size_t in_size = 4;
    char out[16];
    void *o = out;
    size_t room = sizeof(out);
    // 'a' and 0x20AC take 2 bytes each in UTF-16BE. All 4 input bytes are consumed, and room
    // shrinks by the 4 bytes written.
    EXPECT_EQ(pl_ucs_convert(&in, &in_size, PL_UCS_UTF8, PL_UCS_UTF16BE, &o, &room), 4);
    EXPECT_EQ(memcmp(out, "\x00\x61\x20\xAC", 4), 0);
    EXPECT_EQ(in_size, 0u);
    EXPECT_EQ(room, sizeof(out) - 4);

    in = in8;
    in_size = 4;
    o = out;
    room = sizeof(out);
    // UTF32 output is 4 bytes per character in host byte order, which is why it is read back
    // through uint32_t.
    EXPECT_EQ(pl_ucs_convert(&in, &in_size, PL_UCS_UTF8, PL_UCS_UTF32, &o, &room), 8);
    uint32_t u32[2];
    memcpy(u32, out, 8);
    EXPECT_EQ(u32[0], 0x61u);
    EXPECT_EQ(u32[1], 0x20ACu);

    // A full output stops after the last whole character.
    in = in8;
    in_size = 4;
    o = out;
    room = 3;
    errno = 0;
    // With room 3, 'a' takes 2 bytes and the next character needs 2 more, so conversion stops. The
    // 3 bytes of that character remain in in_size, and room is 1.
    EXPECT_EQ(pl_ucs_convert(&in, &in_size, PL_UCS_UTF8, PL_UCS_UTF16LE, &o, &room), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(in_size, 3u);
    EXPECT_EQ(room, 1u);

    in = in8;
    in_size = 4;
    errno = 0;
    // An unknown code value is rejected with EBADF before any output is needed.
    EXPECT_EQ(pl_ucs_convert(&in, &in_size, PL_UCS_UTF8, 9, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EBADF);

    // Counting only.
    in = in8;
    in_size = 4;
    // Null output pointers only count. UTF-8 to UTF-8 measures the 4 input bytes.
    EXPECT_EQ(pl_ucs_convert(&in, &in_size, PL_UCS_UTF8, PL_UCS_UTF8, nullptr, nullptr), 4);

    // Unpaired surrogates and malformed UTF-8 become U+FFFD.
    const char lone[] = {'\x00', '\xD8', 'a', '\x00', '\x00', '\xDC', '\x00', '\x00'};
    char u8[32];
    // Read as little-endian units, lone holds a high surrogate with no low one after it, then 'a',
    // then a low surrogate with no high one before it, then the terminator. Each stray half
    // becomes one 3-byte replacement.
    EXPECT_STREQ(str_utf16le_to_utf8(lone, u8, sizeof(u8)), "\xEF\xBF\xBD"
                                                            "a\xEF\xBF\xBD");
    const char *bad = "\xC0\xAF|\xE2\x82|\xED\xA0\x80";
    in = bad;
    in_size = strlen(bad);
    o = out;
    room = sizeof(out);
    // Three malformed sequences are separated by '|'. However many replacements each one yields,
    // every output unit must be either the replacement or '|'.
    ssize_t n = pl_ucs_convert(&in, &in_size, PL_UCS_UTF8, PL_UCS_UTF16LE, &o, &room);
    ASSERT_GT(n, 0);
    for (ssize_t i = 0; i < n; i += 2) {
        uint16_t u = (uint16_t)((unsigned char)out[i] | (unsigned char)out[i + 1] << 8);
        EXPECT_TRUE(u == 0xFFFD || u == '|') << std::hex << u;
    }
}

TEST(StrUnicode, WideTexts) {
    char16_t a[8];
    // "abc" plus its terminator uses 4 of the 8 units.
    EXPECT_EQ(str_wcopy(a, 8, u"abc"), 0);
    EXPECT_EQ(str_wlen(a), 3u);
    // "abcdefg" plus its terminator fills all 8 units exactly.
    EXPECT_EQ(str_wcat(a, 8, u"defg"), 0);
    EXPECT_EQ(std::u16string(a), u"abcdefg");
    // One more unit would not fit, so the call fails and a is left empty.
    EXPECT_EQ(str_wcat(a, 8, u"h"), -1);
    EXPECT_EQ(str_wlen(a), 0u);
    // A capacity of 3 units cannot hold "abc" plus its terminator.
    EXPECT_EQ(str_wcopy(a, 3, u"abc"), -1);
    EXPECT_EQ(str_local_to_utf8("x"), nullptr);
}

// Random texts (supplementary planes included) against iconv in both directions.
TEST(StrUnicode, AgainstIconv) {
    TempDir dir;
    std::mt19937 rng(12);
    std::string u8;
    for (int i = 0; i < 5000; i++) {
        uint32_t cp;
        // Four equally likely ranges give 1-, 2-, 3- and 4-byte UTF-8. Range 2 ends below 0xD800,
        // so no surrogate code point is generated, and range 3 spans up to 0x10FFFF, which needs
        // surrogate pairs in UTF-16. Every value is at least 0x20, so u8 has no NUL.
        switch (rng() % 4) {
        case 0:
            cp = 0x20 + rng() % 0x5F;
            break;
        case 1:
            cp = 0x80 + rng() % 0x780;
            break;
        case 2:
            cp = 0x800 + rng() % (0xD800 - 0x800);
            break;
        default:
            cp = 0x10000 + rng() % 0x100000;
            break;
        }
        u8 += utf8_of(cp);
    }
    std::ofstream(dir.file("u8.txt"), std::ios::binary) << u8;
    std::string ref16 = str_test::run("iconv -f UTF-8 -t UTF-16LE " + dir.file("u8.txt"));
    ASSERT_FALSE(ref16.empty());

    std::vector<char> mine(str_utf8_to_utf16le_len(u8.c_str()));
    str_utf8_to_utf16le(u8.c_str(), mine.data(), mine.size());
    // mine also holds the 2-byte terminator that iconv does not print.
    ASSERT_EQ(mine.size(), ref16.size() + 2);
    EXPECT_EQ(memcmp(mine.data(), ref16.data(), ref16.size()), 0);

    std::ofstream(dir.file("u16.bin"), std::ios::binary) << ref16;
    std::string ref8 = str_test::run("iconv -f UTF-16LE -t UTF-8 " + dir.file("u16.bin"));
    std::vector<char> back(str_utf16le_to_utf8_len(mine.data()));
    str_utf16le_to_utf8(mine.data(), back.data(), back.size());
    // back is NUL-terminated, and u8 has no inner NUL, so the C-string comparison covers the whole
    // text.
    EXPECT_EQ(std::string(back.data()), ref8);
    EXPECT_EQ(ref8, u8);
}

// Random bytes in every code pair: the output never passes its room, a full output reports
// E2BIG, and a conversion that fits writes exactly what the counting pass measured.
TEST(StrUnicode, ConvertStaysInsideSmallBuffers) {
    std::mt19937 rng(13);
    const int codes[] = {PL_UCS_UTF16BE, PL_UCS_UTF16LE, PL_UCS_UTF32, PL_UCS_UTF8};
    for (int i = 0; i < 5000; i++) {
        std::string in;
        size_t len = rng() % 16;
        for (size_t k = 0; k < len; k++)
            in += (char)(rng() % 4 == 0 ? 0xD8 + rng() % 8 : rng() % 256);
        int from = codes[rng() % 4], to = codes[rng() % 4];

        const void *ip = in.data();
        size_t isz = in.size();
        // The counting pass must accept any bytes and consume all of them.
        ssize_t need = pl_ucs_convert(&ip, &isz, from, to, nullptr, nullptr);
        ASSERT_GE(need, 0);
        EXPECT_EQ(isz, 0u);

        // Output sizes range over 0..39. A size of 0 passes null pointers, so that case only
        // counts and is skipped below.
        size_t n = rng() % 40;
        std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
        void *op = out.get();
        size_t room = n;
        ip = in.data();
        isz = in.size();
        errno = 0;
        ssize_t got = pl_ucs_convert(&ip, &isz, from, to, n ? &op : nullptr, n ? &room : nullptr);
        if (n == 0) continue; // a NULL output only counts
        // When the count fits, the bounded pass returns the same count and leaves exactly n - need
        // bytes of room. Otherwise it fails with E2BIG without writing past n.
        if ((size_t)need <= n) {
            EXPECT_EQ(got, need);
            EXPECT_EQ(room, n - (size_t)need);
        } else {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(errno, E2BIG);
            EXPECT_LE((size_t)(static_cast<uint8_t *>(op) - out.get()), n);
        }
    }
}
