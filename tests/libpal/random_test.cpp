/*
 * Checks the random helpers against independent references: the xorshift32 and lagged generators
 * are recomputed in Python, and byte fills, ranges and strings are checked against the draws that
 * produce them. random_seed and srand set shared global state, so each comparison reseeds first
 * and then replays the same draws through the function under test. python_numbers is the bridge to
 * the Python references and returns one number per printed integer.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libpal/memory/random.h"

namespace {

// Runs the script and reads every whitespace-separated unsigned integer it prints; a failing
// script yields fewer numbers, so callers check the count before comparing.
std::vector<uint64_t> python_numbers(const std::string &script) {
    std::vector<uint64_t> out;
    std::istringstream in(test_util::run(test_util::python() + " -c " + test_util::shq(script)));
    for (unsigned long long v; in >> v;)
        out.push_back(v);
    return out;
}

} // namespace

// xorshift32 (13, 17, 5) computed independently in Python.
TEST(Random, XorshiftMatchesPython) {
    // The reference state starts at the seed minus one, masked to 32 bits, which shows how
    // random_seed maps its argument; each left shift is masked to model uint32_t overflow.
    auto ref = python_numbers("x=(123456789-1)&0xffffffff\n"
                              "for i in range(20):\n"
                              "  x^=(x<<13)&0xffffffff; x^=x>>17; x^=(x<<5)&0xffffffff; print(x)");
    ASSERT_EQ(ref.size(), 20u);
    random_seed(123456789);
    for (uint64_t v : ref)
        EXPECT_EQ(random_next(), (uint32_t)v);
}

// Seed 1 would leave the state at 0, where xorshift only ever yields 0.
TEST(Random, SeedOneDoesNotStickAtZero) {
    // Seed 1 maps to state 0, as the comment above says; the next two draws must be nonzero and
    // different, and so must the hex string built from them.
    random_seed(1);
    uint32_t a = random_next(), b = random_next();
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    // Nine bytes hold 8 hex digits plus the terminator.
    char hex[9];
    random_str_hex(hex, sizeof hex);
    EXPECT_STRNE(hex, "00000000");
}

// Two seedings with 99 replay the same draws, so buf can be compared with d: the first 8 bytes are
// two whole draws in memory order, and the 3-byte tail takes the low bytes of the third draw,
// lowest first.
TEST(Random, MemoryRandomFillsFromDraws) {
    random_seed(99);
    uint32_t d[3] = {random_next(), random_next(), random_next()};
    random_seed(99);
    unsigned char buf[11];
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(memory_random(buf, 11), 11);
    EXPECT_EQ(memcmp(buf, d, 8), 0);
    EXPECT_EQ(buf[8], (unsigned char)d[2]);
    EXPECT_EQ(buf[9], (unsigned char)(d[2] >> 8));
    EXPECT_EQ(buf[10], (unsigned char)(d[2] >> 16));
    // A zero length returns 0 and a null buffer returns -1; the srand-based variant follows the
    // same rules.
    EXPECT_EQ(memory_random(buf, 0), 0);
    EXPECT_EQ(memory_random(nullptr, 4), -1);
    EXPECT_EQ(memory_random_srand(buf, 11), 11);
    EXPECT_EQ(memory_random_srand(nullptr, 1), -1);
}

// random_u32 spends two rand() calls: a << 16 keeps the first call's low 16 bits as the high half,
// and the second call's low 16 bits form the low half.
TEST(Random, U32UsesTwoDraws) {
    srand(5);
    uint32_t a = (uint32_t)rand(), b = (uint32_t)rand();
    srand(5);
    EXPECT_EQ(random_u32(), (a << 16) | (b & 0xffff));
}

TEST(Random, RangeStaysInsideAndEnds) {
    for (int i = 0; i < 200; i++) {
        // The range is half open, [lo, hi); lo == hi and lo > hi both return lo, as the next
        // checks show.
        uint32_t v = random_range(10, 20);
        EXPECT_GE(v, 10u);
        EXPECT_LT(v, 20u);
    }
    EXPECT_EQ(random_range(5, 5), 5u);
    EXPECT_EQ(random_range(9, 3), 9u);
    // Narrow ranges above 65535 end too.
    for (int i = 0; i < 20; i++) {
        uint32_t v = random_range(70000, 70003);
        EXPECT_GE(v, 70000u);
        EXPECT_LT(v, 70003u);
    }
    // Even the full 32-bit span never returns 0xffffffff, the excluded upper end.
    uint32_t big = random_range(0, 0xffffffffu);
    EXPECT_LT(big, 0xffffffffu);
}

TEST(Random, StringsUseTheirAlphabet) {
    char buf[9];
    memset(buf, 'Q', sizeof buf);
    // Sizes include the terminator: 9 bytes give 8 lowercase hex digits, and 200 bytes give 199
    // alphanumerics.
    random_str_hex(buf, 9);
    EXPECT_EQ(strlen(buf), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_TRUE(isxdigit((unsigned char)buf[i]) && !isupper(buf[i]));

    char a[200];
    random_str_alnum(a, sizeof a);
    EXPECT_EQ(strlen(a), 199u);
    for (char c : std::string(a))
        EXPECT_TRUE(isalnum((unsigned char)c));

    // Fifty strings of 199 printable characters must cover all 94 graphic characters, which shows
    // that random_str_printable draws from the full isgraph set.
    std::set<char> seen;
    for (int k = 0; k < 50; k++) {
        random_str_printable(a, sizeof a);
        for (char c : std::string(a)) {
            EXPECT_TRUE(isgraph((unsigned char)c));
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 94u); // 62 alphanumerics and 32 punctuation characters

    char one[2] = {'x', 'y'};
    // With size 1 the buffer is left untouched, not even terminated; size 2 writes one character
    // plus NUL, and a one-letter alphabet fills every slot with that letter.
    random_str_alnum(one, 1);
    EXPECT_EQ(one[0], 'x');
    random_str_alnum(one, 2);
    EXPECT_TRUE(isalnum((unsigned char)one[0]));
    EXPECT_EQ(one[1], 0);
    char z[3] = "ab";
    random_str_from(z, "z", 3);
    EXPECT_STREQ(z, "zz");
}

// The lagged generator against the same recurrence written in Python.
TEST(Random, LaggedGeneratorMatchesPython) {
    // Model: 31 words taken from the high halves of a 64-bit LCG seeded with (second argument <<
    // 32) | first; w[0] forced odd; front index 3 and rear index 0 step together mod 31; each
    // output is the stored sum shifted right by one.
    auto ref =
        python_numbers("M=(1<<64)-1\n"
                       "s=(0x9e3779b9<<32)|12345\n"
                       "w=[]\n"
                       "for i in range(31):\n"
                       "  s=(s*6364136223846793005+1)&M; w.append(s>>32)\n"
                       "w[0]|=1\n"
                       "f,r=3,0\n"
                       "for i in range(100):\n"
                       "  v=(w[f]+w[r])&0xffffffff; w[r]=v; f=(f+1)%31; r=(r+1)%31; print(v>>1)");
    ASSERT_EQ(ref.size(), 100u);
    random_lag_seed(12345, 0x9e3779b9);
    for (uint64_t v : ref)
        EXPECT_EQ(random_lag_next(), (uint32_t)v);
}
