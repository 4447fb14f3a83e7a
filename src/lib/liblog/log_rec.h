// The binary records of log messages, reached only through calls that the libraries above the
// logger register wherever they are linked: the record library (libbsv) builds each message's
// record and hands it to its readers and sinks, the pcap library (libbsvf) writes pcap files of
// records. Without them the logger writes text only, and neither a binary collector nor a
// ".pcap" log file can be opened.
#pragma once

#include <cstddef>
#include <cstdint>

// A sink of the record path receives (flags, data, length, user): the UDP sink a sealed
// packet, the pcap sink a record.
typedef void (*log_rec_sink_fn)(uint32_t flags, const void *data, int32_t len, void *user);

struct log_rec_ops {
    // Hands one message to the record path; called under the logger.
    void (*fanout)(uint32_t flags, const char *tag, const char *file, int32_t line,
                   const char *func, const char *msg);
    // Sets (fn, user) or clears (NULL, NULL) a sink of the record path.
    void (*set_udp_sink)(log_rec_sink_fn fn, void *user);
    void (*set_pcap_sink)(log_rec_sink_fn fn, void *user);
    // Ciphers the packets sent to the collector ("udps").
    void (*set_cipher)(bool on);
    // Frees the registered record types; called at the process logger's end.
    void (*exit)();
};

struct log_pcap_ops {
    // A pcap file of log records at path, appended to or created, taken only when it is the
    // service's own; NULL on failure, with the reason in why.
    void *(*open)(const char *path, bool append, char *why, size_t why_size);
    // Writes one record and keeps the file below cap bytes.
    void (*write)(void *file, const void *rec, size_t len, int64_t cap);
    void (*close)(void *file);
};

void log_rec_register(const log_rec_ops *ops) noexcept;
// The registered calls, or NULL when no record library is linked.
const log_rec_ops *log_rec() noexcept;
void log_pcap_register(const log_pcap_ops *ops) noexcept;
// The registered calls, or NULL when no pcap library is linked.
const log_pcap_ops *log_pcap() noexcept;
