// IPv4 addresses: tests for any and loopback, dotted text in and out, and matching an address
// against another under a mask.

#include "libpal/network/ipv4.h"

#include <cstdio>
#include <cstring>

#include "libpal/os/pl_assert.h"

void os_ipv4_clear(os_ipv4 *ipv4) noexcept {
    chk_assert_void(ipv4);
    memset(ipv4->addr, 0, sizeof(ipv4->addr));
}

bool os_ipv4_is_any(const os_ipv4 *ipv4) noexcept {
    chk_assert(ipv4, false);
    return (ipv4->addr[0] | ipv4->addr[1] | ipv4->addr[2] | ipv4->addr[3]) == 0;
}

bool os_ipv4_is_loopback(const os_ipv4 *ipv4) noexcept {
    chk_assert(ipv4, false);
    return ipv4->addr[0] == 127 && ipv4->addr[1] == 0 && ipv4->addr[2] == 0 && ipv4->addr[3] == 1;
}

bool os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b) noexcept {
    chk_assert(a && b, false);
    return memcmp(a->addr, b->addr, 4) == 0;
}

char *os_ipv4_cstr(const os_ipv4 *ipv4, char *data, uint32_t maxn) noexcept {
    chk_assert(ipv4 && data, nullptr);
    chk_assert(maxn >= OS_IPV4_CSTR_MAXN, nullptr);
    snprintf(data, maxn, "%u.%u.%u.%u", ipv4->addr[0], ipv4->addr[1], ipv4->addr[2], ipv4->addr[3]);
    return data;
}

bool os_ipv4_cstr_set(os_ipv4 *out, const char *text) noexcept {
    chk_assert(text, false);
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t parts = 0, part = 0;
    bool ok = true;
    for (const char *p = text;; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            // Tested per digit, so a long digit run cannot wrap around into range.
            part = part * 10 + (uint32_t)(c - '0');
            if (part >= 256) {
                ok = false;
                break;
            }
        } else if (c == '.' || c == 0) {
            if (parts >= 4) {
                ok = false;
                break;
            }
            bytes[parts++] = (uint8_t)part;
            part = 0;
            if (c == 0) break;
        } else {
            ok = false;
            break;
        }
    }
    if (parts != 4) ok = false;
    if (out) memcpy(out->addr, bytes, 4);
    return ok;
}

bool os_ipv4_cstr_is_valid(const char *text) noexcept {
    os_ipv4 scratch;
    return os_ipv4_cstr_set(&scratch, text);
}

int os_ipv4_match(const char *address, const char *mask, const char *other) noexcept {
    os_ipv4 a, m, o;
    if (!address || !mask || !other) return -1;
    if (!os_ipv4_cstr_set(&a, address) || !os_ipv4_cstr_set(&m, mask) ||
        !os_ipv4_cstr_set(&o, other))
        return -1;
    for (int i = 0; i < 4; i++)
        if (((o.addr[i] ^ a.addr[i]) & m.addr[i]) != 0) return 0;
    return 1;
}
