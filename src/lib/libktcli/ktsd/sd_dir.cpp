// Remote directories: open, batches of entry lines (compressed with the session's codec),
// position, close; and the entry-line parser shared with the stat text request.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libktcli/ktsd/ktsd_cli_fs.h"
#include "libktcli/ktsd/sd_internal.h"
#include "liblog/log2.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_mem.h"

namespace {

// A handle counts as a directory only with the directory kind tag and a session. Every public
// entry below returns its failure value (nullptr, -1 or 0) when this is false, so a file handle
// passed here is refused.
bool dir_ok(const ktsd_dir *d) {
    return d && d->kind == KTSD_KIND_DIR && d->ctx;
}

// A decimal number of at most max: digits only, no sign, no blanks.
bool parse_dec(const char *s, size_t n, uint64_t max, uint64_t *out) {
    // An empty field is refused, so a blank number between two TABs never reads as 0.
    if (n == 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        // The check comes before the multiply, so v*10+digit never passes max or wraps. With max =
        // UINT32_MAX, "4294967295" ends with v = 429496729, digit 5 and bound 4294967290/10 =
        // 429496729, and is taken. "4294967296" has bound 429496728 and is refused.
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

bool copy_field(char *dst, size_t size, const char *s, size_t n) {
    // One byte must stay for the terminator, so a field of exactly size bytes is refused rather
    // than cut short.
    if (n >= size) return false;
    memcpy(dst, s, n);
    dst[n] = 0;
    return true;
}

// Channel failures while a batch is fetched leave the listing at an unknown place: the
// session cannot be used again.
void close_session_channel(ktsd_cli *ctx) {
    ctx->broken = 1;
    net_close(&ctx->nc);
}

// Fetches the next batch into the handle: a transfer status.
int32_t fetch_batch(ktsd_dir *d) {
    ktsd_cli *ctx = d->ctx;
    // The ver_ge_153 flag picks the newer command here. In ktsd_cli_readdir the same flag picks
    // the long entry-line form, so the command and the parser stay matched.
    int32_t cmd = ctx->ver_ge_153 ? KTSD_CMD_READDIR : KTSD_CMD_READDIR_OLD;
    sd_req r(ctx);
    // The requested length is the session's block size, the same size the batch buffer is
    // allocated with in ktsd_cli_readdir.
    r.i64("fd", d->fd).i32("len", ctx->block_size);
    int32_t st = r.send(cmd);
    if (st != KTSD_OK) return st;
    int32_t len = 0;
    st = client_recv_response(ctx, &len);
    if (st != KTSD_OK) {
        log_dbg(KTSD_TAG, "client_recv_response ret=%d\n", st);
        return st;
    }
    blob_attr *tb[KTSD_POLICY_MAX];
    int n = 0;
    const blobmsg_policy *p = ktsd_reply_policy(cmd, &n);
    const blob_attr *root = reinterpret_cast<const blob_attr *>(ctx->rbuf);
    if (cli_blobmsg_parse(p, n, tb, blob_data(root), blob_len(root)) != 0) {
        log_err(KTSD_TAG, "parse data error\n");
        return KTSD_DATA_ERROR;
    }
    // A nonzero first field is the server's error number. It and the text in the second field are
    // kept in the session for later error queries, and the batch is left as it was.
    if (int32_t eno = blobmsg_get_i32(tb[0])) {
        ctx->last_srv_errno = eno;
        ktsd_copy_text(ctx->last_srv_err, sizeof ctx->last_srv_err, tb[1]);
        log_verb(KTSD_TAG, "ctx->last_error=%d\n", eno);
        return KTSD_SRV_ERROR;
    }
    ctx->last_srv_errno = 0;
    const blob_attr *data = tb[KTSD_F0 + 1];
    // The packed entry text is unpacked with the session's codec straight into the batch buffer,
    // bounded by the block size.
    int got = zcomp_unpack_ex(&ctx->pack, blobmsg_data(data), blobmsg_data_len(data), d->batch,
                              static_cast<uint32_t>(ctx->block_size));
    // A negative count, or one above the buffer, is refused; batch_len and cursor keep their old
    // values.
    if (got < 0 || got > ctx->block_size) {
        log_dbg(KTSD_TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n",
                static_cast<int>(blobmsg_data_len(data)), ctx->block_size, got);
        return KTSD_UNPACK_ERROR;
    }
    d->batch_len = got;
    // Cursor 0 points at the first line of the fresh batch; -1 would ask for another fetch.
    d->cursor = 0;
    return KTSD_OK;
}

} // namespace

// Frees the batch buffer and the handle. The handle is not removed from the session's list;
// ktsd_cli_closedir does that before calling here.
void ktsd_dir_free(ktsd_dir *dir) noexcept {
    if (!dir) return;
    os_free(dir->batch);
    delete dir;
}

// Finds the line at cursor in a batch of len bytes. It returns KTSD_LINE_ENTRY with the line's
// length (without the newline) and the start of the following line, or -1 as that start when the
// batch holds no more. An empty line gives KTSD_LINE_END. KTSD_LINE_NO_NEWLINE means no newline
// comes before the end or a NUL.
int32_t ktsd_batch_line(const char *batch, int32_t len, int32_t cursor, int32_t *line_len,
                        int32_t *next) noexcept {
    *line_len = 0;
    *next = -1;
    if (cursor < 0 || len < 0 || cursor >= len) return KTSD_LINE_NO_NEWLINE;
    const char *start = batch + cursor;
    size_t avail = static_cast<size_t>(len - cursor);
    size_t end = strnlen(start, avail); // the batch also ends at a NUL
    // The search stops at the first NUL, so a newline in leftover bytes after a NUL is never taken
    // as a line end.
    const char *nl = static_cast<const char *>(memchr(start, '\n', end));
    if (!nl) return KTSD_LINE_NO_NEWLINE;
    *line_len = static_cast<int32_t>(nl - start);
    // An empty line marks the end of the listing. For batch "a\nb\n\n" (len 5), cursor 0 gives
    // line_len 1 and next 2, cursor 2 gives next 4, and cursor 4 gives KTSD_LINE_END.
    if (*line_len == 0) return KTSD_LINE_END;
    int32_t after = cursor + *line_len + 1;
    *next = (after >= len || batch[after] == 0) ? -1 : after;
    return KTSD_LINE_ENTRY;
}

// Splits a line of TAB-separated fields: all but the last two are decimal numbers, followed by the
// name and the path. Returns 0 only when every field parses.
int ktsd_dirent_parse(const char *line, size_t n, bool long_form, ktsd_dirent *out) noexcept {
    const int want = long_form ? KTSD_DIRENT_FIELDS_LONG : KTSD_DIRENT_FIELDS_SHORT;
    const char *f[KTSD_DIRENT_FIELDS_LONG];
    size_t fl[KTSD_DIRENT_FIELDS_LONG];
    int count = 0;
    size_t start = 0;
    // A TAB or line break inside a name would shift every later field: such a line has the
    // wrong field count and is refused as a whole.
    for (size_t i = 0; i <= n; i++) {
        if (i < n && line[i] != '\t') {
            if (line[i] == '\n' || line[i] == 0) return -1;
            continue;
        }
        // A separator after the wanted count is a surplus field. Refusing it here also keeps f and
        // fl within their bounds.
        if (count == want) return -1;
        f[count] = line + start;
        fl[count] = i - start;
        count++;
        start = i + 1;
    }
    if (count != want) return -1;
    // Each limit matches the width its number is cast into below. The first four fields and the
    // nanosecond fields are 32-bit; the times, the length and the st_ counts are 64-bit.
    constexpr uint64_t u32 = UINT32_MAX, u64 = UINT64_MAX;
    // Fields of the long form in order; the short form has the first eight.
    const uint64_t limits[KTSD_DIRENT_FIELDS_LONG - 2] = {
        u32, u32, u32, u32, u64, u64, u64, u64, u32, u32, u32, u64, u64, u64, u64, u64, u64};
    const int nums = want - 2;
    uint64_t v[KTSD_DIRENT_FIELDS_LONG - 2] = {};
    for (int i = 0; i < nums; i++)
        if (!parse_dec(f[i], fl[i], limits[i], &v[i])) return -1;
    // e starts zeroed, so the long-only fields read 0 for short lines. Filling a local and copying
    // it once at the end leaves out unchanged on any refusal.
    ktsd_dirent e{};
    if (!copy_field(e.name, sizeof e.name, f[nums], fl[nums]) ||
        !copy_field(e.path, sizeof e.path, f[nums + 1], fl[nums + 1]))
        return -1;
    // On the line, the three times come before the length, unlike the order of the stat reply.
    ktsd_stat &s = e.st;
    s.type = static_cast<int32_t>(v[0]);
    s.attrib_mode = static_cast<int32_t>(v[1]);
    s.uid = static_cast<int32_t>(v[2]);
    s.gid = static_cast<int32_t>(v[3]);
    s.time_access = static_cast<int64_t>(v[4]);
    s.time_write = static_cast<int64_t>(v[5]);
    s.time_create = static_cast<int64_t>(v[6]);
    s.len = static_cast<int64_t>(v[7]);
    if (long_form) {
        s.time_access_ns = static_cast<int32_t>(v[8]);
        s.time_write_ns = static_cast<int32_t>(v[9]);
        s.time_create_ns = static_cast<int32_t>(v[10]);
        s.st_nlink = static_cast<int64_t>(v[11]);
        s.st_dev = static_cast<int64_t>(v[12]);
        s.st_rdev = static_cast<int64_t>(v[13]);
        s.st_ino = static_cast<int64_t>(v[14]);
        s.st_blksize = static_cast<int64_t>(v[15]);
        s.st_blocks = static_cast<int64_t>(v[16]);
    }
    memcpy(out, &e, sizeof e);
    return 0;
}

ktsd_dir *ktsd_cli_opendir(ktsd_cli *ctx, const char *path, const char *pattern,
                           int32_t flag) noexcept {
    if (!ctx || !path) return nullptr;
    // A server without the ver_ge_185 flag is never sent a flag. It gets the original command, and
    // a nonzero flag is refused up front.
    if (flag && !ctx->ver_ge_185) {
        ktsd_cli_set_last_error(ctx, KTSD_NO_FEATURE);
        return nullptr;
    }
    ktsd_dir *d = new (std::nothrow) ktsd_dir{};
    if (!d) {
        ktsd_cli_set_last_error(ctx, KTSD_MEM_ERROR);
        return nullptr;
    }
    d->kind = KTSD_KIND_DIR;
    d->ctx = ctx;
    // -1 makes the first ktsd_cli_readdir fetch a batch. The batch buffer stays null until then,
    // so a directory that is never read allocates no buffer.
    d->cursor = -1;
    sd_req r(ctx);
    r.str("path", path).str("pattern", pattern ? pattern : "");
    int32_t cmd = KTSD_CMD_OPENDIR;
    if (ctx->ver_ge_185) {
        r.i32("flag", flag);
        cmd = KTSD_CMD_OPENDIR2;
    }
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = r.call(cmd, tb);
    if (st == KTSD_DATA_ERROR) log_err(KTSD_TAG, "[%s] error: parse data\n", path);
    // The status is recorded on success too, so a successful open clears an earlier error.
    ktsd_cli_set_last_error(ctx, st);
    if (st != KTSD_OK) {
        ktsd_dir_free(d);
        return nullptr;
    }
    // The server's directory handle is kept for every later request. The handle joins the
    // session's directory list, which ktsd_cli_closedir leaves again.
    d->fd = blobmsg_get_i64(tb[KTSD_F0]);
    ctx->dirs->push_back(d);
    return d;
}

ktsd_dir *ktsd_cli_opendir_path(ktsd_cli *ctx, const char *path) noexcept {
    return ktsd_cli_opendir(ctx, path, nullptr, 0);
}

// Returns nullptr both at the end of the listing (last error KTSD_OK) and on failure (last error
// set). The returned entry lives in the handle and is overwritten by the next call.
ktsd_dirent *ktsd_cli_readdir(ktsd_dir *dir) noexcept {
    if (!dir_ok(dir)) return nullptr;
    ktsd_cli *ctx = dir->ctx;
    if (!dir->batch) {
        // A block size of zero or below is reported as a memory failure.
        if (ctx->block_size <= 0 ||
            !(dir->batch = static_cast<char *>(os_malloc(static_cast<size_t>(ctx->block_size))))) {
            ktsd_cli_set_last_error(ctx, KTSD_MEM_ERROR);
            return nullptr;
        }
    }
    // cursor is -1 after open, after seekdir, and after the last line of a batch was taken.
    if (dir->cursor == -1) {
        int32_t st = fetch_batch(dir);
        if (st != KTSD_OK) {
            ktsd_cli_set_last_error(ctx, st);
            close_session_channel(ctx);
            return nullptr;
        }
    }
    int32_t n = 0, next = -1;
    int32_t kind = ktsd_batch_line(dir->batch, dir->batch_len, dir->cursor, &n, &next);
    // The batch ended mid-line. The cursor stays where it is, so a further call reports the same
    // error; max and min keep the logged slice inside the batch.
    if (kind == KTSD_LINE_NO_NEWLINE) {
        int32_t rest = std::max(dir->batch_len - dir->cursor, 0);
        log_err(KTSD_TAG, "error: info=[%.*s]\n", static_cast<int>(rest),
                dir->batch + std::min(dir->cursor, dir->batch_len));
        ktsd_cli_set_last_error(ctx, KTSD_DATA_ERROR);
        return nullptr;
    }
    // The cursor stays on the empty line, so further calls keep returning nullptr with KTSD_OK.
    if (kind == KTSD_LINE_END) {
        ktsd_cli_set_last_error(ctx, KTSD_OK);
        return nullptr;
    }
    const char *line = dir->batch + dir->cursor;
    // The cursor moves before parsing, so the next call steps past a bad line.
    dir->cursor = next;
    dir->pos++; // a refused line still takes its place in the server's listing
    if (ktsd_dirent_parse(line, static_cast<size_t>(n), ctx->ver_ge_153, &dir->ent) != 0) {
        log_err(KTSD_TAG, "bad entry line: [%.*s]\n", static_cast<int>(n), line);
        ktsd_cli_set_last_error(ctx, KTSD_DATA_ERROR);
        return nullptr;
    }
    ktsd_cli_set_last_error(ctx, KTSD_OK);
    return &dir->ent;
}

// A close request is sent only while the connection object exists. Without it, the handle is still
// removed and freed, and 0 is returned.
int ktsd_cli_closedir(ktsd_dir *dir) noexcept {
    if (!dir_ok(dir)) return -1;
    ktsd_cli *ctx = dir->ctx;
    int ret = 0;
    if (ctx->nc.obj) {
        blob_attr *tb[KTSD_POLICY_MAX];
        ret = ktsd_result(ctx, sd_req(ctx).i64("fd", dir->fd).call(KTSD_CMD_CLOSEDIR, tb));
    }
    auto &v = *ctx->dirs;
    // Erasing by pointer value removes every copy of this handle from the list.
    v.erase(std::remove(v.begin(), v.end(), dir), v.end());
    ktsd_dir_free(dir);
    return ret;
}

int ktsd_cli_seekdir(ktsd_dir *dir, uint64_t position) noexcept {
    if (!dir_ok(dir)) return -1;
    // 24 bytes hold the 20 digits of UINT64_MAX and the terminator.
    char text[24];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(position));
    if (ktsd_cli_ctx_ioctl(dir, KTSD_CIO_SEEKDIR, text, -1, nullptr, 0, nullptr) != 0) return -1;
    dir->pos = position;
    // This drops the rest of the current batch, so the next read fetches from the new position.
    // pos and cursor change only when the server accepted the seek.
    dir->cursor = -1;
    return 0;
}

uint64_t ktsd_cli_telldir(ktsd_dir *dir) noexcept {
    // 0 comes back for a bad handle as well as for the first position.
    return dir_ok(dir) ? dir->pos : 0;
}
