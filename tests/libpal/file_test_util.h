// Test helpers of the file layer tests: a temporary directory, reference programs and the
// logger's messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "liblog/log2.h"

namespace file_test {

// A fresh directory under /tmp, removed with everything in it at the end.
class temp_dir {
  public:
    temp_dir() {
        char tmpl[] = "/tmp/ktbd_file_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Single-quotes a text for /bin/sh.
inline std::string shq(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Standard output of a shell command; status receives the exit code (-1 when it did not run).
inline std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = pclose(f);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The Debian interpreter: quick to start, unlike a shim in front of another one.
inline std::string python() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

inline std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_all(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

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
    vsnprintf(buf, sizeof buf, fmt, ap);
    captured().push_back({flags, fmt, buf});
}

// Captures the logger's messages for its lifetime.
class log_capture {
  public:
    log_capture() {
        captured().clear();
        log2_set_hook(nullptr, capture_hook);
    }
    ~log_capture() { log2_set_hook(nullptr, nullptr); }
    bool has_fmt(const std::string &fmt) const {
        for (auto &m : captured())
            if (m.fmt == fmt) return true;
        return false;
    }
    bool any_contains(const std::string &needle) const {
        for (auto &m : captured())
            if (m.text.find(needle) != std::string::npos) return true;
        return false;
    }
    size_t count() const { return captured().size(); }
    void clear() { captured().clear(); }
};

} // namespace file_test
