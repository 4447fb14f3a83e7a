// The binary UDP sink: binary log-record packets sent to a collector named by a URL ("udps"
// ciphers the packets). A thread "bsvnet" opens the socket; the first packet logged meanwhile
// waits for it, later ones in that window are lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

constexpr uint16_t LOG_BSV_PORT_DEF = 514;
constexpr size_t LOG_BSV_PENDING_MAX = 8192;

struct log_bsv_udp {
    std::string url;
    std::string host;
    uint16_t port = LOG_BSV_PORT_DEF;
    std::atomic<int32_t> handle{0};   // os_udp handle, 0 when not open
    std::atomic<bool> opening{false}; // the opener thread has not finished yet
    std::mutex mx;                    // the pending packet and the handle's hand-over
    int32_t pending_len = 0;
    uint32_t pending_flags = 0;
    std::thread *thread = nullptr; // the opener, joined on close
    uint8_t pending[LOG_BSV_PENDING_MAX];
};

int32_t log_bsv_udp_open(log_bsv_udp *s, const char *url) noexcept;
void log_bsv_udp_cb(uint32_t flags, const void *pkt, int32_t len, void *s) noexcept;
// Joins the opener thread, closes the socket and forgets the URL.
void log_bsv_udp_close(log_bsv_udp *s) noexcept;
// Waits for the opener thread to end and joins it; the sink stays as it opened.
void log_bsv_udp_settle(log_bsv_udp *s) noexcept;
const char *log_bsv_udp_url(const log_bsv_udp *s) noexcept;
