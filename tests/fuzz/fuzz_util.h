// Small helpers shared by the libFuzzer harnesses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "liblog/log2.h"

namespace fuzz {

// The logger stays silent: rejected input is expected, and its messages would slow the run.
inline void quiet_logger() {
    static bool done = [] {
        log2_set_console(nullptr, 0);
        log2_set_level(nullptr, 0);
        return true;
    }();
    (void)done;
}

// The input as a C string (cut at its first NUL byte).
inline std::string text_of(const uint8_t *data, size_t size) {
    std::string s(reinterpret_cast<const char *>(data), size);
    return s.substr(0, s.find('\0'));
}

// A broken promise: reported with the text involved, then a crash the fuzzer records.
[[noreturn]] inline void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "property broken: %s\n[%s]\n", what, detail.c_str());
    abort();
}

} // namespace fuzz
