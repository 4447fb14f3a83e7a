// The "log" record carried beside every text log line, the record path the logger hands each
// message to, and the log reader of the debug web server.
#pragma once

#include <cstddef>
#include <cstdint>

struct bsv_reader;
struct bsv_value;

constexpr int32_t BSV_TYPE_LOG = 1;
constexpr int32_t BSV_TYPE_LOG_SWAP = 2;
constexpr int32_t BSV_TYPE_KLOG = 3;
constexpr size_t BSV_LOG_MAX = 1472;       // a whole log record
constexpr size_t BSV_LOG_HEAD = 21;        // sec, usec, pid, tid, level
constexpr size_t BSV_LOG_STRS_MAX = 1449;  // the packed strings of a log record
constexpr size_t BSV_KLOG_HEAD = 24;       // with cpu_num and irql
constexpr size_t BSV_LOG_READAHEAD = 4096; // ring records read at once by a log reader
constexpr uint32_t BSV_FLAGS_NET = 0xC00;  // logger flags that send the record to the collector

// A sink receives (flags, data, length, user): the UDP sink a sealed packet, the pcap sink a
// record.
typedef void (*bsv_sink_fn)(uint32_t flags, const void *data, int32_t len, void *user);

struct bsv_log_fields {
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint16_t cpu_num; // klog records only
    uint8_t irql;     // klog records only
    uint8_t level;
    const char *tag;
    const char *tid_name;
    const char *file;
    const char *line;
    const char *func;
    const char *msg;
};

struct bsv_log_reader {
    bsv_reader *reader;
    bsv_value *value;
    uint8_t buf[BSV_LOG_READAHEAD];
    size_t fill;
    size_t pos;
};

int32_t bsv_reg_log() noexcept;
int32_t bsv_reg_log_type() noexcept;
// The record length (at most BSV_LOG_MAX), or -1.
int32_t bsv_make_log_rec(void *buf, size_t size, uint32_t flags, const char *tag, const char *file,
                         int32_t line, const char *func, const char *msg) noexcept;
int32_t bsv_make_klog_rec(void *buf, size_t size, uint32_t flags, const char *tag, const char *file,
                          int32_t line, const char *func, const char *msg) noexcept;
int32_t bsv_parse_log_rec(const void *rec, size_t len, bsv_log_fields *out) noexcept;
int32_t bsv_parse_klog_rec(const void *rec, size_t len, bsv_log_fields *out) noexcept;
// Offset of the message string in a log record, -1 when the record holds none.
int64_t bsv_log_msg_offset(const void *rec, size_t len) noexcept;

void bsv_fanout(uint32_t flags, const char *tag, const char *file, int32_t line, const char *func,
                const char *msg) noexcept;
void bsv_set_udp_sink(bsv_sink_fn fn, void *user) noexcept;
void bsv_set_pcap_sink(bsv_sink_fn fn, void *user) noexcept;

bsv_log_reader *bsv_open_log() noexcept;
void bsv_close_log(bsv_log_reader *h) noexcept;
int32_t bsv_read_raw_log(bsv_log_reader *h, const uint8_t **out) noexcept;
int32_t bsv_read_log(bsv_log_reader *h, int32_t *log_level, char *text, size_t len) noexcept;
char *bsv_log_stat(bsv_log_reader *h) noexcept;
