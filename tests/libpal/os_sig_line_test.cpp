// The crash path's line builder: numbers as the C++ library prints them, text cut at the
// buffer's end, and the whole line through a pipe.
#include <climits>
#include <cstdint>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libpal/os/posix/os_sig_line.h"

TEST(OsSigLine, NumbersAndText) {
    for (int64_t v : {(int64_t)0, (int64_t)7, (int64_t)-1, (int64_t)11, (int64_t)1234567890123,
                      (int64_t)INT64_MAX, (int64_t)INT64_MIN}) {
        os_sig_line l{};
        os_sig_line_put(&l, "n=");
        os_sig_line_put_int(&l, v);
        EXPECT_EQ(std::string(l.text, l.len), "n=" + std::to_string(v));
    }
    os_sig_line l{};
    std::string big(OS_SIG_LINE_SIZE + 10, 'x');
    os_sig_line_put(&l, big.c_str());
    os_sig_line_put_int(&l, 5);
    EXPECT_EQ(std::string(l.text, l.len), big.substr(0, OS_SIG_LINE_SIZE));
}

TEST(OsSigLine, WritesTheWholeLine) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    os_sig_line l{};
    os_sig_line_put(&l, "signo=");
    os_sig_line_put_int(&l, 11);
    os_sig_line_put(&l, "\n");
    EXPECT_TRUE(os_sig_line_write(&l, p[1]));
    close(p[1]);
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "signo=11\n");
    EXPECT_FALSE(os_sig_line_write(&l, -1));
}
