// The binary UDP sink.
#include "liblog/logbsv.h"

#include <cstring>
#include <strings.h>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_udp.h"
#include "libpal/utils/url_parser.h"

namespace {

int log_bsv_udp_thread(void *arg) {
    auto *s = static_cast<log_bsv_udp *>(arg);
    int32_t h = os_udp_open(s->host.c_str(), s->port);
    std::lock_guard<std::mutex> g(s->mx);
    if (h > 0 && s->pending_len > 0) os_udp_send(h, s->pending, (size_t)s->pending_len);
    s->pending_len = 0;
    s->handle = h;
    s->opening = false;
    return 0;
}

} // namespace

int32_t log_bsv_udp_open(log_bsv_udp *s, const char *url) noexcept {
    if (!s || !url) return -1;
    url_info u;
    char buf[URL_BUF_SIZE];
    if (url_parser(&u, buf, sizeof buf, url) < 0) {
        log2_print(nullptr, 7, "bsv", __FILE__, __LINE__, __func__, "url_parser%s failed\n", url);
        return -1;
    }
    log_bsv_udp_close(s);
    s->port = u.port ? u.port : LOG_BSV_PORT_DEF;
    s->host = u.host ? u.host : "";
    if (u.protocol && strcasecmp(u.protocol, "udps") == 0) bsv_net_set_cipher(true);
    bsv_set_udp_sink(log_bsv_udp_cb, s);
    s->url = url;
    s->opening = true;
    s->thread = os_thread_init("bsvnet", log_bsv_udp_thread, s, 0);
    if (!s->thread) s->opening = false;
    return 0;
}

void log_bsv_udp_cb(uint32_t flags, const void *pkt, int32_t len, void *user) noexcept {
    auto *s = static_cast<log_bsv_udp *>(user);
    if (!s || !pkt || len <= 0) return;
    std::lock_guard<std::mutex> g(s->mx);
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
    if (s->thread) {
        os_thread_wait(s->thread, -1, nullptr);
        os_thread_exit(s->thread);
        s->thread = nullptr;
    }
    bsv_set_udp_sink(nullptr, nullptr);
    std::lock_guard<std::mutex> g(s->mx);
    if (s->handle > 0) os_udp_close(s->handle);
    s->handle = 0;
    s->pending_len = 0;
    s->opening = false;
    s->url.clear();
}

const char *log_bsv_udp_url(const log_bsv_udp *s) noexcept {
    return s ? s->url.c_str() : "";
}
