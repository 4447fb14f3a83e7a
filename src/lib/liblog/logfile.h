// The size-capped text log file, which can instead be a pcap file of binary log records.
#pragma once

#include <cstdint>
#include <string>

struct ktfile;

constexpr int64_t LOG_FILE_CAP_DEF = 2097152;
constexpr int64_t LOG_FILE_CAP_MIN = 1024;
constexpr size_t LOG_FILE_KEY_MAX = 127;

// Sink types.
enum : int32_t {
    LOG_FILE_PCAP = 1,
    LOG_FILE_TEXT = 2,
};

// Which file a name gave: its device and inode.
struct log_file_id {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const log_file_id &o) const { return dev == o.dev && ino == o.ino; }
};

struct log_file {
    std::string path;    // empty until a file is open
    std::string pattern; // the configured name, variable references as "?*"
    std::string dir;
    std::string key; // never printed
    std::string mode = "w";
    int64_t size_cap = LOG_FILE_CAP_DEF;
    int32_t type = LOG_FILE_TEXT;
    void *pcap = nullptr; // the pcap library's file (log_pcap_ops)
    log_file_id pcap_id;  // the file the name gave when the pcap log was opened
    ktfile *fp = nullptr;
    // Why the file at the log's name was last not taken ("" once an open succeeds), and the same
    // text while the logger has still to say it (log_file_take_note).
    std::string refused;
    std::string note;
    // The process's log file: its descriptor is published to the crash path, which writes its
    // line there with write(2).
    bool crash_fd = false;
};

int32_t log_file_set_dir(log_file *f, const char *dir) noexcept;
int32_t log_file_open(log_file *f, const char *name) noexcept;
int32_t log_file_set_size(log_file *f, int64_t n) noexcept;
int32_t log_file_set_mode(log_file *f, const char *mode) noexcept;
int32_t log_file_set_max_num(log_file *f, int32_t n) noexcept;
// Stores the key and attaches it to the open text log; -1 (reported on standard error) when it
// cannot be applied.
int32_t log_file_set_key(log_file *f, const char *key) noexcept;
int32_t log_file_write(log_file *f, int32_t level, const char *tag, const char *text,
                       int32_t len) noexcept;
void log_file_close(log_file *f) noexcept;
void log_file_exit(log_file *f) noexcept;
const char *log_file_name(const log_file *f) noexcept;
int64_t log_file_size_cap(const log_file *f) noexcept;
int32_t log_file_fd(const log_file *f) noexcept;
// Moves out the reason the log file was last not taken, not yet said; "" when there is none.
std::string log_file_take_note(log_file *f) noexcept;
void log_file_pcap_cb(uint32_t flags, const void *rec, int32_t len, void *f) noexcept;

// Keeps the newest lines of a file that reached cap: the bytes after the first newline of its
// last cap / 2 bytes replace it, in place through the file's own name (never followed when it is
// a link). 0 or -1.
int32_t log_file_keep_tail(const char *path, int64_t cap) noexcept;
