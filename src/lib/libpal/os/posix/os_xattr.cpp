// Extended attributes listed, read, written and removed on the path itself, and the "xattr"
// file kind over one attribute value.

#include "libpal/os/posix/os_xattr.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/pl_assert.h"
#include "liblog/log2.h"

namespace {

// Linux keeps user attributes under the "user." prefix.
std::string user_name(const char *name) {
    // Every get, set and remove below goes through this, so callers name an attribute without its
    // prefix: "foo" is accessed as "user.foo"; a null name is taken as empty.
    return std::string("user.") + (name ? name : "");
}

// Namespaces other than user and system give nullptr, which os_xattr_list_ns rejects with EINVAL.
const char *ns_prefix(int32_t ns) {
    switch (ns) {
    case OS_XATTR_NS_USER:
        return "user.";
    case OS_XATTR_NS_SYSTEM:
        return "system.";
    default:
        return nullptr;
    }
}

// Used by init on each failure path and by xattr_exit; a null record is ignored.
void xattr_file_free(os_xattr_file *h) {
    if (!h) return;
    os_free(h->path);
    os_free(h->name);
    mem_buf_free(h->value);
    os_free(h);
}

// Opening with OS_O_RO takes a snapshot: the value's size is asked first, a buffer one byte larger
// is made and the value is read into it, so later reads come from memory. Otherwise
// os_file_create_empty(path) must succeed and nothing is read; writes then go straight to the
// attribute. Each failure frees the record and keeps the failing call's errno, or sets ENOMEM.
os_fh xattr_init_zz(const char *path, const char *kind, const char *attr, uint32_t flags) {
    chk_assert(path && attr, 0);
    (void)kind;
    auto *h = static_cast<os_xattr_file *>(os_malloc0(sizeof(os_xattr_file)));
    if (!h) {
        errno = ENOMEM;
        return 0;
    }
    h->path = os_strdup(path);
    h->name = os_strdup(attr);
    if (!h->path || !h->name) {
        xattr_file_free(h);
        errno = ENOMEM;
        return 0;
    }
    if (flags & OS_O_RO) {
        int32_t size = os_xattr_get(path, attr, nullptr, 0);
        if (size < 0) {
            int eno = errno;
            xattr_file_free(h);
            errno = eno;
            return 0;
        }
        // One byte more than the value, so the buffer size is never 0, even for an empty value.
        h->value = mem_buf_new(static_cast<size_t>(size) + 1);
        if (!h->value) {
            xattr_file_free(h);
            errno = ENOMEM;
            return 0;
        }
        if (size > 0) {
            // The value may have grown since its size was asked; os_xattr_get then fails with
            // ERANGE and so does the open. The length is set to what was actually read, which may
            // be less.
            int32_t n = os_xattr_get(path, attr, h->value->data, static_cast<uint32_t>(size));
            if (n < 0) {
                int eno = errno;
                xattr_file_free(h);
                errno = eno;
                return 0;
            }
            mem_buf_set_len(h->value, static_cast<size_t>(n));
        }
    } else if (os_file_create_empty(path) != 0) {
        int eno = errno;
        xattr_file_free(h);
        errno = eno;
        return 0;
    }
    return reinterpret_cast<os_fh>(h);
}

// The handle is the record's address.
inline os_xattr_file *rec(os_fh file) {
    return reinterpret_cast<os_xattr_file *>(file);
}

bool xattr_exit(os_fh file) {
    xattr_file_free(rec(file));
    return true;
}

// An attribute opened for writing has no value to read.
bool has_value(os_xattr_file *h) {
    if (h->value) return true;
    errno = EBADF;
    return false;
}

// Copies from the snapshot at pos and advances it: a 10-byte value read with len 4 from pos 8
// gives 2 bytes and pos 10, and the next read returns 0.
int32_t xattr_read(os_fh file, void *buf, uint32_t len) {
    os_xattr_file *h = rec(file);
    chk_assert(h && buf, -1);
    if (!has_value(h)) return -1;
    size_t total = h->value->len;
    if (h->pos >= total) return 0;
    size_t n = total - h->pos;
    if (n > len) n = len;
    memcpy(buf, h->value->data + h->pos, n);
    h->pos += static_cast<uint32_t>(n);
    return static_cast<int32_t>(n);
}

// Sets pos to off before reading, so unlike pread it moves the handle's position; an off above
// UINT32_MAX is refused with EINVAL, as it is stored as an uint32_t.
int32_t xattr_pread(os_fh file, void *buf, uint32_t len, int64_t off) {
    os_xattr_file *h = rec(file);
    chk_assert(h, -1);
    if (off < 0 || off > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    h->pos = static_cast<uint32_t>(off);
    return xattr_read(file, buf, len);
}

// Each write replaces the whole value, never appends: writes of 5 and then 3 bytes leave a 3-byte
// value and pos 3. len 0 leaves the value as it was. The snapshot is not updated, so reads and
// size on this handle still show the value taken at open.
int32_t xattr_writ(os_fh file, const void *buf, uint32_t len) {
    os_xattr_file *h = rec(file);
    chk_assert(h && buf, -1);
    if (len == 0) return 0;
    if (os_xattr_set(h->path, h->name, buf, len) != 0) return -1;
    h->pos = len;
    return static_cast<int32_t>(len);
}

// Only offset 0 is accepted, since a write replaces the value in one piece; any other offset logs
// an error and fails.
int32_t xattr_pwrit(os_fh file, const void *buf, uint32_t len, int64_t off) {
    os_xattr_file *h = rec(file);
    chk_assert(h, -1);
    if (off != 0) {
        log_err("pal", "Must be written from scratch and completed in one go.\n");
        return -1;
    }
    h->pos = 0;
    return xattr_writ(file, buf, len);
}

// Sync and truncate always fail and seek always gives -1: the position moves only through reads
// and writes.
bool xattr_sync(os_fh) {
    return false;
}
bool xattr_truncate(os_fh, int64_t) {
    return false;
}
int64_t xattr_seek(os_fh, int64_t, int32_t) {
    return -1;
}

int64_t xattr_offset(os_fh file) {
    os_xattr_file *h = rec(file);
    chk_assert(h, -1);
    return h->pos;
}

// The snapshot's size; a handle opened for writing fails with EBADF.
int64_t xattr_size(os_fh file) {
    os_xattr_file *h = rec(file);
    chk_assert(h, -1);
    if (!has_value(h)) return -1;
    return static_cast<int64_t>(h->value->len);
}

// GET_ERR_CLASS passes the errno current at the call to os_file_err_class, so it must be asked
// right after the failing call. GET_INFO needs the snapshot and reports it as a regular file.
bool xattr_ioctl(os_fh file, uint32_t code, void *buf, uint32_t len) {
    os_xattr_file *h = rec(file);
    chk_assert(h, false);
    if (code == OS_FILE_GET_ERR_CLASS) {
        chk_assert(buf && len >= sizeof(uint32_t), false);
        *static_cast<uint32_t *>(buf) = os_file_err_class(0, errno);
        return true;
    }
    if (code == OS_FILE_GET_INFO) {
        chk_assert(buf && len >= sizeof(os_file_info), false);
        if (!has_value(h)) return false;
        os_file_info *info = static_cast<os_file_info *>(buf);
        memset(info, 0, sizeof *info);
        info->type = OS_FILE_TYPE_FILE;
        info->size = h->value->len;
        info->pos = h->pos;
        info->block_size = 512;
        return true;
    }
    return false;
}

} // namespace

// The size is asked first; with no buffer, len 0, an empty value or an error, that answer is
// returned as it is. A value larger than len fails with ERANGE before the buffer is touched, e.g.
// a 20-byte value with len 16.
int32_t os_xattr_get(const char *path, const char *name, void *buf, uint32_t len) noexcept {
    if (!path || !name) {
        errno = EINVAL;
        return -1;
    }
    std::string n = user_name(name);
    ssize_t size = lgetxattr(path, n.c_str(), nullptr, 0);
    if (!buf || len == 0 || size <= 0) return static_cast<int32_t>(size);
    if (size > static_cast<ssize_t>(len)) {
        errno = ERANGE;
        return -1;
    }
    return static_cast<int32_t>(lgetxattr(path, n.c_str(), buf, len));
}

// Null data is allowed only with len 0, which stores an empty value; flags 0 lets lsetxattr create
// the attribute or replace it.
int32_t os_xattr_set(const char *path, const char *name, const void *data, uint32_t len) noexcept {
    if (!path || !name || (!data && len)) {
        errno = EINVAL;
        return -1;
    }
    return lsetxattr(path, user_name(name).c_str(), data ? data : "", len, 0);
}

int32_t os_xattr_del(const char *path, const char *name) noexcept {
    if (!path || !name) {
        errno = EINVAL;
        return -1;
    }
    return lremovexattr(path, user_name(name).c_str());
}

// Copies the names of one namespace, prefix cut off and each followed by a NUL, into buf and
// returns the bytes used. Without a buffer it returns the raw list size of every namespace, which
// bounds the filtered size: raw "user.a", "system.b" with ns user gives "a" and returns 2.
int32_t os_xattr_list_ns(const char *path, int32_t ns, char *buf, uint32_t len) noexcept {
    const char *prefix = ns_prefix(ns);
    if (!path || !prefix) {
        errno = EINVAL;
        return -1;
    }
    ssize_t size = llistxattr(path, nullptr, 0);
    if (size < 0 || !buf || len == 0) return static_cast<int32_t>(size);
    std::vector<char> raw(static_cast<size_t>(size) + 1);
    // The list may grow between the two calls; ask again with more room.
    for (;;) {
        size = llistxattr(path, raw.data(), raw.size());
        if (size >= 0) break;
        if (errno != ERANGE) return -1;
        ssize_t need = llistxattr(path, nullptr, 0);
        if (need < 0) return -1;
        raw.resize(static_cast<size_t>(need) + 1);
    }
    size_t plen = strlen(prefix);
    uint32_t out = 0;
    for (size_t i = 0; i < static_cast<size_t>(size);) {
        const char *item = raw.data() + i;
        size_t n = strnlen(item, static_cast<size_t>(size) - i);
        // Each entry must be non-empty and end with a NUL inside the list; anything else is
        // refused with EINVAL.
        if (n == 0 || i + n >= static_cast<size_t>(size)) {
            errno = EINVAL;
            return -1;
        }
        // n > plen skips an entry that is the bare prefix.
        if (n > plen && strncmp(item, prefix, plen) == 0) {
            size_t name_len = n - plen;
            // Room for the name and its NUL is checked before copying; a buf too small fails with
            // ERANGE after the earlier names were already written.
            if (out + name_len + 1 > len) {
                errno = ERANGE;
                return -1;
            }
            memcpy(buf + out, item + plen, name_len);
            out += static_cast<uint32_t>(name_len);
            buf[out++] = 0;
        }
        i += n + 1;
    }
    return static_cast<int32_t>(out);
}

// The user namespace only.
int32_t os_xattr_list(const char *path, char *buf, uint32_t len) noexcept {
    return os_xattr_list_ns(path, OS_XATTR_NS_USER, buf, len);
}

// The opener is the init_zz slot, whose third argument is the attribute name; the kind argument is
// ignored.
const os_file_ops g_os_file_xattr_ops = {
    .name = "xattr",
    .init_zz = xattr_init_zz,
    .exit = xattr_exit,
    .read = xattr_read,
    .writ = xattr_writ,
    .pread = xattr_pread,
    .pwrit = xattr_pwrit,
    .sync = xattr_sync,
    .truncate = xattr_truncate,
    .seek = xattr_seek,
    .offset = xattr_offset,
    .size = xattr_size,
    .ioctl = xattr_ioctl,
};
