// A peer's name cut for a log line.

#include "liblog/log_name.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/utils/url_parser.h"

char *log_name_shown(const char *name, char (&out)[LOG_NAME_SIZE]) noexcept {
    out[0] = 0;
    if (!name) return out;
    // Masked first and whole: a cut through "key=..." must not leave part of a secret.
    std::vector<char> masked(URL_BUF_SIZE);
    const char *m = url_hide_secret(name, masked.data());
    const size_t len = strlen(m);
    if (len <= LOG_NAME_SHOWN) {
        memcpy(out, m, len + 1);
        return out;
    }
    const size_t cut = log2_text_cut(m, len, LOG_NAME_SHOWN);
    memcpy(out, m, cut);
    snprintf(out + cut, sizeof out - cut, "... (%zu bytes)", strlen(name));
    return out;
}
