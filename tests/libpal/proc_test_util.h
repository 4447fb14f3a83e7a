// Test helpers: temporary directories, reference programs run through the C library's popen,
// and capture of the logger's messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "liblog/log2.h"

namespace proc_test {

// A fresh directory under /tmp, removed with everything in it at the end.
class temp_dir {
  public:
    temp_dir() {
        char tmpl[] = "/tmp/ktbd_test_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p ? p : "/tmp";
    }
    ~temp_dir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Single-quotes a text for /bin/sh.
inline std::string shq(const std::string &s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

// Standard output of a shell command; rc receives its exit code (-1 when it did not exit).
inline std::string run(const std::string &cmd, int *rc = nullptr) {
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    int st = pclose(fp);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &data) {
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

// Collects the logger's messages for its lifetime.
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
};

} // namespace proc_test
