// os_ipaddr stored into and loaded from sockaddr records of the IPv4, IPv6 and Unix families,
// abstract names included.

#include "libpal/os/sockaddr.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

#include "libpal/os/pl_assert.h"

// Clears *ipaddr, then fills it by sa_family and returns the byte size of that family's sockaddr
// structure (0 for a null argument or an unknown family). The caller's record must be that large,
// because for AF_UNIX the whole sun_path field is scanned.
int os_sockaddr_save(os_ipaddr *ipaddr, const struct sockaddr *saddr) noexcept {
    chk_assert(ipaddr && saddr, 0);
    os_ipaddr_clear(ipaddr);
    switch (saddr->sa_family) {
    case AF_UNIX: {
        auto *addru = reinterpret_cast<const struct sockaddr_un *>(saddr);
        os_unixaddr *ua = &ipaddr->unixaddr;
        // The zeroing leaves every byte after the copied name 0, so os_sockaddr_load can later
        // measure the path with strnlen.
        memset(ua, 0, sizeof(*ua));
        // A leading 0 means an abstract name or an unnamed socket. For example, "\0abc" gives n 3
        // and abstract 1, while an all-zero field gives n 0, abstract 0 and an empty path.
        if (addru->sun_path[0] == 0) {
            // Linux abstract name: the bytes after a leading 0 (unnamed sockets have none).
            size_t n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
            // A name that fills the field with no terminating 0 is refused.
            chk_assert(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(ua->path, addru->sun_path + 1, n);
            ua->abstract = n > 0 ? 1 : 0;
        } else {
            size_t n = strnlen(addru->sun_path, sizeof(addru->sun_path));
            chk_assert(n < sizeof(addru->sun_path), 0);
            memcpy(ua->path, addru->sun_path, n);
        }
        ipaddr->kind = OS_IPADDR_PRESENT | OS_IPADDR_FAMILY_UNIX;
        return (int)sizeof(struct sockaddr_un);
    }
    case AF_INET6: {
        auto *a6 = reinterpret_cast<const struct sockaddr_in6 *>(saddr);
        ipaddr->port = ntohs(a6->sin6_port);
        memcpy(ipaddr->ipv6.addr, &a6->sin6_addr, 16);
        // The scope id is kept only for addresses os_ipv6_has_scope accepts; for any other address
        // it is stored as 0, whatever the record held.
        ipaddr->ipv6.scope_id = os_ipv6_has_scope(&ipaddr->ipv6) ? a6->sin6_scope_id : 0;
        ipaddr->kind = OS_IPADDR_PRESENT | OS_IPADDR_FAMILY_IPV6;
        return (int)sizeof(struct sockaddr_in6);
    }
    case AF_INET: {
        auto *a4 = reinterpret_cast<const struct sockaddr_in *>(saddr);
        ipaddr->port = ntohs(a4->sin_port);
        memcpy(ipaddr->ipv4.addr, &a4->sin_addr, 4);
        ipaddr->kind = OS_IPADDR_PRESENT | OS_IPADDR_FAMILY_IPV4;
        return (int)sizeof(struct sockaddr_in);
    }
    default:
        pl_assert(0);
        return 0;
    }
}

// Zero-fills the storage and writes the family and port, but the address only when ipaddr is not
// empty. An empty address therefore yields the all-zero wildcard with its port. Returns the length
// to pass along with the record.
int os_sockaddr_load(struct sockaddr_storage *saddr, const os_ipaddr *ipaddr) noexcept {
    chk_assert(saddr && ipaddr, 0);
    static_assert(sizeof(struct sockaddr_storage) == 128);
    memset(saddr, 0, sizeof(*saddr));
    bool has = !os_ipaddr_is_empty(ipaddr);
    switch (os_ipaddr_family(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4: {
        auto *a4 = reinterpret_cast<struct sockaddr_in *>(saddr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(ipaddr->port);
        if (has) memcpy(&a4->sin_addr, ipaddr->ipv4.addr, 4);
        return (int)sizeof(struct sockaddr_in);
    }
    case OS_IPADDR_FAMILY_IPV6: {
        auto *a6 = reinterpret_cast<struct sockaddr_in6 *>(saddr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(ipaddr->port);
        if (has) {
            memcpy(&a6->sin6_addr, ipaddr->ipv6.addr, 16);
            if (os_ipv6_has_scope(&ipaddr->ipv6)) a6->sin6_scope_id = ipaddr->ipv6.scope_id;
        }
        return (int)sizeof(struct sockaddr_in6);
    }
    case OS_IPADDR_FAMILY_UNIX: {
        auto *addru = reinterpret_cast<struct sockaddr_un *>(saddr);
        addru->sun_family = AF_UNIX;
        const os_unixaddr *ua = &ipaddr->unixaddr;
        size_t n = has ? strnlen(ua->path, sizeof(ua->path)) : 0;
        // With the Linux sun_family field of 2 bytes, the name "abc" gives a length of 2 + 1 + 3 =
        // 6.
        if (has && ua->abstract) {
            chk_assert(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(addru->sun_path + 1, ua->path, n);
            // An abstract name is exactly as long as the address length says.
            return (int)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
        }
        // A pathname, or an empty one, is ended by the zero fill, so the full structure size is
        // returned.
        chk_assert(n < sizeof(addru->sun_path), 0);
        memcpy(addru->sun_path, ua->path, n);
        return (int)sizeof(struct sockaddr_un);
    }
    default:
        pl_assert(0);
        return 0;
    }
}
