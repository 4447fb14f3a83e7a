/*
 * Checks libpal's text-to-number readers and its size and time formatters. Each is tested through
 * fixed edge cases and through thousands of seeded random inputs compared with strtoll,
 * std::from_chars, numfmt and dd. The two reference functions restate the readers' rule in terms
 * of those routines: text that is not read whole, or is out of range, yields 0. log_capture
 * gathers what the readers log, so a case can check both the zero and its message.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "libpal/string/str_atoll.h"
#include "libpal/str_test_log.h"

using str_test::log_capture;

namespace {

// Reference for the signed parsers: strtoll with an end pointer and ERANGE, on the trimmed
// text; anything not read whole, or out of range, gives 0.
int64_t ref_signed(const std::string &s, int64_t min, int64_t max) {
    size_t b = s.find_first_not_of(" \t\n\v\f\r");
    if (b == std::string::npos) return 0;
    size_t e = s.find_last_not_of(" \t\n\v\f\r");
    std::string t = s.substr(b, e - b + 1);
    if (t.size() > 1 && (t[0] == '+' || t[0] == '-') && (t[1] == '+' || t[1] == '-')) return 0;
    if (t.find_first_of(" \t\n\v\f\r") != std::string::npos) return 0;
    // errno is cleared first because strtoll sets ERANGE but never clears it, so a stale value
    // from an earlier call would turn a good read into 0.
    errno = 0;
    char *end;
    long long v = strtoll(t.c_str(), &end, 10);
    // There are three ways to fail. Characters may be left after the number ("12a" stops at 'a'),
    // strtoll may clamp the value and flag ERANGE, or nothing may be read at all, which covers a
    // lone "+" or "-".
    if (*end || errno == ERANGE || end == t.c_str()) return 0;
    if (v < min || v > max) return 0;
    return v;
}

// Reference for the unsigned parsers: std::from_chars over the whole text.
uint64_t ref_unsigned(const std::string &t, int base, uint64_t max) {
    if (t.empty()) return 0;
    uint64_t v = 0;
    // from_chars accepts no leading whitespace, no sign and no "0x" prefix, and it reports values
    // past uint64 as an error, so all such texts map to 0 here. The callers feed it only digits
    // and letters.
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v > max) return 0;
    return v;
}

} // namespace

TEST(StrAtoi, SignedEdgeCases) {
    log_capture log;
    EXPECT_EQ(str_atoi(" 42 "), 42);
    EXPECT_EQ(str_atoi("\t-17\n"), -17);
    EXPECT_EQ(str_atoi("+5"), 5);
    EXPECT_EQ(str_atoi("-2147483648"), INT32_MIN);
    EXPECT_EQ(str_atoi("2147483647"), INT32_MAX);
    EXPECT_FALSE(log.count());

    EXPECT_EQ(str_atoi("2147483648"), 0);
    EXPECT_TRUE(log.has_text("overflow [2147483648]\n"));
    log.clear();
    EXPECT_EQ(str_atoi("10000000000"), 0);
    EXPECT_TRUE(log.has_fmt("overflow [%s]\n"));
    log.clear();
    EXPECT_EQ(str_atoi("12a"), 0);
    EXPECT_TRUE(log.has_text("illegal char [12a]\n"));
    log.clear();
    EXPECT_EQ(str_atoi(""), 0);
    EXPECT_TRUE(log.has_fmt("null str [%s]\n"));
    log.clear();
    EXPECT_EQ(str_atoi("-"), 0);
    EXPECT_EQ(str_atoi("+"), 0);
    EXPECT_EQ(log.count(), 0u); // a sign alone is quiet
    EXPECT_EQ(str_atoi(nullptr), 0);
    EXPECT_TRUE(log.has_fmt("null str [%s]\n"));
    log.clear();
    EXPECT_EQ(str_atoi("+-1"), 0);
    EXPECT_TRUE(log.has_fmt("illegal char [%s]\n"));

    EXPECT_EQ(str_atoll("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(str_atoll("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(str_atoll("9223372036854775808"), 0);
    EXPECT_EQ(str_atoll("-9223372036854775809"), 0);
    // Leading zeros are not taken as too large: 31 digits still read as 42.
    EXPECT_EQ(str_atoll("0000000000000000000000000000042"), 42);
}

TEST(StrAtoi, TooLongTextIsNullStr) {
    log_capture log;
    std::string s(5000, '1');
    EXPECT_EQ(str_atoll(s.c_str()), 0);
    EXPECT_TRUE(log.has_fmt("null str [%s]\n"));
}

TEST(StrAtoi, SignedAgainstStrtoll) {
    log_capture log;
    std::mt19937_64 rng(11);
    const char alphabet[] = "0123456789+- x";
    for (int i = 0; i < 20000; i++) {
        std::string s;
        int len = (int)(rng() % 22);
        // Lengths 0 to 21 include the empty text and straddle the 19- and 20-digit sizes where
        // int64 overflow starts. About one character in eight comes from the alphabet, bringing
        // signs, spaces and the illegal 'x'; sizeof minus one keeps its NUL out of the draw.
        for (int k = 0; k < len; k++)
            s += (rng() % 8) ? (char)('0' + rng() % 10) : alphabet[rng() % (sizeof(alphabet) - 1)];
        ASSERT_EQ(str_atoll(s.c_str()), ref_signed(s, INT64_MIN, INT64_MAX)) << "[" << s << "]";
        ASSERT_EQ(str_atoi(s.c_str()), ref_signed(s, INT32_MIN, INT32_MAX)) << "[" << s << "]";
    }
}

TEST(StrAtoi, UnsignedEdgeCases) {
    log_capture log;
    // 256 and 300 both pass 255, but the expected messages differ. For 256 the step 25*10=250
    // still fits and only adding 6 goes over, while for 300 the step 30*10 already does; "70001"
    // below is like 300, since 7000*10 passes 65535.
    EXPECT_EQ(str_ato8u("255"), 255);
    EXPECT_EQ(str_ato8u("256"), 0);
    EXPECT_TRUE(log.has_text("overflow [256]\n"));
    log.clear();
    EXPECT_EQ(str_ato8u("300"), 0);
    EXPECT_TRUE(log.has_text("overlimit [300]\n"));
    log.clear();
    // Never the digits to the right of the offending one.
    EXPECT_EQ(str_ato16u("70001"), 0);
    EXPECT_TRUE(log.has_fmt("overlimit [%s]\n"));
    EXPECT_EQ(str_ato32u("10000000001"), 0u);
    EXPECT_EQ(str_ato16u("65535"), 65535);
    EXPECT_EQ(str_ato32u(" 4294967295 "), 4294967295u);
    EXPECT_EQ(str_ato64u("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(str_ato64u("18446744073709551616"), 0u);
    EXPECT_EQ(str_ato64u("000000000000000000000000000000000007"), 7u);
    log.clear();
    EXPECT_EQ(str_ato32u("-1"), 0u);
    EXPECT_TRUE(log.has_fmt("illegal char [%s]\n"));
    log.clear();
    EXPECT_EQ(str_ato32u("  "), 0u);
    EXPECT_TRUE(log.has_fmt("null str [%s]\n"));

    EXPECT_EQ(str_ato32x("ffffffff"), 4294967295u);
    EXPECT_EQ(str_ato32x("DeadBeef"), 0xdeadbeefu);
    EXPECT_EQ(str_ato8x("ff"), 255);
    EXPECT_EQ(str_ato16x("0001"), 1);
    EXPECT_EQ(str_ato64x("ffffffffffffffff"), UINT64_MAX);
    log.clear();
    EXPECT_EQ(str_ato32x("0x10"), 0u);
    EXPECT_TRUE(log.has_text("illegal char [0x10]\n"));
    log.clear();
    EXPECT_EQ(str_ato32x("100000000"), 0u);
    EXPECT_TRUE(log.has_text("overlimit [100000000]\n"));
}

TEST(StrAtoi, UnsignedAgainstFromChars) {
    log_capture log;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; i++) {
        std::string d, x;
        // Each draw is 1 to 22 characters, so the decimal texts run past all four widths and the
        // hex texts run past 16 digits.
        int len = 1 + (int)(rng() % 22);
        for (int k = 0; k < len; k++) {
            d += (char)('0' + rng() % 10);
            x += "0123456789abcdefABCDEF"[rng() % 22];
        }
        // A third of the decimal texts get one 'g' at a random place, which must give 0 on both
        // sides. The hex texts always hold valid digits only.
        if (rng() % 3 == 0) d[rng() % d.size()] = 'g';
        ASSERT_EQ(str_ato64u(d.c_str()), ref_unsigned(d, 10, UINT64_MAX)) << d;
        ASSERT_EQ(str_ato32u(d.c_str()), ref_unsigned(d, 10, UINT32_MAX)) << d;
        ASSERT_EQ(str_ato16u(d.c_str()), ref_unsigned(d, 10, UINT16_MAX)) << d;
        ASSERT_EQ(str_ato8u(d.c_str()), ref_unsigned(d, 10, UINT8_MAX)) << d;
        ASSERT_EQ(str_ato64x(x.c_str()), ref_unsigned(x, 16, UINT64_MAX)) << x;
        ASSERT_EQ(str_ato32x(x.c_str()), ref_unsigned(x, 16, UINT32_MAX)) << x;
        ASSERT_EQ(str_ato16x(x.c_str()), ref_unsigned(x, 16, UINT16_MAX)) << x;
        ASSERT_EQ(str_ato8x(x.c_str()), ref_unsigned(x, 16, UINT8_MAX)) << x;
    }
}

TEST(StrSize, ParseTable) {
    // The rows pin the suffix rules. k, M, G, T and P alone mean powers of 1024 in either case,
    // and followed by B or b they mean powers of 1000. A bare b, c or w means 512, 1 or 2 bytes,
    // as in dd. Decimals and exponents are read; signs, leading whitespace, unknown suffixes such
    // as KiB, nan, inf and results of 2^64 or more give 0.
    struct {
        const char *text;
        uint64_t value;
    } rows[] = {
        {"1.5M", 1572864},
        {"10kB", 10000},
        {"10kb", 10000},
        {"10K", 10240},
        {"10k", 10240},
        {"2b", 1024},
        {"2B", 1024},
        {"3c", 3},
        {"3w", 6},
        {"1m", 1048576},
        {"1GB", 1000000000},
        {"1g", 1073741824},
        {"2T", 2199023255552},
        {"1PB", 1000000000000000},
        {"1P", 1125899906842624},
        {"4096", 4096},
        {"0", 0},
        {"1e3", 1000},
        {"0.5K", 512},
        {"18446744073709551615", UINT64_MAX},
        {"16383P", 16383ull * 1125899906842624ull},
        {"-1", 0},
        {"+1", 0},
        {" 1", 0},
        {"\t1", 0},
        {"", 0},
        {"KiB", 0},
        {"1KiB", 0},
        {"1X", 0},
        {"M", 0},
        {"12abc3", 0}, // not read whole
        {"1.5.5M", 0}, // not read whole
        {"nan", 0},
        {"nan1", 0},
        {"inf", 0},
        {"1e30", 0},
        {"99999P", 0}, // 2^64 and more
        {"16384P", 0},
        {"18446744073709551616", 0},
        {"1e19K", 0},
    };
    // 16383P is 16383*2^50 = 2^64 - 2^50, the largest whole count of P that fits, while 16384P is
    // exactly 2^64 and gives 0.
    for (auto &r : rows)
        EXPECT_EQ(str_size_parse(r.text), r.value) << r.text;
    EXPECT_EQ(str_size_parse(nullptr), 0u);
    EXPECT_EQ(str_size_parse(std::string(257, '1').c_str()), 0u);
}

TEST(StrSize, ParseCustomUnits) {
    // The unit table ends at the entry with a null name. A number without a suffix is taken at
    // factor 1, and a suffix not in the table gives 0.
    static const str_size_unit units[] = {{"sec", 1}, {"min", 60}, {"h", 3600}, {nullptr, 0}};
    EXPECT_EQ(str_size_parse_units("2h", units), 7200u);
    EXPECT_EQ(str_size_parse_units("2x", units), 0u);
    EXPECT_EQ(str_size_parse_units("2", units), 2u);
}

// GNU numfmt and dd read the same suffixes the same way.
TEST(StrSize, ParseAgainstNumfmtAndDd) {
    for (const char *t : {"1.5M", "10K", "3G", "7T", "2P", "0.25K", "1023"}) {
        std::string out = str_test::run(std::string("numfmt --from=iec ") + t);
        ASSERT_FALSE(out.empty()) << t;
        EXPECT_EQ(str_size_parse(t), std::stoull(out)) << t;
    }
    for (const char *t : {"1c", "3w", "2b", "1kB", "1K", "1KB", "1MB"}) {
        // dd with count=1 writes exactly one block of bs bytes and wc -c counts them, so the
        // output is the value dd gives that suffix.
        std::string out =
            str_test::run(std::string("dd if=/dev/zero bs=") + t + " count=1 2>/dev/null | wc -c");
        ASSERT_FALSE(out.empty()) << t;
        EXPECT_EQ(str_size_parse(t), std::stoull(out)) << t;
    }
}

// The size texts reach exbibytes; the reader takes them.
TEST(StrSize, ExbibytesReadBack) {
    EXPECT_EQ(str_size_parse("11E"), 11ull << 60);
    EXPECT_EQ(str_size_parse("1EB"), 1000000000000000000ull);
    EXPECT_STREQ(str_size_text(11ull << 60, 0), "11E");
    char out[32];
    EXPECT_STREQ(str_size_reformat("12682136550675316736", out, sizeof out), "11E");
    EXPECT_STREQ(str_size_reformat("11E", out, sizeof out), "11E");
}

TEST(StrSize, Text) {
    char buf[32];
    // With 0 as the second argument, 1536 = 1.5*1024 gives 1.5K, 2047 rounds to 2K, and 1000,
    // being under 1024, stays plain.
    EXPECT_STREQ(str_size_text(1536, 0), "1.5K");
    EXPECT_STREQ(str_size_text(1024, 0), "1K");
    EXPECT_STREQ(str_size_text(2047, 0), "2K");
    EXPECT_STREQ(str_size_text(1000, 0), "1000");
    EXPECT_STREQ(str_size_text(0, 0), "0");
    // A nonzero second argument divides and rounds to the nearest whole number, with no suffix.
    // 1500/1000 = 1.5 becomes 2, 1499/1000 becomes 1, and UINT64_MAX/2 = 2^63 - 0.5 becomes 2^63.
    EXPECT_STREQ(str_size_text(1500, 1000), "2");
    EXPECT_STREQ(str_size_text(1499, 1000), "1");
    EXPECT_STREQ(str_size_text(UINT64_MAX, 2), "9223372036854775808");
    EXPECT_STREQ(str_size_text(1572864, 0), "1.5M");
    EXPECT_STREQ(str_size_text(UINT64_MAX, 0), "16E");
    EXPECT_STREQ(str_size_text_buf(3 * 1073741824ull, 0, buf, sizeof(buf)), "3G");
    // Too small a buffer is emptied, never overrun.
    char small[3];
    EXPECT_STREQ(str_size_text_buf(123456, 0, small, sizeof(small)), "");

    char t[16] = "1572864";
    EXPECT_STREQ(str_size_normalize(t, sizeof(t)), "1.5M");
    EXPECT_STREQ(str_size_reformat("10240", buf, sizeof(buf)), "10K");
}

TEST(StrSize, TimeSpans) {
    char b[64];
    EXPECT_STREQ(str_ns_text(999, b, sizeof(b)), "999 ns");
    EXPECT_STREQ(str_ns_text(1500000, b, sizeof(b)), "1.500 ms");
    EXPECT_STREQ(str_ns_text(1500, b, sizeof(b)), "1.500 us");
    EXPECT_STREQ(str_ns_text(2500000000ull, b, sizeof(b)), "2.500 s");
    EXPECT_STREQ(str_ns_text(UINT64_MAX, b, sizeof(b)), "N/A");
    EXPECT_STREQ(str_ms_text(UINT64_MAX, b, sizeof(b)), "N/A");
    EXPECT_STREQ(str_ms_text(999, b, sizeof(b)), "999 ms");
    EXPECT_STREQ(str_ms_text(1234, b, sizeof(b)), "1.234 s");

    // In the first case the extra one second does not appear in the expected words, while the last
    // case keeps its 5.250 seconds; counts of 1 take the singular.
    EXPECT_STREQ(str_duration_words(86400 + 3600 + 60 + 1, b, sizeof(b)), "1 day 1 hour 1 minute");
    EXPECT_STREQ(str_duration_words(2 * 86400 + 2 * 3600 + 120, b, sizeof(b)),
                 "2 days 2 hours 2 minutes");
    EXPECT_STREQ(str_duration_words(59.5, b, sizeof(b)), "59.500 seconds");
    EXPECT_STREQ(str_duration_words(1.0, b, sizeof(b)), "1.000 second");
    EXPECT_STREQ(str_duration_words(3600 + 5.25, b, sizeof(b)), "1 hour 5.250 seconds");

    EXPECT_STREQ(str_duration_clock(86400 + 2 * 3600 + 3 * 60 + 4.5, b, sizeof(b)),
                 "1_02:03:04.500");
    EXPECT_STREQ(str_duration_clock(2 * 3600 + 3 * 60 + 4.5, b, sizeof(b)), "02:03:04.500");
    EXPECT_STREQ(str_duration_clock(3 * 60 + 4.25, b, sizeof(b)), "03:04.250");

    // A year counts as 8760 hours (365 days) and a month as 720 (30 days), so 2*8760+720+48+2 is 2
    // years, 1 month, 2 days and 2 hours. The text ends in a space, and zero still prints "0 hour
    // ".
    EXPECT_STREQ(str_hours_words(25, b, sizeof(b)), "1 day 1 hour ");
    EXPECT_STREQ(str_hours_words(2 * 8760 + 720 + 48 + 2, b, sizeof(b)),
                 "2 years 1 month 2 days 2 hours ");
    EXPECT_STREQ(str_hours_words(0, b, sizeof(b)), "0 hour ");
}

// A locale with a decimal comma changes neither reading nor printing.
TEST(StrSize, IndependentOfLocale) {
    test_util::temp_dir tmp("str_atoi_loc");
    ASSERT_FALSE(tmp.path().empty());
    const char *dir = tmp.path().c_str();
    // localedef builds de_DE, whose decimal separator is a comma, into the temporary directory, so
    // the locale need not be installed. LOCPATH then points glibc's locale lookup there.
    std::string cmd =
        std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    int st = system(cmd.c_str());
    // setlocale with a null locale returns a string that a later setlocale call may overwrite, so
    // it is copied before LC_NUMERIC is changed.
    std::string saved = setlocale(LC_NUMERIC, nullptr);
    const char *old_path = getenv("LOCPATH");
    std::string old = old_path ? old_path : "";
    setenv("LOCPATH", dir, 1);
    bool have = st == 0 && setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    if (have) {
        EXPECT_EQ(strtod("1,5", nullptr), 1.5); // the comma locale is really in effect
        EXPECT_EQ(str_size_parse("1.5M"), 1572864u);
        EXPECT_EQ(str_size_parse("1,5M"), 0u);
        char b[32];
        EXPECT_STREQ(str_ns_text(1500000, b, sizeof(b)), "1.500 ms");
        EXPECT_STREQ(str_duration_words(59.5, b, sizeof(b)), "59.500 seconds");
    }
    // The locale and LOCPATH are both put back before any skip. GTEST_SKIP returns from the test
    // at once, and later tests in the process would otherwise run under the comma locale.
    setlocale(LC_NUMERIC, saved.c_str());
    if (old_path)
        setenv("LOCPATH", old.c_str(), 1);
    else
        unsetenv("LOCPATH");
    if (!have) GTEST_SKIP() << "no de_DE locale could be built";
}
