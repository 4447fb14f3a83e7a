// The binary UDP sink.
#include "liblog/logbsv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <strings.h>

#include "liblog/log2.h"
#include "liblog/log_rec.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_udp.h"
#include "libpal/utils/url_parser.h"

namespace {

// Thread name set by the opener; a Linux thread name holds at most 15 characters, and this one is
// shorter.
constexpr char LOG_BSV_THREAD[] = "bsvnet";

// A UDP socket connected to host and port; 0 on failure. Nothing here logs: the sink's owner
// joins this thread while it holds the logger.
int32_t udp_open_quiet(const char *host, uint16_t port) {
    // Eight bytes hold any 16-bit port in decimal: at most five digits and the NUL.
    char service[8];
    snprintf(service, sizeof service, "%u", (unsigned)port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    // Only the first address getaddrinfo returns is tried, and a failed lookup gives 0 without any
    // message.
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return 0;
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    // Shifted by one so that 0 stays the failure value: descriptor 5 comes back as handle 6.
    return fd < 0 ? 0 : fd + 1; // the handle form of os_udp
}

// Runs off the logging thread so that a slow name lookup never stalls a log call; its result
// reaches the sink only through the locked block below.
void log_bsv_udp_thread(log_bsv_udp *s) {
    pthread_setname_np(pthread_self(), LOG_BSV_THREAD);
    // The tests' stand-in for a slow name server.
    if (const char *ms = os_test_hook_value(OS_TEST_HOOK_BSV_OPEN_DELAY_MS)) os_sleep_ms(atoi(ms));
    int32_t h = udp_open_quiet(s->host.c_str(), s->port);
    // The held packet is sent and the handle is published under mx, so log_bsv_udp_cb sees either
    // the opening state with its packet held, or the final handle.
    std::lock_guard<std::mutex> g(s->mx);
    if (h > 0 && s->pending_len > 0) os_udp_send(h, s->pending, (size_t)s->pending_len);
    // Cleared even when the open failed, so the held packet is dropped then.
    s->pending_len = 0;
    s->handle = h;
    s->opening = false;
}

} // namespace

// Returns 0 as soon as the opener is started, before the socket exists. It returns -1 for null
// arguments, a missing record library or an unparsable URL, and these leave the previous sink as
// it was.
int32_t log_bsv_udp_open(log_bsv_udp *s, const char *url) noexcept {
    if (!s || !url) return -1;
    const log_rec_ops *rec = log_rec();
    if (!rec) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__,
                   "no binary record library is linked\n");
        return -1;
    }
    url_info u;
    char buf[URL_BUF_SIZE];
    if (url_parser(&u, buf, sizeof buf, url) < 0) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__, "url_parser%s failed\n",
                   url);
        return -1;
    }
    // Joins any earlier opener and unregisters its callback before the fields that callback and
    // thread read are changed.
    log_bsv_udp_close(s);
    s->port = u.port ? u.port : LOG_BSV_PORT_DEF;
    s->host = u.host ? u.host : "";
    if (u.protocol && strcasecmp(u.protocol, "udps") == 0) rec->set_cipher(true);
    // Registered before the thread starts, so records logged while it resolves already reach the
    // callback.
    rec->set_udp_sink(log_bsv_udp_cb, s);
    s->url = url;
    // Set before the thread exists: set after it, this could overwrite the thread's own clearing
    // and leave the sink opening for good.
    s->opening = true;
    try {
        s->thread = new std::thread(os_std_thread(log_bsv_udp_thread, s));
    } catch (const std::exception &) { // std::system_error, std::bad_alloc
        // With no thread the handle stays 0, so every packet is skipped, yet 0 is still returned.
        s->opening = false;
    }
    return 0;
}

void log_bsv_udp_cb(uint32_t flags, const void *pkt, int32_t len, void *user) noexcept {
    auto *s = static_cast<log_bsv_udp *>(user);
    if (!s || !pkt || len <= 0) return;
    // A finished opener is joined here, by the logging thread that owns the sink.
    if (s->thread && !s->opening) {
        s->thread->join();
        delete s->thread;
        s->thread = nullptr;
    }
    std::lock_guard<std::mutex> g(s->mx);
    // While opening, only the first packet that fits LOG_BSV_PENDING_MAX is kept; later ones reach
    // the send below, which skips them because handle is still 0.
    if (s->opening && s->pending_len == 0 && (size_t)len <= sizeof s->pending) {
        memcpy(s->pending, pkt, (size_t)len);
        s->pending_len = len;
        s->pending_flags = flags;
        return;
    }
    if (s->handle > 0) os_udp_send(s->handle, pkt, (size_t)len);
}

void log_bsv_udp_close(log_bsv_udp *s) noexcept {
    if (!s) return;
    // Joined before the handle is closed, so the opener cannot publish a handle after close has
    // reset it.
    if (s->thread) {
        s->thread->join();
        delete s->thread;
        s->thread = nullptr;
    }
    if (const log_rec_ops *rec = log_rec()) rec->set_udp_sink(nullptr, nullptr);
    std::lock_guard<std::mutex> g(s->mx);
    if (s->handle > 0) os_udp_close(s->handle);
    s->handle = 0;
    s->pending_len = 0;
    s->opening = false;
    s->url.clear();
}

void log_bsv_udp_settle(log_bsv_udp *s) noexcept {
    if (!s || !s->thread) return;
    s->thread->join();
    delete s->thread;
    s->thread = nullptr;
}

const char *log_bsv_udp_url(const log_bsv_udp *s) noexcept {
    return s ? s->url.c_str() : "";
}
