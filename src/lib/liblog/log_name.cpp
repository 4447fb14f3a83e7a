// A peer's name cut and escaped for a log line.

#include "liblog/log_name.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "libpal/utils/url_parser.h"

char *log_name_shown(const char *name, char (&out)[LOG_NAME_SIZE]) noexcept {
    out[0] = 0;
    if (!name) return out;
    // Masked first and whole: a cut through "key=..." must not leave part of a secret.
    std::vector<char> masked(URL_BUF_SIZE);
    const auto *p = reinterpret_cast<const unsigned char *>(url_hide_secret(name, masked.data()));
    size_t o = 0, shown = 0;
    for (; p[shown] && shown < LOG_NAME_SHOWN; shown++) {
        const unsigned char b = p[shown];
        if (b < 0x20 || b == 0x7F)
            o += (size_t)snprintf(out + o, sizeof out - o, "\\x%02X", b);
        else
            out[o++] = (char)b;
    }
    if (p[shown]) {
        // A character whose bytes go on past the cut is left out whole.
        while (o > 0 && shown > 0 && (p[shown] & 0xC0) == 0x80 && (p[shown - 1] & 0x80)) {
            const unsigned char b = p[--shown];
            o--;
            if ((b & 0xC0) != 0x80) break;
        }
        snprintf(out + o, sizeof out - o, "... (%zu bytes)", strlen(name));
    } else {
        out[o] = 0;
    }
    return out;
}
