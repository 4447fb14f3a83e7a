// The remote file driver: opens a session and a remote file through the remote file client,
// reads and writes by offset over it, and answers the layer's control requests it supports.

#include "libblock/bd_ktsd.h"

#include <cstring>
#include <memory>

#include "libblock/bd_internal.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "liblog/log_name.h"
#include "libpal/utils/url_parser.h"

namespace {

// Tag that the driver's own log lines in this file carry.
const char *const kKtsdTag = "bd_ktsd";
// Size of the stack buffer that bdrv_ktsd_open copies the remote path into before opening the
// file.
constexpr size_t kPathSize = 4096;

// The device string as log lines show it: without the password, cut.
struct shown {
    // The text is filled at construction, so a temporary shown(str).text can be passed straight
    // into a log call; the temporary and its buffer live until the end of that full expression.
    explicit shown(const char *s) { log_name_shown(s, text); }
    char text[LOG_NAME_SIZE];
};

// Answer for every control code that the switch in bdrv_ktsd_ioctl does not list: it logs the
// code, records a not-supported error on the device and returns -1.
int32_t not_supported(bd_dev *dev, uint32_t code) {
    log_err(kKtsdTag, "invliad cmd_code=%d\n", static_cast<int>(code));
    BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
    return -1;
}

// Answer used when a control request's argument is missing or shorter than the record its code
// needs, and when writez gets no compressed length.
int32_t bad_record(bd_dev *dev) {
    BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
    return -1;
}

// Closes the remote file before ending its session, the reverse of the order in which
// bdrv_ktsd_open made them. A null handle is a no-op that still reports success.
int ktsd_close(void *priv) {
    auto *p = static_cast<bdrv_ktsd *>(priv);
    if (!p) return 0;
    ktsd_cli_close(p->file);
    ktsd_cli_disconnect(p->cli);
    delete p;
    return 0;
}

// The offset goes to the client's positional read as given, and the client's result is returned
// unchanged.
int32_t ktsd_read(bd_dev *, void *priv, int64_t off, void *buf, uint32_t len) {
    return ktsd_cli_pread(static_cast<bdrv_ktsd *>(priv)->file, buf, len, off);
}

// Compressed-read counterpart of ktsd_read: zlen is handed to the client along with the buffer.
int32_t ktsd_readz(bd_dev *, void *priv, int64_t off, void *buf, uint32_t len, uint32_t *zlen) {
    return ktsd_cli_preadz(static_cast<bdrv_ktsd *>(priv)->file, buf, len, zlen, off);
}

// Writes go to the remote file at the given offset; dev->size is not updated here, unlike in
// bdrv_ktz_write.
int32_t ktsd_write(bd_dev *, void *priv, int64_t off, const void *buf, uint32_t len) {
    return ktsd_cli_pwrite(static_cast<bdrv_ktsd *>(priv)->file, buf, len, off);
}

// The compressed length is read from *zlen and passed by value, so a null zlen is refused with an
// invalid-parameter error before the client is called.
int32_t ktsd_writez(bd_dev *dev, void *priv, int64_t off, const void *buf, uint32_t len,
                    uint32_t *zlen) {
    if (!zlen) return bad_record(dev);
    return ktsd_cli_pwritez(static_cast<bdrv_ktsd *>(priv)->file, buf, len, *zlen, off);
}

// Asks the client for the remote file's size on each call instead of using the size saved in info
// at open.
int64_t ktsd_size(bd_dev *, void *priv) {
    return ktsd_cli_get_size(static_cast<bdrv_ktsd *>(priv)->file);
}

// Returns arg as a T record only when it is present and len covers sizeof(T), else null; each
// control case below turns null into bad_record. Example: a 4-byte arg for a uint64_t offset gives
// null.
template <typename T> T *record(void *arg, uint32_t len) {
    return arg && len >= sizeof(T) ? static_cast<T *>(arg) : nullptr;
}

// The server's errno numbers (the same on every platform it runs on) that refuse writing.
constexpr verr kRemoteEperm = 1, kRemoteEacces = 13, kRemoteErofs = 30;

// A file the server refuses to open for writing (its permissions or its file system) is a
// device that cannot be written: that is told in the layer's own codes, so that an opener can
// fall back to reading it. Every other failure keeps the server's code.
verr open_refusal_code(verr remote, uint32_t flags) {
    // Only opens that ask for write access (OS_O_WO or OS_O_RW) are mapped: a read-only open
    // refused with 13 keeps 13, while the same refusal on a read-write open becomes
    // BD_ERR_ACCESS_DENIED.
    if (!(flags & (OS_O_WO | OS_O_RW))) return remote;
    if (remote == kRemoteEperm || remote == kRemoteEacces) return BD_ERR_ACCESS_DENIED;
    if (remote == kRemoteErofs) return BD_ERR_WRITE_PROTECT;
    return remote;
}

// The driver table that bdrv_ktsd_get fills and hands out: one instance for every caller,
// rewritten on each call.
bdrv g_ktsd_drv;

} // namespace

int bdrv_ktsd_probe(const char *str, uint32_t, void *) noexcept {
    if (!str) return -1;
    return strncmp(str, "ktp://", 6) == 0 || strncmp(str, "ktps://", 7) == 0 ? 0 : -1;
}

// Builds a handle in four steps: connect, take the path, open the file, get its info. Each failure
// undoes the earlier steps, so a null return leaves no session or file open, and the error is left
// in dev->errp.
void *bdrv_ktsd_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    // The opener's user_arg is read as a net_abort pointer and passed to the connect.
    auto *abort = reinterpret_cast<net_abort *>(args->user_arg);
    ktsd_cli *cli = ktsd_cli_connect(str, abort, &dev->errp);
    if (!cli) {
        log_dbg(kKtsdTag, "ktsd_cli_connect [%s] failed\n", shown(str).text);
        return nullptr;
    }
    char path[kPathSize];
    if (url_get_path(str, path, sizeof path) != 0) {
        log_dbg(kKtsdTag, "url_get_path [%s] failed\n", shown(str).text);
        ktsd_cli_disconnect(cli);
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return nullptr;
    }
    // args->flags go to the remote open as a signed 32-bit value.
    ktsd_file *file = ktsd_cli_open(cli, path, static_cast<int32_t>(args->flags));
    if (!file) {
        // The client's error is copied out first because dev->errp is then set again from that
        // copy, with the code that open_refusal_code may translate.
        verr_info keep{};
        verr_info_copy(&keep, &dev->errp);
        log_dbg(kKtsdTag, "ktsd_cli_open [%s] oflag=0x%x error: %s\n", shown(str).text, args->flags,
                keep.msg);
        ktsd_cli_disconnect(cli);
        VERR_SET(&dev->errp, open_refusal_code(keep.code, args->flags), "%s", keep.msg);
        return nullptr;
    }
    ktsd_file_info fi{};
    if (ktsd_cli_ioctl(file, KTSD_IOCTL_GET_INFO, &fi, sizeof fi) != 0) {
        // Same copy-and-set pattern as for the open failure, but the server's code is kept as is,
        // and the file is closed before the session.
        verr_info keep{};
        verr_info_copy(&keep, &dev->errp);
        log_dbg(kKtsdTag, "ktsd_cli_ioctl get_info error: %s\n", keep.msg);
        ktsd_cli_close(file);
        ktsd_cli_disconnect(cli);
        VERR_SET(&dev->errp, keep.code, "%s", keep.msg);
        return nullptr;
    }
    // Allocated with new because ktsd_close frees the handle with delete; the two must stay
    // paired.
    auto *p = new bdrv_ktsd{};
    p->cli = cli;
    p->file = file;
    p->info.type = static_cast<uint32_t>(fi.type);
    p->info.size = static_cast<uint64_t>(fi.len);
    p->info.pos = static_cast<uint64_t>(fi.offset);
    p->info.block_size = static_cast<uint32_t>(fi.sector_bytes);
    static_assert(sizeof p->info.desc == sizeof fi.info, "description sizes");
    memcpy(p->info.desc, fi.info, sizeof p->info.desc);
    // A sector size the opener already set wins over the server's; only a zero one takes the
    // file's sector size. Size and kind always come from the server, and the device is always
    // marked seekable.
    if (dev->sector_size == 0) dev->sector_size = p->info.block_size;
    dev->size = p->info.size;
    dev->kind = p->info.type;
    dev->seekable = 1;
    return p;
}

// Each code that takes a record checks it first through record<T>, and codes not listed fall to
// not_supported. Client results are returned as they are, except that the two seek codes turn a
// negative position into -1.
int bdrv_ktsd_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    auto *p = static_cast<bdrv_ktsd *>(priv);
    ktsd_file *f = p->file;
    switch (code) {
    case BD_IOCTL_SYNC:
        return ktsd_cli_flush(f);
    // Absolute seek: only the sign of the client's new position matters, and the position itself
    // is dropped.
    case BD_IOCTL_SET_OFFSET: {
        auto *off = record<uint64_t>(arg, len);
        if (!off) return bad_record(dev);
        return ktsd_cli_seek(f, static_cast<int64_t>(*off), SEEK_SET) < 0 ? -1 : 0;
    }
    // whence is passed to the client as the caller gave it. The new position is written back into
    // the record's result only on success.
    case BD_IOCTL_SEEK: {
        auto *s = record<bd_seek_param>(arg, len);
        if (!s) return bad_record(dev);
        int64_t r =
            ktsd_cli_seek(f, static_cast<int64_t>(s->offset), static_cast<int32_t>(s->whence));
        if (r < 0) return -1;
        s->result = static_cast<uint64_t>(r);
        return 0;
    }
    case BD_IOCTL_SET_LENGTH: {
        auto *l = record<uint64_t>(arg, len);
        if (!l) return bad_record(dev);
        return ktsd_cli_set_length(f, static_cast<int64_t>(*l));
    }
    // Always succeeds without calling the client.
    case BD_IOCTL_FLUSH_STATE:
        return 0;
    // The client's answer is cast into the caller's uint32_t; IS_FILE_DRV below does the same with
    // a query on the session rather than the file.
    case BD_IOCTL_GET_ZMETHOD: {
        auto *m = record<uint32_t>(arg, len);
        if (!m) return bad_record(dev);
        *m = static_cast<uint32_t>(ktsd_cli_pack_id(f));
        return 0;
    }
    case BD_IOCTL_IS_FILE_DRV: {
        auto *v = record<uint32_t>(arg, len);
        if (!v) return bad_record(dev);
        *v = static_cast<uint32_t>(ktsd_cli_ver_ge_182(p->cli));
        return 0;
    }
    // Chain read and chain write share one record check, and the code picks the client call.
    case BD_IOCTL_CHAIN_READ:
    case BD_IOCTL_CHAIN_WRITE: {
        auto *c = record<bd_chain_param>(arg, len);
        if (!c) return bad_record(dev);
        return code == BD_IOCTL_CHAIN_READ
                   ? ktsd_cli_chain_read(f, c->list, c->list_bytes, c->buf, c->buf_size)
                   : ktsd_cli_chain_write(f, c->list, c->list_bytes, c->buf, c->buf_size);
    }
    case BD_IOCTL_PWRITEX: {
        auto *w = record<bd_pwritex_param>(arg, len);
        if (!w) return bad_record(dev);
        return static_cast<int>(
            ktsd_cli_pwritex(f, w->word, w->length, static_cast<int64_t>(w->offset)));
    }
    case BD_IOCTL_HASH_OPEN: {
        auto *h = record<bd_hash_param>(arg, len);
        if (!h) return bad_record(dev);
        // The record's context field is not assumed to end in a zero byte: it is copied into a
        // buffer one byte longer and terminated before the client takes it as a string.
        // BCOUNT_OPEN below does the same.
        char ctx[BD_HASH_CTX_SIZE + 1];
        memcpy(ctx, h->ctx, BD_HASH_CTX_SIZE);
        ctx[BD_HASH_CTX_SIZE] = 0;
        return ktsd_cli_hash_init(f, h->alg_mask, h->block_size, h->threaded, ctx);
    }
    // HASH_CAL and BCOUNT_CAL share the bd_hash_cal_param record and its offset conversion.
    case BD_IOCTL_HASH_CAL:
    case BD_IOCTL_BCOUNT_CAL: {
        auto *c = record<bd_hash_cal_param>(arg, len);
        if (!c) return bad_record(dev);
        int64_t off = static_cast<int64_t>(c->offset);
        return code == BD_IOCTL_HASH_CAL ? ktsd_cli_hash_cal(f, off, c->length, c->buf, c->size)
                                         : ktsd_cli_bcount_cal(f, off, c->length, c->buf, c->size);
    }
    case BD_IOCTL_HASH_DIGEST: {
        auto *g = record<bd_hash_get_param>(arg, len);
        if (!g) return bad_record(dev);
        return ktsd_cli_hash_get(f, g->alg, g->buf, g->size);
    }
    // Uses the same record as HASH_DIGEST but ignores its alg field.
    case BD_IOCTL_HASH_PLIST: {
        auto *g = record<bd_hash_get_param>(arg, len);
        if (!g) return bad_record(dev);
        return ktsd_cli_hash_get2(f, g->buf, g->size);
    }
    case BD_IOCTL_BCOUNT_OPEN: {
        auto *b = record<bd_bcount_param>(arg, len);
        if (!b) return bad_record(dev);
        char ctx[BD_BCOUNT_CTX_SIZE + 1];
        memcpy(ctx, b->ctx, BD_BCOUNT_CTX_SIZE);
        ctx[BD_BCOUNT_CTX_SIZE] = 0;
        return ktsd_cli_bcount_init(f, static_cast<int32_t>(b->server_word), b->block_size,
                                    b->threaded, ctx);
    }
    case BD_IOCTL_PWRITEX_INIT: {
        auto *w = record<bd_pwritex_init_param>(arg, len);
        if (!w) return bad_record(dev);
        return ktsd_cli_pwritex_init(f, w->pattern, w->buf_size);
    }
    // The client writes the algorithm mask straight into the caller's uint64_t.
    case BD_IOCTL_HASH_ALGS: {
        auto *m = record<uint64_t>(arg, len);
        if (!m) return bad_record(dev);
        return ktsd_cli_hash_algs(f, m);
    }
    // Position and size are asked of the server now, while kind and text come from the info saved
    // at open. The last byte of text is forced to zero, so the copied description is always
    // terminated.
    case BD_IOCTL_DEV_INFO: {
        auto *info = record<bd_dev_info>(arg, len);
        if (!info) return bad_record(dev);
        int64_t pos = ktsd_cli_get_offset(f);
        int64_t size = ktsd_cli_get_size(f);
        if (pos < 0 || size < 0) return -1;
        info->pos = static_cast<uint64_t>(pos);
        info->size = static_cast<uint64_t>(size);
        info->kind = p->info.type;
        static_assert(sizeof info->text == sizeof p->info.desc, "description sizes");
        memcpy(info->text, p->info.desc, sizeof info->text);
        info->text[sizeof info->text - 1] = 0;
        return 0;
    }
    default:
        return not_supported(dev, code);
    }
}

// Initialises the client on every call before handing out the table. The designated initialisers
// leave every bdrv member not named here zero.
bdrv *bdrv_ktsd_get() noexcept {
    ktsd_cli_init();
    g_ktsd_drv = bdrv{
        .type = BDRV_TYPE_KTSD,
        .name = "ktsd",
        .bdrv_probe = bdrv_ktsd_probe,
        .bdrv_open = bdrv_ktsd_open,
        .bdrv_close = ktsd_close,
        .bdrv_read = ktsd_read,
        .bdrv_readz = ktsd_readz,
        .bdrv_write = ktsd_write,
        .bdrv_writez = ktsd_writez,
        .bdrv_size = ktsd_size,
        .bdrv_ioctl = bdrv_ktsd_ioctl,
    };
    return &g_ktsd_drv;
}

namespace {
// Exit hook listed in bd_builtin_ktsd; it ends the client that bdrv_ktsd_get initialises.
void ktsd_exit() noexcept {
    ktsd_cli_exit();
}
} // namespace

// Listed with BD_ROLE_NONE, unlike the kti place, which is probed first.
const bd_builtin_driver bd_builtin_ktsd = {bdrv_ktsd_get, ktsd_exit, BD_ROLE_NONE};
