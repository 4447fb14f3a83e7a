// Time limits of a device string's query: read in 64 bits, held to 0..2147483 seconds (whose
// milliseconds fit 32 bits), anything else refused naming the key and the range.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "libpal/utils/url_time.h"

namespace {

// Each row gives the input text, the expected return code and the value expected on success.
TEST(UrlTime, ParseTable) {
    const struct {
        const char *text;
        int32_t rc;
        int64_t value;
    } cases[] = {
        {"0", 0, 0},
        {"15", 0, 15},
        {" 42 ", 0, 42},
        {"+7", 0, 7},
        {"2147483", 0, 2147483},
        {"0002147483", 0, 2147483},
        {"2147484", -1, 0},
        {"3000000", -1, 0},
        {"9223372036854775807", -1, 0},
        {"99999999999999999999999", -1, 0},
        {"-1", -1, 0},
        {"", -1, 0},
        {"+", -1, 0},
        {"12s", -1, 0},
        {"1 2", -1, 0},
        {"0x10", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // v starts at -5, so a refused input is also checked to leave the output untouched.
        int64_t v = -5;
        EXPECT_EQ(url_time_parse(c.text, &v), c.rc);
        EXPECT_EQ(v, c.rc == 0 ? c.value : -5);
    }
    // 2147483 s is 2147483000 ms, which is at most INT32_MAX (2147483647). One second more,
    // 2147484000, would not fit, so "2147484" is refused.
    EXPECT_EQ(URL_TIME_MAX_S * 1000, int64_t(2147483000));
    EXPECT_LE(URL_TIME_MAX_S * 1000, int64_t(INT32_MAX));
}

TEST(UrlTime, QueryCheckNamesTheKeyAndTheRange) {
    const struct {
        const char *url;
        // The expected message is matched as a prefix. An empty value ("read_timeout=") and keys
        // that are not time limits pass.
        const char *said; // "" when the string passes
    } cases[] = {
        {"/tmp/disk.img", ""},
        {"/tmp/disk.img?read_timeout=15&connect_timeout=6&write_timeout=8", ""},
        {"/tmp/disk.img?read_timeout=", ""},
        {"/tmp/disk.img?sector_size=4096", ""},
        {"/tmp/disk.img?read_timeout=3000000",
         "read_timeout=3000000 refused: a time limit is whole seconds, 0..2147483"},
        {"http://h/x?connect_timeout=-1", "connect_timeout=-1 refused"},
        {"/tmp/x.001?read-timeout=2147484", "read-timeout=2147484 refused"},
        {"/tmp/x?write_timeout=%31%32x", "write_timeout=12x refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        verr_info e{};
        const int32_t rc = url_query_times_check(c.url, &e);
        if (!c.said[0]) {
            EXPECT_EQ(rc, 0) << e.msg;
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
        // rfind with position 0 tests only whether the message starts with the expected text.
        EXPECT_EQ(std::string(e.msg).rfind(c.said, 0), 0u) << e.msg;
    }
}

} // namespace
