// The descriptor table: a slot table of files, the standard streams in slots 0 to 2, and the
// replaceable procedures every descriptor call goes through.

#include "libpal/os/pl_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/os_file_util.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_std_file.h"
#include "liblog/log2.h"

// ops() falls back to this table while none is stored, and pl_file_init stores it only when no
// table was set earlier.
const pl_file_ops g_pl_file_ops_default = {
    .open = os_file_open,
    .close = os_file_close2,
    .reserved = nullptr,
    .seek = os_file_seek,
    .read = os_file_read,
    .write = os_file_write,
    .pread = os_file_pread,
    .pwrit = os_file_pwrit,
};

// Nonzero between pl_file_init and pl_file_exit; a nonzero one makes a new pl_file_init end the
// previous table first.
os_file *g_pl_stdin = nullptr;
os_file *g_pl_stdout = nullptr;
os_file *g_pl_stderr = nullptr;

namespace {

// A slot table of files: lowest free slot first, 16 slots at first, doubling when full.
class slot_table {
  public:
    // Starts over with 16 empty slots; files that were in the table are not closed here.
    void reset() {
        std::lock_guard<std::mutex> lock(mx_);
        slots_.assign(16, nullptr);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mx_);
        slots_.clear();
    }
    // Lowest free slot first: with slots 0 to 15 full the table grows to 32 and f lands in slot
    // 16. The same file is not looked for, so it can hold two slots.
    int32_t add(os_file *f) {
        std::lock_guard<std::mutex> lock(mx_);
        // A table emptied by clear restarts at 16 slots.
        if (slots_.empty()) slots_.assign(16, nullptr);
        auto it = std::find(slots_.begin(), slots_.end(), nullptr);
        if (it == slots_.end()) {
            size_t old = slots_.size();
            slots_.resize(old * 2, nullptr);
            it = slots_.begin() + static_cast<ptrdiff_t>(old);
        }
        *it = f;
        return static_cast<int32_t>(it - slots_.begin());
    }
    // Puts f into slot fd, growing the table; the former file.
    os_file *put(int32_t fd, os_file *f) {
        std::lock_guard<std::mutex> lock(mx_);
        // Grows by doubling from the current size, or 16, until fd fits: fd 40 in a 16-slot table
        // gives 32, then 64.
        if (static_cast<size_t>(fd) >= slots_.size()) {
            size_t n = slots_.empty() ? 16 : slots_.size();
            while (n <= static_cast<size_t>(fd))
                n *= 2;
            slots_.resize(n, nullptr);
        }
        os_file *old = slots_[static_cast<size_t>(fd)];
        slots_[static_cast<size_t>(fd)] = f;
        return old;
    }
    // A descriptor out of range and an empty slot both give NULL.
    os_file *get(int32_t fd) {
        std::lock_guard<std::mutex> lock(mx_);
        if (fd < 0 || static_cast<size_t>(fd) >= slots_.size()) return nullptr;
        return slots_[static_cast<size_t>(fd)];
    }
    // -2 beyond the table, else the former file (NULL for an empty slot).
    os_file *take(int32_t fd, bool *beyond) {
        std::lock_guard<std::mutex> lock(mx_);
        *beyond = fd < 0 || static_cast<size_t>(fd) >= slots_.size();
        if (*beyond) return nullptr;
        os_file *old = slots_[static_cast<size_t>(fd)];
        slots_[static_cast<size_t>(fd)] = nullptr;
        return old;
    }
    int32_t find(const os_file *f) {
        std::lock_guard<std::mutex> lock(mx_);
        auto it = std::find(slots_.begin(), slots_.end(), f);
        return it == slots_.end() ? -1 : static_cast<int32_t>(it - slots_.begin());
    }
    // Clears only the first slot holding f.
    bool remove(const os_file *f) {
        std::lock_guard<std::mutex> lock(mx_);
        auto it = std::find(slots_.begin(), slots_.end(), f);
        if (it == slots_.end()) return false;
        *it = nullptr;
        return true;
    }
    // Empties every slot but keeps the table's size, returning one entry per nonempty slot in slot
    // order.
    std::vector<os_file *> drain() {
        std::lock_guard<std::mutex> lock(mx_);
        std::vector<os_file *> out;
        for (os_file *&f : slots_) {
            if (f) out.push_back(f);
            f = nullptr;
        }
        return out;
    }

  private:
    std::mutex mx_;
    std::vector<os_file *> slots_;
};

slot_table g_fds;     // descriptor table of every pl_open file
slot_table g_tracked; // files opened while a replacement table is active
// NULL until pl_file_init or pl_file_set_ops stores a table; release stores and acquire loads make
// a stored table's procedures visible in full.
std::atomic<const pl_file_ops *> g_ops{nullptr};
// NULL until the buffered layer installs one; rebind then only records the binding.
std::atomic<pl_std_rebind_fn> g_rebind{nullptr};
// Native handles of the standard files at pl_file_init, for pl_file_restore_std.
os_fh g_std_handles[3];
// The file each buffered standard stream (descriptors 0, 1 and 2) was last given.
std::atomic<os_file *> g_bound[3];

const pl_file_ops *ops() {
    const pl_file_ops *o = g_ops.load(std::memory_order_acquire);
    return o ? o : &g_pl_file_ops_default;
}

// Decides whether newly opened files also go into g_tracked.
bool replaced() {
    const pl_file_ops *o = g_ops.load(std::memory_order_acquire);
    return o && o != &g_pl_file_ops_default;
}

bool is_std_file(const os_file *f) {
    return f && (f == g_pl_stdin || f == g_pl_stdout || f == g_pl_stderr);
}

// Every descriptor other than 0 and 1 maps to stderr; callers pass only 0 to 2.
os_file *std_file(int32_t fd) {
    return fd == 0 ? g_pl_stdin : fd == 1 ? g_pl_stdout : g_pl_stderr;
}

// Descriptors beyond 2 are ignored, so pl_open and pl_dup2 call this for any descriptor.
void rebind(int32_t fd, os_file *f) {
    if (fd < 0 || fd > 2) return;
    g_bound[fd] = f;
    if (pl_std_rebind_fn fn = g_rebind.load(std::memory_order_acquire)) fn(fd, f);
}

// Before the table closes a file: a buffered standard stream that writes to it goes back to
// its standard file, or to none when that is the file being closed.
void unbind(const os_file *f) {
    // Example: after pl_dup2 moves file F into descriptor 1, closing F sends stream 1 back to
    // g_pl_stdout.
    for (int32_t fd = 0; fd < 3; fd++) {
        if (g_bound[fd].load() != f) continue;
        os_file *back = std_file(fd);
        rebind(fd, back == f ? nullptr : back);
    }
}

// Sets VERR_INVALID_HANDLE for an unknown descriptor or an empty slot.
os_file *file_of(int32_t fd) {
    os_file *f = g_fds.get(fd);
    if (!f) os_verr_set(VERR_INVALID_HANDLE);
    return f;
}

// Unbinding first keeps a buffered stream off a closed file; removing from g_tracked keeps
// pl_file_set_ops(NULL) from closing it again.
void close_file(os_file *f) {
    unbind(f);
    g_tracked.remove(f);
    if (ops()->close) ops()->close(f);
}

} // namespace

void pl_file_set_std_rebind(pl_std_rebind_fn fn) noexcept {
    g_rebind.store(fn, std::memory_order_release);
}

int32_t pl_file_init() noexcept {
    // A second start ends the first: its files are released, not lost.
    if (g_pl_stdin || g_pl_stdout || g_pl_stderr) pl_file_exit();
    const pl_file_ops *none = nullptr;
    // Stores the defaults only when no table is set, so a replacement installed before
    // pl_file_init opens the standard files.
    g_ops.compare_exchange_strong(none, &g_pl_file_ops_default);
    g_pl_stdin = ops()->open("/dev/stdin", OS_O_RO);
    g_pl_stdout = ops()->open("/dev/stdout", OS_O_WO);
    g_pl_stderr = ops()->open("/dev/stderr", OS_O_WO);
    pl_assert_msg(g_pl_stdin != nullptr, "g_pl_stdin!=NULL");
    pl_assert_msg(g_pl_stdout != nullptr, "g_pl_stdout!=NULL");
    pl_assert_msg(g_pl_stderr != nullptr, "g_pl_stderr!=NULL");
    // Saved for pl_file_restore_std.
    g_std_handles[0] = g_pl_stdin->handle;
    g_std_handles[1] = g_pl_stdout->handle;
    g_std_handles[2] = g_pl_stderr->handle;
    // Reset after the standard files open, then they take slots 0, 1 and 2.
    g_fds.reset();
    g_tracked.reset();
    g_fds.put(0, g_pl_stdin);
    g_fds.put(1, g_pl_stdout);
    g_fds.put(2, g_pl_stderr);
    // Tracked so that pl_file_set_ops(NULL) takes them out of their slots without closing them.
    if (replaced()) {
        g_tracked.put(0, g_pl_stdin);
        g_tracked.put(1, g_pl_stdout);
        g_tracked.put(2, g_pl_stderr);
    }
    for (int32_t fd = 0; fd < 3; fd++)
        rebind(fd, std_file(fd));
    return 0;
}

int32_t pl_file_exit() noexcept {
    // The buffered standard streams are left without a file rather than with a closed one.
    for (int32_t fd = 0; fd < 3; fd++)
        rebind(fd, nullptr);
    // Draining before closing keeps a closed file out of any slot while the close procedures run.
    std::vector<os_file *> files = g_fds.drain();
    // A standard file taken out of its slot (pl_close of 0..2) is still ours to release.
    for (os_file *std_file : {g_pl_stdin, g_pl_stdout, g_pl_stderr})
        if (std_file && std::find(files.begin(), files.end(), std_file) == files.end())
            files.push_back(std_file);
    // Each file is closed through the table installed at this moment.
    for (os_file *f : files)
        if (ops()->close) ops()->close(f);
    g_fds.clear();
    g_tracked.clear();
    // Cleared so that a later pl_file_init does not run this end again.
    g_pl_stdin = g_pl_stdout = g_pl_stderr = nullptr;
    return 0;
}

int32_t pl_file_set_ops(const pl_file_ops *table) noexcept {
    if (table) {
        // Files already open keep their slots; later calls on them go to the new table.
        g_ops.store(table, std::memory_order_release);
        return 0;
    }
    // Back to the defaults: what the replacement opened is closed by the replacement.
    const pl_file_ops *old = ops();
    for (os_file *f : g_tracked.drain()) {
        g_fds.remove(f);
        // A standard file leaves its slot but stays open; pl_file_exit still releases it through
        // g_pl_stdin, g_pl_stdout or g_pl_stderr.
        if (is_std_file(f)) continue;
        unbind(f);
        if (old->close) old->close(f);
    }
    g_ops.store(&g_pl_file_ops_default, std::memory_order_release);
    return 0;
}

const pl_file_ops *pl_file_get_ops() noexcept {
    return ops();
}

// Returns the lowest free descriptor, or -1 when the open procedure fails.
int32_t pl_open(const char *path, uint32_t flags) noexcept {
    chk_assert(ops()->open, -1);
    os_file *f = ops()->open(path, flags);
    if (!f) return -1;
    int32_t fd = g_fds.add(f);
    // After pl_close(1), the next opened file becomes descriptor 1 and buffered stream 1 writes to
    // it.
    rebind(fd, f);
    if (replaced()) g_tracked.add(f);
    return fd;
}

int32_t pl_close(int32_t fd) noexcept {
    bool beyond = false;
    os_file *f = g_fds.take(fd, &beyond);
    // An empty slot returns 0, so closing twice succeeds; a descriptor outside the table is an
    // error.
    if (beyond) {
        os_verr_set(VERR_INVALID_HANDLE);
        return -1;
    }
    // A standard file stays open in any slot: it lives until the table ends.
    if (!f || is_std_file(f)) return 0;
    unbind(f);
    g_tracked.remove(f);
    // The close procedure's 0 or -1, or -1 when the table has none.
    return ops()->close ? ops()->close(f) : -1;
}

// -1 for an unknown descriptor or a table without the procedure; otherwise the procedure's own
// result.
int32_t pl_read(int32_t fd, void *buf, uint32_t len) noexcept {
    os_file *f = file_of(fd);
    if (!f || !ops()->read) return -1;
    return ops()->read(f, buf, len);
}

int32_t pl_write(int32_t fd, const void *buf, uint32_t len) noexcept {
    os_file *f = file_of(fd);
    if (!f || !ops()->write) return -1;
    return ops()->write(f, buf, len);
}

int32_t pl_pread(int32_t fd, void *buf, uint32_t len, int64_t off) noexcept {
    os_file *f = file_of(fd);
    if (!f || !ops()->pread) return -1;
    return ops()->pread(f, buf, len, off);
}

int32_t pl_pwrit(int32_t fd, const void *buf, uint32_t len, int64_t off) noexcept {
    os_file *f = file_of(fd);
    if (!f || !ops()->pwrit) return -1;
    return ops()->pwrit(f, buf, len, off);
}

int64_t pl_seek(int32_t fd, int64_t off, int32_t whence) noexcept {
    os_file *f = file_of(fd);
    if (!f || !ops()->seek) return -1;
    return ops()->seek(f, off, whence);
}

// Both descriptors must already hold files, checked before the equal case, so pl_dup2(7, 7) fails
// when 7 is empty.
int32_t pl_dup2(int32_t old_fd, int32_t new_fd) noexcept {
    os_file *f = g_fds.get(old_fd);
    os_file *held = g_fds.get(new_fd);
    if (!f || !held) {
        os_verr_set(VERR_INVALID_HANDLE);
        return -1;
    }
    if (old_fd == new_fd) return new_fd;
    bool beyond = false;
    // The file moves rather than being shared: pl_dup2(5, 1) empties slot 5, puts its file in 1
    // and rebinds stream 1 to it.
    g_fds.take(old_fd, &beyond);
    g_fds.put(new_fd, f);
    rebind(new_fd, f);
    // The displaced file is closed unless it is a standard file, which lives until pl_file_exit.
    if (!is_std_file(held)) close_file(held);
    return new_fd;
}

// The first descriptor holding f, -1 for NULL or a file not in the table.
int32_t pl_fd_of(const os_file *f) noexcept {
    return f ? g_fds.find(f) : -1;
}

os_file *pl_file_of(int32_t fd) noexcept {
    return g_fds.get(fd);
}

// A NULL path fails with EINVAL; otherwise the system call's result and errno.
int32_t pl_access(const char *path, int32_t mode) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return access(path, mode);
}

int32_t pl_unlink(const char *path) noexcept {
    return os_unlink(path);
}
int32_t pl_remove(const char *path) noexcept {
    return os_remove(path);
}
int32_t pl_rename(const char *from, const char *to) noexcept {
    return os_rename(from, to);
}
int32_t pl_link(const char *from, const char *to) noexcept {
    return os_link(from, to);
}
int32_t pl_symlink(const char *target, const char *path) noexcept {
    return os_symlink(target, path);
}

int32_t pl_mkdir(const char *path, uint32_t mode) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return mkdir(path, static_cast<mode_t>(mode));
}

int32_t pl_rmdir(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return rmdir(path);
}

int32_t pl_stat(const char *path, os_file_stat *st) noexcept {
    (void)path;
    (void)st;
    log_err("pal", "no imp!\n");
    return -1;
}

int32_t pl_lstat(const char *path, os_file_stat *st) noexcept {
    (void)path;
    (void)st;
    log_err("pal", "no imp!\n");
    return -1;
}

// Puts each standard file back on the native handle it had at pl_file_init, with the
// standard-stream read or write procedure.
void pl_file_restore_std() noexcept {
    if (g_pl_stdin)
        os_file_set_std_fd_proc(g_pl_stdin, g_std_handles[0], os_std_file_read, nullptr);
    if (g_pl_stdout)
        os_file_set_std_fd_proc(g_pl_stdout, g_std_handles[1], nullptr, os_std_file_writ);
    if (g_pl_stderr)
        os_file_set_std_fd_proc(g_pl_stderr, g_std_handles[2], nullptr, os_std_file_writ);
}
