// Whole-file reads and writes with every step checked, copies, creation with parent folders,
// temporary files with random names, links, attributes and removal.

#include "libpal/os/os_file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/os_mem.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"

namespace {

struct util_file_closer {
    // Deleter for file_ptr, so read paths close their stream on every return. The copy's
    // destination is closed by hand because the result of its fclose is checked.
    void operator()(FILE *fp) const noexcept { fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, util_file_closer>;

bool has_sep(const char *path) {
    return strpbrk(path, "/\\") != nullptr;
}

// Parent directories of a file path, when it names any.
void make_parents(const char *path) {
    // A bare name lives in the current directory and needs no parent. If a parent cannot be made,
    // the open that follows is what fails.
    if (has_sep(path)) os_mkdirs_parent(path);
}

// Reads the whole stream; false on a read error.
bool read_all(FILE *fp, std::string *out) {
    char chunk[4096];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, fp);
        out->append(chunk, n);
        // A short read ends the loop, either at end of file or on an error. ferror tells which,
        // and data read before an error is already appended.
        if (n < sizeof chunk) return !ferror(fp);
    }
}

void *read_file(const char *path, const char *mode, uint32_t *len, bool text) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    file_ptr fp(fopen(path, mode));
    if (!fp) return nullptr;
    std::string data;
    if (!read_all(fp.get(), &data)) return nullptr;
    // For text, an empty file gives null, the same as a failure, and errno is left as it was. A
    // binary read of an empty file returns a one-byte buffer holding only the terminator.
    if (text && data.empty()) return nullptr;
    // One extra byte holds a NUL, so binary data can also be used as a string; *len counts only
    // the data.
    char *out = static_cast<char *>(os_malloc(data.size() + 1));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, data.data(), data.size());
    out[data.size()] = 0;
    if (len) *len = static_cast<uint32_t>(data.size());
    return out;
}

// Writes and closes, checking every step: a full disk often shows only at flush or close.
int32_t write_file(const char *path, const char *mode, const void *data, size_t len) {
    // A null data pointer is allowed when the length is 0, which creates or empties the file.
    if (!path || (!data && len)) {
        errno = EINVAL;
        return -1;
    }
    make_parents(path);
    FILE *fp = fopen(path, mode);
    if (!fp) return -1;
    bool ok = len == 0 || fwrite(data, 1, len, fp) == len;
    ok = fflush(fp) == 0 && ok;
    // errno is captured before fclose, so a successful close cannot change it; a failing close
    // reports its own error instead.
    int eno = errno;
    if (fclose(fp) != 0) {
        eno = errno;
        ok = false;
    }
    errno = eno;
    return ok ? 0 : -1;
}

// Random letters and digits from the kernel, so that concurrent processes do not walk the same
// name sequence.
void random_alnum(char *out, size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t raw[64];
    // At most 64 characters are produced, so out needs room for n + 1 bytes including the
    // terminator.
    if (n > sizeof raw) n = sizeof raw;
    size_t got = 0;
    while (got < n) {
        // getrandom may fill fewer bytes than requested and is called again for the rest; EINTR is
        // retried.
        ssize_t r = getrandom(raw + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // No kernel generator: fall back to a clock-seeded mix.
            uint64_t x = static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(out);
            // Xorshift steps, seeded from the time and the buffer address, fill only the bytes not
            // yet obtained.
            for (; got < n; got++) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                raw[got] = static_cast<uint8_t>(x);
            }
            break;
        }
        got += static_cast<size_t>(r);
    }
    for (size_t i = 0; i < n; i++)
        out[i] = alphabet[raw[i] % (sizeof alphabet - 1)];
    out[n] = 0;
}

// Create-only: with O_EXCL an existing name fails with EEXIST instead of being opened, and
// O_NOFOLLOW refuses a symbolic link as the final component.
constexpr int kTempOpen = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Items of a NUL-separated name; -1 for more than 3.
int split_zz(const char *zz, char *items[3]) {
    return str_split_zz(zz, items, 3, nullptr);
}

uint32_t attr_mode(const os_file_attr *a) {
    // The alternate mode field is used whenever the kind carries OS_ATTR_ALT_MODE.
    return (a->kind & OS_ATTR_ALT_MODE) ? a->alt_mode : a->mode;
}

int32_t set_path_times(const char *path, const os_file_time times[2], int at_flags) {
    if (!path || !times) {
        errno = EINVAL;
        return -1;
    }
    struct timespec ts[2];
    // Entry 0 becomes the access time and entry 1 the modification time, the order utimensat
    // expects. Nanoseconds pass through unchanged.
    for (int i = 0; i < 2; i++) {
        ts[i].tv_sec = static_cast<time_t>(times[i].sec);
        ts[i].tv_nsec = static_cast<long>(times[i].nsec);
    }
    return utimensat(AT_FDCWD, path, ts, at_flags);
}

} // namespace

char *os_file_read_text(const char *path) noexcept {
    // The "e" in the mode is the glibc extension that opens the stream close-on-exec. Only the
    // empty-file rule of read_file tells this call apart from a binary read.
    return static_cast<char *>(read_file(path, "re", nullptr, true));
}

void *os_file_read_bin(const char *path, uint32_t *len) noexcept {
    return read_file(path, "rbe", len, false);
}

void *os_file_read_bin_z(const char *path) noexcept {
    // For callers that do not need the length; the added NUL still terminates the data.
    return read_file(path, "rbe", nullptr, false);
}

int32_t os_file_write_text(const char *path, const char *text) noexcept {
    // A null text writes an empty file, because write_file accepts a null pointer with length 0.
    return write_file(path, "we", text, text ? strlen(text) : 0);
}

int32_t os_file_write_bin(const char *path, const void *data, uint32_t len) noexcept {
    return write_file(path, "wbe", data, len);
}

int32_t os_file_copy(const char *src, const char *dst) noexcept {
    if (!src || !dst || !*dst) {
        errno = EINVAL;
        return -1;
    }
    std::string to(dst);
    // A destination ending in a separator is treated as a directory, and the source's name after
    // its last '/' is appended. Example: "/a/b.txt" copied to "out/" lands at "out/b.txt".
    if (to.back() == '/' || to.back() == '\\') {
        const char *name = strrchr(src, '/');
        to += name ? name + 1 : src;
    }
    file_ptr in(fopen(src, "rbe"));
    if (!in) return -1;
    // Opening the source itself for writing would truncate it before the first read.
    if (os_same_file(src, to.c_str())) {
        errno = EINVAL;
        return -1;
    }
    make_parents(to.c_str());
    // The destination is created or truncated. After a failed copy, whatever was already written
    // stays behind.
    FILE *out = fopen(to.c_str(), "wb+e");
    if (!out) return -1;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, in.get());
        // Each chunk is written before the loop checks whether it was short, so the last partial
        // chunk is not lost.
        if (n && fwrite(chunk, 1, n, out) != n) {
            ok = false;
            break;
        }
        if (n < sizeof chunk) {
            if (ferror(in.get())) ok = false;
            break;
        }
    }
    // Flush and close are checked even after a failed write, and errno ends as that of the last
    // step that failed.
    int eno = errno;
    if (fflush(out) != 0) {
        eno = errno;
        ok = false;
    }
    if (fclose(out) != 0) {
        eno = errno;
        ok = false;
    }
    errno = eno;
    return ok ? 0 : -1;
}

int32_t os_fp_skip_bom(FILE *fp) noexcept {
    if (!fp) return -1;
    unsigned char b[3];
    // Returns 1 with the stream positioned after the three UTF-8 BOM bytes. Otherwise it rewinds
    // to offset 0, not to the earlier position, so it belongs at the start of a file.
    if (fread(b, 1, 3, fp) == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return 1;
    fseek(fp, 0, SEEK_SET);
    return 0;
}

int32_t os_fp_write_bom(FILE *fp) noexcept {
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    if (!fp) return -1;
    return fwrite(bom, 1, 3, fp) == 3 ? 0 : -1;
}

int32_t os_file_create_empty(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    // An existing non-directory keeps its content and counts as success; a directory at the path
    // fails with EACCES.
    if (stat(path, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return 0;
        errno = EACCES;
        return -1;
    }
    make_parents(path);
    // O_EXCL keeps this open from truncating a file that appeared after the stat.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Made meanwhile by someone else: it exists, which is all that was asked.
        if (errno == EEXIST && stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) return 0;
        return -1;
    }
    return close(fd) == 0 ? 0 : -1;
}

int32_t os_file_create_truncate(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    make_parents(path);
    // Unlike os_file_create_empty, an existing file is cut to length zero. Mode 0644, minus the
    // umask, applies only when the file is created.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    return close(fd) == 0 ? 0 : -1;
}

int32_t os_file_touch(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // The file is created only when os_file_exists reports it missing. A directory or any other
    // error is left for the open below to decide.
    if (os_file_exists(path) == 2 && os_file_create_empty(path) != 0) return -1;
    os_file *f = os_file_open(path, OS_O_RO | OS_O_NAME_NO_FMT);
    if (!f) return -1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    os_file_times t{};
    // Access and modification times both become the current time; ctime stays zero in the record.
    t.atime = {static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
    t.mtime = t.atime;
    bool ok = os_file_set_times(f, &t);
    // errno from setting the times survives the close.
    int eno = errno;
    os_file_close(f);
    errno = eno;
    return ok ? 0 : -1;
}

os_file *os_file_open_temp(const char *base, char *name, uint32_t name_len) noexcept {
    if (!base || !name || name_len == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // Each try appends '_' and 16 random characters to base, with no extension. Only EEXIST leads
    // to another try, up to 256 in all.
    for (int i = 0; i < 256; i++) {
        char rnd[17];
        random_alnum(rnd, 16);
        std::string path = std::string(base) + "_" + rnd;
        os_file *file = os_file_open_raw(
            path.c_str(), OS_PO_RDWR | OS_PO_CREAT | OS_PO_EXCL | OS_PO_NOFOLLOW | OS_PO_CLOEXEC,
            0600);
        if (!file) {
            // Only a name that is taken deserves another try; a missing directory, a full or
            // read-only disk will not change.
            if (errno != EEXIST) {
                name[0] = 0;
                return nullptr;
            }
            continue;
        }
        str_safecopy(name, name_len, os_file_get_name(file));
        return file;
    }
    errno = EEXIST;
    name[0] = 0;
    return nullptr;
}

int32_t os_file_create_temp_in(const char *dir, const char *ext, char *name,
                               uint32_t name_len) noexcept {
    if (!dir || !name || name_len == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string prefix(dir);
    // A separator is added unless dir already ends in one. An empty dir gives a name relative to
    // the current directory.
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') prefix += '/';
    for (int i = 0; i < 256; i++) {
        char rnd[16];
        random_alnum(rnd, 15);
        std::string path = prefix + rnd;
        if (ext && *ext) {
            // ext works with or without its leading dot: "txt" and ".txt" both give a name ending
            // in ".txt".
            if (*ext != '.') path += '.';
            path += ext;
        }
        int fd = open(path.c_str(), kTempOpen, 0600);
        if (fd < 0) {
            if (errno != EEXIST) {
                name[0] = 0;
                return -1;
            }
            continue;
        }
        // Only the name is returned: the descriptor is closed and the empty file stays in place.
        close(fd);
        // A path that does not fit into name is removed again rather than left behind with no name
        // to find it by.
        if (str_safecopy(name, name_len, path.c_str()) != 0) {
            unlink(path.c_str());
            errno = ENAMETOOLONG;
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    name[0] = 0;
    return -1;
}

int32_t os_set_file_fstat(os_file *f, const os_file_attr *a) noexcept {
    if (!f || !a) {
        errno = EINVAL;
        return -1;
    }
    int32_t rc = 0;
    // Times are set in whole seconds, with nanoseconds 0. All three steps run even after one of
    // them fails, and any failure makes the result -1.
    os_file_times t{};
    t.atime.sec = a->atime;
    t.mtime.sec = a->mtime;
    t.ctime.sec = a->ctime;
    if (!os_file_set_times(f, &t)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "futime err: ");
        rc = -1;
    }
    // The owner goes first: changing it clears the set-id bits the mode may carry.
    uint32_t mode = attr_mode(a);
    if (!os_file_chown(f, a->uid, a->gid)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "fchown uid=%u gid=%u err: ", a->uid, a->gid);
        rc = -1;
        // After a failed chown, the mode applied below is the requested one without its
        // set-user-ID and set-group-ID bits.
        mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    }
    if (!os_file_chmod(f, mode)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "fchmod mode=0x%x err: ", mode);
        rc = -1;
    }
    return rc;
}

int32_t os_set_file_lstat(const char *path, const os_file_attr *a) noexcept {
    if (!path || !a) {
        errno = EINVAL;
        return -1;
    }
    int32_t rc = 0;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(a->atime);
    // A time of zero becomes UTIME_OMIT, which leaves that timestamp unchanged.
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself.
    ts[0].tv_nsec = a->atime ? 0 : UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(a->mtime);
    ts[1].tv_nsec = a->mtime ? 0 : UTIME_OMIT;
    if (utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "lutime [%s] err: ", path);
        rc = -1;
    }
    uint32_t mode = attr_mode(a);
    // lchown changes the link itself, not its target. On failure, the set-id bits are dropped as
    // in os_set_file_fstat.
    if (lchown(path, a->uid, a->gid) != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "lchown [%s] uid=%u gid=%u err: ", path, a->uid, a->gid);
        rc = -1;
        mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    }
    // Linux links carry no mode of their own: only other files get one.
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) {
        // Only the bits in 07777 reach chmod, and a chmod failure returns at once. If lstat fails,
        // the mode step is skipped and rc stands.
        if (chmod(path, static_cast<mode_t>(mode & 07777)) != 0) {
            LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "lchmod [%s] mode=0x%x err: ", path, mode);
            return -1;
        }
    }
    return rc;
}

int32_t os_set_times(const char *path, const os_file_time times[2]) noexcept {
    // Follows a final symbolic link, so the target's times change.
    return set_path_times(path, times, 0);
}

int32_t os_set_ltimes(const char *path, const os_file_time times[2]) noexcept {
    // Changes the times of a final symbolic link itself.
    return set_path_times(path, times, AT_SYMLINK_NOFOLLOW);
}

int32_t os_create_junction(const char *target, const char *path) noexcept {
    // Always fails: the log names path before target, and the error code set is
    // VERR_NOT_SUPPORTED.
    log_err("pal", "os_create_junction [%s]->[%s] error: not supported\n", path ? path : "",
            target ? target : "");
    os_verr_set(VERR_NOT_SUPPORTED);
    return -1;
}

int32_t os_create_hardlink_ex(const char *from, const char *to) noexcept {
    (void)from;
    (void)to;
    // Always fails with VERR_NOT_SUPPORTED and touches neither path.
    os_verr_set(VERR_NOT_SUPPORTED);
    return -1;
}

int32_t os_create_file_or_dir(const char *path, const os_file_attr *a) noexcept {
    if (!path || !a) {
        errno = EINVAL;
        return -1;
    }
    // When the low nine kind bits equal DIR, the directory and its parents are made, and
    // attributes are then set through the path without following links.
    if ((a->kind & 0x1FF) == OS_ATTR_DIR) {
        if (os_mkdirs(path) != 0) return -1;
        return os_set_file_lstat(path, a);
    }
    if (a->kind & OS_ATTR_SYMLINK) {
        // Whatever is at path is removed first, trying rmdir and then unlink, because symlink
        // fails on an existing name. A non-empty directory stays, and symlink then fails.
        if (rmdir(path) != 0) unlink(path);
        if (a->kind & OS_ATTR_JUNCTION) return os_create_junction(a->link, path);
        if (!a->link || symlink(a->link, path) != 0) {
            if (!a->link) errno = EINVAL;
            return -1;
        }
        return os_set_file_lstat(path, a);
    }
    // Anything else becomes a regular file, truncated if it exists, with attributes set through
    // the open file.
    os_file *f = os_file_open(path, OS_O_WO | OS_O_TRUNC | OS_O_CREAT | OS_O_FORCE_OPEN);
    if (!f) return -1;
    int32_t rc = os_set_file_fstat(f, a);
    int eno = errno;
    // A failing close makes the result -1 with the close's own errno; otherwise the errno from the
    // attribute step is restored.
    if (!os_file_close(f)) return -1;
    errno = eno;
    return rc;
}

int32_t os_create_file_or_dir_zz(const char *path, const os_file_attr *a) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    char *items[3] = {};
    int n = split_zz(path, items);
    if (n == 1) return os_create_file_or_dir(path, a);
    // Three items with kind "X" and a non-empty third item set that extended attribute on the
    // first item, with an empty value.
    if (n >= 2 && strcmp(items[1], "X") == 0 && n == 3 && *items[2])
        return os_xattr_set(items[0], items[2], "", 0);
    if (n >= 2 && strcmp(items[1], "S") == 0) {
        os_verr_set(VERR_NOT_SUPPORTED);
        return -1;
    }
    // Every other form, including kind "A", is rejected as an invalid parameter.
    os_verr_set(VERR_INVALID_PARAMETER);
    return -1;
}

int32_t os_remove(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // remove deletes a file or an empty directory.
    return remove(path);
}

int32_t os_remove_any(const char *path) noexcept {
    if (os_remove(path) == 0) return 0;
    // rmdir is tried as a second step whenever remove fails.
    return path ? rmdir(path) : -1;
}

int32_t os_remove_zz(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    char *items[3] = {};
    int n = split_zz(path, items);
    if (n <= 0) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (n == 1) return os_remove(items[0]);
    // With only two items, the attribute name passed is empty.
    if (strcmp(items[1], "X") == 0) return os_xattr_del(items[0], n == 3 ? items[2] : "");
    os_verr_set(VERR_NOT_SUPPORTED);
    return -1;
}

int32_t os_remove_name(const char *path, bool plain) noexcept {
    // plain skips the NUL-separated parsing and removes the path as it stands.
    return plain ? os_remove(path) : os_remove_zz(path);
}

int32_t os_unlink(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return unlink(path);
}

int32_t os_rename(const char *from, const char *to) noexcept {
    if (!from || !to) {
        errno = EINVAL;
        return -1;
    }
    return rename(from, to);
}

int32_t os_rename_ex(const char *from, const char *to, bool overwrite) noexcept {
    if (!from || !to) {
        errno = EINVAL;
        return -1;
    }
    // With overwrite, an existing destination is replaced, as rename does.
    if (overwrite) return rename(from, to);
    // Checked and renamed in one step where the file system can.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL or ENOSYS, which mean RENAME_NOREPLACE is not available, lead to the two-step
    // check-then-rename below.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st;
    // lstat is used so that a destination which is a dangling link still counts as existing.
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

int32_t os_link(const char *from, const char *to) noexcept {
    if (!from || !to) {
        errno = EINVAL;
        return -1;
    }
    return link(from, to);
}

int32_t os_symlink(const char *target, const char *path) noexcept {
    if (!target || !path) {
        errno = EINVAL;
        return -1;
    }
    return symlink(target, path);
}

int32_t os_symlink_attr(const char *target, const char *path, const os_file_attr *a) noexcept {
    if (os_symlink(target, path) != 0) return -1;
    // If setting the attributes fails, the link stays in place and -1 is returned.
    return a ? os_set_file_lstat(path, a) : 0;
}

int32_t os_mknod(const char *path, uint32_t mode, uint64_t dev) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return mknod(path, static_cast<mode_t>(mode), static_cast<dev_t>(dev));
}

int32_t os_mkfifo(const char *path, uint32_t mode) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return mkfifo(path, static_cast<mode_t>(mode));
}

int32_t os_chmod(const char *path, uint32_t mode) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return chmod(path, static_cast<mode_t>(mode));
}

int32_t os_lchmod(const char *path, uint32_t mode) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
}

int32_t os_chown(const char *path, uint32_t uid, uint32_t gid) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return chown(path, uid, gid);
}

int32_t os_lchown(const char *path, uint32_t uid, uint32_t gid) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return lchown(path, uid, gid);
}

uint32_t os_umask(uint32_t mask) noexcept {
    // Returns the previous mask, as umask does; the new mask applies to the whole process.
    return umask(static_cast<mode_t>(mask));
}

int32_t os_truncate(const char *path, int64_t len) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return truncate(path, len);
}

int32_t os_file_set_attr_noop(const char *path, uint32_t attr) noexcept {
    (void)path;
    (void)attr;
    // Does nothing and always reports success.
    return 0;
}

int32_t os_file_flush_dir_noop(const char *path) noexcept {
    (void)path;
    // Does nothing and always reports success.
    return 0;
}
