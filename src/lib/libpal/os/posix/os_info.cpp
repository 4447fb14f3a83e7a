// System facts (uname, architecture), the mount holding a path read from mountinfo, file
// system space, record locks with fcntl, user and group ids, and thin wrappers.

#include "libpal/basic/nothrow.h"
#include "libpal/os/posix/os_info.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/posix/os_own_file.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

// One line of /proc/self/mountinfo.
struct mount_entry {
    // Device numbers from the third field "major:minor", compared in find_mount with the major and
    // minor of stat's st_dev.
    unsigned major = 0, minor = 0;
    std::string dir;
    std::string type;
};

// Undoes the octal escapes (\040 for a blank) of mountinfo fields.
std::string unescape_octal(const std::string &s) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            // The first digit is limited to 0..3 so the value fits a byte: "\040" gives 0*64 + 4*8
            // + 0 = 32, a blank.
            r += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            r += s[i];
        }
    }
    return r;
}

std::vector<mount_entry> read_mountinfo() {
    std::vector<mount_entry> list;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, devno, root, dir, opts, f;
        // The six fixed leading fields; a line that does not have them is skipped.
        if (!(ls >> id >> parent >> devno >> root >> dir >> opts)) continue;
        // Optional fields vary in number and end at a lone "-"; the file-system type follows it.
        while (ls >> f && f != "-") {
        }
        mount_entry e;
        // A line without the separator, or without a type after it, is dropped.
        if (f != "-" || !(ls >> e.type)) continue;
        // An entry whose device field does not parse as two numbers is dropped too.
        if (sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
        e.dir = unescape_octal(dir);
        list.push_back(std::move(e));
    }
    return list;
}

// Whether dir is path itself or one of its parent directories.
bool is_dir_prefix(const std::string &dir, const std::string &path) {
    // The root mount is a prefix of every absolute path.
    if (dir == "/") return true;
    // A match must end at a component boundary: "/mnt" holds "/mnt" and "/mnt/a" but not "/mntx".
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// The mount that holds the path: the deepest mount point above the resolved path, the one
// of the path's own device first; among equal mount points the last mounted wins.
bool find_mount(const char *path, mount_entry &out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    // Symbolic links are resolved so the path compares with mount points as mountinfo lists them;
    // realpath with a null buffer allocates, hence the free.
    char *rp = realpath(path, nullptr);
    if (!rp) return false;
    std::string real(rp);
    free(rp);
    const mount_entry *best = nullptr;
    bool best_dev = false;
    // best points into this vector, which must stay alive until the copy into out.
    const std::vector<mount_entry> mounts = read_mountinfo();
    for (const auto &e : mounts) {
        if (!is_dir_prefix(e.dir, real)) continue;
        bool dev = e.major == major(st.st_dev) && e.minor == minor(st.st_dev);
        // A device match beats a non-match and is never displaced by one; with equal match a
        // longer or equal mount point wins, and >= lets a later line replace an earlier one at the
        // same directory. For "/home/x" on the device of "/home", both "/" and "/home" prefix it
        // and "/home" wins.
        if (!best || (dev && !best_dev) || (dev == best_dev && e.dir.size() >= best->dir.size())) {
            best = &e;
            best_dev = dev;
        }
    }
    if (!best) return false;
    out = *best;
    return true;
}

// Cache of the architecture name; an empty first byte means not yet computed. A failed uname is
// not cached, so a later call tries again.
std::mutex g_arch_lock;
char g_arch[16];

} // namespace

int32_t os_uname(os_uname_fields *out) noexcept {
    struct utsname u;
    if (!out || uname(&u) != 0) return -1;
    str_safecopy2(out->sysname, sizeof out->sysname, u.sysname);
    str_safecopy2(out->nodename, sizeof out->nodename, u.nodename);
    str_safecopy2(out->release, sizeof out->release, u.release);
    str_safecopy2(out->version, sizeof out->version, u.version);
    str_safecopy2(out->machine, sizeof out->machine, u.machine);
    return 0;
}

int32_t os_get_info(char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    struct utsname u;
    if (uname(&u) != 0) {
        LOG2(LOG2_DBG | LOG2_ERRNO, "pal", "uname error: ");
        return -1;
    }
    // The sixth argument is empty, so the text ends with a blank; snprintf cuts it to size.
    snprintf(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine,
             "");
    return 0;
}

const char *os_get_arch() noexcept {
    std::lock_guard<std::mutex> g(g_arch_lock);
    if (g_arch[0]) return g_arch;
    struct utsname u;
    if (uname(&u) != 0) {
        LOG2(LOG2_DBG | LOG2_ERRNO, "pal", "uname error: ");
        // The literal is returned without filling the cache.
        return "unkown";
    }
    const char *m = u.machine;
    // Named as the build's architecture ids name them ("x86", "x64").
    if (strlen(m) == 4 && m[0] == 'i' && m[3] == '6')
        m = "x86";
    else if (strcmp(m, "x86_64") == 0 || strcmp(m, "amd64") == 0)
        m = "x64";
    str_safecopy2(g_arch, sizeof g_arch, m);
    return g_arch;
}

const char *os_get_dist() noexcept {
    // A fixed text; nothing is read from the system.
    return "unkown linux";
}

int32_t os_path_existing(const char *path, char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!path) return -1;
    char p[4096];
    str_safecopy2(p, sizeof p, path);
    size_t n = strlen(p);
    // One trailing separator is dropped, but a lone "/" is kept since n must exceed 1: "/a/b/"
    // becomes "/a/b".
    if (n > 1 && (p[n - 1] == '/' || p[n - 1] == '\\')) p[n - 1] = 0;
    for (;;) {
        // Empty input resolves to the root.
        if (!p[0]) {
            str_safecopy2(p, sizeof p, "/");
            break;
        }
        // The walk stops at the first name that exists or fails for a reason other than ENOENT,
        // such as EACCES, and keeps it. For "/data/new/f" with only "/data" present:
        // "/data/new/f", "/data/new", then "/data".
        if (access(p, F_OK) == 0 || errno != ENOENT) break;
        char *slash = strrchr(p, '/');
        // A name with no slash left, or only a leading one, falls back to "/"; so "a/b" with
        // nothing present gives "/".
        if (!slash || slash == p) {
            str_safecopy2(p, sizeof p, "/");
            break;
        }
        *slash = 0;
    }
    str_safecopy2(out, size, p);
    return 0;
}

int32_t os_fs_mount_dir(const char *path, char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    out[0] = 0;
    char existing[4096];
    // The result is not checked: a null path leaves existing empty, statvfs then fails and -1 is
    // returned.
    os_path_existing(path, existing, sizeof existing);
    struct statvfs vf;
    // statvfs must answer for the path before mountinfo is searched.
    if (statvfs(existing, &vf) != 0) return -1;
    // The mountinfo search, which allocates strings and vectors, runs inside nothrow_or with -1
    // given as its fallback result.
    return nothrow_or(-1, [&] {
        mount_entry e;
        if (!find_mount(existing, e)) return -1;
        str_safecopy2(out, size, e.dir.c_str());
        return 0;
    });
}

int32_t os_fs_get_info(const char *path, os_fs_info *out) noexcept {
    if (!out) return -1;
    // Zeroed first, so zero stays 0 and type_name stays empty when no mount is found; name_max is
    // fixed, not taken from the file system.
    memset(out, 0, sizeof *out);
    out->name_max = 255;
    char existing[4096];
    os_path_existing(path, existing, sizeof existing);
    std::string dir = existing;
    // When no mount is found, dir stays the nearest existing path and statvfs runs there.
    nothrow_run([&] {
        mount_entry e;
        if (find_mount(existing, e)) {
            dir = e.dir;
            str_safecopy2(out->type_name, sizeof out->type_name, e.type.c_str());
        }
    });
    struct statvfs vf;
    if (statvfs(dir.c_str(), &vf) != 0) return -1;
    // f_frsize is the unit of the block counts, with f_bsize used when it is 0: frsize 4096 and
    // 1000 available blocks give 4096000 bytes.
    uint64_t bs = vf.f_frsize ? vf.f_frsize : vf.f_bsize;
    out->avail_bytes = bs * vf.f_bavail;
    out->free_bytes = bs * vf.f_bfree;
    out->total_bytes = bs * vf.f_blocks;
    return 0;
}

int32_t os_statvfs(const char *path, os_statvfs_info *out) noexcept {
    struct statvfs vf;
    int r = statvfs(path, &vf);
    // On failure statvfs's result is returned and out is left untouched.
    if (r != 0) return r;
    out->bsize = vf.f_bsize;
    out->frsize = vf.f_frsize;
    out->blocks = vf.f_blocks;
    out->bfree = vf.f_bfree;
    out->bavail = vf.f_bavail;
    out->files = vf.f_files;
    out->ffree = vf.f_ffree;
    out->favail = vf.f_favail;
    out->fsid = vf.f_fsid;
    out->flag = vf.f_flag;
    out->namemax = vf.f_namemax;
    return 0;
}

int32_t os_file_lock(int32_t fd, uint32_t mode, int64_t start, int64_t length) noexcept {
    // Zero-filled, which leaves l_pid 0 as the open-file-description commands require.
    struct flock fl = {};
    // Only the low four bits choose the type: 0x11 (shared, no wait) takes a read lock, 0x2 a
    // write lock.
    fl.l_type = (mode & 0xF) == OS_FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    // A length of 0 covers from start to the end of the file however far it grows.
    fl.l_len = length;
    // Locks of the open file description: closing another descriptor of the same file
    // elsewhere in the process does not drop them, and two handles exclude each other.
    int cmd = (mode & OS_FILE_LOCK_NOWAIT) ? F_OFD_SETLK : F_OFD_SETLKW;
    int r;
    // Retried after a signal so an interrupted wait does not fail the lock.
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
}

int32_t os_file_unlock(int32_t fd, uint32_t mode, int64_t start, int64_t length) noexcept {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    int r;
    do {
        // mode is not used; releasing a range does not wait for other holders.
        r = fcntl(fd, F_OFD_SETLKW, &fl);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
}

int64_t os_user_id(const char *name) noexcept {
    if (!name) return -1;
    struct passwd pw, *res = nullptr;
    // Starts at 16 KiB and doubles on ERANGE; the last try is 1 MiB, after which ERANGE gives -1.
    std::vector<char> buf(16384);
    int r;
    while ((r = getpwnam_r(name, &pw, buf.data(), buf.size(), &res)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // A name that does not exist gives r 0 with res null, hence -1; the id is widened so every uid
    // stays nonnegative.
    return (r == 0 && res) ? int64_t(res->pw_uid) : -1;
}

int64_t os_group_id(const char *name) noexcept {
    if (!name) return -1;
    struct group gr, *res = nullptr;
    std::vector<char> buf(16384);
    int r;
    // Same growth as os_user_id: 16 KiB doubling up to 1 MiB.
    while ((r = getgrnam_r(name, &gr, buf.data(), buf.size(), &res)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return (r == 0 && res) ? int64_t(res->gr_gid) : -1;
}

int32_t os_access(const char *path, int32_t mode) noexcept {
    return access(path, mode);
}

int32_t os_chdir(const char *path) noexcept {
    return chdir(path);
}

char *os_getcwd(char *buf, size_t size) noexcept {
    return getcwd(buf, size);
}

FILE *os_fopen(const char *path, const char *mode) noexcept {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    char m[16];
    // Appends "e" for close-on-exec, so "rb" becomes "rbe"; a mode over 14 characters is refused,
    // since it, "e" and the terminator must fit 16 bytes.
    if (str_sprintf_s2(m, sizeof m, "%se", mode) <= 0 || strlen(mode) > sizeof m - 2) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(path, m);
}

FILE *os_fopen2(const char *path, const char *mode) noexcept {
    return os_fopen(path, mode);
}

FILE *os_fopen_private(const char *path, const char *mode, char *why, size_t why_size) noexcept {
    // Only "a", "a+", "w" and "w+" pass; "ab" or "r" fail with EINVAL.
    if (!path || !mode || (mode[0] != 'a' && mode[0] != 'w') ||
        (mode[1] != '\0' && strcmp(mode + 1, "+") != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    int fl = O_CREAT;
    fl |= mode[0] == 'a' ? O_APPEND : O_TRUNC;
    // a adds O_APPEND and w O_TRUNC; "+" reads and writes, otherwise write only. "w+" gives
    // O_CREAT, O_TRUNC and O_RDWR.
    fl |= mode[1] == '+' ? O_RDWR : O_WRONLY;
    int fd = os_own_file_open(path, fl, why, why_size);
    if (fd < 0) return nullptr;
    // The stream gets the same mode text the flags were built from.
    FILE *fp = fdopen(fd, mode);
    if (!fp) {
        // errno is saved because close may change it, and the descriptor is closed so a failed
        // fdopen leaks nothing.
        int e = errno;
        close(fd);
        errno = e;
    }
    return fp;
}

// Fixed answers: 0 here, the argument unchanged below, and nothing at all for the no-op.
int32_t os_stub_zero() noexcept {
    return 0;
}

intptr_t os_stub_identity(intptr_t x) noexcept {
    return x;
}

void os_stub_noop() noexcept {}

const char *os_stack_text() noexcept {
    return nullptr;
}
