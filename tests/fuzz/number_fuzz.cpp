// Numbers and sizes: the strict parsers read back what printf writes, never read a value from
// text they reject, and the size texts read back.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libpal/string/str_atoi.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    std::string text = fuzz::text_of(data, size);
    // Arbitrary text through every reader.
    str_atoi(text.c_str());
    str_atoll(text.c_str());
    str_ato64u(text.c_str());
    str_ato32x(text.c_str());
    str_ato64x(text.c_str());
    uint64_t sz = str_size_parse(text.c_str());
    str_parse_all_number_imp(text.c_str(), 0, false);
    str_parse_double(text.c_str());
    char buf[64], buf2[64];
    str_size_reformat(text.c_str(), buf, sizeof buf);

    // Printed integers read back exactly.
    if (size >= 8) {
        int64_t v;
        memcpy(&v, data, sizeof v);
        snprintf(buf, sizeof buf, "%" PRId64, v);
        if (str_atoll(buf) != v) fuzz::fail("str_atoll round trip", buf);
        snprintf(buf, sizeof buf, "%" PRIu64, (uint64_t)v);
        if (str_ato64u(buf) != (uint64_t)v) fuzz::fail("str_ato64u round trip", buf);
        snprintf(buf, sizeof buf, "%" PRIx64, (uint64_t)v);
        if (str_ato64x(buf) != (uint64_t)v) fuzz::fail("str_ato64x round trip", buf);
        snprintf(buf, sizeof buf, "%d", (int32_t)v);
        if (str_atoi(buf) != (int32_t)v) fuzz::fail("str_atoi round trip", buf);
        // A size written with a divisor of 1 is the plain count and reads back.
        uint64_t s = (uint64_t)v >> 1;
        str_size_text_buf(s, 1, buf, sizeof buf);
        if (str_size_parse(buf) != s) fuzz::fail("size text does not read back", buf);
    }
    // The canonical text of a size is stable, except for "16E" (sizes just below 2^64 round up
    // to it), which names 2^64 and cannot be read.
    if (sz != 0 && str_size_text_buf(sz, 0, buf, sizeof buf) && strcmp(buf, "16E") != 0) {
        str_size_reformat(buf, buf2, sizeof buf2);
        if (strcmp(buf, buf2) != 0)
            fuzz::fail("canonical size text not stable", std::string(buf) + " " + buf2);
    }
    return 0;
}
