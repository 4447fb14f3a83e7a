// Version texts packed into 16 bits per part, and compared through that value.

#include "libpal/string/str_version.h"

#include <cstring>
#include <string>

#include "libpal/string/str_atoi.h"

uint64_t str_ver_value(const char *ver) noexcept {
    if (!ver || !*ver) return 0;
    uint64_t parts[4] = {};
    int n = 0;
    const char *p = ver;
    for (;;) {
        const char *dot = strchr(p, '.');
        if (n == 4) return 0; // more than four parts
        std::string part(p, dot ? (size_t)(dot - p) : strlen(p));
        // A part above 16 bits overlaps its neighbour, as the packed form always did.
        parts[n++] = (uint64_t)(uint32_t)str_atoi(part.c_str());
        if (!dot) break;
        p = dot + 1;
    }
    if (parts[0] == 0) return 0;
    return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

int32_t str_ver_cmp(const char *a, const char *b) noexcept {
    uint64_t va = str_ver_value(a), vb = str_ver_value(b);
    return va > vb ? 1 : va < vb ? -1 : 0;
}
