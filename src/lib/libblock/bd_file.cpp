// The file driver: local paths (files, disks, partitions, the platform's other file kinds)
// through the platform's file layer.
#include "libblock/bd_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libblock/bd_deps.h"
#include "libblock/bd_internal.h"
#include "libblock/bd_lock.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"
#include "libpal/utils/url_time.h"

namespace {

constexpr int64_t kMsPerSecond = 1000;

struct file_priv {
    os_file *f;
    os_file_info info; // taken at open
    uint64_t high_end; // highest end written by a positional write
};

// The system error of the last failing call, into the handle's error record.
void sys_error(bd_dev *dev, const char *func, int line, int eno) {
    verr_info_set(&dev->errp, __FILE__, line, func, os_verr_get(eno), "%s", os_errno_msg(eno));
}
#define BD_SYS_ERR(dev, eno) sys_error((dev), __func__, __LINE__, (eno))

// The path of a device string: a string without a scheme is a local path whose query starts
// at its first "?" (so "#", "@" and ":" stay part of the name); a URL's path otherwise.
int path_of(const char *str, char *out, int32_t size) {
    if (!strstr(str, "://")) {
        size_t n = strcspn(str, "?");
        if (n == 0 || n >= static_cast<size_t>(size)) return -1;
        memcpy(out, str, n);
        out[n] = 0;
        return 0;
    }
    return url_get_path(str, out, size) == 0 && out[0] ? 0 : -1;
}

int probe(const char *str, uint32_t flags, void *priv) {
    return 0;
}

int file_close(void *priv) {
    auto *p = static_cast<file_priv *>(priv);
    if (!p) return 0;
    os_file_close(p->f);
    os_free(p);
    return 0;
}

// A time limit of the query in milliseconds. The block layer refused values out of range at
// the open; the value is bounded here all the same, so that its milliseconds fit.
int32_t time_ms(const char *str, const char *key, int32_t def_s) {
    int64_t s = url_get_query_int64(str, key, def_s);
    s = s > URL_TIME_MAX_S ? URL_TIME_MAX_S : s < 0 ? 0 : s;
    return static_cast<int32_t>(s * kMsPerSecond);
}

bool u64_arg(const void *arg, uint32_t len) {
    return arg && len >= sizeof(uint64_t);
}

} // namespace

void *bdrv_file_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    char path[BD_URL_SIZE];
    if (path_of(str, path, sizeof path) != 0) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return nullptr;
    }
    os_file *f = os_file_open(path, args->flags);
    if (!f) {
        int eno = errno;
        log_verb(kBlockTag, "os_file_open [%s] error: %s\n", path, os_errno_msg(eno));
        // Missing parent directories are made only for an open that creates the file.
        if (args->flags & OS_O_CREAT) os_mkdirs_parent(path);
        f = os_file_open(path, args->flags | OS_O_SHWRIT);
        if (!f) {
            eno = errno;
            log_verb(kBlockTag, "os_file_open [%s] SHWRIT error: %s\n", path, os_errno_msg(eno));
            // A client's file refused for its kind: the reason names the path and the kind.
            BD_ERR(dev, os_verr_get(eno), "%s", os_file_open_error_text(eno));
            return nullptr;
        }
    }
    os_file_info info;
    if (!os_file_get_info(f, &info)) {
        int eno = errno;
        log_dbg(kBlockTag, "OS_FILE_GET_INFO error: %s\n", os_errno_msg(eno));
        os_file_close(f);
        BD_SYS_ERR(dev, eno);
        return nullptr;
    }
    // A directory holds no bytes to serve as a device: refused here rather than opened as one
    // whose every read fails.
    if (info.type == OS_FILE_TYPE_DIR) {
        log_dbg(kBlockTag, "[%s] is a directory\n", path);
        os_file_close(f);
        BD_SYS_ERR(dev, EISDIR);
        return nullptr;
    }
    os_file_set_read_timeout(f, time_ms(str, "read_timeout", BD_DEF_READ_TIMEOUT));
    os_file_set_write_timeout(f, time_ms(str, "write_timeout", BD_DEF_WRITE_TIMEOUT));
    auto *p = static_cast<file_priv *>(os_malloc0(sizeof(file_priv)));
    if (!p) {
        os_file_close(f);
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    p->f = f;
    p->info = info;
    if (dev->sector_size == 0) dev->sector_size = info.block_size;
    dev->size = info.size;
    dev->kind = info.type;
    dev->seekable = 1;
    // Handles that open one disk through different names share its partial-sector locks.
    os_file_stat st{};
    if (os_file_get_stat(f, &st)) dev->dev_id = bd_dev_id_of_stat(st);
    return p;
}

int32_t bdrv_file_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    auto *p = static_cast<file_priv *>(priv);
    if (off == -1) { // a stream at its own position may answer short; that is its answer
        int32_t r = os_file_read(p->f, buf, len);
        if (r < 0) BD_SYS_ERR(dev, errno);
        return r < 0 ? -1 : r;
    }
    // The system may hand a positional read back in pieces: it is asked again for the rest.
    // The file ending before the range does (it shrank under its reader) leaves the bytes
    // read so far and an I/O error in the record.
    auto *b = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        int32_t r = os_file_pread(p->f, b + done, len - done, off + done);
        if (r < 0) {
            BD_SYS_ERR(dev, errno);
            return -1;
        }
        if (r == 0) {
            BD_ERR(dev, VERR_DEV_IO_ERROR, "unexpected end of file: offset=%lld exp=%u got=%u",
                   (long long)off, len, done);
            break;
        }
        done += static_cast<uint32_t>(r);
    }
    return static_cast<int32_t>(done);
}

int32_t bdrv_file_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                        uint32_t len) noexcept {
    auto *p = static_cast<file_priv *>(priv);
    int32_t r = off == -1 ? os_file_write(p->f, buf, len) : os_file_pwrit(p->f, buf, len, off);
    if (r < 0) {
        BD_SYS_ERR(dev, errno);
        return -1;
    }
    if (off != -1) {
        uint64_t end = static_cast<uint64_t>(off) + static_cast<uint32_t>(r);
        if (end > p->high_end) p->high_end = end;
    }
    return r;
}

int64_t bdrv_file_size(bd_dev *dev, void *priv) noexcept {
    int64_t s = os_file_size(static_cast<file_priv *>(priv)->f);
    if (s < 0) BD_SYS_ERR(dev, errno);
    return s < 0 ? -1 : s;
}

int bdrv_file_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    auto *p = static_cast<file_priv *>(priv);
    auto invalid = [dev]() {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    };
    switch (code) {
    case BD_IOCTL_SYNC:
        if (!os_file_fsync(p->f)) break;
        return 0;
    case BD_IOCTL_SET_OFFSET: {
        if (!u64_arg(arg, len)) return invalid();
        uint64_t to = *static_cast<uint64_t *>(arg);
        if (to > static_cast<uint64_t>(INT64_MAX)) return invalid();
        if (os_file_seek(p->f, static_cast<int64_t>(to), SEEK_SET) < 0) break;
        return 0;
    }
    case BD_IOCTL_SEEK: {
        if (!arg || len < sizeof(bd_seek_param)) return invalid();
        auto *sp = static_cast<bd_seek_param *>(arg);
        if (sp->whence > SEEK_END) return invalid();
        int64_t r =
            os_file_seek(p->f, static_cast<int64_t>(sp->offset), static_cast<int32_t>(sp->whence));
        if (r < 0) break;
        sp->result = static_cast<uint64_t>(r);
        return 0;
    }
    case BD_IOCTL_SET_LENGTH: {
        if (!u64_arg(arg, len)) return invalid();
        uint64_t to = *static_cast<uint64_t *>(arg);
        if (to > static_cast<uint64_t>(INT64_MAX)) return invalid();
        if (!os_file_ftruncate(p->f, static_cast<int64_t>(to))) break;
        return 0;
    }
    case BD_IOCTL_FLUSH_STATE:
        if (!os_file_ftruncate(p->f, static_cast<int64_t>(p->high_end))) break;
        return 0;
    case BD_IOCTL_GET_ZMETHOD:
        if (!arg || len < sizeof(uint32_t)) return invalid();
        *static_cast<uint32_t *>(arg) = 0;
        return 0;
    case BD_IOCTL_CHAIN_READ:
    case BD_IOCTL_CHAIN_WRITE: {
        if (!arg || len < sizeof(bd_chain_param)) return invalid();
        auto *cp = static_cast<bd_chain_param *>(arg);
        return code == BD_IOCTL_CHAIN_READ
                   ? bdx_file_chain_cpread(p->f, cp->list, cp->list_bytes, cp->buf, cp->buf_size,
                                           &dev->errp)
                   : bdx_file_chain_cpwrite(p->f, cp->list, cp->list_bytes, cp->buf, cp->buf_size,
                                            &dev->errp);
    }
    case BD_IOCTL_DEV_INFO: {
        if (!arg || len < sizeof(bd_dev_info)) return invalid();
        auto *info = static_cast<bd_dev_info *>(arg);
        int64_t pos = os_file_offset(p->f);
        if (pos < 0) break;
        int64_t size = bdrv_file_size(dev, priv);
        if (size < 0) return -1;
        info->pos = static_cast<uint64_t>(pos);
        info->size = static_cast<uint64_t>(size);
        info->kind = p->info.type;
        info->sector_size = dev->sector_size;
        static_assert(sizeof info->text == sizeof p->info.desc, "description sizes");
        memcpy(info->text, p->info.desc, sizeof info->text);
        info->text[sizeof info->text - 1] = 0;
        return 0;
    }
    default:
        BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
        return -1;
    }
    BD_SYS_ERR(dev, errno);
    return -1;
}

namespace {
bdrv g_file_drv;
}

bdrv *bdrv_file_get() noexcept {
    g_file_drv = bdrv{
        .type = BDRV_TYPE_FILE,
        .name = "file",
        .bdrv_probe = probe,
        .bdrv_open = bdrv_file_open,
        .bdrv_close = file_close,
        .bdrv_read = bdrv_file_read,
        .bdrv_write = bdrv_file_write,
        .bdrv_size = bdrv_file_size,
        .bdrv_ioctl = bdrv_file_ioctl,
    };
    return &g_file_drv;
}

const bd_builtin_driver bd_builtin_file = {bdrv_file_get, nullptr, BD_ROLE_DEFAULT};

#undef BD_SYS_ERR
