// Directories: creating chains, listing entries with filters, kinds and digests, link
// targets, sub-directory marks, pruning old files, and resolving paths against a base.

#include "libpal/os/posix/os_dir.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/os_init.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_hash.h"
#include "liblog/log2.h"

// Digests of small files and attribute values for listings, through the listing digests of
// the hashing jobs.
struct os_dir_hash {
    // The wrapper owns the hashing state: deleting it frees the state, so release needs only
    // delete.
    mfile_hash *m;
    ~os_dir_hash() { mfile_hash_free(m); }
};

namespace {

constexpr size_t kDirPathMax = 4096;

// Returns nullptr when the algorithm cannot be set up. If the wrapper itself cannot be allocated,
// the state is freed here so that it does not leak.
os_dir_hash *hash_new(const char *algo, int64_t limit) {
    mfile_hash *m = mfile_hash_init(algo, limit);
    if (!m) return nullptr;
    auto *h = new (std::nothrow) os_dir_hash{m};
    if (!h) mfile_hash_free(m);
    return h;
}

void hash_text(os_dir_hash *h, const uint8_t *data, size_t n, char *out, size_t size) {
    mfile_hash_data(h->m, data, uint32_t(n), out, uint32_t(size));
}

// The digest field then reads "E=" followed by the library's code for errno, so a failed read
// shows in the listing instead of as an empty digest.
void hash_error(char *out, size_t size) {
    snprintf(out, size, "E=%d", static_cast<int>(os_verr_get(errno)));
}

void hash_file(os_dir_hash *h, int dirfd, const char *name, int64_t size, char *out,
               size_t out_size) {
    out[0] = 0;
    // Empty files, files above the job's limit and sizes that do not fit the 32-bit buffer length
    // get neither a digest nor an error.
    if (size <= 0 || size > h->m->limit || size > int64_t(UINT32_MAX)) return;
    uint8_t *buf = mfile_hash_buf(h->m, static_cast<uint32_t>(size));
    if (!buf) {
        errno = ENOMEM;
        hash_error(out, out_size);
        return;
    }
    // O_NOFOLLOW fails on an entry swapped for a link since it was listed, and O_NONBLOCK keeps a
    // FIFO put in its place from blocking the open.
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        hash_error(out, out_size);
        return;
    }
    // Only the listed size is read: a file that grew since fstatat is digested up to that size, a
    // shortened one over the bytes still there. Zero bytes read leaves the digest empty.
    ssize_t n = pread(fd, buf, static_cast<size_t>(size), 0);
    if (n < 0)
        hash_error(out, out_size);
    else if (n > 0)
        hash_text(h, buf, static_cast<size_t>(n), out, out_size);
    close(fd);
}

void hash_xattr(os_dir_hash *h, const char *path, const char *name, int64_t size, char *out,
                size_t out_size) {
    out[0] = 0;
    // Same bounds as hash_file, applied to the size of the attribute value.
    if (size <= 0 || size > h->m->limit || size > int64_t(UINT32_MAX)) return;
    uint8_t *buf = mfile_hash_buf(h->m, static_cast<uint32_t>(size));
    if (!buf) {
        errno = ENOMEM;
        hash_error(out, out_size);
        return;
    }
    int32_t n = os_xattr_get(path, name, buf, static_cast<uint32_t>(size));
    if (n < 0)
        hash_error(out, out_size);
    else if (n > 0)
        hash_text(h, buf, static_cast<size_t>(n), out, out_size);
}

// Keeps the trailing slash: "a/b/link" gives "a/b/", and a path with no slash gives "".
std::string dir_part(const std::string &p) {
    size_t cut = p.find_last_of('/');
    if (cut == std::string::npos) return "";
    return p.substr(0, cut + 1);
}

// Adds a slash only when dir does not already end in one; an empty dir yields the name alone.
std::string join(const std::string &dir, const char *name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Whether links are followed is up to the caller. An unknown mode is logged and then counted as a
// file.
uint32_t entry_type(const char *dir, const char *name, mode_t mode) {
    if (S_ISDIR(mode)) return OS_DIRENT_DIR;
    if (S_ISREG(mode)) return OS_DIRENT_FILE;
    if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) return OS_DIRENT_OTHER;
    log_err("pal", "dir=[%s] item=[%s] unrecognized mode 0x%x", dir, name,
            static_cast<unsigned>(mode));
    return OS_DIRENT_FILE;
}

// Link target of name in dirfd; relative targets made absolute against dir when asked.
void link_target(int dirfd, const char *dir, const char *name, bool absolute, char *out,
                 size_t size) {
    // size - 1 leaves room for the terminator, which readlinkat does not write; a longer target is
    // cut to fit.
    ssize_t n = readlinkat(dirfd, name, out, size - 1);
    if (n < 0) {
        out[0] = 0;
        return;
    }
    out[n] = 0;
    if (absolute && out[0] != '/') {
        std::string abs = join(dir, out);
        str_safecopy2(out, size, abs.c_str());
    }
}

void fill_xattrs(os_dir *d, os_dir_entry *e, const std::string &full) {
    // The first call asks only for the length of the name list; the +1 makes sure a terminator
    // follows the last name.
    ssize_t size = os_xattr_list(full.c_str(), nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size) + 1);
    int32_t n = os_xattr_list(full.c_str(), names.data(), static_cast<uint32_t>(size));
    if (n <= 0) return;
    std::string text;
    // Names are NUL-separated, so each step jumps past the name and its NUL. An attribute whose
    // value size cannot be read is left out.
    for (int32_t i = 0; i < n;) {
        const char *name = names.data() + i;
        int32_t vsize = os_xattr_get(full.c_str(), name, nullptr, 0);
        if (vsize >= 0) {
            char line[600];
            snprintf(line, sizeof line, "%s\t%s\t%lld", name, "X", static_cast<long long>(vsize));
            text += line;
            if ((d->flags & OS_DIR_DIGEST) && d->hash) {
                char dig[64];
                hash_xattr(d->hash, full.c_str(), name, vsize, dig, sizeof dig);
                text += "\t";
                text += dig;
            }
            text += "\n";
        }
        i += static_cast<int32_t>(strlen(name)) + 1;
    }
    // os_readdir frees this string before it reads the next entry.
    if (!text.empty()) e->xattr = os_strdup(text.c_str());
}

// With no pattern every name is accepted; otherwise pl_glob_match_list decides.
bool pattern_ok(const os_dir *d, const char *name) {
    return !d->pattern || pl_glob_match_list(name, d->pattern);
}

// Also frees a partly built listing: os_dir_open3 sets fd to -1 right after the zeroed allocation,
// so only what was actually opened or copied is closed or freed.
void release(os_dir *d) {
    if (!d) return;
    if (d->dir) closedir(d->dir);
    if (d->fd >= 0) close(d->fd);
    os_free(d->pattern);
    os_free(d->path);
    os_free(d->entry.xattr);
    delete d->hash;
    os_free(d);
}

// mkdir that treats a directory made meanwhile (by us earlier or by another thread) as success.
int mkdir_once(const char *path, mode_t mode) {
    // EEXIST for something that is not a directory stays a failure, with the mkdir errno restored
    // after stat.
    if (mkdir(path, mode) == 0) return 0;
    int eno = errno;
    struct stat st;
    if (eno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = eno;
    return -1;
}

} // namespace

// stat follows links: 1 for a directory or a link to one, 0 for anything else, and -1 with errno
// when the path cannot be stat'ed.
int32_t os_is_dir(const char *path) noexcept {
    struct stat st;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int32_t os_mkdir_ex(const char *path, uint32_t mode, int64_t uid, int64_t gid) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    // An existing path that is not a directory fails with EACCES, and nothing is created.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = EACCES;
        return -1;
    }
    // A failed mkdir is retried through mkdir_once, which turns a directory made meanwhile into
    // success; such a directory is not chowned.
    if (mkdir(path, static_cast<mode_t>(mode)) != 0) return mkdir_once(path, mode);
    // Ownership is set only when both uid and gid are given; -1 in either one skips chown.
    if (uid != -1 && gid != -1 &&
        chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        return -1;
    return 0;
}

int32_t os_mkdir(const char *path, uint32_t mode) noexcept {
    return os_mkdir_ex(path, mode, -1, -1);
}

int32_t os_mkdir_0755(const char *path) noexcept {
    return os_mkdir_ex(path, 0755, -1, -1);
}

int32_t os_mkdirs(const char *path) noexcept {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    char buf[kDirPathMax];
    // Paths of 4096 bytes or more fail with ENAMETOOLONG before any copy is made.
    if (strlen(path) >= kDirPathMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(buf, path);
    // Starting at buf + 1 skips a leading root slash. Each separator ends a prefix that is created
    // if missing: "/a/b/c" makes "/a", then "/a/b", then "/a/b/c" below. Backslashes count as
    // separators and are written back as '/'.
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/' && *p != '\\') continue;
        *p = 0;
        if (access(buf, F_OK) != 0 && mkdir_once(buf, 0755) != 0) return -1;
        *p = '/';
    }
    if (access(buf, F_OK) != 0 && mkdir_once(buf, 0755) != 0) return -1;
    return 0;
}

int32_t os_mkdirs_parent(const char *file_path) noexcept {
    if (!file_path) {
        errno = EINVAL;
        return -1;
    }
    const char *cut = nullptr;
    for (const char *p = file_path; *p; p++)
        if (*p == '/' || *p == '\\') cut = p;
    // A bare name has no parent to create and gives -1; a file directly under the root needs
    // nothing.
    if (!cut) return -1;
    if (cut == file_path) return 0; // the root
    std::string dir(file_path, static_cast<size_t>(cut - file_path));
    return os_mkdirs(dir.c_str());
}

int32_t os_rmdir(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return rmdir(path);
}

int32_t os_file_rmdir(const char *path) noexcept {
    return os_rmdir(path);
}

int32_t os_create_rmdir(const char *path) noexcept {
    return os_rmdir(path);
}

int32_t os_readlink(const char *path, char *out, uint32_t size) noexcept {
    if (!path || !out || size == 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = readlink(path, out, size - 1);
    if (n < 0) {
        out[0] = 0;
        return -1;
    }
    out[n] = 0;
    return static_cast<int32_t>(n);
}

int32_t os_readlink_abs(const char *path, char *out, uint32_t size) noexcept {
    if (os_readlink(path, out, size) < 0) return -1;
    if (out[0] == '/') return 0;
    // A relative target is taken from the link's own directory: link "x/l" pointing to "t" gives
    // "x/t". A link path with no slash leaves the target as it is.
    std::string abs = dir_part(path) + out;
    return str_safecopy(out, size, abs.c_str()) == 0 ? 0 : -1;
}

int32_t os_resolve_link(const char *path, char *out, uint32_t size) noexcept {
    if (!path || !out || size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (os_readlink_abs(path, out, size) == 0) return 0;
    // readlink fails with EINVAL on a path that is not a link, and in that case the path itself is
    // the result.
    if (errno != EINVAL) return -1; // EINVAL: not a link
    return str_safecopy(out, size, path) == 0 ? 0 : -1;
}

os_dir *os_dir_open3(const char *path, const char *pattern, const char *algo, int64_t limit,
                     uint32_t flags) noexcept {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    auto *d = static_cast<os_dir *>(os_malloc0(sizeof(os_dir)));
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    d->fd = -1;
    if (flags & OS_DIR_DIGEST) {
        // A digest listing needs the hash state, so an algorithm that cannot be set up fails the
        // open with EINVAL.
        d->hash = hash_new(algo, limit);
        if (!d->hash) {
            release(d);
            errno = EINVAL;
            return nullptr;
        }
    }
    char target[kDirPathMax];
    if (str_safecopy(target, sizeof target, path) != 0) {
        release(d);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    struct stat st;
    // If path is itself a link, it is resolved one step, so the listing's path and the base of the
    // entry paths are the target's.
    if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode) &&
        os_resolve_link(path, target, sizeof target) != 0) {
        int eno = errno;
        release(d);
        errno = eno;
        return nullptr;
    }
    // Three handles are set up: the DIR stream for reading names, stat for the directory's device
    // (compared by OS_DIR_MOUNT_MARK), and a descriptor used by fstatat, openat and readlinkat
    // relative to the directory. The errno of the failing step is kept across release.
    d->dir = opendir(target);
    if (!d->dir || stat(target, &st) != 0 ||
        (d->fd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        int eno = errno;
        release(d);
        errno = eno;
        return nullptr;
    }
    d->dev = st.st_dev;
    if (pattern && *pattern) d->pattern = os_strdup(pattern);
    d->path = os_strdup(target);
    d->flags = flags;
    // A pattern that was given but could not be copied fails the open rather than leaving the
    // listing unfiltered.
    if (!d->path || (pattern && *pattern && !d->pattern)) {
        release(d);
        errno = ENOMEM;
        return nullptr;
    }
    return d;
}

os_dir *os_dir_open(const char *path) noexcept {
    return os_dir_open3(path, nullptr, nullptr, 0, 0);
}

os_dir *os_dir_open_pattern(const char *path, const char *pattern) noexcept {
    return os_dir_open3(path, pattern, nullptr, 0, 0);
}

os_dir *os_dir_open2(const char *path, const char *pattern, uint32_t flags) noexcept {
    return os_dir_open3(path, pattern, nullptr, 0, flags);
}

os_dir_entry *os_readdir(os_dir *d) noexcept {
    chk_assert(d, nullptr);
    for (;;) {
        // The single entry in d is reused, so a returned pointer is valid only until the next call
        // or close; the previous entry's attribute text is freed here.
        os_free(d->entry.xattr);
        d->entry.xattr = nullptr;
        d->entry.link[0] = 0;
        // errno is cleared so that a nullptr return with errno 0 means the end of the directory,
        // and a nonzero errno means a read error.
        errno = 0;
        struct dirent *de = readdir(d->dir);
        if (!de) return nullptr;
        // pos counts every name read, filtered or not, so it matches the raw count that
        // os_dir_seek uses.
        d->pos++;
        if (!pattern_ok(d, de->d_name)) continue;
        os_dir_entry *e = &d->entry;
        memset(e, 0, sizeof *e);
        str_safecopy2(e->name, sizeof e->name, de->d_name);
        std::string full = join(d->path, de->d_name);
        struct stat st;
        // An entry that cannot be stat'ed, for example one removed meanwhile, is returned with
        // only its name set.
        if (fstatat(d->fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return e;
        uint32_t type;
        // What a link points to decides its kind and sparse mark; a dangling link is a file.
        struct stat target = st;
        if (S_ISLNK(st.st_mode)) {
            link_target(d->fd, d->path, de->d_name, d->flags & OS_DIR_LINK_ABS, e->link,
                        sizeof e->link);
            if (fstatat(d->fd, de->d_name, &target, 0) == 0) {
                type = entry_type(d->path, de->d_name, target.st_mode);
            } else {
                type = OS_DIRENT_FILE;
                target.st_blocks = 0;
                target.st_size = 0;
            }
            type |= OS_DIRENT_LINK;
        } else {
            type = entry_type(d->path, de->d_name, st.st_mode);
        }
        // The mask 0x1FF keeps bit 0x100, so only a plain directory (type 1) counts: a link to a
        // directory is 0x101 and is filtered and checked as a non-directory.
        bool is_dir = (type & 0x1FF) == OS_DIRENT_DIR;
        if ((d->flags & OS_DIR_FILES_ONLY) && is_dir) continue;
        if ((d->flags & OS_DIR_DIRS_ONLY) && !is_dir) continue;
        if (is_dir) {
            // A directory on a device other than the listed directory's, such as a mount point, is
            // marked as a link whose target is ".".
            if ((d->flags & OS_DIR_MOUNT_MARK) && !(type & OS_DIRENT_LINK) && st.st_dev != d->dev) {
                type |= OS_DIRENT_LINK;
                strcpy(e->link, ".");
            }
            if (d->flags & OS_DIR_SUBDIR_MARK) {
                int32_t r = os_dir_has_subdir(full.c_str());
                // A failed check is only logged; the directory is then left without the mark.
                if (r < 0)
                    LOG2(LOG2_VERB | LOG2_ERRNO, "pal",
                         "os_dir_is_has_subdir [%s] err: ", full.c_str());
                else if (r == 1)
                    type |= OS_DIRENT_HAS_SUBDIR;
            }
        } else if (static_cast<int64_t>(target.st_blocks) * 512 <
                   static_cast<int64_t>(target.st_size)) {
            // st_blocks counts 512-byte units, so a 1 MiB file with 8 blocks (4096 bytes)
            // allocated is marked sparse. A dangling link has both values zeroed above, so it
            // never is.
            type |= OS_DIRENT_SPARSE;
        }
        os_stat_from_sys(&st, &e->stat, false);
        e->stat.type = type;
        if (d->flags & (OS_DIR_XATTR | OS_DIR_DIGEST)) {
            // Only regular files are digested; S_ISREG on the lstat result leaves out links, even
            // links to regular files.
            if ((d->flags & OS_DIR_DIGEST) && d->hash && S_ISREG(st.st_mode))
                hash_file(d->hash, d->fd, de->d_name, st.st_size, e->digest, sizeof e->digest);
            // Attributes are listed for every kind of entry, directories included, whenever either
            // flag is set.
            fill_xattrs(d, e, full);
        }
        return e;
    }
}

int32_t os_dir_seek(os_dir *d, uint64_t pos) noexcept {
    chk_assert(d, -1);
    errno = 0;
    if (pos == d->pos) return 0;
    // Going back reopens the directory by path and reads from its start, because no stream offset
    // is kept.
    if (pos < d->pos) {
        DIR *again = opendir(d->path);
        if (!again) return -1;
        closedir(d->dir);
        d->dir = again;
        d->pos = 0;
    }
    while (d->pos < pos) {
        // Positions are raw entry counts with no pattern or kind filter. Reaching the end before
        // pos returns 0 with pos at the entry count; a read error returns -1.
        if (!readdir(d->dir)) return errno ? -1 : 0;
        d->pos++;
    }
    return 0;
}

uint64_t os_dir_tell(const os_dir *d) noexcept {
    return d ? d->pos : 0;
}

const char *os_dir_get_path(const os_dir *d) noexcept {
    return d ? d->path : nullptr;
}

int32_t os_dir_close(os_dir *d) noexcept {
    release(d);
    return 0;
}

int32_t os_ldirent(const char *path, uint32_t flags, os_dir_entry *e) noexcept {
    if (!path || !e) {
        errno = EINVAL;
        return -1;
    }
    char p[kDirPathMax];
    if (str_safecopy(p, sizeof p, path) != 0) return -1;
    size_t len = strlen(p);
    // A trailing separator is dropped except for "/" itself, so "a/b/" names "b".
    if (len > 1 && (p[len - 1] == '/' || p[len - 1] == '\\')) p[len - 1] = 0;
    struct stat st;
    // lstat is used, so a link describes itself, with its target in e->link.
    if (lstat(p, &st) != 0) return -1;
    // e must be zeroed or come from an earlier call, because its attribute string is freed before
    // the entry is cleared.
    os_free(e->xattr);
    memset(e, 0, sizeof *e);
    os_stat_from_sys(&st, &e->stat, true);
    const char *name = strrchr(p, '/');
    // The name is the last component, or the whole path for "/" or for a name with no '/'.
    str_safecopy2(e->name, sizeof e->name, name && name[1] ? name + 1 : p);
    if (S_ISLNK(st.st_mode)) {
        if (flags & OS_DIR_LINK_ABS)
            os_readlink_abs(p, e->link, sizeof e->link);
        else
            os_readlink(p, e->link, sizeof e->link);
    }
    if ((flags & OS_DIR_SUBDIR_MARK) && S_ISDIR(st.st_mode)) {
        int32_t r = os_dir_has_subdir(p);
        if (r < 0)
            LOG2(LOG2_VERB | LOG2_ERRNO, "pal", "os_dir_is_has_subdir [%s] err: ", p);
        else if (r == 1)
            e->stat.type |= OS_DIRENT_HAS_SUBDIR;
    }
    return 0;
}

int32_t os_dir_has_subdir(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // fdopendir takes over fd, so closedir below closes it; fd is closed by hand only when
    // fdopendir fails.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -1;
    }
    int32_t found = 0;
    // "." and ".." are skipped. Entries whose type the file system does not report are stat'ed
    // without following links, so a link to a directory does not count.
    while (struct dirent *de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        bool is_dir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}

int32_t os_dir_remove_old(const char *dir, const char *pattern, uint32_t keep) noexcept {
    // Only names matching the pattern are listed; links and entries that are not regular files are
    // skipped below.
    os_dir *d = os_dir_open2(dir, pattern, OS_DIR_FILES_ONLY);
    if (!d) return -1;
    std::vector<std::string> names;
    while (os_dir_entry *e = os_readdir(d))
        if ((e->stat.type & 0x1FF) == OS_DIRENT_FILE && !(e->stat.type & OS_DIRENT_LINK))
            names.emplace_back(e->name);
    // The path is copied before the close, which frees it.
    std::string base = d->path;
    os_dir_close(d);
    // Names are sorted bytewise, and all but the last keep names are unlinked: 5 names with keep 2
    // removes the first 3. Unlink results do not change the return value.
    std::sort(names.begin(), names.end());
    if (names.size() > keep) {
        for (size_t i = 0; i < names.size() - keep; i++)
            unlink(join(base, names[i].c_str()).c_str());
    }
    return 0;
}

int32_t os_path_dir_of(char *out, uint32_t size, const char *base, const char *rel) noexcept {
    if (!out || size == 0 || !base || !rel) {
        errno = EINVAL;
        return -1;
    }
    // Backslashes become '/' and runs of slashes collapse, so "a//b\c" gives "a/b/c".
    auto clean = [](const char *s) {
        std::string t(s);
        for (char &c : t)
            if (c == '\\') c = '/';
        std::string o;
        for (char c : t)
            if (!(c == '/' && !o.empty() && o.back() == '/')) o.push_back(c);
        return o;
    };
    std::string b = clean(base), r = clean(rel);
    std::string result;
    if (r == ".") {
        result = b;
    } else if (r == "..") {
        if (b == "/") {
            result = "/";
        } else {
            std::string t = b;
            while (t.size() > 1 && t.back() == '/')
                t.pop_back();
            size_t cut = t.find_last_of('/');
            result = cut == std::string::npos ? "." : (cut == 0 ? "/" : t.substr(0, cut));
        }
    } else if (!r.empty() && r[0] == '/') {
        result = r;
    } else {
        result = join(b, r.c_str());
    }
    // Only relative results are checked on disk. They must exist, and a non-directory is cut to
    // its directory: "d/file" gives "d", "file" gives ".". Absolute results are not checked.
    if (result.empty() || result[0] != '/') {
        struct stat st;
        if (stat(result.c_str(), &st) != 0) {
            os_verr_set(VERR_PATH_NOT_FOUND);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            size_t cut = result.find_last_of('/');
            result = cut == std::string::npos ? "." : result.substr(0, cut);
        }
    }
    // The result always ends with a slash.
    if (result.empty() || result.back() != '/') result += '/';
    return str_safecopy(out, size, result.c_str()) == 0 ? 0 : -1;
}

char *os_realpath_in(const char *dir, const char *path, char *out) noexcept {
    if (!out) return out;
    out[0] = 0;
    if (!dir || !path) return out;
    // chdir changes the working directory of the whole process, so the change is made while
    // holding os_cwd_mutex. The old directory is kept as a descriptor and restored with fchdir.
    mutex_guard lock(os_cwd_mutex());
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) return out;
    // If dir cannot be entered, out stays "".
    if (chdir(dir) == 0) {
        os_realpath(path, out);
        if (fchdir(here) != 0) log_err("pal", "fchdir back error\n");
    }
    close(here);
    return out;
}
