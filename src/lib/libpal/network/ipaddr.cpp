// The socket-address value: clearing, copying and comparing, setting and taking out each
// family, IPv4-mapped IPv6 forms, and text in and out (with the port, or a Unix path).

#include "libpal/network/ipaddr.h"

#include <cstdio>
#include <cstring>

#include "libpal/os/pl_assert.h"

namespace {

// The low seven bits of kind hold the family. Masking with 0x7f drops the present bit, so a record
// with no address still reports the family it was tagged with.
inline uint8_t fam(const os_ipaddr *a) {
    return a->kind & 0x7f;
}
inline bool present(const os_ipaddr *a) {
    return (a->kind & OS_IPADDR_PRESENT) != 0;
}
// Sets the present bit and the family in one store, replacing whatever kind held, and puts
// reserved back to 0. The setters below that write address bytes end with this.
inline void mark(os_ipaddr *a, uint8_t family) {
    a->kind = (uint8_t)(OS_IPADDR_PRESENT | family);
    a->reserved = 0;
}

void v4_to_mapped(const os_ipv4 *v4, os_ipv6 *out) {
    uint8_t b[4];
    memcpy(b, v4->addr, 4); // v4 and out may share storage
    out->scope_id = 0;
    memset(out->addr, 0, 10);
    out->addr[10] = out->addr[11] = 0xff;
    memcpy(out->addr + 12, b, 4);
}

} // namespace

// Leaves no address, family 0 and port 0. The union bytes are left as they were.
void os_ipaddr_clear(os_ipaddr *ipaddr) noexcept {
    chk_assert_void(ipaddr);
    ipaddr->kind = 0;
    ipaddr->reserved = 0;
    ipaddr->port = 0;
}

void os_ipaddr_copy(os_ipaddr *ipaddr, const os_ipaddr *copied) noexcept {
    chk_assert_void(ipaddr && copied);
    if (ipaddr == copied) return;
    if (present(copied)) {
        // An IPv4 source copies only the port and its four bytes, then rebuilds kind with mark.
        // Any other present family copies the whole struct, union included.
        if (fam(copied) == OS_IPADDR_FAMILY_IPV4) {
            ipaddr->port = copied->port;
            ipaddr->ipv4 = copied->ipv4;
            mark(ipaddr, OS_IPADDR_FAMILY_IPV4);
        } else {
            *ipaddr = *copied;
        }
        return;
    }
    // With no address in the source, only its port and family bits are taken. The source's union
    // bytes are not copied over.
    ipaddr->port = copied->port;
    ipaddr->kind = (uint8_t)((ipaddr->kind & OS_IPADDR_PRESENT) | fam(copied));
}

bool os_ipaddr_is_empty(const os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, true);
    // Empty means only that the present bit is clear. The family and port may still hold values.
    return !present(ipaddr);
}

bool os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, true);
    return !present(ipaddr);
}

uint8_t os_ipaddr_family(const os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, 0);
    return fam(ipaddr);
}

uint16_t os_ipaddr_port(const os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, 0);
    return ipaddr->port;
}

void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port) noexcept {
    chk_assert_void(ipaddr);
    ipaddr->port = port;
}

// Retags the record with a new family, converting the stored bytes only in the IPv4-to-IPv6 case
// below.
void os_ipaddr_family_set(os_ipaddr *ipaddr, uint8_t family) noexcept {
    chk_assert_void(ipaddr);
    uint8_t cur = fam(ipaddr);
    // Asking for the family already set changes nothing.
    if (family == cur) return;
    // Family 0 zeroes the whole kind, so the present bit goes too and the record reads as empty.
    if (family == 0) {
        ipaddr->kind = 0;
        return;
    }
    // A record with no family yet just takes the new one and keeps its present bit.
    if (cur == 0) {
        ipaddr->kind = (uint8_t)((ipaddr->kind & OS_IPADDR_PRESENT) | family);
        return;
    }
    if (cur == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6) {
        if (present(ipaddr)) v4_to_mapped(&ipaddr->ipv4, &ipaddr->ipv6);
        ipaddr->kind = (uint8_t)((ipaddr->kind & OS_IPADDR_PRESENT) | family);
        return;
    }
    if ((cur == OS_IPADDR_FAMILY_UNIX) != (family == OS_IPADDR_FAMILY_UNIX)) pl_assert(0);
    // In the remaining cases only the family bits change, and the stored bytes stay as they are.
    ipaddr->kind = (uint8_t)((ipaddr->kind & OS_IPADDR_PRESENT) | (family & 0x7f));
}

// The port is written before the text is parsed, so it changes even when parsing fails. A Unix
// family always gets port 0, whatever port is passed.
bool os_ipaddr_set(os_ipaddr *ipaddr, const char *text, uint16_t port, uint8_t family) noexcept {
    chk_assert(ipaddr, false);
    ipaddr->port = family == OS_IPADDR_FAMILY_UNIX ? 0 : port;
    return os_ipaddr_ip_cstr_set(ipaddr, text, family);
}

bool os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *text, uint8_t family) noexcept {
    // A NULL text tags the record with the family and clears the present bit, leaving a family but
    // no address, and still returns true. With a NULL record as well, it only returns true.
    if (!text) {
        if (ipaddr) ipaddr->kind = family & 0x7f;
        return true;
    }
    // Each case parses into a local value first and writes the record only on success, so a
    // rejected text leaves it untouched. A NULL record makes the call a pure check.
    switch (family) {
    case OS_IPADDR_FAMILY_IPV4: {
        os_ipv4 v4;
        if (!os_ipv4_cstr_set(&v4, text)) return false;
        if (ipaddr) {
            ipaddr->ipv4 = v4;
            mark(ipaddr, OS_IPADDR_FAMILY_IPV4);
        }
        return true;
    }
    case OS_IPADDR_FAMILY_IPV6: {
        os_ipv6 v6{};
        // The IPv4-mapped forms keep the scope id the record already has.
        if (ipaddr && present(ipaddr) && fam(ipaddr) == OS_IPADDR_FAMILY_IPV6)
            v6.scope_id = ipaddr->ipv6.scope_id;
        if (!os_ipv6_cstr_set(&v6, text)) return false;
        if (ipaddr) {
            ipaddr->ipv6 = v6;
            mark(ipaddr, OS_IPADDR_FAMILY_IPV6);
        }
        return true;
    }
    case OS_IPADDR_FAMILY_UNIX: {
        os_unixaddr ua;
        // The text is taken as a filesystem path: the abstract flag is always false here, unlike
        // in os_ipaddr_unix_set_cstr.
        if (!os_unixaddr_cstr_set(&ua, text, false)) return false;
        if (ipaddr) {
            ipaddr->unixaddr = ua;
            mark(ipaddr, OS_IPADDR_FAMILY_UNIX);
        }
        return true;
    }
    case OS_IPADDR_FAMILY_NONE:
        return os_ipaddr_ip_cstr_set(ipaddr, text, OS_IPADDR_FAMILY_IPV4) ||
               os_ipaddr_ip_cstr_set(ipaddr, text, OS_IPADDR_FAMILY_IPV6);
    // Any other family code is rejected without touching the record.
    default:
        return false;
    }
}

// Raw bytes are taken only in the exact sizes 4 for IPv4 and 16 for IPv6. The port is left alone
// in every case.
bool os_ipaddr_bin_set(os_ipaddr *ipaddr, const void *bytes, uint32_t length,
                       uint8_t family) noexcept {
    chk_assert(ipaddr, false);
    // NULL bytes behave like a NULL text in os_ipaddr_ip_cstr_set: the family stays as a tag and
    // the present bit is cleared.
    if (!bytes) {
        ipaddr->kind = family & 0x7f;
        return true;
    }
    if (family == OS_IPADDR_FAMILY_IPV6 && length == 16) {
        // Binary input carries no scope, so scope_id is reset to 0 rather than keeping the old
        // one.
        ipaddr->ipv6.scope_id = 0;
        memcpy(ipaddr->ipv6.addr, bytes, 16);
        mark(ipaddr, OS_IPADDR_FAMILY_IPV6);
        return true;
    }
    if (family == OS_IPADDR_FAMILY_IPV4 && length == 4) {
        memcpy(ipaddr->ipv4.addr, bytes, 4);
        mark(ipaddr, OS_IPADDR_FAMILY_IPV4);
        return true;
    }
    // Any other pairing, such as IPv4 with 16 bytes, returns false and leaves the record
    // unchanged.
    return false;
}

void os_ipaddr_ip_clear(os_ipaddr *ipaddr) noexcept {
    chk_assert_void(ipaddr);
    ipaddr->kind &= (uint8_t)~OS_IPADDR_PRESENT;
}

// Takes only the address from other, copying the union member for other's family; the port of
// ipaddr is kept. A NULL other clears the present bit, as os_ipaddr_ip_clear does.
void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *other) noexcept {
    chk_assert_void(ipaddr);
    if (!other) {
        ipaddr->kind &= (uint8_t)~OS_IPADDR_PRESENT;
        return;
    }
    switch (fam(other)) {
    case OS_IPADDR_FAMILY_IPV4:
        ipaddr->ipv4 = other->ipv4;
        break;
    case OS_IPADDR_FAMILY_IPV6:
        ipaddr->ipv6 = other->ipv6;
        break;
    case OS_IPADDR_FAMILY_UNIX:
        ipaddr->unixaddr = other->unixaddr;
        break;
    default:
        pl_assert(0);
    }
    mark(ipaddr, fam(other));
}

// The port is kept. A NULL ipv4 only clears the present bit and leaves the family.
void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const os_ipv4 *ipv4) noexcept {
    chk_assert_void(ipaddr);
    if (!ipv4) {
        ipaddr->kind &= (uint8_t)~OS_IPADDR_PRESENT;
        return;
    }
    ipaddr->ipv4 = *ipv4;
    mark(ipaddr, OS_IPADDR_FAMILY_IPV4);
}

// Both pointers are required here. The scope id is copied along with the bytes, and the port is
// kept.
void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6) noexcept {
    chk_assert_void(ipaddr && ipv6);
    ipaddr->ipv6 = *ipv6;
    mark(ipaddr, OS_IPADDR_FAMILY_IPV6);
}

void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr) noexcept {
    chk_assert_void(ipaddr && unixaddr);
    ipaddr->unixaddr = *unixaddr;
    // Forces a terminator into the last byte, so the stored path is a C string even when the
    // source's path fills all 108 bytes.
    ipaddr->unixaddr.path[sizeof(ipaddr->unixaddr.path) - 1] = 0;
    // A Unix address has no port, so it is zeroed and os_ipaddr_is_equal does not compare a
    // leftover one.
    ipaddr->port = 0;
    mark(ipaddr, OS_IPADDR_FAMILY_UNIX);
}

// Parses into a local first, so an over-long path returns false with the record untouched. On
// success the abstract flag is stored with the path and the port is zeroed.
bool os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *path, bool abstract) noexcept {
    chk_assert(ipaddr && path, false);
    os_unixaddr ua;
    if (!os_unixaddr_cstr_set(&ua, path, abstract)) return false;
    ipaddr->unixaddr = ua;
    ipaddr->port = 0;
    mark(ipaddr, OS_IPADDR_FAMILY_UNIX);
    return true;
}

os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, nullptr);
    if (!present(ipaddr)) return nullptr;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV4) return &ipaddr->ipv4;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV6 && os_ipv6_is_v4mapped(&ipaddr->ipv6)) {
        os_ipv4 v4;
        memcpy(v4.addr, ipaddr->ipv6.addr + 12, 4);
        ipaddr->ipv4 = v4;
        mark(ipaddr, OS_IPADDR_FAMILY_IPV4);
        return &ipaddr->ipv4;
    }
    return nullptr;
}

// An IPv4 record is rewritten as its mapped form with scope 0 and stays IPv6 afterwards. A Unix
// record or a record with no address gives NULL.
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, nullptr);
    if (!present(ipaddr)) return nullptr;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV6) return &ipaddr->ipv6;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV4) {
        v4_to_mapped(&ipaddr->ipv4, &ipaddr->ipv6);
        mark(ipaddr, OS_IPADDR_FAMILY_IPV6);
        return &ipaddr->ipv6;
    }
    return nullptr;
}

// No conversion here: only a present Unix record yields a pointer.
os_unixaddr *os_ipaddr_unix(os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, nullptr);
    if (!present(ipaddr) || fam(ipaddr) != OS_IPADDR_FAMILY_UNIX) return nullptr;
    return &ipaddr->unixaddr;
}

// A record with no address counts as the wildcard and returns true. A Unix record is never any.
bool os_ipaddr_ip_is_any(const os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, false);
    if (!present(ipaddr)) return true;
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_any(&ipaddr->ipv4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_any(&ipaddr->ipv6);
    default:
        return false;
    }
}

bool os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr) noexcept {
    chk_assert(ipaddr, false);
    if (!present(ipaddr)) return false;
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_loopback(&ipaddr->ipv4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_loopback(&ipaddr->ipv6);
    default:
        return false;
    }
}

bool os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *out) noexcept {
    chk_assert(ipv6 && out, false);
    if (!os_ipv6_is_v4mapped(ipv6)) return false;
    memcpy(out->addr, ipv6->addr + 12, 4);
    return true;
}

// The ports must match as well as the addresses, so the same address on two ports is unequal.
bool os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b) noexcept {
    chk_assert(a && b, false);
    return a->port == b->port && os_ipaddr_ip_is_equal(a, b);
}

bool os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b) noexcept {
    chk_assert(a && b, false);
    // Two records without an address are equal whatever their families. One with an address and
    // one without are not.
    if (!present(a) && !present(b)) return true;
    if (present(a) != present(b)) return false;
    uint8_t fa = fam(a), fb = fam(b);
    if (fa == OS_IPADDR_FAMILY_IPV4 && fb == OS_IPADDR_FAMILY_IPV4)
        return os_ipv4_is_equal(&a->ipv4, &b->ipv4);
    if (fa == OS_IPADDR_FAMILY_IPV6 && fb == OS_IPADDR_FAMILY_IPV6)
        return os_ipv6_is_equal(&a->ipv6, &b->ipv6);
    if (fa == OS_IPADDR_FAMILY_IPV4 && fb == OS_IPADDR_FAMILY_IPV6) {
        os_ipv4 v4;
        return os_ipaddr_ipv6_to_ipv4(&b->ipv6, &v4) && os_ipv4_is_equal(&a->ipv4, &v4);
    }
    if (fa == OS_IPADDR_FAMILY_IPV6 && fb == OS_IPADDR_FAMILY_IPV4) {
        os_ipv4 v4;
        return os_ipaddr_ipv6_to_ipv4(&a->ipv6, &v4) && os_ipv4_is_equal(&b->ipv4, &v4);
    }
    // Unix records compare by path only, and an IP record never equals a Unix one.
    if (fa == OS_IPADDR_FAMILY_UNIX && fb == OS_IPADDR_FAMILY_UNIX)
        return os_unixaddr_is_equal(&a->unixaddr, &b->unixaddr);
    return false;
}

char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, uint32_t maxn) noexcept {
    chk_assert(ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
    if (!present(ipaddr)) {
        snprintf(data, maxn, "%s", "0.0.0.0:0");
        return data;
    }
    // One scratch buffer serves both IP families, sized for IPv6 since that text is longer.
    char ip[OS_IPV6_CSTR_MAXN];
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4:
        os_ipv4_cstr(&ipaddr->ipv4, ip, sizeof(ip));
        // Empty strings in place of the brackets keep the same format as the IPv6 case.
        snprintf(data, maxn, "%s%s%s:%u", "", ip, "", ipaddr->port);
        return data;
    case OS_IPADDR_FAMILY_IPV6:
        os_ipv6_cstr(&ipaddr->ipv6, ip, sizeof(ip));
        snprintf(data, maxn, "%s%s%s:%u", "[", ip, "]", ipaddr->port);
        return data;
    case OS_IPADDR_FAMILY_UNIX:
        // A Unix path can be longer than the 80 bytes the first check demands, so a buffer of at
        // least 108 is needed here.
        chk_assert(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        return os_unixaddr_cstr(&ipaddr->unixaddr, data, maxn);
    // A present record with no known family prints like an empty one.
    default:
        snprintf(data, maxn, "%s", "0.0.0.0:0");
        return data;
    }
}

char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, uint32_t maxn) noexcept {
    chk_assert(ipaddr && data, nullptr);
    uint8_t family = fam(ipaddr);
    if (!present(ipaddr)) {
        switch (family) {
        case OS_IPADDR_FAMILY_IPV4:
            pl_assert(maxn >= OS_IPV4_CSTR_MAXN);
            snprintf(data, maxn, "%s", "0.0.0.0");
            return data;
        case OS_IPADDR_FAMILY_IPV6:
            pl_assert(maxn >= OS_IPV6_CSTR_MAXN);
            snprintf(data, maxn, "%s", "::");
            return data;
        case OS_IPADDR_FAMILY_UNIX:
            pl_assert(maxn >= OS_UNIXADDR_CSTR_MAXN);
            data[0] = 0;
            return data;
        default:
            pl_assert(0);
            return nullptr;
        }
    }
    switch (family) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_cstr(&ipaddr->ipv4, data, maxn);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_cstr(&ipaddr->ipv6, data, maxn);
    case OS_IPADDR_FAMILY_UNIX:
        return os_unixaddr_cstr(&ipaddr->unixaddr, data, maxn);
    default:
        pl_assert(0);
        return nullptr;
    }
}

char *os_ipaddr_cstr_noport(const os_ipaddr *ipaddr, char *data, uint32_t maxn) noexcept {
    if (!os_ipaddr_cstr(ipaddr, data, maxn)) return nullptr;
    // A Unix path carries no port, so a colon in it is part of the path.
    if (present(ipaddr) && fam(ipaddr) == OS_IPADDR_FAMILY_UNIX) return data;
    char *colon = strrchr(data, ':');
    if (colon) *colon = 0;
    return data;
}
