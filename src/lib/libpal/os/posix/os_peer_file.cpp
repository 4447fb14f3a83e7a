// The one judge of the files a client names: opened without blocking, judged on the opened
// descriptor, and read whole only up to a bound.

#include "libpal/os/posix/os_peer_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "libpal/comm/verr.h"
#include "libpal/os/posix/os_wake.h"

namespace {

constexpr int PEER_OPEN_FLAGS = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr size_t READ_CHUNK = 8192; // on the stack of a connection's thread

thread_local int t_scopes = 0;
thread_local int t_refusal_errno = 0;
thread_local char t_refusal[OS_PEER_FILE_WHY_SIZE];

const char *peer_kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

bool peer_passes(mode_t mode) {
    return S_ISREG(mode) || S_ISBLK(mode);
}

// File systems whose regular files store no bytes of their own: what a read gives is made by
// the kernel as it is read (a log that waits for its next line, a counter, a file that never
// ends), as a character device's is.
// Not in <linux/magic.h>: the kernel defines them in its own sources.
constexpr unsigned long CONFIGFS_FS_MAGIC = 0x62656570;
constexpr unsigned long FUSECTL_FS_MAGIC = 0x65735543;

struct peer_pseudo_fs {
    unsigned long magic;
    const char *name;
};
constexpr peer_pseudo_fs PEER_PSEUDO_FS[] = {
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    {PIPEFS_MAGIC, "pipefs"},
    {SOCKFS_MAGIC, "sockfs"},
    {ANON_INODE_FS_MAGIC, "anon_inodefs"},
    {CONFIGFS_FS_MAGIC, "configfs"},
    {FUSECTL_FS_MAGIC, "fusectl"},
};

// The pseudo file system a regular file open on fd lies on, or nullptr for one that stores
// what is written to it.
const char *peer_pseudo_fs_of(int fd) {
    struct statfs sf {};
    if (fstatfs(fd, &sf) != 0) return nullptr;
    for (const peer_pseudo_fs &p : PEER_PSEUDO_FS)
        if (static_cast<unsigned long>(sf.f_type) == p.magic) return p.name;
    return nullptr;
}

// Records a refusal with its errno on this thread and copies its text into why.
void peer_refuse(int eno, char *why, size_t why_size, const char *fmt, const char *path,
                 const char *what) {
    snprintf(t_refusal, sizeof t_refusal, fmt, path, what);
    t_refusal_errno = eno;
    if (why && why_size) snprintf(why, why_size, "%s", t_refusal);
    errno = eno;
}

void peer_refuse_kind(mode_t mode, const char *path, char *why, size_t why_size) {
    peer_refuse(S_ISDIR(mode) ? EISDIR : EOPNOTSUPP, why, why_size,
                "%s is %s, not a regular file or block device", path, peer_kind_of(mode));
}

// A failed open: what stands at the name when it is no file (a FIFO without a reader refuses
// a non-blocking write open with ENXIO), else the system's text.
void peer_open_failed(const char *path, int eno, char *why, size_t why_size) {
    struct stat st {};
    if (eno != ENOENT && stat(path, &st) == 0 && !peer_passes(st.st_mode)) {
        peer_refuse_kind(st.st_mode, path, why, why_size);
        return;
    }
    if (why && why_size) snprintf(why, why_size, "%s", strerror(eno));
    errno = eno;
}

// open(2) as a client's open is made: judged inside a scope, as it always was outside one.
int peer_open_for(const char *path, int flags, mode_t mode) {
    if (os_peer_files_active()) return os_peer_file_open(path, flags, mode, nullptr, 0);
    return open(path, flags | O_CLOEXEC, mode);
}

// The judge's verdict on the kind of the file open on fd: 0, or -1 with the refusal recorded.
int peer_judge_kind(int fd, const char *path, char *why, size_t why_size) {
    if (!path) path = "";
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int eno = errno;
        if (why && why_size) snprintf(why, why_size, "%s", strerror(eno));
        errno = eno;
        return -1;
    }
    if (!peer_passes(st.st_mode)) {
        peer_refuse_kind(st.st_mode, path, why, why_size);
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        if (const char *fs = peer_pseudo_fs_of(fd)) {
            peer_refuse(EOPNOTSUPP, why, why_size,
                        "%s is a file of %s, which stores no bytes of its own", path, fs);
            return -1;
        }
    }
    return 0;
}

} // namespace

os_peer_files_scope::os_peer_files_scope() noexcept {
    t_scopes++;
}

os_peer_files_scope::~os_peer_files_scope() {
    t_scopes--;
}

bool os_peer_files_active() noexcept {
    return t_scopes > 0;
}

int os_peer_file_judge(int fd, const char *path, char *why, size_t why_size) noexcept {
    if (peer_judge_kind(fd, path, why, why_size) != 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return 0;
}

int os_peer_file_open(const char *path, int flags, mode_t mode, char *why,
                      size_t why_size) noexcept {
    os_peer_file_refusal_clear();
    if (why && why_size) why[0] = '\0';
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, flags | PEER_OPEN_FLAGS, mode);
    if (fd < 0) {
        peer_open_failed(path, errno, why, why_size);
        return -1;
    }
    if (peer_judge_kind(fd, path, why, why_size) != 0) {
        int eno = errno;
        close(fd);
        errno = eno;
        return -1;
    }
    // The status flags are the ones it was opened with: one call clears O_NONBLOCK.
    fcntl(fd, F_SETFL, (flags | PEER_OPEN_FLAGS) & ~O_NONBLOCK);
    return fd;
}

int os_peer_file_check(const char *path, char *why, size_t why_size) noexcept {
    int fd = os_peer_file_open(path, O_RDONLY, 0, why, why_size);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

const char *os_peer_file_refusal() noexcept {
    return t_refusal_errno ? t_refusal : "";
}

void os_peer_file_refusal_clear() noexcept {
    t_refusal_errno = 0;
    t_refusal[0] = '\0';
}

const char *os_file_open_error_text(int eno) noexcept {
    if (t_refusal_errno && t_refusal_errno == eno) return t_refusal;
    return os_errno_msg(eno);
}

int os_file_read_whole(const char *path, uint64_t max, std::string &out) noexcept {
    os_peer_file_refusal_clear();
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = peer_open_for(path, O_RDONLY, 0);
    if (fd < 0) return -1;
    auto too_big = [&]() {
        close(fd);
        char bound[32];
        snprintf(bound, sizeof bound, "%llu", static_cast<unsigned long long>(max));
        peer_refuse(EFBIG, nullptr, 0, "%s is larger than %s bytes, the most read of such a file",
                    path, bound);
        return -1;
    };
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max)
        return too_big();
    try {
        out.clear();
        char chunk[READ_CHUNK];
        for (;;) {
            // One byte past the bound tells a file that grew since its size was read.
            uint64_t room = max - out.size() + 1;
            ssize_t n = read(fd, chunk, room < sizeof chunk ? size_t(room) : sizeof chunk);
            if (n < 0 && os_eintr_retry(errno)) continue;
            if (n < 0) {
                int eno = errno;
                close(fd);
                errno = eno;
                return -1;
            }
            if (n == 0) break;
            if (out.size() + size_t(n) > max) return too_big();
            out.append(chunk, size_t(n));
        }
    } catch (const std::bad_alloc &) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    close(fd);
    return 0;
}
