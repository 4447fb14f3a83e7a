/*
 * Tests the bounded copy, append and format helpers of str_safe.h and str_safe2.h. When text does
 * not fit, the strict forms report failure and in most cases empty the destination. The forms
 * whose names end in 2 truncate instead, and a random test checks them against libbsd's strlcpy
 * and strlcat and against snprintf. GuardedBuffer and a hand-built mapping put the last byte of a
 * range just before an inaccessible page, so any access past the range crashes the test. Death
 * tests cover null and unterminated arguments; the last tests cover zero-filled allocation and a
 * secret copy that logs only sizes.
 */
#include <gtest/gtest.h>

#include <bsd/string.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"

namespace {

// A destination whose last byte sits right before a PROT_NONE page: any write past it faults.
class GuardedBuffer {
  public:
    // Two pages are mapped and the second is made inaccessible; the first is filled with 'Z' so
    // unwritten bytes are not NUL, and data() starts size bytes before the guard page.
    explicit GuardedBuffer(size_t size) : size_(size) {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        base_ = static_cast<char *>(
            mmap(nullptr, page_ * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + page_, page_, PROT_NONE);
        memset(base_, 'Z', page_);
    }
    ~GuardedBuffer() { munmap(base_, page_ * 2); }
    char *data() { return base_ + page_ - size_; }
    size_t size() const { return size_; }

  private:
    size_t size_, page_;
    char *base_;
};

} // namespace

TEST(StrSafe, CopyStrictAndTruncating) {
    char d[8];
    EXPECT_EQ(str_safecopy(d, 8, "1234567"), 0);
    EXPECT_STREQ(d, "1234567");
    errno = 0;
    // "12345678" needs 9 bytes, one more than given.
    EXPECT_EQ(str_safecopy(d, 8, "12345678"), 34);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(d, "");
    // The truncating form keeps the first 7 characters and still returns 0.
    EXPECT_EQ(str_safecopy2(d, 8, "123456789"), 0);
    EXPECT_STREQ(d, "1234567");
    // With 8 bytes, 7 characters are copied and that count is returned.
    EXPECT_EQ(str_safecopy_len(d, "abcdefghij", 8), 7u);
}

TEST(StrSafe, CopyOntoItselfDoesNothing) {
    char d[4] = "abc";
    // The source is the destination itself, so even a size of 0 leaves the text as it is and
    // succeeds.
    EXPECT_EQ(str_safecopy(d, 0, d), 0);
    EXPECT_STREQ(d, "abc");
}

TEST(StrSafe, CopyExactLength) {
    const char src[] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h'};
    char d[8];
    memset(d, 'x', sizeof(d));
    // Exactly 5 bytes are copied, including the embedded NUL, and a terminator is added at d[5].
    EXPECT_EQ(str_safecopyn(d, 8, src, 5), 0);
    EXPECT_EQ(memcmp(d, src, 5), 0);
    EXPECT_EQ(d[5], 0);
    // 8 bytes plus a terminator need 9, so the copy fails and empties d.
    EXPECT_EQ(str_safecopyn(d, 8, "abcdefgh", 8), 34);
    EXPECT_STREQ(d, "");
}

// The overflow message quotes the head of the source; an exact-length source is a byte range
// that need not hold a NUL, so the quote must stay within its len bytes.
TEST(StrSafe, ExactLengthOverflowReadsOnlyTheRange) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *base = static_cast<char *>(
        mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    char *src = base + page - 8; // "abcdefgh" right before the guard page, no NUL
    memcpy(src, "abcdefgh", 8);
    char d[8];
    errno = 0;
    EXPECT_EQ(str_safecopyn(d, 8, src, 8), 34);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(d, "");
    char e[8] = "xy";
    // The append form keeps the same rule: the 8-byte range is read only within its length, and
    // "xy" is emptied.
    EXPECT_EQ(str_safecatn(e, 8, src, 8), 34);
    EXPECT_STREQ(e, "");
    munmap(base, page * 2);
}

TEST(StrSafe, Append) {
    char d[8] = "1234567";
    // Appending nothing succeeds even though the buffer is full.
    EXPECT_EQ(str_safecat(d, 8, ""), 0);
    EXPECT_EQ(str_safecat(d, 8, "x"), 34);
    EXPECT_STREQ(d, "");
    char e[8] = "abc";
    // "abc" plus "defg" fills the 8 bytes; the rest of the source is dropped.
    EXPECT_EQ(str_safecat2(e, 8, "defghij"), 0);
    EXPECT_STREQ(e, "abcdefg");
    char f[8] = "ab";
    // Only the first 2 bytes of the source are appended.
    EXPECT_EQ(str_safecatn(f, 8, "cdXYZ", 2), 0);
    EXPECT_STREQ(f, "abcd");
    EXPECT_EQ(str_safecat_chr(f, 8, '!'), 0);
    EXPECT_STREQ(f, "abcd!");
}

TEST(StrSafe, Print) {
    char d[4];
    // The strict form returns the needed length 5 but leaves an empty buffer; the truncating form
    // returns the 3 characters it wrote.
    EXPECT_EQ(str_sprintf_s(d, 4, "%d", 12345), 5);
    EXPECT_STREQ(d, "");
    EXPECT_EQ(str_sprintf_s2(d, 4, "%d", 12345), 3);
    EXPECT_STREQ(d, "123");
    char e[16] = "abc";
    // The return value is the total length after appending, 3 plus 3.
    EXPECT_EQ(strcat_printf(e, 16, "%s", "def"), 6);
    EXPECT_STREQ(e, "abcdef");
    char full[4] = {'a', 'b', 'c', 'd'};
    // A destination with no NUL inside its size is refused with -1 and left byte for byte as it
    // was.
    EXPECT_EQ(strcat_printf(full, 4, "%s", "x"), -1);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
    char g[8] = "abcde";
    // The truncating append returns the total length 7 after cutting "xyz" to "xy".
    EXPECT_EQ(strcat_printf2(g, 8, "%s", "xyz"), 7);
    EXPECT_STREQ(g, "abcdexy");
    char h[8] = "abc";
    // The 8 characters do not fit after "abc", so the strict append reports a length of at least
    // 8.
    EXPECT_GE(strcat_printf(h, 8, "%s", "defghijk"), 8);
    EXPECT_STREQ(h, "abc"); // only the appended part is emptied
}

// A wide character with no multibyte form in the C locale makes the formatter fail: the
// appending forms report the failure instead of a length, and keep the earlier text.
TEST(StrSafe, FormatFailureIsNotALength) {
    const wchar_t bad[] = {(wchar_t)0x20AC, 0};
    char probe[8];
    ASSERT_LT(snprintf(probe, sizeof(probe), "%ls", bad), 0); // the reference: glibc fails too
    char d[16] = "abc";
    EXPECT_LT(strcat_printf(d, 16, "%ls", bad), 0);
    EXPECT_STREQ(d, "abc");
    EXPECT_LT(strcat_printf2(d, 16, "%ls", bad), 0);
    EXPECT_STREQ(d, "abc");
    char e[16];
    EXPECT_LT(str_sprintf_s(e, 16, "%ls", bad), 0);
    EXPECT_STREQ(e, "");
}

// The truncating forms agree with libbsd's strlcpy/strlcat on buffer contents, and no form
// ever writes past the last byte of its destination.
TEST(StrSafe, RandomAgainstStrlcpyWithGuardPage) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; round++) {
        // Sizes run from 1 to 40 and sources up to 59 characters, so truncation occurs often; pre
        // is always shorter than size.
        size_t size = 1 + rng() % 40;
        std::string src(rng() % 60, 'a');
        for (char &ch : src)
            ch = (char)('a' + rng() % 26);
        std::string pre(rng() % size, 'p');
        GuardedBuffer g(size);
        char ref[64];
        str_safecopy2(g.data(), size, src.c_str());
        strlcpy(ref, src.c_str(), size);
        ASSERT_STREQ(g.data(), ref);
        strlcpy(g.data(), pre.c_str(), size);
        strlcpy(ref, pre.c_str(), size);
        str_safecat2(g.data(), size, src.c_str());
        strlcat(ref, src.c_str(), size);
        ASSERT_STREQ(g.data(), ref);
        str_safecopy(g.data(), size, src.c_str());
        // The strict copy holds the whole source when it fits and is empty otherwise.
        ASSERT_STREQ(g.data(), src.size() < size ? src.c_str() : "");
        str_sprintf_s2(g.data(), size, "%s-%d", src.c_str(), round);
        snprintf(ref, size, "%s-%d", src.c_str(), round);
        ASSERT_STREQ(g.data(), ref);
    }
}

TEST(StrSafe, ContractViolationsStopTheProcess) {
    char d[4];
    EXPECT_DEATH(str_safecopy(nullptr, 4, "a"), "");
    EXPECT_DEATH(str_safecopy(d, 4, nullptr), "");
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // An unterminated destination stops the process with a message naming the problem.
    EXPECT_DEATH(str_safecat(unterminated, 4, "x"), "String is not null terminated");
}

TEST(SafeAlloc, ZeroFilledAndFatalOnNull) {
    // safe_malloc returns memory filled with zero bytes.
    unsigned char *p = static_cast<unsigned char *>(safe_malloc(100));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0);
    free(p);
    char *s = nullptr;
    // safe_asprintf returns the length of the formatted text, 3 for "5-x".
    EXPECT_EQ(safe_asprintf(&s, "%d-%s", 5, "x"), 3);
    EXPECT_STREQ(s, "5-x");
    free(s);
    EXPECT_EXIT(safe_strdup(nullptr), ::testing::ExitedWithCode(1),
                "safe_strdup called with NULL which would have crashed strdup. Bailing out");
}

TEST(StrSafe, SecretCopyLogsSizesOnly) {
    char d[8];
    EXPECT_EQ(str_safecopy_secret(d, 8, "1234567"), 0);
    EXPECT_STREQ(d, "1234567");
    testing::internal::CaptureStderr();
    errno = 0;
    // The 18-character text needs 19 bytes; the log names both sizes but not the text itself.
    EXPECT_EQ(str_safecopy_secret(d, 8, "user:password@host"), 34);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(d, "");
    EXPECT_NE(err.find("buf_size=8 need_size=19"), std::string::npos);
    EXPECT_EQ(err.find("password"), std::string::npos);
}
