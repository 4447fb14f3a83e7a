// The BSD syslog client: lines of the RFC 3164 form sent over UDP, or over TCP ended by a NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct log2_ctx;

// Transports.
enum : int32_t {
    LOG_NET_UDP = 2,
    LOG_NET_TCP = 4,
};

// States.
enum : int32_t {
    LOG_NET_OFF = 0,
    LOG_NET_SET = 1,
    LOG_NET_CONNECTED = 2,
};

constexpr int32_t SYSLOG_CONNECT_MS = 1000; // connect and send limit
constexpr int32_t SYSLOG_BACKOFF_MIN_MS = 1000;
constexpr int32_t SYSLOG_BACKOFF_MAX_MS = 30000;
constexpr uint32_t SYSLOG_LINE_SIZE = 1536;
constexpr size_t SYSLOG_MSG_MAX = 800;        // bytes of the message part of a syslog line
constexpr uint16_t SYSLOG_TCP_PORT_DEF = 601; // when "syslog-conn" is not a known service
constexpr uint16_t SYSLOG_UDP_PORT_DEF = 514; // when "syslog" is not a known service

struct log_net {
    std::string url;
    std::string host;
    uint16_t port = 0; // 0: none given
    int32_t transport = LOG_NET_UDP;
    int fd = -1;
    int32_t state = LOG_NET_OFF;
    log2_ctx *ctx = nullptr; // for the display flags
    // After a failed connect no new attempt is made before this tick, so an unreachable
    // collector costs the logging threads one limited attempt per back-off period.
    uint64_t retry_at_ms = 0;
    int32_t backoff_ms = 0;
};

// One name of a syslog name table.
struct syslog_code {
    const char *name;
    int32_t value;
};
extern const syslog_code syslog_facility_names[];
extern const syslog_code syslog_priority_names[];

int32_t log_net_open(log_net *n, const char *url) noexcept;
int32_t log_net_write(log_net *n, int32_t level, const char *tag, const char *line,
                      int32_t len) noexcept;
int32_t log_net_connect(log_net *n) noexcept;
void log_net_close(log_net *n) noexcept;
const char *log_net_url(const log_net *n) noexcept;
// A connected socket, or -1 (reported on standard error).
int syslog_open(const char *host, const char *service, int32_t transport) noexcept;
// The value of a name (or digits) in a table, -1 when unknown.
int32_t syslog_decode(const char *name, const syslog_code *table) noexcept;
// "facility.severity" or "severity" to a priority value, -1 when unknown.
int32_t syslog_prio(const char *prio) noexcept;
// Sends one line; 0 or -1.
int32_t syslog_write(log_net *ctx, int fd, const char *prio, const char *tag,
                     const char *line) noexcept;
