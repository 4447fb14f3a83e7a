// Number literals against Python's int(x, 0), float() and float.fromhex.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "common/test_util.h"
#include "libpal/string/str_number.h"

namespace {

using test_util::run;

} // namespace

// Leading "0x", "0" and "0b" select base 16, 8 and 2. Parsing stops at the first non-digit,
// surrounding spaces are ignored, and empty or null input gives 0.
TEST(StrNumber, EdgeCasesOfTheForms) {
    EXPECT_EQ(str_parse_uint("0x10"), 16u);
    EXPECT_EQ(str_parse_uint("017"), 15u);
    EXPECT_EQ(str_parse_uint("0b101"), 5u);
    EXPECT_EQ(str_parse_uint("12abc"), 12u);
    EXPECT_EQ(str_parse_double("1.5e3"), 1500.0);
    EXPECT_EQ(str_parse_int("-42"), -42);
    EXPECT_EQ(str_parse_hex("ff"), 255u);
    EXPECT_EQ(str_parse_hex("0xFF"), 255u);
    EXPECT_EQ(str_parse_uint(""), 0u);
    EXPECT_EQ(str_parse_uint(nullptr), 0u);
    EXPECT_EQ(str_parse_uint("  7  "), 7u);
}

// The result type is the smallest that holds the value: I32, then U32, then I64, then U64, unless
// a suffix asks for at least a given type. Input that fails to parse comes back as U64 with value
// 0.
TEST(StrNumber, TypesAndSuffixes) {
    struct {
        const char *in;
        int32_t type;
        uint64_t bits;
    } cases[] = {
        {"5", VALUE2_I32, 5},
        {"2147483647", VALUE2_I32, 2147483647},
        {"2147483648", VALUE2_U32, 2147483648u},
        {"4294967296", VALUE2_I64, 4294967296ull},
        {"0xFFFFFFFFFFFFFFFF", VALUE2_U64, UINT64_MAX},
        {"5u", VALUE2_U32, 5},
        {"5LL", VALUE2_I64, 5},
        {"5ULL", VALUE2_U64, 5},
        {"5llu", VALUE2_U64, 5},
        {"2147483648LL", VALUE2_U64, 2147483648u},
        {"5UU", VALUE2_U64, 0},
        {"5LLL", VALUE2_U64, 0},
        {"18446744073709551616", VALUE2_U64, 0}, // overflow
        {"09", VALUE2_U64, 0},                   // not octal
        {"0b", VALUE2_U64, 0},
        {"", VALUE2_U64, 0},
        {"x", VALUE2_U64, 0},
        {"1e", VALUE2_U64, 0},      // exponent digits missing
        {"0x1.8", VALUE2_U64, 0},   // binary exponent missing
        {"0b1.2p0", VALUE2_U64, 0}, // invalid digit
    };
    for (auto &c : cases) {
        value2 v = str_parse_all_number_imp(c.in, 0, true);
        EXPECT_EQ(v.val_type, c.type) << c.in;
        // For the 32-bit types, only the low 32 bits of the union are compared. For example, "5u"
        // checks u64 & 0xFFFFFFFF == 5.
        EXPECT_EQ(v.data.u64 &
                      (c.type == VALUE2_I32 || c.type == VALUE2_U32 ? 0xFFFFFFFFull : ~0ull),
                  c.bits)
            << c.in;
    }
    // 0x1.8 is 1.5, and p1 multiplies it by 2, giving -3.0.
    value2 d = str_parse_all_number_imp("-0x1.8p1", 0, false);
    EXPECT_EQ(d.val_type, VALUE2_DOUBLE);
    EXPECT_EQ(d.data.d, -3.0);
    value2 n = str_parse_all_number_imp("-5", 0, false);
    EXPECT_EQ(n.val_type, VALUE2_I32);
    EXPECT_EQ(n.data.i32, -5);
    // A 1100-digit literal is rejected and comes back as U64 0.
    value2 l = str_parse_all_number_imp(std::string(1100, '1').c_str(), 0, true);
    EXPECT_EQ(l.val_type, VALUE2_U64);
    EXPECT_EQ(l.data.u64, 0u);
}

TEST(StrNumber, AgainstPython) {
    // Integers in C notation (Python writes octal as 0o), decimal floats, hexadecimal floats.
    const char *ints[] = {"0",
                          "1",
                          "42",
                          "0x1f",
                          "0XABCDEF",
                          "0b1011",
                          "0755",
                          "4294967295",
                          "9223372036854775807",
                          "18446744073709551615",
                          "-17",
                          "-0x10"};
    const char *floats[] = {"1.5", "0.1", "1e10", "2.5E-3", "123456.789e-2", "-7.25", "3.", ".5"};
    const char *hexfloats[] = {"0x1p0", "0x1.8p1", "0xA.Bp-3", "0x.1p4", "-0x1.fffffffffffffp1023"};
    char path[] = "/tmp/str_number_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string script = "import sys\n";
    std::string want;
    char line[128];
    for (const char *s : ints) {
        std::string py = s;
        bool neg = py[0] == '-';
        std::string body = neg ? py.substr(1) : py;
        // Python's int(x, 0) rejects C-style octal, so "0755" is rewritten as "0o755". The sign is
        // kept outside the call.
        if (body.size() > 1 && body[0] == '0' && isdigit((unsigned char)body[1]))
            body = "0o" + body.substr(1);
        script += "print(" + std::string(neg ? "-" : "") + "int('" + body + "', 0))\n";
        value2 v = str_parse_all_number_imp(s, 0, true);
        // Types that are unsigned print through value2_get_u64 so that values above INT64_MAX keep
        // their digits.
        if (v.val_type == VALUE2_U64 || v.val_type == VALUE2_U32)
            snprintf(line, sizeof(line), "%llu\n", (unsigned long long)value2_get_u64(&v));
        else
            snprintf(line, sizeof(line), "%lld\n", (long long)value2_get_i64(&v));
        want += line;
    }
    for (const char *s : floats) {
        script += std::string("print(repr(float('") + s + "')))\n";
        value2 v = str_parse_all_number_imp(s, 0, true);
        EXPECT_EQ(v.val_type, VALUE2_DOUBLE) << s;
        // Floats are compared through std::to_string, which has six decimals, with '@' marking the
        // lines that hold floats.
        want += "@" + std::to_string(v.data.d) + "\n";
    }
    for (const char *s : hexfloats) {
        script += std::string("print(repr(float.fromhex('") + s + "')))\n";
        value2 v = str_parse_all_number_imp(s, 0, true);
        EXPECT_EQ(v.val_type, VALUE2_DOUBLE) << s;
        want += "@" + std::to_string(v.data.d) + "\n";
    }
    std::ofstream(path) << script;
    std::string out = run(std::string("/usr/bin/python3 ") + path);
    unlink(path);
    // Compare floats through the exact value Python printed.
    std::string norm;
    size_t pos = 0;
    size_t idx = 0;
    while (pos < out.size()) {
        size_t e = out.find('\n', pos);
        std::string l = out.substr(pos, e - pos);
        // The first lines of Python's output are the integers. Every later line is a float, which
        // is reparsed with strtod and formatted like the expected value.
        if (idx >= sizeof(ints) / sizeof(ints[0]))
            l = "@" + std::to_string(strtod(l.c_str(), nullptr));
        norm += l + "\n";
        pos = e + 1;
        idx++;
    }
    EXPECT_EQ(norm, want);
    // Exact bits for the floats.
    for (const char *s : floats) {
        // float.hex prints the value exactly, and strtod reads hex floats, so back equals the
        // Python value bit for bit. hexs is used only in the failure message.
        std::string py =
            run(std::string("/usr/bin/python3 -c \"print(float('") + s + "').hex())\"");
        value2 v = str_parse_all_number_imp(s, 0, true);
        char hexs[64];
        snprintf(hexs, sizeof(hexs), "%a", v.data.d);
        double back = strtod(py.c_str(), nullptr);
        EXPECT_EQ(back, v.data.d) << s << " " << hexs << " " << py;
    }
}

TEST(StrNumber, IndependentOfLocale) {
    // A comma-decimal locale must not change how "1.5" reads.
    const char *old = setlocale(LC_NUMERIC, nullptr);
    // The returned name is copied because a later setlocale call may overwrite the text it points
    // to.
    std::string saved = old ? old : "C";
    // The check runs only when one of the comma-decimal locales is installed, and the original
    // locale is restored afterwards.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") || setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        EXPECT_EQ(str_parse_double("1.5"), 1.5);
    }
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(str_parse_double("1.5"), 1.5);
}
