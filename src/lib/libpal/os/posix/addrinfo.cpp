// Host names resolved to socket addresses with getaddrinfo, and addresses back to names.

#include "libpal/os/posix/addrinfo.h"

#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>

#include "libpal/os/pl_assert.h"
#include "libpal/os/sockaddr.h"

// The family of addr narrows the lookup to IPv4 or IPv6, any other family asks for both; only the
// first result is saved into addr.
bool os_addrinfo_addr(const char *name, os_ipaddr *addr) noexcept {
    chk_assert(name && addr, false);
    struct addrinfo hints {};
    uint8_t family = os_ipaddr_family(addr);
    hints.ai_family = family == OS_IPADDR_FAMILY_IPV4   ? AF_INET
                      : family == OS_IPADDR_FAMILY_IPV6 ? AF_INET6
                                                        : AF_UNSPEC;
    // A fixed socket type keeps getaddrinfo from returning one entry per type for the same
    // address.
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    const char *serv = nullptr;
    // Port 0 passes no service text.
    if (addr->port) {
        snprintf(service, sizeof(service), "%u", addr->port);
        serv = service;
    }
    struct addrinfo *answer = nullptr;
    if (getaddrinfo(name, serv, &hints, &answer) != 0) return false;
    // A success without an address is freed, then reported by the soft check, which returns false.
    if (!(answer && answer->ai_addr)) {
        if (answer) freeaddrinfo(answer);
        answer = nullptr;
        chk_assert(answer && answer->ai_addr, false);
    }
    int n = os_sockaddr_save(addr, answer->ai_addr);
    freeaddrinfo(answer);
    return n > 0;
}

char *os_addrinfo_name(const os_ipaddr *addr, char *name, uint32_t maxn) noexcept {
    chk_assert(addr && name && maxn, nullptr);
    struct sockaddr_storage ss;
    // A zero length means addr could not be converted to a socket address.
    int saddrlen = os_sockaddr_load(&ss, addr);
    chk_assert(saddrlen, nullptr);
    // NI_NAMEREQD makes a host with no name fail instead of returning numeric text.
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), (socklen_t)saddrlen, name, maxn,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    return name;
}
