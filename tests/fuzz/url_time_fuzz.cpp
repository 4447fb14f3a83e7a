// Time limits of a device string's query: the parser accepts exactly the texts of whole seconds
// in its range, gives back what printf writes, never changes its output on a refusal, and the
// query check agrees with it.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libpal/utils/url_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    const std::string text = fuzz::text_of(data, size);
    int64_t v = -7;
    const int32_t rc = url_time_parse(text.c_str(), &v);
    if (rc != 0 && v != -7) fuzz::fail("refused text changed the value", text);
    if (rc == 0 && (v < 0 || v > URL_TIME_MAX_S)) fuzz::fail("value out of range", text);
    if (rc == 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "%" PRId64, v);
        int64_t back = -1;
        if (url_time_parse(buf, &back) != 0 || back != v) fuzz::fail("no round trip", buf);
    }
    // A printed number reads back exactly when it lies in the range.
    if (size >= 8) {
        int64_t n;
        memcpy(&n, data, sizeof n);
        char buf[32];
        snprintf(buf, sizeof buf, "%" PRId64, n);
        int64_t back = -1;
        const bool in = n >= 0 && n <= URL_TIME_MAX_S;
        if ((url_time_parse(buf, &back) == 0) != in || (in && back != n))
            fuzz::fail("range not kept", buf);
    }
    // The text as a query value: the check refuses exactly what the parser refuses (a value
    // that holds "&" or "#" ends early, and an empty one counts as absent).
    if (text.find_first_of("&#%+\r\n") == std::string::npos && !text.empty()) {
        const std::string url = "/tmp/x?read_timeout=" + text;
        verr_info e{};
        const int32_t check = url_query_times_check(url.c_str(), &e);
        if ((check == 0) != (rc == 0) && text.find_first_not_of(" \t\v\f") != std::string::npos)
            fuzz::fail("query check disagrees", text);
    }
    return 0;
}
