// Time limits of a device string's query, read in 64 bits and checked against their range.

#include "libpal/utils/url_time.h"

#include <cctype>
#include <cstring>

#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

const char *const g_url_time_keys[] = {"connect_timeout", "read_timeout", "write_timeout",
                                       "read-timeout"};
const size_t g_url_time_key_count = sizeof g_url_time_keys / sizeof g_url_time_keys[0];

// Leading blanks are skipped before an optional "+"; a "-" is never read, so every negative value
// fails.
int32_t url_time_parse(const char *text, int64_t *out) noexcept {
    if (!text || !out) return -1;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '+') p++;
    const char *digits = p;
    int64_t v = 0;
    // The bound is checked after each digit, so v stays small. URL_TIME_MAX_S is 2147483
    // (2147483647 / 1000): "2147484" fails on its last digit, and a 20-digit run of nines fails at
    // the seventh.
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > URL_TIME_MAX_S) return -1; // stops long before 64 bits could overflow
    }
    // With no digits, as in "", "+" or "-5", the text fails.
    if (p == digits) return -1;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    // Anything left after the trailing blanks fails, as in "5s" or "1.5".
    if (*p) return -1;
    *out = v;
    return 0;
}

int32_t url_query_times_check(const char *url, verr_info *errp) noexcept {
    // Without "?", url_has_query would read the whole text as the query, so a text with no "?"
    // passes unchecked.
    if (!url || !strchr(url, '?')) return 0;
    char value[URL_BUF_SIZE];
    for (size_t i = 0; i < g_url_time_key_count; i++) {
        const char *key = g_url_time_keys[i];
        if (!url_has_query(url, key)) continue;
        url_get_query_str(url, key, "", value, sizeof value);
        int64_t s = 0;
        // An empty value counts as absent. url_get_query_str also leaves "" when the value does
        // not fit.
        if (!value[0] || url_time_parse(value, &s) == 0) continue;
        // The message shows at most 64 characters of the value and adds "..." when it cut it.
        VERR_SET(errp, VERR_INVALID_PARAMETER,
                 "%s=%.64s%s refused: a time limit is whole seconds, 0..%lld", key, value,
                 strlen(value) > 64 ? "..." : "", static_cast<long long>(URL_TIME_MAX_S));
        return -1;
    }
    return 0;
}
