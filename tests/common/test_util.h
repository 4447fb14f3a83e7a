// Helpers shared by the test programs: reference programs run through the shell, a temporary
// directory, small file and text utilities, and capture of the logger's messages.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "libpal/string/str_vector.h"

namespace test_util {

// Whether this is the ThreadSanitizer build. It cannot follow the fork of a threaded process
// (a daemon ends as soon as it starts a thread), and its shadow memory grows with every byte
// touched, so a process's resident size says nothing there about the buffers it holds.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#else
constexpr bool THREAD_SANITIZER = false;
#endif

// Standard output of a shell command; status receives the exit code (-1 when it did not exit).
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

// A shell command line run as the unprivileged account "nobody" (the test itself runs as root):
// another local user, as far as the servers under test can tell.
inline std::string as_nobody(const std::string &cmd) {
    return "setpriv --reuid=nobody --regid=nogroup --clear-groups " + cmd;
}

// The Debian interpreter: quick to start, unlike a shim in front of another one.
inline std::string python() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Sends text to 127.0.0.1:port from a client started through runner (a command prefix such as
// as_nobody(""), or ""), ends its sending side and gives all the server answered until it
// closed, each NUL byte shown as "<NUL>".
inline std::string tcp_exchange_as(const std::string &runner, int port, const std::string &text) {
    return run(runner + python() + " -c " +
               shq("import os,socket,sys\n"
                   "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                   "s.sendall(os.fsencode(sys.argv[2]))\n"
                   "s.shutdown(socket.SHUT_WR)\n"
                   "d=b''\n"
                   "while True:\n"
                   "  c=s.recv(65536)\n"
                   "  if not c: break\n"
                   "  d+=c\n"
                   "sys.stdout.write(d.replace(b'\\0',b'<NUL>').decode('latin-1'))\n") +
               " " + std::to_string(port) + " " + shq(text));
}

// Every byte but letters, digits and "_.-~" percent-encoded, by python's urllib.parse.quote.
inline std::string pct_quote(const std::string &s) {
    std::string out = run(python() +
                          " -c 'import urllib.parse,sys;print(urllib.parse.quote(sys.argv[1],"
                          "safe=\"\"))' " +
                          shq(s));
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Drops trailing newlines, carriage returns and spaces.
inline std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// How many times what occurs in text (overlapping occurrences counted).
inline size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

inline std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole file as bytes, read in one piece (empty when it cannot be read).
inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> v;
    if (!in) return v;
    v.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size()));
    v.resize(static_cast<size_t>(in.gcount()));
    return v;
}

// len bytes of the file at byte off (fewer past its end, none when it cannot be read).
inline std::string read_range(const std::string &path, uint64_t off, size_t len) {
    std::ifstream in(path, std::ios::binary);
    std::string s(len, '\0');
    if (!in.seekg(static_cast<std::streamoff>(off))) return {};
    in.read(s.data(), static_cast<std::streamsize>(len));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

// The names in a directory (none of "." and ".."), sorted.
inline std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

inline void write_all(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Writes the Python script text to the file path and runs it with the arguments (each quoted);
// all it printed, its errors included.
inline std::string run_python_script(const std::string &path, const char *text,
                                     const std::vector<std::string> &args) {
    write_all(path, text);
    std::string cmd = python() + " " + shq(path);
    for (const std::string &a : args)
        cmd += " " + shq(a);
    return run(cmd + " 2>&1");
}

// Writes data over the bytes of an existing file at off (the file keeps the rest).
inline bool write_at(const std::string &path, uint64_t off, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = pwrite(fd, data.data(), data.size(), static_cast<off_t>(off)) ==
              static_cast<ssize_t>(data.size());
    close(fd);
    return ok;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class temp_dir {
  public:
    explicit temp_dir(const char *prefix = "ktbd_test") {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        const char *p = mkdtemp(tmpl.data());
        path_ = p ? p : "";
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A loop device over an image file for the test's lifetime (root and losetup needed);
// dev() is empty when none could be attached.
class loop_device {
  public:
    loop_device(const std::string &img, uint32_t sector) {
        if (getuid() != 0 || system("command -v losetup >/dev/null 2>&1") != 0) return;
        int st = 0;
        std::string out = rtrim(run("losetup -f --show --sector-size " + std::to_string(sector) +
                                        " " + shq(img) + " 2>/dev/null",
                                    &st));
        if (st == 0 && out.rfind("/dev/loop", 0) == 0) dev_ = out;
    }
    ~loop_device() {
        if (!dev_.empty()) run("losetup -d " + shq(dev_) + " 2>/dev/null");
    }
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    const std::string &dev() const { return dev_; }

  private:
    std::string dev_;
};

// Output of a python3 one-liner, trailing newlines dropped.
inline std::string py(const std::string &code, int *status = nullptr) {
    return rtrim(run(python() + " -c " + shq(code), status));
}

// Runs a python3 script over NUL-separated input items; its NUL-separated output items.
inline std::vector<std::string> py_map(const std::string &script,
                                       const std::vector<std::string> &in) {
    temp_dir dir("ktbd_pymap");
    EXPECT_FALSE(dir.path().empty());
    {
        std::ofstream s(dir.file("s.py"));
        s << "import sys\n"
          << "items = open(sys.argv[1], 'rb').read().split(b'\\0')[:-1]\n"
          << "out = sys.stdout.buffer\n"
          << script;
        std::ofstream f(dir.file("in"), std::ios::binary);
        for (const std::string &x : in)
            f.write(x.c_str(), (std::streamsize)x.size() + 1);
    }
    std::string o = run(python() + " " + dir.file("s.py") + " " + dir.file("in"));
    std::vector<std::string> r;
    size_t p = 0;
    for (size_t z; (z = o.find('\0', p)) != std::string::npos; p = z + 1)
        r.push_back(o.substr(p, z - p));
    return r;
}

// The texts of a vector, which is freed.
inline std::vector<std::string> items(str_vector *v) {
    std::vector<std::string> r;
    for (uint32_t i = 0; v && i < v->count; i++)
        r.emplace_back(v->items[i]);
    str_vector_free(v);
    return r;
}

// A log text given as its units (an escape such as "\\x01", a UTF-8 character, a plain byte),
// cut as the logger cuts it: the longest run of whole units of at most max bytes.
inline std::string whole_units(const std::vector<std::string> &units, size_t max) {
    std::string out;
    for (const std::string &u : units) {
        if (out.size() + u.size() > max) break;
        out += u;
    }
    return out;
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

// Threads of the code under test log while the test reads: both sides take this lock.
inline std::mutex &captured_mutex() {
    static std::mutex m;
    return m;
}

// Told of every captured message (under captured_mutex()).
inline std::condition_variable &captured_cv() {
    static std::condition_variable cv;
    return cv;
}

inline void capture_hook(uint32_t flags, const char *, const char *, int32_t, const char *, int32_t,
                         const char *fmt, va_list ap) {
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lk(captured_mutex());
    captured().push_back({flags, fmt, buf});
    captured_cv().notify_all();
}

// Installs the logger hook for its lifetime; messages() gives what was logged meanwhile.
class log_capture {
  public:
    log_capture() {
        std::lock_guard<std::mutex> lk(captured_mutex());
        captured().clear();
        log2_set_hook(nullptr, capture_hook);
    }
    ~log_capture() { log2_set_hook(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;
    // A copy taken under the lock: threads of the code under test may still be logging.
    std::vector<logged> messages() const {
        std::lock_guard<std::mutex> lk(captured_mutex());
        return captured();
    }
    // True when a message was logged with exactly this format.
    bool has_fmt(const std::string &fmt) const {
        std::lock_guard<std::mutex> lk(captured_mutex());
        for (auto &m : captured())
            if (m.fmt == fmt) return true;
        return false;
    }
    bool has_text(const std::string &text) const {
        std::lock_guard<std::mutex> lk(captured_mutex());
        for (auto &m : captured())
            if (m.text == text) return true;
        return false;
    }
    // True when any message contains needle.
    bool any_contains(const std::string &needle) const {
        std::lock_guard<std::mutex> lk(captured_mutex());
        for (auto &m : captured())
            if (m.text.find(needle) != std::string::npos) return true;
        return false;
    }
    // Waits until a message containing needle is logged (by any thread); false when none came
    // within limit_ms.
    bool wait_contains(const std::string &needle, int limit_ms = 60000) const {
        std::unique_lock<std::mutex> lk(captured_mutex());
        return captured_cv().wait_for(lk, std::chrono::milliseconds(limit_ms), [&] {
            for (auto &m : captured())
                if (m.text.find(needle) != std::string::npos) return true;
            return false;
        });
    }
    size_t count() const {
        std::lock_guard<std::mutex> lk(captured_mutex());
        return captured().size();
    }
    void clear() {
        std::lock_guard<std::mutex> lk(captured_mutex());
        captured().clear();
    }
};

// Waits until ready() holds, asking again each time a file in the folder of path is made,
// renamed into it or written, and once more when the process pid (when given) has ended; false
// when it does not hold by then or within limit_ms. For a server in another process that says
// what it did in a file: the test wakes on the write itself.
inline bool wait_file_written(const std::string &path, const std::function<bool()> &ready,
                              pid_t pid = -1, int limit_ms = 30000) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return ready();
    inotify_add_watch(in, dir.empty() ? "." : dir.c_str(),
                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    int ended = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool ok = false;
    for (;;) {
        if ((ok = ready())) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p[2] = {{in, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(p, ended >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        if (ended >= 0 && (p[1].revents & POLLIN)) {
            ok = ready();
            break;
        }
        char events[4096];
        while (read(in, events, sizeof events) > 0) {
        }
    }
    if (ended >= 0) close(ended);
    close(in);
    return ok;
}

// The calling thread's kernel id.
inline pid_t thread_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Waits until the thread (of this process) sits in one of the given system calls, as read from
// /proc; false when it does not within a generous limit. Lets a test act exactly while another
// thread is blocked, instead of sleeping and hoping.
inline bool wait_in_syscall(pid_t tid, std::initializer_list<long> calls) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 600000; i++) {
        std::ifstream f(path);
        long nr = -1;
        if (f >> nr)
            for (long c : calls)
                if (nr == c) return true;
        usleep(100);
    }
    return false;
}

// A TCP port on 127.0.0.1 for a server the test starts itself (a child given the port on its
// command line). The port lies below the kernel's ephemeral range, so no outgoing connection
// of a concurrent test can take it; it is locked for this process's life under the temporary
// directory, so no other test program picks it; and it was free when probed.
inline int free_port() {
    constexpr int first = 20000, count = 12000; // below 32768, the ephemeral range's start
    static int next = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % count);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ktbd_test_ports";
    mkdir(dir.c_str(), 01777);
    for (int tries = 0; tries < count; tries++) {
        int port = first + next;
        next = (next + 1) % count;
        std::string lock = dir + "/" + std::to_string(port);
        int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lfd < 0) continue;
        if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
            close(lfd);
            continue;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (ok) return port; // lfd stays open: the lock lasts until the process ends
        close(lfd);
    }
    ADD_FAILURE() << "no free TCP port";
    return 0;
}

} // namespace test_util
