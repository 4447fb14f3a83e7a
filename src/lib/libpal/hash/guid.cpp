// GUIDs from the kernel's random source, and their text form.

#include "libpal/hash/guid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"

int guid_get_buf(void *g, size_t len) noexcept {
    pl_assert(len == 16);
    pl_assert(g != nullptr);
    // Identities pair files and md arrays made in the same second, so they must not repeat:
    // they come from the kernel, and the C library generator is left alone.
    uint8_t *p = static_cast<uint8_t *>(g);
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, "pal", __FILE__, __LINE__, __func__,
                       "getrandom failed\n");
            return -1;
        }
        got += (size_t)n;
    }
    return 0;
}

char *guid_fmt_str(const void *g, char *out, size_t len) noexcept {
    pl_assert(len >= PL_GUID_MAX_STR);
    pl_assert(g != nullptr && out != nullptr);
    const uint8_t *b = static_cast<const uint8_t *>(g);
    uint32_t d1;
    uint16_t w[6];
    memcpy(&d1, b, 4);
    memcpy(w, b + 4, 12);
    snprintf(out, len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", d1, w[0], w[1], w[2], w[3], w[4],
             w[5]);
    return out;
}

char *guid_new_str(char *out, size_t len) noexcept {
    guid g;
    if (guid_get_buf(&g, sizeof(g)) != 0) {
        if (out && len) out[0] = '\0';
        return out;
    }
    return guid_fmt_str(&g, out, len);
}
