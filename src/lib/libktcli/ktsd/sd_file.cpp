// Remote files: open and close, chunked compressed reads and writes, seek, flush, set length,
// the information record and the small per-file requests of ktsd_cli_ioctl.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libktcli/ktsd/sd_internal.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_escape.h"

namespace {

// Frees the path copy and the handle; it does not remove the handle from the session's file list.
void free_file(ktsd_file *f) {
    os_free(f->path);
    delete f;
}

// Sends the session's time limits to the server before the first read or write of a file.
int send_read_timeout(ktsd_file *f) {
    // The flag is set at open only for servers marked srv_not_windows. It is cleared only after
    // success, so a failed attempt fails that read and is tried again on the next one.
    if (!f->read_timeout_pending) return 0;
    int32_t ms = std::max(f->ctx->read_timeout - KTSD_SRV_READ_MARGIN_MS, KTSD_SRV_TIMEOUT_MIN_MS);
    if (ktsd_cli_set_fd_read_timeout(f, ms) != 0) {
        log_warn(KTSD_TAG, "warn: set_read_timeout %s\n", verr_info_str(f->ctx->errp));
        return -1;
    }
    f->read_timeout_pending = 0;
    return 0;
}

// The server-side time limit of one kind (read or write) in milliseconds, sent as text.
int set_fd_timeout(ktsd_file *file, int32_t code, int32_t ms) {
    char text[16];
    // 16 bytes hold any int32_t in decimal with its sign and terminator. len -1 makes
    // ktsd_cli_ioctl send the text with its terminator.
    snprintf(text, sizeof text, "%d", ms);
    return ktsd_cli_ioctl(file, code, text, -1);
}

} // namespace

// A handle counts as a file only with the file kind tag and a session, so every file call that
// checks this refuses a directory handle.
bool ktsd_file_ok(const ktsd_file *f) noexcept {
    return f && f->kind == KTSD_KIND_FILE && f->ctx;
}

void ktsd_send_write_timeout(ktsd_file *f) noexcept {
    // Unlike the read limit, a failure here is only logged. The flag is cleared either way, the
    // limit is not sent again, and the write goes on.
    if (!f->write_timeout_pending) return;
    int32_t ms = std::max(f->ctx->write_timeout, KTSD_SRV_TIMEOUT_MIN_MS);
    if (ktsd_cli_set_fd_write_timeout(f, ms) != 0)
        log_warn(KTSD_TAG, "warn: set_write_timeout %s\n", verr_info_str(f->ctx->errp));
    f->write_timeout_pending = 0;
}

namespace {

ktsd_file *new_file(ktsd_cli *ctx, const char *path, int32_t oflag) {
    ktsd_file *f = new (std::nothrow) ktsd_file{};
    if (!f) return nullptr;
    f->kind = KTSD_KIND_FILE;
    f->ctx = ctx;
    // The handle keeps its own copy of the path, with an empty one for null. If the copy fails,
    // the caller gets nullptr and no status is recorded.
    f->path = os_strdup(path ? path : "");
    if (!f->path) {
        delete f;
        return nullptr;
    }
    f->oflag = oflag;
    return f;
}

// Records the open's status; keeps the handle on success.
ktsd_file *finish_open(ktsd_file *f, int32_t st, blob_attr **tb) {
    ktsd_cli *ctx = f->ctx;
    if (st == KTSD_DATA_ERROR) log_err(KTSD_TAG, "parse data error\n");
    // The status is recorded for success too, clearing an earlier error.
    ktsd_cli_set_last_error(ctx, st);
    if (st != KTSD_OK) {
        free_file(f);
        return nullptr;
    }
    f->fd = blobmsg_get_i64(tb[KTSD_F0]);
    // Both limits become pending only for servers marked srv_not_windows; for others, the first
    // read and write send nothing extra.
    f->read_timeout_pending = f->write_timeout_pending = ctx->srv_not_windows;
    ctx->files->push_back(f);
    return f;
}

// Where a read or write starts: the handle's position, or offset (with a seek first on
// servers that cannot take an offset). false when that seek failed.
bool position_at(ktsd_file *f, int64_t offset) {
    // -1 means the handle's current position. Servers with ver_ge_164 take the offset in the
    // request itself, so only the recorded position changes here; older servers are moved by a
    // seek request first.
    if (offset == -1) return true;
    if (!f->ctx->ver_ge_164 && ktsd_cli_seek(f, offset, SEEK_SET) < 0) return false;
    f->pos = offset;
    return true;
}

// Moves len bytes in pieces of at most the session's block size, piece by piece through
// step(done, piece) (the count it moved, or -1 with the status recorded), advancing the
// handle's position; a short piece ends the transfer. The total, or -1.
template <class Step> int32_t in_pieces(ktsd_file *f, uint32_t len, Step step) {
    ktsd_cli *ctx = f->ctx;
    uint32_t total = 0;
    // Because this is a do-while, a len of 0 still sends one request for 0 bytes.
    do {
        // Example: block size 65536 and len 150000 give pieces of 65536, 65536 and 18928. If the
        // second piece moves only 40000, the loop stops with a total of 105536.
        uint32_t chunk = std::min(static_cast<uint32_t>(ctx->block_size), len - total);
        int32_t n = step(total, chunk);
        if (n < 0) return -1;
        // pos must advance before the next piece: positional requests take their offset from pos,
        // so each piece lands at the caller's offset plus done.
        f->pos += n;
        total += static_cast<uint32_t>(n);
        if (static_cast<uint32_t>(n) < chunk) break;
    } while (total < len);
    // Only a complete run records KTSD_OK. A failed piece has already recorded its status, and the
    // bytes moved before it are not reported.
    ktsd_cli_set_last_error(ctx, KTSD_OK);
    return static_cast<int32_t>(total);
}

void put_range_fields(sd_req &r, const ktsd_file *f, int64_t offset, int32_t *cmd, int32_t plain,
                      int32_t positional) {
    // The request carries the handle's current position, not the caller's offset, so in_pieces can
    // advance it piece by piece. A plain read is used when no offset was asked for or when the
    // server relies on the seek made by position_at.
    r.i64("fd", f->fd).i32("len", plain);
    *cmd = KTSD_CMD_READ;
    if (offset != -1 && positional) {
        r.i64("offset", f->pos);
        *cmd = KTSD_CMD_PREAD;
    }
}

// info is filled only on success, in reply order; the last field is text cut to the size of
// info->info.
int32_t get_info(ktsd_cli *ctx, int64_t fd, ktsd_file_info *info) {
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = sd_req(ctx).i64("fd", fd).call(KTSD_CMD_GET_INFO, tb);
    if (st != KTSD_OK) return st;
    info->type = blobmsg_get_i32(tb[KTSD_F0]);
    info->len = blobmsg_get_i64(tb[KTSD_F0 + 1]);
    info->offset = blobmsg_get_i64(tb[KTSD_F0 + 2]);
    info->sector_bytes = blobmsg_get_i32(tb[KTSD_F0 + 3]);
    ktsd_copy_text(info->info, sizeof info->info, tb[KTSD_F0 + 4]);
    return KTSD_OK;
}

} // namespace

// In the reply, the length comes before the three times, unlike a listing's entry line. The short
// form zeroes the nanosecond fields but leaves the other long-only fields as the caller had them.
void ktsd_stat_from_reply(ktsd_stat *st, blob_attr **tb, bool long_form) noexcept {
    blob_attr **f = tb + KTSD_F0;
    st->type = blobmsg_get_i32(f[0]);
    st->attrib_mode = blobmsg_get_i32(f[1]);
    st->uid = blobmsg_get_i32(f[2]);
    st->gid = blobmsg_get_i32(f[3]);
    st->len = blobmsg_get_i64(f[4]);
    st->time_access = blobmsg_get_i64(f[5]);
    st->time_write = blobmsg_get_i64(f[6]);
    st->time_create = blobmsg_get_i64(f[7]);
    st->time_access_ns = st->time_write_ns = st->time_create_ns = 0;
    if (!long_form) return;
    st->time_access_ns = blobmsg_get_i32(f[8]);
    st->time_write_ns = blobmsg_get_i32(f[9]);
    st->time_create_ns = blobmsg_get_i32(f[10]);
    st->st_nlink = blobmsg_get_i64(f[11]);
    st->st_dev = blobmsg_get_i64(f[12]);
    st->st_rdev = blobmsg_get_i64(f[13]);
    st->st_ino = blobmsg_get_i64(f[14]);
    st->reserved = 0;
    st->st_blksize = blobmsg_get_i64(f[15]);
    st->st_blocks = blobmsg_get_i64(f[16]);
}

ktsd_file *ktsd_cli_open(ktsd_cli *ctx, const char *path, int32_t oflag) noexcept {
    if (!ctx || !path) return nullptr;
    // Flags needing a newer server are refused before anything is sent, with no status recorded.
    if ((oflag & KTSD_OPEN_F_167) && !ktsd_cli_ver_ge(ctx, "1.6.7")) return nullptr;
    if ((oflag & KTSD_OPEN_F_182) && !ktsd_cli_ver_ge(ctx, "1.8.2")) return nullptr;
    ktsd_file *f = new_file(ctx, path, oflag);
    if (!f) return nullptr;
    log_verb(KTSD_TAG, "%s mode=%d\n", f->path, oflag);
    char list[KTSD_NAME_LIST_MAX];
    const char *name = path;
    // The path here is a list of names. An empty list is refused; otherwise the escaped form built
    // in list is sent, bounded by that buffer, while the handle keeps the unescaped path.
    if (oflag & KTSD_OPEN_NAME_LIST) {
        if (!path[0]) {
            ktsd_cli_set_last_error(ctx, KTSD_EMPTY_LIST);
            free_file(f);
            return nullptr;
        }
        name = str_escape_tab_zz_buf(path, sizeof list, list, sizeof list);
    }
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = sd_req(ctx).str("path", name).i64("mode", oflag).call(KTSD_CMD_OPEN, tb);
    return finish_open(f, st, tb);
}

ktsd_file *ktsd_cli_open2(ktsd_cli *ctx, const char *path, int32_t flag, int32_t mode) noexcept {
    if (!ctx || !path) return nullptr;
    // The handle records the mode argument, not flag, as its oflag.
    ktsd_file *f = new_file(ctx, path, mode);
    if (!f) return nullptr;
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st =
        sd_req(ctx).str("path", path).i32("flag", flag).i32("mode", mode).call(KTSD_CMD_OPEN2, tb);
    return finish_open(f, st, tb);
}

ktsd_file *ktsd_cli_wopen(ktsd_cli *ctx, const char *path, int32_t desire_access,
                          int32_t share_mode, void *, int32_t creat_disp, int32_t flag_attrib,
                          int32_t temp_handle) noexcept {
    if (!ctx || !path) return nullptr;
    // The unnamed pointer argument is ignored; the request always carries an empty sec_attrib
    // text.
    ktsd_file *f = new_file(ctx, path, 0);
    if (!f) return nullptr;
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = sd_req(ctx)
                     .str("path", path)
                     .i32("desire_access", desire_access)
                     .i32("share_mode", share_mode)
                     .str("sec_attrib", "")
                     .i32("creat_disp", creat_disp)
                     .i32("flag_attrib", flag_attrib)
                     .i64("temp_handle", temp_handle)
                     .call(KTSD_CMD_WOPEN, tb);
    return finish_open(f, st, tb);
}

int ktsd_cli_close(ktsd_file *file) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    ktsd_cli *ctx = file->ctx;
    int ret = 0;
    // A close request is sent only while the connection object exists. The handle is removed from
    // the list and freed in every case.
    if (ctx->nc.obj) {
        blob_attr *tb[KTSD_POLICY_MAX];
        ret = ktsd_result(ctx, sd_req(ctx).i64("fd", file->fd).call(KTSD_CMD_CLOSE, tb));
    }
    auto &v = *ctx->files;
    v.erase(std::remove(v.begin(), v.end(), file), v.end());
    free_file(file);
    return ret;
}

int32_t ktsd_cli_pread(ktsd_file *file, void *buf, uint32_t len, int64_t offset) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    ktsd_cli *ctx = file->ctx;
    // A failed limit request fails the read before any data request is sent.
    if (send_read_timeout(file) != 0) return -1;
    if (!position_at(file, offset)) return -1;
    uint8_t *out = static_cast<uint8_t *>(buf);
    return in_pieces(file, len, [&](uint32_t done, uint32_t chunk) {
        sd_req r(ctx);
        int32_t cmd;
        put_range_fields(r, file, offset, &cmd, static_cast<int32_t>(chunk), ctx->ver_ge_164);
        blob_attr *tb[KTSD_POLICY_MAX];
        int32_t st = r.call(cmd, tb);
        if (st == KTSD_DATA_ERROR) log_err(KTSD_TAG, "parse data error\n");
        int n = 0;
        if (st == KTSD_OK) {
            // The third reply field holds the packed data. The unpack is bounded by chunk, so no
            // piece writes past out + len.
            blob_attr *d = tb[KTSD_F0 + 2];
            // Straight into the caller's buffer: no copy of the plain data.
            n = zcomp_unpack_ex(&ctx->pack, blobmsg_data(d), blobmsg_data_len(d), out + done,
                                chunk);
            if (n < 0 || static_cast<uint32_t>(n) > chunk) {
                log_dbg(KTSD_TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n",
                        static_cast<int>(blobmsg_data_len(d)), static_cast<int>(chunk), n);
                st = KTSD_UNPACK_ERROR;
            }
        }
        if (st != KTSD_OK) return ktsd_result(ctx, st);
        return static_cast<int32_t>(n);
    });
}

// Reads packed data without unpacking it. buf receives the reply's packed bytes as they are, *zlen
// their count, and the return value is the plain length the server reports. One request covers all
// of len.
int32_t ktsd_cli_preadz(ktsd_file *file, void *buf, uint32_t len, uint32_t *zlen,
                        int64_t offset) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    ktsd_cli *ctx = file->ctx;
    if (send_read_timeout(file) != 0) return -1;
    int64_t keep = file->pos;
    if (!position_at(file, offset)) return -1;
    sd_req r(ctx);
    int32_t cmd;
    put_range_fields(r, file, offset, &cmd, static_cast<int32_t>(len), ctx->ver_ge_164);
    if (offset == -1 || ctx->ver_ge_164) file->pos = keep; // only a seek moves it
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = r.call(cmd, tb);
    if (st == KTSD_DATA_ERROR) log_err(KTSD_TAG, "parse data error\n");
    int32_t plain = 0;
    if (st == KTSD_OK) {
        blob_attr *d = tb[KTSD_F0 + 2];
        uint32_t n = blobmsg_data_len(d);
        // Packed data of up to twice len is accepted and copied, so buf needs room for 2 * len
        // bytes: len 4096 allows up to 8192.
        if (static_cast<uint64_t>(n) > 2ull * len) {
            log_dbg(KTSD_TAG, "pack_len=%u > 2*len=%u\n", n, 2 * len);
            st = KTSD_UNPACK_ERROR;
        } else {
            memcpy(buf, blobmsg_data(d), n);
            if (zlen) *zlen = n;
            plain = blobmsg_get_i32(tb[KTSD_F0]);
            // A plain length below zero or above len is a damaged reply. By then buf and *zlen
            // have already been written.
            if (plain < 0 || static_cast<uint32_t>(plain) > len) st = KTSD_DATA_ERROR;
        }
    }
    if (st != KTSD_OK) return ktsd_result(ctx, st);
    ktsd_cli_set_last_error(ctx, KTSD_OK);
    return plain;
}

namespace {

// One write request of plain bytes at the handle's position (or of already packed bytes when
// zlen is given); the count the server wrote, or -1 with the status recorded.
int32_t write_chunk(ktsd_file *file, const void *src, uint32_t len, const uint32_t *zlen,
                    int64_t offset) {
    ktsd_cli *ctx = file->ctx;
    sd_req r(ctx);
    // "flags" is always sent as 0.
    r.i64("fd", file->fd).i32("flags", 0).i32("len", static_cast<int32_t>(len));
    int32_t cmd = KTSD_CMD_WRITE;
    if (offset != -1 && ctx->ver_ge_164) {
        r.i64("offset", file->pos);
        cmd = KTSD_CMD_PWRITE;
    }
    int32_t st = KTSD_OK;
    // With zlen the caller's bytes are already packed: len is their plain size and *zlen the
    // number of bytes sent.
    if (zlen) {
        r.bin("data", src, *zlen);
        if (!r.ok()) st = KTSD_MEM_ERROR;
    } else {
        // Room for the worst case the codec can produce is reserved inside the request itself.
        // Packing happens there, and trim shrinks the field to the packed size.
        uint32_t bound = zcomp_bound(len);
        void *d = r.reserve("data", bound);
        if (!d) {
            st = KTSD_MEM_ERROR;
        } else {
            int n = zcomp_pack_ex(&ctx->pack, src, len, d, bound);
            if (n < 0)
                st = KTSD_UNPACK_ERROR;
            else
                r.trim(static_cast<uint32_t>(n));
        }
    }
    blob_attr *tb[KTSD_POLICY_MAX];
    if (st == KTSD_OK) st = r.call(cmd, tb);
    if (st == KTSD_DATA_ERROR) log_err(KTSD_TAG, "parse data error\n");
    int32_t written = 0;
    if (st == KTSD_OK) {
        written = blobmsg_get_i32(tb[KTSD_F0]);
        // A count the request cannot have produced is a damaged reply, never success.
        if (written < 0 || static_cast<uint32_t>(written) > len) st = KTSD_DATA_ERROR;
    }
    if (st != KTSD_OK) return ktsd_result(ctx, st);
    return written;
}

} // namespace

// Each piece is packed and sent by its own write_chunk call. A failed write-limit request does not
// stop the write.
int32_t ktsd_cli_pwrite(ktsd_file *file, const void *buf, uint32_t len, int64_t offset) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    ktsd_send_write_timeout(file);
    if (!position_at(file, offset)) return -1;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    return in_pieces(file, len, [&](uint32_t done, uint32_t chunk) {
        return write_chunk(file, in + done, chunk, nullptr, offset);
    });
}

// One request with no splitting. The position moves only through the seek on servers without
// ver_ge_164.
int32_t ktsd_cli_pwritez(ktsd_file *file, const void *zbuf, uint32_t len, uint32_t zlen,
                         int64_t offset) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    ktsd_send_write_timeout(file);
    int64_t keep = file->pos;
    if (!position_at(file, offset)) return -1;
    int32_t n = write_chunk(file, zbuf, len, &zlen, offset);
    if (offset == -1 || file->ctx->ver_ge_164) file->pos = keep; // only a seek moves it
    if (n >= 0) ktsd_cli_set_last_error(file->ctx, KTSD_OK);
    return n;
}

int64_t ktsd_cli_seek(ktsd_file *file, int64_t offset, int32_t whence) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    ktsd_cli *ctx = file->ctx;
    log_verb(KTSD_TAG, "offset=%llu mode=%d\n", static_cast<unsigned long long>(offset), whence);
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = sd_req(ctx)
                     .i64("fd", file->fd)
                     .i64("offset", offset)
                     .i64("mode", whence)
                     .call(KTSD_CMD_SEEK, tb);
    if (ktsd_result(ctx, st) != 0) return -1;
    // The position comes from the server's reply, not from offset, so SEEK_CUR and SEEK_END land
    // where the server says. whence is sent as "mode".
    file->pos = blobmsg_get_i64(tb[KTSD_F0]);
    return file->pos;
}

int ktsd_cli_flush(ktsd_file *file) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    blob_attr *tb[KTSD_POLICY_MAX];
    return ktsd_result(file->ctx, sd_req(file->ctx).i64("fd", file->fd).call(KTSD_CMD_FLUSH, tb));
}

int ktsd_cli_set_length(ktsd_file *file, int64_t length) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st =
        sd_req(file->ctx).i64("fd", file->fd).i64("len", length).call(KTSD_CMD_SET_LEN, tb);
    if (ktsd_result(file->ctx, st) != 0) return -1;
    // A SEEK_CUR of 0 reads the position back from the server after the length change, so pos
    // matches the server.
    return ktsd_cli_seek(file, 0, SEEK_CUR) < 0 ? -1 : 0;
}

// The untyped handle is resolved inside ktsd_cli_ioctl. Each call sends a full information request
// and keeps one field.
int64_t ktsd_cli_get_size(void *handle) noexcept {
    ktsd_file_info info{};
    if (ktsd_cli_ioctl(handle, KTSD_IOCTL_GET_INFO, &info, sizeof info) != 0) return -1;
    return info.len;
}

int64_t ktsd_cli_get_offset(void *handle) noexcept {
    ktsd_file_info info{};
    if (ktsd_cli_ioctl(handle, KTSD_IOCTL_GET_INFO, &info, sizeof info) != 0) return -1;
    return info.offset;
}

int32_t ktsd_cli_pack_id(ktsd_file *file) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    // The codec belongs to the session, so every file of a session reports the same type.
    return file->ctx->pack.pack_type;
}

int ktsd_cli_ioctl(void *handle, int32_t code, void *buf, int32_t len) noexcept {
    int64_t fd = 0;
    // cli_get_ctx yields the session and the server's handle number. A null result fails before
    // any status is recorded.
    ktsd_cli *ctx = cli_get_ctx(handle, &fd);
    if (!ctx) return -1;
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st;
    switch (code) {
    case KTSD_IOCTL_GET_INFO:
        // Each typed code checks its buffer against the size of its record. A short buffer returns
        // -1 with no request sent and no status recorded.
        if (!buf || len < static_cast<int32_t>(sizeof(ktsd_file_info))) return -1;
        return ktsd_result(ctx, get_info(ctx, fd, static_cast<ktsd_file_info *>(buf)));
    case KTSD_IOCTL_ERR_CLASS: {
        if (!buf || len < static_cast<int32_t>(sizeof(int32_t))) return -1;
        // Answered locally from the last server error number kept by the session, classified for
        // the server's OS type; no request is sent.
        int32_t cls = static_cast<int32_t>(os_file_err_class(ctx->os_type, ctx->last_srv_errno));
        memcpy(buf, &cls, sizeof cls);
        return 0;
    }
    case KTSD_IOCTL_STAT: {
        if (!buf || len < static_cast<int32_t>(sizeof(ktsd_stat))) return -1;
        // Under ver_ge_153 the newer command and the long reply form go together.
        bool lf = ctx->ver_ge_153;
        st = sd_req(ctx).i64("fd", fd).call(lf ? KTSD_CMD_FSTAT : KTSD_CMD_FSTAT_OLD, tb);
        if (st == KTSD_OK) ktsd_stat_from_reply(static_cast<ktsd_stat *>(buf), tb, lf);
        return ktsd_result(ctx, st);
    }
    case KTSD_IOCTL_SET_TIMES: {
        if (!buf) return -1;
        const auto *t = static_cast<const ktsd_times *>(buf);
        sd_req r(ctx);
        r.i64("fd", fd)
            .i64("time_access", t->time_access)
            .i64("time_write", t->time_write)
            .i64("time_create", t->time_create);
        // Nanosecond parts go only to servers with ver_ge_153; older ones get whole seconds and
        // the older command.
        if (ctx->ver_ge_153)
            r.i32("time_access_ns", t->time_access_ns)
                .i32("time_write_ns", t->time_write_ns)
                .i32("time_create_ns", t->time_create_ns);
        return ktsd_result(
            ctx, r.call(ctx->ver_ge_153 ? KTSD_CMD_SET_TIMES : KTSD_CMD_SET_TIMES_OLD, tb));
    }
    case KTSD_IOCTL_RANGE: {
        if (!buf) return -1;
        const auto *g = static_cast<const ktsd_range *>(buf);
        st = sd_req(ctx)
                 .i64("fd", fd)
                 .i32("type", g->type)
                 .i64("offset", g->offset)
                 .i64("len", g->len)
                 .call(KTSD_CMD_RANGE, tb);
        return ktsd_result(ctx, st);
    }
    default:
        break;
    }
    // len -1 marks buf as text, sent with its terminator: "100" gives len 4. A null buf sends 0
    // bytes.
    if (len == -1) len = buf ? static_cast<int32_t>(strlen(static_cast<const char *>(buf)) + 1) : 0;
    st = ktsd_file_ioctl_imp(ctx, fd, code, buf, len);
    // Once the server accepts a codec name, the session's codec is reopened only if the name
    // differs. name is cut one byte short of its size, so it stays terminated.
    if (st == KTSD_OK && code == KTSD_IOCTL_PACK_NAME && buf && len > 0) {
        char name[ZCOMP_NAME_MAXN] = "";
        memcpy(name, buf, std::min<size_t>(static_cast<size_t>(len), sizeof name - 1));
        if (strcmp(name, ctx->pack.method) != 0) {
            zcomp_close_ex(&ctx->pack);
            memcpy(ctx->pack.method, name, sizeof name);
            int r = zcomp_open_ex(&ctx->pack);
            // The server has already accepted the name, yet a failed reopen returns -1 with last
            // error -1.
            if (r != 0) {
                log_dbg(KTSD_TAG, "cli_ioctl_imp ret=%d\n", r);
                ktsd_cli_set_last_error(ctx, -1);
                return -1;
            }
        }
    }
    return ktsd_result(ctx, st);
}

int ktsd_cli_fstat(void *handle, ktsd_stat *st) noexcept {
    return ktsd_cli_ioctl(handle, KTSD_IOCTL_STAT, st, sizeof *st);
}

// The SET_TIMES branch only reads the record, so casting away const does not lead to a write.
int ktsd_cli_set_times(void *handle, const ktsd_times *times) noexcept {
    return ktsd_cli_ioctl(handle, KTSD_IOCTL_SET_TIMES, const_cast<ktsd_times *>(times),
                          sizeof *times);
}

int ktsd_cli_range(void *handle, int32_t type, int64_t offset, int64_t len) noexcept {
    ktsd_range g{type, offset, len};
    return ktsd_cli_ioctl(handle, KTSD_IOCTL_RANGE, &g, sizeof g);
}

// The limit is sent as decimal text through the generic ioctl path.
int ktsd_cli_set_fd_read_timeout(ktsd_file *file, int32_t ms) noexcept {
    return set_fd_timeout(file, KTSD_IOCTL_SRV_READ_TIMEOUT, ms);
}

int ktsd_cli_set_fd_write_timeout(ktsd_file *file, int32_t ms) noexcept {
    return set_fd_timeout(file, KTSD_IOCTL_SRV_WRITE_TIMEOUT, ms);
}
