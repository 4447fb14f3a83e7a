// stat records converted to and from the portable form, path tests (existence, same file,
// kind), mode texts, and free-space and sparse-file checks of a file system.

#include "libpal/os/os_file_stat.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "libpal/memory/random.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"

namespace {

// Copies a system timespec into the portable pair of seconds and nanoseconds.
void set_time(os_file_time *t, const struct timespec &ts) {
    t->sec = static_cast<int64_t>(ts.tv_sec);
    t->nsec = static_cast<uint32_t>(ts.tv_nsec);
}

// Returns the directory part of a path, with '/' or '\\' as separator: "/a/b" gives "/a", "/x"
// gives "/", and a bare "x" gives ".".
std::string dir_of(const char *path) {
    std::string p(path);
    size_t cut = p.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return p.substr(0, cut);
}

// st_blocks counts 512-byte units, so a file is sparse when fewer bytes are allocated than its
// size. A size of 16385 with 8 blocks has only 4096 bytes behind it and counts as sparse.
bool is_sparse(const struct stat &st) {
    return static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size);
}

} // namespace

void os_stat_from_sys(const struct stat *sys, os_file_stat *st, bool lstat) noexcept {
    // A link is marked only when it comes from lstat, and then as LINK|FILE. Every other kind that
    // is not a directory, such as a device or a fifo, is typed FILE and can be told apart only by
    // mode.
    if (lstat && S_ISLNK(sys->st_mode))
        st->type = OS_STAT_LINK | OS_STAT_FILE;
    else
        st->type = S_ISDIR(sys->st_mode) ? OS_STAT_DIR : OS_STAT_FILE;
    st->mode = sys->st_mode;
    st->uid = sys->st_uid;
    st->gid = sys->st_gid;
    st->size = static_cast<uint64_t>(sys->st_size);
    set_time(&st->atime, sys->st_atim);
    set_time(&st->mtime, sys->st_mtim);
    set_time(&st->ctime, sys->st_ctim);
    st->nlink = sys->st_nlink;
    st->dev = sys->st_dev;
    st->rdev = sys->st_rdev;
    st->ino = sys->st_ino;
    st->blksize = sys->st_blksize;
    st->blocks = static_cast<uint64_t>(sys->st_blocks);
}

int32_t os_stat_to_sys(const os_file_stat *st, struct stat *sys) noexcept {
    if (!st || !sys) {
        errno = EINVAL;
        return -1;
    }
    // Zeroing first leaves at 0 every field that is not copied below.
    memset(sys, 0, sizeof *sys);
    // The 0x1FF mask keeps the LINK bit, so only a type whose low bits are exactly DIR gets the
    // directory mode. A type of 0x101 gets 0100775.
    if (st->type & OS_STAT_ATTR_MODE)
        sys->st_mode = (st->type & 0x1FF) == OS_STAT_DIR ? 040775 : 0100775;
    else
        sys->st_mode = st->mode;
    sys->st_uid = st->uid;
    sys->st_gid = st->gid;
    sys->st_size = static_cast<off_t>(st->size);
    sys->st_atim.tv_sec = static_cast<time_t>(st->atime.sec);
    sys->st_atim.tv_nsec = st->atime.nsec;
    sys->st_mtim.tv_sec = static_cast<time_t>(st->mtime.sec);
    sys->st_mtim.tv_nsec = st->mtime.nsec;
    sys->st_ctim.tv_sec = static_cast<time_t>(st->ctime.sec);
    sys->st_ctim.tv_nsec = st->ctime.nsec;
    sys->st_nlink = static_cast<nlink_t>(st->nlink);
    sys->st_dev = st->dev;
    sys->st_rdev = st->rdev;
    sys->st_ino = st->ino;
    sys->st_blksize = static_cast<blksize_t>(st->blksize);
    sys->st_blocks = static_cast<blkcnt_t>(st->blocks);
    return 0;
}

int32_t os_stat(const char *path, os_file_stat *st) noexcept {
    struct stat s;
    if (!path || !st) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &s) != 0) return -1;
    os_stat_from_sys(&s, st, false);
    return 0;
}

int32_t os_lstat(const char *path, os_file_stat *st) noexcept {
    struct stat s;
    if (!path || !st) {
        errno = EINVAL;
        return -1;
    }
    if (lstat(path, &s) != 0) return -1;
    os_stat_from_sys(&s, st, true);
    return 0;
}

bool os_same_file(const char *a, const char *b) noexcept {
    struct stat sa, sb;
    // Equal device and inode numbers mean the same file, which also holds for two hard links. If
    // either path cannot be stat'ed, the result is false.
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int32_t os_file_exists(const char *path) noexcept {
    struct stat st;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // ENOTDIR means some component of the path is not a directory, so the file cannot exist there;
    // it counts as missing, like ENOENT.
    if (stat(path, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 2 : -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

char *os_file_mode_str(const os_file_stat *st, char *out, uint32_t size) noexcept {
    if (!out || size == 0) return out;
    char text[11];
    // Attribute mode: nine letters in the table's order, each a dash unless its bit is set.
    // ARCHIVE|HIDDEN (0x22) gives "a-h------", and a mode of UINT32_MAX leaves all dashes.
    if (st && (st->type & OS_STAT_ATTR_MODE)) {
        static const struct {
            char ch;
            uint32_t bit;
        } attrs[] = {
            {'a', OS_ATTR_ARCHIVE},   {'r', OS_ATTR_READONLY},  {'h', OS_ATTR_HIDDEN},
            {'s', OS_ATTR_SYSTEM},    {'d', OS_ATTR_DIRECTORY}, {'c', OS_ATTR_COMPRESSED},
            {'e', OS_ATTR_ENCRYPTED}, {'t', OS_ATTR_TEMPORARY}, {'l', OS_ATTR_REPARSE_POINT}};
        memcpy(text, "---------", 10);
        if (st->mode != UINT32_MAX)
            for (size_t i = 0; i < 9; i++)
                if (st->mode & attrs[i].bit) text[i] = attrs[i].ch;
    } else {
        // POSIX mode: one type letter, then three rwx triples. A null st is read as mode 0 and
        // gives ten dashes.
        uint32_t m = st ? st->mode : 0;
        memcpy(text, "----------", 11);
        switch (m & S_IFMT) {
        case S_IFIFO:
            text[0] = 'p';
            break;
        case S_IFCHR:
            text[0] = 'c';
            break;
        case S_IFDIR:
            text[0] = 'd';
            break;
        case S_IFBLK:
            text[0] = 'b';
            break;
        case S_IFLNK:
            text[0] = 'l';
            break;
        case S_IFSOCK:
            text[0] = 's';
            break;
        default:
            break;
        }
        const char rwx[] = "rwx";
        // Bit 0400 >> i is the permission shown at position 1 + i, and rwx[i % 3] is its letter.
        // Mode 0100755 gives "-rwxr-xr-x".
        for (int i = 0; i < 9; i++)
            if (m & (0400u >> i)) text[1 + i] = rwx[i % 3];
        // Set-id and sticky bits take the execute slot of their triple. The letter is lowercase
        // when execute is also set and uppercase when it is not.
        if (m & S_ISUID) text[3] = (m & S_IXUSR) ? 's' : 'S';
        if (m & S_ISGID) text[6] = (m & S_IXGRP) ? 's' : 'S';
        if (m & S_ISVTX) text[9] = (m & S_IXOTH) ? 't' : 'T';
    }
    str_safecopy(out, size, text);
    return out;
}

char *os_realpath(const char *path, char *out) noexcept {
    if (!out) return out;
    // realpath writes up to PATH_MAX bytes into out. A null path is handled the same as a
    // resolution failure.
    if (!path || !realpath(path, out)) out[0] = 0;
    return out;
}

int32_t os_file_zz_type(const char *path) noexcept {
    if (!path) return -1;
    char *items[3] = {};
    // At most three items are requested. One item means a plain name; otherwise the second item
    // names the kind.
    int32_t n = str_split_zz(path, items, 3, nullptr);
    if (n == 1) return 0;
    if (n < 2) return -1;
    if (strcmp(items[1], "S") == 0) return 1;
    if (strcmp(items[1], "A") == 0) return 2;
    if (strcmp(items[1], "X") == 0) return 3;
    return -1;
}

int32_t os_file_save_space_check(const char *path, int64_t size) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // The file is created when missing and stays behind afterwards, even when the check fails.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    int32_t rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -1;
    } else if (st.st_size < size) {
        // Allocating (not just extending) is what proves the space is there.
        int err = posix_fallocate(fd, st.st_size, size - st.st_size);
        if (err != 0) {
            errno = err;
            rc = -1;
        }
        // Whatever the allocation did, the file is cut back to its former size. Example: a 10-byte
        // file checked for 100 bytes gets 90 bytes allocated at offset 10 and ends at 10 bytes
        // again. A failure at this step is only logged.
        if (ftruncate(fd, st.st_size) != 0) LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "ftruncate error:");
    }
    // errno is kept across close, so the error of a failing allocation reaches the caller.
    int eno = errno;
    close(fd);
    errno = eno;
    return rc;
}

int32_t os_fs_space_check(const char *path, int64_t need, char msg[4096]) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // The directory holding the path is examined, so the file itself need not exist yet.
    std::string dir = dir_of(path);
    os_fs_info info{};
    if (os_fs_get_info(dir.c_str(), &info) != 0) return -1;
    // A need of zero or less always counts as enough.
    if (need <= 0 || info.avail_bytes >= static_cast<uint64_t>(need)) return 0;
    if (msg) {
        char freebuf[32], needbuf[32];
        str_size_text_buf(info.avail_bytes, 0, freebuf, sizeof freebuf);
        str_size_text_buf(static_cast<uint64_t>(need), 0, needbuf, sizeof needbuf);
        str_sprintf_s2(msg, 4096, "%s free=[%s] ", dir.c_str(), freebuf);
        strcat_printf2(msg, 4096, " need=[%s] not enough space", needbuf);
    }
    return 1;
}

int32_t os_fs_sparse_test(const char *path) noexcept {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    // An existing regular file that already has holes settles the question without writing
    // anything.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && is_sparse(st)) return 1;
    // For a directory, the probe files are named inside it with the prefix "sparse_test"; any
    // other path is used as the prefix itself.
    std::string base = (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
                           ? std::string(path) + "/sparse_test"
                           : std::string(path);
    for (int tries = 0; tries < 16; tries++) {
        char rnd[17];
        random_str_alnum(rnd, sizeof rnd);
        std::string tmp = base + "_" + rnd + ".tmp";
        // O_EXCL together with O_NOFOLLOW makes the probe a file that this call created. A taken
        // name moves on to the next random one, for up to 16 tries.
        int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        int32_t rc = -1;
        const char one = 1;
        // One byte written at offset 16384 leaves a 16 KiB hole before it, giving a size of 16385.
        // If the file system keeps the hole, for example 8 blocks (4096 bytes), the result is 1.
        // If it fills the hole, at least 33 blocks (16896 bytes) are allocated and the result is
        // 0.
        if (pwrite(fd, &one, 1, 16384) == 1 && close(fd) == 0) {
            fd = -1;
            if (stat(tmp.c_str(), &st) == 0) rc = is_sparse(st) ? 1 : 0;
        }
        // Once the probe is created, it is removed on every path, and errno is kept from the step
        // that failed.
        int eno = errno;
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        errno = eno;
        return rc;
    }
    errno = EEXIST;
    return -1;
}

bool os_fs_sparse_ok(const char *path) noexcept {
    // Both a failure and a file system without holes read as false.
    return os_fs_sparse_test(path) == 1;
}

bool os_disp_is_write(uint32_t access, uint32_t disposition, uint32_t flags) noexcept {
    // The result is true as soon as any one of three tests matches: an access bit within
    // 0x500D0000, a disposition of 1, 2, 4 or 5, or flag bit 0x04000000. Disposition 3 with none
    // of those bits gives false.
    if (access & 0x500D0000u) return true;
    if (disposition == 1 || disposition == 2 || disposition == 4 || disposition == 5) return true;
    return (flags & 0x04000000u) != 0;
}
