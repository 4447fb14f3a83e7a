// The logger context record, shared by the logger and its sinks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "liblog/log2.h"
#include "liblog/logbsv.h"
#include "liblog/logfile.h"
#include "liblog/lognet.h"
#include "libpal/env/os_mutex.h"

struct log2_ctx {
    // Read without the lock: the level test and the re-entrancy test.
    std::atomic<int32_t> busy{0};
    std::atomic<uint32_t> owner{0};
    mutex mx;
    std::atomic<uint32_t> flags{0x27};
    std::atomic<int32_t> level{7};
    uint8_t level_fixed = 0;
    std::atomic<uint8_t> console_on{1};
    std::atomic<int32_t> console_level{7};
    // Whether standard error is a terminal (1) or not (0); -1 until the next console line asks.
    // Asked again whenever the console or the display flags are set.
    std::atomic<int8_t> console_tty{-1};
    std::atomic<uint8_t> file_on{0};
    std::atomic<uint8_t> syslog_on{0};
    log2_level_cb high_cb = nullptr;
    log2_level_cb low_cb = nullptr;
    std::atomic<log2_hook_fn> hook{nullptr};
    char ring[1024] = {0}; // newest lines, always starting at a line start
    size_t ring_len = 0;
    std::string builder; // the plain form of the message for the file sink
    bool configured = false;
    log_file file;
    log_net syslog;
    log_bsv_udp bsv;
};

// The context a configuration call works on: the process context when it is new or the call
// is from text, else a separate context for a second file configuration.
log2_ctx *log2_ctx_claim(bool from_text) noexcept;
