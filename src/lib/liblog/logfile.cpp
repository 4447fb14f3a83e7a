// The text log file and its pcap variant.
#include "liblog/logfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log_rec.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_exe.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/string/str_expand.h"
#include "libpal/vfile/ktfile.h"

namespace {

constexpr size_t THREAD_LABEL_SIZE = 256;

bool is_abs(const std::string &p) {
    return !p.empty() && p[0] == '/';
}

std::string exe_dir() {
    char dir[4096];
    return os_exe_get_dir(dir, sizeof dir) == 0 ? std::string(dir) : std::string();
}

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string take(char *s) {
    std::string r = s ? s : "";
    os_free(s);
    return r;
}

// Tells the crash path the descriptor of the open text file. A ciphered file gets none, as the
// crash path's plain text would spoil it.
void publish_fd(log_file *f) {
    if (!f->crash_fd) return;
    os_panic_set_log_fd(f->fp && !f->fp->crypt_ctx ? ktfile_sys_fd(f->fp) : -1);
}

// The crash path stops writing to the descriptor before it closes, since another file may get
// its number next.
void close_fp(log_file *f) {
    if (!f->fp) return;
    if (f->crash_fd) os_panic_set_log_fd(-1);
    ktclose(f->fp);
    f->fp = nullptr;
}

// Attaches the stored key to the open text handle.
int32_t attach_key(log_file *f) {
    if (f->key.empty()) return 0;
    if (!f->fp || ktfile_crypt_open(f->fp, "", f->key.c_str()) < 0) {
        fprintf(stderr,
                "log_file_set_key: the log key cannot be applied (%s), the log file is "
                "not ciphered\n",
                f->fp ? "no log cipher is installed" : "no log file is open");
        return -1;
    }
    return 0;
}

// Records that the file at path was not taken, for the logger to say on the console and in its
// next line (a sink cannot log itself); each refusal once, until an open succeeds again.
void refuse(log_file *f, const char *path, const char *why) {
    std::string text = std::string("log file ") + path + " is not written: " + why;
    if (text == f->refused) return;
    f->refused = text;
    f->note = std::move(text);
}

// The log file is taken only when it is the service's own (os_own_file_open): a regular file of
// the service's user with one link, never through a symbolic link at its name, and made anew
// only exclusively, readable by the service's user only. A FIFO at its name never holds the
// logger.
ktfile *open_log(log_file *f, const char *path, const char *mode) {
    int flags = O_CREAT;
    flags |= mode[0] == 'w' ? O_TRUNC : O_APPEND;
    flags |= strchr(mode, '+') ? O_RDWR : O_WRONLY;
    char why[OS_OWN_FILE_WHY_SIZE];
    int fd = os_own_file_open(path, flags, why, sizeof why);
    if (fd < 0) {
        refuse(f, path, why);
        return nullptr;
    }
    f->refused.clear();
    ktfile *fp = ktopen_fd_handle((uintptr_t)fd + 1, mode);
    if (!fp) close(fd);
    return fp;
}

// Opens the text file and attaches the key, then publishes the descriptor.
ktfile *open_text(log_file *f, const char *path, const char *mode) {
    f->fp = open_log(f, path, mode);
    if (f->fp) attach_key(f);
    publish_fd(f);
    return f->fp;
}

int32_t reopen(log_file *f, const char *mode) {
    close_fp(f);
    return open_text(f, f->path.c_str(), mode) ? 0 : -1;
}

bool put(log_file *f, const std::string &head, const char *text, int32_t len) {
    ktwrite(head.data(), 1, head.size(), f->fp);
    ktwrite(text, 1, (size_t)len, f->fp);
    ktflush(f->fp);
    return kterror(f->fp) == 0;
}

// Opens the pcap log at path (appending, or cut to its header) and notes which file the name
// gave, so that the writer sees when the name comes to mean another one.
bool open_pcap(log_file *f, const char *path, bool append) {
    char why[OS_OWN_FILE_WHY_SIZE] = "";
    f->pcap = log_pcap()->open(path, append, why, sizeof why);
    if (!f->pcap) {
        if (why[0]) refuse(f, path, why);
        return false;
    }
    f->refused.clear();
    struct stat st {};
    f->pcap_id = lstat(path, &st) == 0 ? log_file_id{st.st_dev, st.st_ino} : log_file_id{};
    return true;
}

// Whether the log's name still names the file open at it.
bool name_holds(const log_file *f) {
    struct stat st {};
    return lstat(f->path.c_str(), &st) == 0 && log_file_id{st.st_dev, st.st_ino} == f->pcap_id;
}

void close_pcap(log_file *f) {
    if (!f->pcap) return;
    // A pcap file is open only while both libraries are registered.
    log_rec()->set_pcap_sink(nullptr, nullptr);
    log_pcap()->close(f->pcap);
    f->pcap = nullptr;
}

} // namespace

int32_t log_file_keep_tail(const char *path, int64_t cap) noexcept {
    // In place, through no other name: a name beside the log (a temporary file) could be taken
    // first by anyone who can write the folder, as a link to another file or as a folder. And
    // only the service's own file: what another user put at the name since is left alone.
    int fd = os_own_file_open(path, O_RDWR, nullptr, 0);
    if (fd < 0) return -1;
    struct stat st {};
    int64_t size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
    int64_t half = cap / 2;
    if (size < 0 || half <= 0 || half > INT32_MAX) {
        close(fd);
        return -1;
    }
    std::vector<char> buf((size_t)std::min<int64_t>(half, size));
    int64_t from = size > half ? size - half : 0;
    size_t got = 0;
    bool ok = true;
    while (ok && got < buf.size()) {
        ssize_t n = pread(fd, buf.data() + got, buf.size() - got, (off_t)(from + (int64_t)got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (!ok) got = 0;
    const char *nl = static_cast<const char *>(memchr(buf.data(), '\n', got));
    size_t start = nl ? (size_t)(nl - buf.data()) + 1 : (got ? 1 : 0);
    // The kept lines go to the start, then the rest is cut: a crash in between leaves them whole,
    // followed by older lines.
    size_t done = start;
    while (ok && done < got) {
        ssize_t w = pwrite(fd, buf.data() + done, got - done, (off_t)(done - start));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            ok = false;
        else
            done += (size_t)w;
    }
    ok = ok && ftruncate(fd, (off_t)(got - start)) == 0;
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

int32_t log_file_set_dir(log_file *f, const char *dir) noexcept {
    if (!f || !dir) return -1;
    std::string d = dir;
    if (!is_abs(d) && !d.empty()) {
        if (d[0] == '.') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) d = join(cwd, d);
        } else {
            d = join(exe_dir(), d);
        }
    }
    if (!d.empty() && os_mkdirs(d.c_str()) != 0) log_dbg_printf("os_mkdirs %s failed\n", d.c_str());
    f->dir = d;
    log_dbg_printf("log_file_set_dir=[%s]\n", d.c_str());
    return 0;
}

int32_t log_file_open(log_file *f, const char *name) noexcept {
    if (!f || !name) {
        fprintf(stderr, "expr[%s]: assert failed\n", "name!=NULL");
        return -1;
    }
    log_file_close(f);
    std::string rname = take(str_expand_env_dup(name));
    f->pattern = take(str_expand_vars_glob_dup(name));
    std::string rpath = rname;
    if (!is_abs(rpath) && !f->dir.empty()) rpath = join(f->dir, rpath);
    if (!is_abs(rpath)) rpath = join(exe_dir(), rpath);
    log_dbg_printf("rname=[%s] rpath=[%s]\n", rname.c_str(), rpath.c_str());
    const std::string ext = ".pcap";
    if (rpath.size() >= ext.size() &&
        rpath.compare(rpath.size() - ext.size(), ext.size(), ext) == 0) {
        f->type = LOG_FILE_PCAP;
        const log_rec_ops *rec = log_rec();
        const log_pcap_ops *pcap = log_pcap();
        if (!rec || !pcap) {
            log_dbg_printf("pcap log [%s]: no binary record or pcap library is linked\n",
                           rpath.c_str());
            return -1;
        }
        if (!open_pcap(f, rpath.c_str(), f->mode == "a")) {
            log_dbg_printf("bsvf_pcap_file [%s] err\n", rpath.c_str());
            return -1;
        }
        f->path = rpath;
        rec->set_pcap_sink(log_file_pcap_cb, f);
        log_dbg_printf("log_pcap=[%s]\n", rpath.c_str());
        return 0;
    }
    f->type = LOG_FILE_TEXT;
    if (!open_text(f, rpath.c_str(), f->mode == "a" ? "a" : "w")) {
        log_dbg_printf("fopen [%s] failed\n", rpath.c_str());
        return -1;
    }
    f->path = rpath;
    log_dbg_printf("ctx=%p log_txt=[%s]\n", (void *)f, rpath.c_str());
    return 0;
}

int32_t log_file_set_size(log_file *f, int64_t n) noexcept {
    if (!f) return -1;
    f->size_cap = n < LOG_FILE_CAP_MIN ? LOG_FILE_CAP_MIN : n;
    return 0;
}

int32_t log_file_set_mode(log_file *f, const char *mode) noexcept {
    if (!f || !mode || (strcmp(mode, "w") != 0 && strcmp(mode, "a") != 0)) {
        log_dbg_printf("mode %s err\n", mode ? mode : "");
        return -1;
    }
    f->mode = mode;
    return 0;
}

int32_t log_file_set_max_num(log_file *f, int32_t n) noexcept {
    if (!f || n <= 1 || f->dir.empty()) return 0;
    std::string pattern = f->pattern;
    if (size_t slash = pattern.rfind('/'); slash != std::string::npos) pattern.erase(0, slash + 1);
    return os_dir_remove_old(f->dir.c_str(), pattern.c_str(), (uint32_t)n);
}

int32_t log_file_set_key(log_file *f, const char *key) noexcept {
    if (!f || !key) return -1;
    f->key.clear();
    if (strlen(key) > LOG_FILE_KEY_MAX) {
        fprintf(stderr, "log_file_set_key: the log key is longer than %d characters\n",
                (int)LOG_FILE_KEY_MAX);
        return -1;
    }
    f->key = key;
    if (f->key.empty()) return 0;
    if (f->crash_fd) os_panic_set_log_fd(-1); // until the file is known to be plain
    int32_t r = attach_key(f);
    publish_fd(f);
    return r;
}

int32_t log_file_write(log_file *f, int32_t level, const char *tag, const char *text,
                       int32_t len) noexcept {
    if (!f || f->path.empty() || f->type == LOG_FILE_PCAP || !text) return 0;
    if (len < 0) len = (int32_t)strlen(text);
    struct stat st;
    if (stat(f->path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !f->fp) {
        if (reopen(f, "a+") < 0) return -1;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char label[THREAD_LABEL_SIZE];
    os_thread_name_get(label, sizeof label);
    char head[512];
    snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%06d %-5s %d --- [%s] %s ",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             (int)tv.tv_usec, log_level_2_prefix(level), (int)os_getpid(), label, tag ? tag : "");
    // No line of the file is longer than LOG2_LINE_MAX, its head included.
    char cut[LOG2_LINE_MAX + 1];
    const size_t room = LOG2_LINE_MAX - std::min(strlen(head), LOG2_LINE_MAX / 2);
    if ((size_t)len > room) {
        len = (int32_t)log2_line_cut(text, (size_t)len, room, cut);
        text = cut;
    }
    if (!put(f, head, text, len)) {
        log_dbg_printf("log_file_write: fwrite error\n");
        if (reopen(f, "a+") < 0 || !put(f, head, text, len)) {
            close_fp(f);
            return -1;
        }
    }
    ktseek(f->fp, 0, SEEK_END);
    if (kttell(f->fp) < f->size_cap) return 0;
    close_fp(f);
    log_file_keep_tail(f->path.c_str(), f->size_cap);
    reopen(f, "a+");
    return 0;
}

void log_file_close(log_file *f) noexcept {
    if (!f) return;
    close_pcap(f);
    close_fp(f);
    f->path.clear();
}

void log_file_exit(log_file *f) noexcept {
    log_file_close(f);
}

const char *log_file_name(const log_file *f) noexcept {
    return f ? f->path.c_str() : "";
}
int64_t log_file_size_cap(const log_file *f) noexcept {
    return f ? f->size_cap : 0;
}
int32_t log_file_fd(const log_file *f) noexcept {
    return f && f->fp ? ktfile_sys_fd(f->fp) : -1;
}

std::string log_file_take_note(log_file *f) noexcept {
    std::string note;
    if (f) note.swap(f->note);
    return note;
}

void log_file_pcap_cb(uint32_t, const void *rec, int32_t len, void *user) noexcept {
    auto *f = static_cast<log_file *>(user);
    const log_pcap_ops *pcap = log_pcap();
    if (!f || f->path.empty() || len < 0 || !pcap) return;
    // As the text log, the pcap log follows its name: moved away or removed, it comes back at the
    // name, taken only when what is there is the service's own.
    if (!f->pcap || !name_holds(f)) {
        if (f->pcap) pcap->close(f->pcap);
        f->pcap = nullptr;
        if (!open_pcap(f, f->path.c_str(), true)) return;
    }
    pcap->write(f->pcap, rec, (size_t)len, f->size_cap);
}
