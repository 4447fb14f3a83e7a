// IPv6 addresses: tests for the address classes, and text in and out, with "::" runs, embedded
// IPv4 forms and a "%" scope suffix.

#include "libpal/network/ipv6.h"

#include <cstdio>
#include <cstring>

#include "libpal/network/ipv4.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_atoi.h"

void os_ipv6_clear(os_ipv6 *ipv6) noexcept {
    chk_assert_void(ipv6);
    memset(ipv6, 0, sizeof(*ipv6));
}

// Only the bytes are checked, so :: with any scope id counts as any.
bool os_ipv6_is_any(const os_ipv6 *ipv6) noexcept {
    chk_assert(ipv6, false);
    static const uint8_t zero[16] = {};
    return memcmp(ipv6->addr, zero, 16) == 0;
}

bool os_ipv6_is_loopback(const os_ipv6 *ipv6) noexcept {
    chk_assert(ipv6, false);
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(ipv6->addr, one, 16) == 0;
}

bool os_ipv6_is_linklocal(const os_ipv6 *ipv6) noexcept {
    chk_assert(ipv6, false);
    // The second byte's top two bits must be 10: fe80 through febf match, and fec0 does not.
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80;
}

bool os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6) noexcept {
    chk_assert(ipv6, false);
    // The low nibble of the second byte is the multicast scope. ff02:: and ff12:: match; ff05::
    // does not.
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 0x02;
}

bool os_ipv6_is_multicast(const os_ipv6 *ipv6) noexcept {
    chk_assert(ipv6, false);
    return ipv6->addr[0] == 0xff;
}

bool os_ipv6_is_sitelocal(const os_ipv6 *ipv6) noexcept {
    chk_assert(ipv6, false);
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0xc0;
}

bool os_ipv6_is_v4mapped(const os_ipv6 *ipv6) noexcept {
    chk_assert(ipv6, false);
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(ipv6->addr, prefix, 12) == 0;
}

bool os_ipv6_has_scope(const os_ipv6 *ipv6) noexcept {
    return os_ipv6_is_linklocal(ipv6) || os_ipv6_is_mc_linklocal(ipv6);
}

bool os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b) noexcept {
    chk_assert(a && b, false);
    if (memcmp(a->addr, b->addr, 16) != 0) return false;
    return !os_ipv6_has_scope(a) || a->scope_id == b->scope_id;
}

char *os_ipv6_cstr(const os_ipv6 *ipv6, char *data, uint32_t maxn) noexcept {
    chk_assert(ipv6 && data, nullptr);
    chk_assert(maxn >= OS_IPV6_CSTR_MAXN, nullptr);
    const uint8_t *b = ipv6->addr;
    char scope[16] = "";
    if (os_ipv6_has_scope(ipv6)) snprintf(scope, sizeof(scope), "%%%u", ipv6->scope_id);
    snprintf(data, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", b[0] << 8 | b[1],
             b[2] << 8 | b[3], b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9],
             b[10] << 8 | b[11], b[12] << 8 | b[13], b[14] << 8 | b[15], scope);
    return data;
}

namespace {

// A hex digit in either case gives its value. Anything else gives -1, which ends the current
// group.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The general group form; the scope id is 0 unless a "%" suffix gives one.
bool parse_groups(const char *text, os_ipv6 *res) {
    uint16_t groups[8] = {};
    int n = 0;   // groups written
    int dc = -1; // groups written before "::"
    uint32_t scope = 0;
    const char *p = text;
    // A leading "::" sets dc to 0 before any group is read. A single leading ':' and ":::" are
    // rejected.
    if (*p == ':') {
        if (p[1] != ':') return false; // a text may not begin with a single ':'
        dc = 0;
        p += 2;
        if (*p == ':') return false;
    }
    while (*p) {
        uint32_t val = 0;
        int nd = 0;
        // Reads one group of hex digits. The limit is checked per digit, so "10000" fails on its
        // fifth digit.
        for (int h; (h = hex_value(*p)) >= 0; p++, nd++) {
            val = val * 16 + (uint32_t)h;
            if (val > 0xffff) return false;
        }
        // An empty group, such as a ':' directly followed by '%', is rejected, as is a ninth
        // group.
        if (nd == 0 || n >= 8) return false;
        groups[n++] = (uint16_t)val;
        char c = *p;
        if (c == 0) break;
        // Everything after '%' ends the address. Only a suffix starting with a digit is passed to
        // str_ato32u. Any other non-empty suffix leaves the scope at 0, and a bare '%' fails.
        if (c == '%') {
            if (p[1] == 0) return false;
            if (p[1] >= '0' && p[1] <= '9') scope = str_ato32u(p + 1);
            break;
        }
        if (c != ':') return false;
        p++;
        // dc records how many groups came before the "::".
        if (*p == ':') {
            if (dc != -1) return false; // a second "::"
            dc = n;
            p++;
            if (*p == ':') return false; // ":::"
        } else if (*p == 0) {
            // A lone ':' at the very end after seven groups stands for a last group of 0.
            if (n != 7) return false;
            groups[n++] = 0;
            break;
        }
    }
    uint8_t bytes[16] = {};
    // Without "::", exactly eight groups are needed.
    if (dc < 0) {
        if (n != 8) return false;
        for (int i = 0; i < 8; i++) {
            bytes[2 * i] = (uint8_t)(groups[i] >> 8);
            bytes[2 * i + 1] = (uint8_t)groups[i];
        }
    } else {
        // a groups go to the front and b to the back, with zeros between. Example: "fe80::1%2"
        // gives a=1 and b=1, so fe80 fills bytes 0..1, 1 lands in group 8-1=7 at bytes 14..15, and
        // the scope is 2.
        int a = dc, b = n - dc;
        // "::" stands for at least one group inside, at least two at either end.
        if (a >= 1 && b >= 1) {
            if (a + b > 7) return false;
        } else if (b == 0) {
            if (a > 6) return false;
        } else if (b > 6) {
            return false;
        }
        for (int i = 0; i < a; i++) {
            bytes[2 * i] = (uint8_t)(groups[i] >> 8);
            bytes[2 * i + 1] = (uint8_t)groups[i];
        }
        for (int i = 0; i < b; i++) {
            int at = 8 - b + i;
            bytes[2 * at] = (uint8_t)(groups[a + i] >> 8);
            bytes[2 * at + 1] = (uint8_t)groups[a + i];
        }
    }
    // The result is written only after every check has passed.
    res->scope_id = scope;
    memcpy(res->addr, bytes, 16);
    return true;
}

} // namespace

bool os_ipv6_cstr_set(os_ipv6 *out, const char *text) noexcept {
    chk_assert(text, false);
    os_ipv4 v4;
    if (strncmp(text, "::ffff:", 7) == 0 && os_ipv4_cstr_set(&v4, text + 7)) {
        if (out) {
            memset(out->addr, 0, 10);
            out->addr[10] = out->addr[11] = 0xff;
            memcpy(out->addr + 12, v4.addr, 4);
        }
        return true;
    }
    if (strncmp(text, "::", 2) == 0 && os_ipv4_cstr_set(&v4, text + 2)) {
        if (out) {
            memset(out->addr, 0, 12);
            memcpy(out->addr + 12, v4.addr, 4);
        }
        return true;
    }
    os_ipv6 res{};
    if (!parse_groups(text, &res)) return false;
    if (out) *out = res;
    return true;
}

bool os_ipv6_cstr_is_valid(const char *text) noexcept {
    return os_ipv6_cstr_set(nullptr, text);
}
