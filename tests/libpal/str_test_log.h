// Captures the logger's messages while a test runs, so tests can check what was logged.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace str_test {

struct logged {
    uint32_t flags;
    std::string fmt;
    std::string text;
};

inline std::vector<logged> &captured() {
    static std::vector<logged> v;
    return v;
}

inline void capture_hook(uint32_t flags, const char *, const char *, int32_t, const char *, int32_t,
                         const char *fmt, va_list ap) {
    char buf[8192];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    captured().push_back({flags, fmt, buf});
}

// Installs the hook for its lifetime; messages() gives what was logged meanwhile.
class log_capture {
  public:
    log_capture() {
        captured().clear();
        log2_set_hook(nullptr, capture_hook);
    }
    ~log_capture() { log2_set_hook(nullptr, nullptr); }
    const std::vector<logged> &messages() const { return captured(); }
    // True when a message was logged with exactly this format.
    bool has_fmt(const std::string &fmt) const {
        for (auto &m : captured())
            if (m.fmt == fmt) return true;
        return false;
    }
    bool has_text(const std::string &text) const {
        for (auto &m : captured())
            if (m.text == text) return true;
        return false;
    }
    // True when any message contains needle.
    bool any_contains(const std::string &needle) const {
        for (auto &m : captured())
            if (m.text.find(needle) != std::string::npos) return true;
        return false;
    }
    size_t count() const { return captured().size(); }
    void clear() { captured().clear(); }
};

// Output of a shell command (stdout), for reference programs.
inline std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        int st = pclose(f);
        if (status) *status = st;
    } else if (status) {
        *status = -1;
    }
    return out;
}

} // namespace str_test
