// A UDP socket connected to a host and port, sending whole datagrams.

#include "libpal/os/os_udp.h"

#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblog/log2.h"

// Resolves host and port with getaddrinfo and connects a datagram socket to the first result only;
// later results are not tried. Any failure returns 0 after freeing what was made.
int32_t os_udp_open(const char *host, uint32_t port) noexcept {
    if (!host) return 0;
    char service[16];
    // The port goes in as decimal service text; the largest uint32_t is 10 digits, so 16 bytes
    // always fit.
    snprintf(service, sizeof(service), "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || !res) {
        log_verb("pal", "failed to resolve name %s port %s error: %s\n", host, service,
                 gai_strerror(rc));
        return 0;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return 0;
    }
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        freeaddrinfo(res);
        return 0;
    }
    freeaddrinfo(res);
    // Descriptor plus one, so descriptor 0 still gives a nonzero handle: descriptor 5 returns 6.
    return fd + 1;
}

void os_udp_close(int32_t h) noexcept {
    // Handle 6 closes descriptor 5; 0 and negative handles are ignored.
    if (h > 0) close(h - 1);
}

int32_t os_udp_send(int32_t h, const void *buf, size_t len) noexcept {
    if (h <= 0) return -1;
    // MSG_NOSIGNAL turns a send on a broken socket into a -1 return instead of a SIGPIPE.
    ssize_t n = send(h - 1, buf, len, MSG_NOSIGNAL);
    return n < 0 ? -1 : (int32_t)n;
}
