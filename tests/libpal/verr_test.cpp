/*
 * Tests the error-code library: a message table of negative codes, text lookup by code, the
 * mapping between errno values and codes in both directions, the verr_info record (code, place,
 * function and a formatted message of at most 4095 characters) and the id/string tables. Tests
 * that check exact log output first set bare lines and level 7, then restore both, because the
 * logger's flags and level are shared by every test in the process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/comm/verr.h"
#include "libpal/comm/verr_table.h"
#include "liblog/log2.h"

// The table holds 259 real rows followed by one closing row whose msg is null. The pairwise scan
// uses ASSERT so it stops at the first duplicate code.
TEST(Verr, TableHasEveryRowOnce) {
    EXPECT_EQ(verr_msg_table_rows, 259u);
    EXPECT_EQ(verr_msg_table[verr_msg_table_rows].msg, nullptr);
    for (size_t i = 0; i < verr_msg_table_rows; i++)
        for (size_t j = i + 1; j < verr_msg_table_rows; j++)
            ASSERT_NE(verr_msg_table[i].code, verr_msg_table[j].code);
}

TEST(Verr, Lookup) {
    EXPECT_STREQ(verr2str(0), "Success.");
    EXPECT_STREQ(verr2str(203),
                 "RTDirReadEx() failed to retrieve the extra data which was requested.");
    // -15 has no row, so the fallback text comes back. The pairs -230/-231 and -459/-460 share one
    // message.
    EXPECT_STREQ(verr2str(-15), "Invalid error code");
    EXPECT_STREQ(verr2str(-250), "Device i/o error.");
    EXPECT_STREQ(verr2str(-230), verr2str(-231));
    EXPECT_STREQ(verr2str(-459), verr2str(-460));
}

TEST(Verr, ErrnoMapsBothWays) {
    // back differs from eno where several errno values share a code: EDQUOT gives -152, which
    // comes back as ENOSPC. An unmapped errno such as EMLINK gives -1, which comes back as EPERM.
    struct row {
        int eno;
        verr code;
        int back;
    } rows[] = {
        {ETIMEDOUT, -40, ETIMEDOUT},
        {EDQUOT, -152, ENOSPC},
        {EACCES, -38, EPERM},
        {ENOSYS, -12, ENOSYS},
        {ECONNREFUSED, -461, ECONNREFUSED},
        {EOPNOTSUPP, -37, EOPNOTSUPP},
        {EAGAIN, -52, EAGAIN},
        {ENODATA, -304, EPERM},
        {EMLINK, -1, EPERM},
        {0, 0, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(os_verr_get(r.eno), r.code) << r.eno;
        EXPECT_EQ(verr_2_posix(r.code), r.back) << r.code;
    }
    EXPECT_EQ(verr_2_posix(-3), EPERM);
    EXPECT_EQ(verr_2_posix(-445), EOPNOTSUPP);
    EXPECT_EQ(verr_2_posix(-459), ETOOMANYREFS);
    EXPECT_EQ(verr_2_posix(-436), EINPROGRESS);
    // os_verr_set writes the errno that matches the code into errno.
    os_verr_set(-102);
    EXPECT_EQ(errno, ENOENT);
}

// The two directions read one table: every errno with a code of its own comes back as an errno
// of that same code.
TEST(Verr, ErrnoRoundTripKeepsTheCode) {
    constexpr int LAST_ERRNO = 133; // EHWPOISON, the highest Linux errno
    int mapped = 0;
    for (int eno = 1; eno <= LAST_ERRNO; eno++) {
        // Each call is wrapped in a capture so that the warnings for unmapped numbers stay out of
        // the test output.
        testing::internal::CaptureStderr(); // unmapped numbers log a warning
        verr code = os_verr_get(eno);
        testing::internal::GetCapturedStderr();
        // Fallback results are skipped. For the rest, the errno may change on the way back (EDQUOT
        // to ENOSPC), but the code must not.
        if (code == VERR_GENERAL_FAILURE || code == VERR_NO_DATA) continue;
        mapped++;
        EXPECT_EQ(os_verr_get(verr_2_posix(code)), code) << eno;
    }
    EXPECT_GT(mapped, 60);
}

// The fallbacks log what they were given: a code outside the table at debug level, unmapped
// numbers as warnings, and -1 (the general failure) without a line.
TEST(Verr, FallbacksLogTheirInput) {
    using testing::internal::CaptureStderr;
    using testing::internal::GetCapturedStderr;
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)0, 0); // bare lines
    log2_set_level(nullptr, 7);
    CaptureStderr();
    EXPECT_STREQ(verr2str(-15), "Invalid error code");
    // The hex form is -15 as 32-bit two's complement.
    EXPECT_EQ(GetCapturedStderr(), "Invalid errno=-15 (0xfffffff1)\n");
    CaptureStderr();
    EXPECT_EQ(os_verr_get(EMLINK), -1);
    EXPECT_EQ(GetCapturedStderr(), "unkown eno=" + std::to_string(EMLINK) + "\n");
    CaptureStderr();
    EXPECT_EQ(verr_2_posix(-1), EPERM);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    EXPECT_EQ(verr_2_posix(-3), EPERM);
    EXPECT_EQ(GetCapturedStderr(), "unkown verrno = -3\n");
    // At level 6, the debug line that verr2str(-15) logs is dropped.
    log2_set_level(nullptr, 6); // debug lines are filtered out
    CaptureStderr();
    verr2str(-15);
    EXPECT_EQ(GetCapturedStderr(), "");
    log2_set_level(nullptr, 7);
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)0x27, 0);
}

// The suffix append is strict: a message that would pass 4096 bytes is emptied.
TEST(VerrInfo, SuffixOverflowEmptiesTheMessage) {
    verr_info e{};
    std::string head(4090, 'h');
    // 4090 'h' characters, a blank and "tail" make 4095 characters, so with the terminator they
    // exactly fill 4096 bytes.
    verr_info_set2(&e, __FILE__, __LINE__, __func__, -2, "tail", "%s", head.c_str());
    EXPECT_EQ(std::string(e.msg), head + " tail");
    // "tail!" adds one more character, so the message is emptied rather than cut short.
    // verr_info_str then falls back to the table text for -2.
    verr_info_set2(&e, __FILE__, __LINE__, __func__, -2, "tail!", "%s", head.c_str());
    EXPECT_STREQ(e.msg, "");
    EXPECT_STREQ(verr_info_str(&e), "Invalid parameter.");
    // The format already ends in a blank, so no second blank is put before the suffix.
    verr_info_set2(&e, __FILE__, __LINE__, __func__, -2, "x", "ends in a blank ");
    EXPECT_STREQ(e.msg, "ends in a blank x");
}

TEST(Verr, ErrnoTextMatchesStrerror) {
    for (int e : {EPERM, ENOENT, EIO, ENOSPC, ECONNRESET})
        EXPECT_STREQ(os_errno_msg(e), strerror(e));
    char buf[64];
    EXPECT_STREQ(os_errno_cstr(0, buf, sizeof(buf)), "ok");
    EXPECT_STREQ(os_errno_cstr(ENOENT, buf, sizeof(buf)), strerror(ENOENT));
    errno = 0;
    EXPECT_STREQ(os_errno_str(), "ok");
}

TEST(VerrInfo, SetReadCopyClear) {
    verr_info e{};
    // A null format leaves the message empty, so verr_info_str shows the table text. __func__
    // inside a gtest body is TestBody.
    VERR_SET(&e, -40, nullptr);
    EXPECT_STREQ(verr_info_str(&e), "Timeout.");
    EXPECT_EQ(e.code, -40);
    EXPECT_STREQ(e.func, "TestBody");
    VERR_SET(&e, -2, "bad [%s] %d", "x", 7);
    EXPECT_STREQ(verr_info_str(&e), "bad [x] 7");
    std::string longtext(5000, 'a');
    // 5000 characters are cut to 4095, leaving room for the terminator.
    VERR_SET(&e, -2, "%s", longtext.c_str());
    EXPECT_EQ(strlen(e.msg), 4095u);
    verr_info c{};
    verr_info_copy(&c, &e);
    EXPECT_EQ(c.code, -2);
    EXPECT_EQ(strlen(c.msg), 4095u);
    // Copying a record onto itself must be accepted.
    verr_info_copy(&c, &c);
    verr_info_clear(&c);
    EXPECT_EQ(c.code, 0);
    EXPECT_STREQ(c.msg, "");
    verr_info_set(nullptr, __FILE__, __LINE__, __func__, -1, "x"); // no record: nothing happens
    verr_info_set2(&e, __FILE__, __LINE__, __func__, -2, "tail", "head");
    EXPECT_STREQ(e.msg, "head tail");
}

TEST(IdStr, DirectScanSortedAndMiss) {
    // id_str_get finds entries whether or not the table is sorted, and a miss returns "unkown(n)".
    id_str direct[] = {{0, "a"}, {1, "b"}, {2, "c"}};
    EXPECT_STREQ(id_str_get(1, direct, 3), "b");
    EXPECT_STREQ(id_str_get(5, direct, 3), "unkown(5)");
    id_str t[] = {{8, "verb"}, {7, "dbg"}, {3, "err"}, {2, "crit"}};
    EXPECT_STREQ(id_str_get(3, t, 4), "err");
    // The table is sorted by ascending id, which id_str_get_sorted needs. The unsorted {8,7,3,2}
    // becomes {2,3,7,8}.
    id_str_table_sort(t, 4);
    EXPECT_EQ(t[0].id, 2);
    EXPECT_STREQ(id_str_get_sorted(8, t, 4), "verb");
    EXPECT_STREQ(id_str_get_sorted(4, t, 4), "unkown(4)");
    EXPECT_EQ(id_str_find_id("dbg", t, 4), 7);
    EXPECT_EQ(id_str_find_id("nope", t, 4), -1);
    EXPECT_EQ(id_str_set(3, t, 4, "error"), 0);
    EXPECT_STREQ(id_str_get(3, t, 4), "error");
    // Setting an id that is not in the table returns -1 and changes nothing.
    EXPECT_EQ(id_str_set(9, t, 4, "x"), -1);
    // The match is on the stored pointer, so t[1].value itself must be passed.
    EXPECT_EQ(id_str_find_ptr(t[1].value, t, 4), t[1].id);
}
