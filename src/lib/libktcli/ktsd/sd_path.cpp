// Requests by path and on the server: stat, lstat, file-system statistics, the block-device
// list, whole-file writes, the stat text, the remote shell hand-off and the read-only right.
#include <cstdio>
#include <cstring>
#include <memory>

#include "libktcli/ktsd/ktsd_cli_fs.h"
#include "libktcli/ktsd/sd_internal.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"

namespace {

// Lets heap texts from os_malloc or str_escape_tab_dup go back through os_free on every return
// path.
struct heap_text_free {
    void operator()(char *p) const { os_free(p); }
};
using heap_text = std::unique_ptr<char, heap_text_free>;

// Parses the reply itself instead of using ktsd_check_reply, because the policy follows long_form
// rather than the command. lstat, for instance, uses the STAT or STAT_OLD policy. It returns a
// transfer status and leaves recording to the caller.
int32_t stat_by_path(ktsd_cli *ctx, int32_t cmd, const char *path, ktsd_stat *st, bool long_form) {
    int32_t rc = sd_req(ctx).str("path", path).send(cmd);
    if (rc != KTSD_OK) return rc;
    int32_t len = 0;
    rc = client_recv_response(ctx, &len);
    if (rc != KTSD_OK) {
        log_dbg(KTSD_TAG, "client_recv_response ret=%d\n", rc);
        return rc;
    }
    int n = 0;
    const blobmsg_policy *p = ktsd_reply_policy(long_form ? KTSD_CMD_STAT : KTSD_CMD_STAT_OLD, &n);
    blob_attr *tb[KTSD_POLICY_MAX];
    // The receive buffer starts with the reply's root blob.
    const blob_attr *root = reinterpret_cast<const blob_attr *>(ctx->rbuf);
    int r = cli_blobmsg_parse(p, n, tb, blob_data(root), blob_len(root));
    if (r != 0) {
        log_err(KTSD_TAG, "cli_blobmsg_parse ret=%d\n", r);
        return KTSD_DATA_ERROR;
    }
    // A nonzero errno in field 0 stores that errno and the text from field 1 on the session, and
    // st is left unfilled.
    if (int32_t eno = blobmsg_get_i32(tb[0])) {
        ctx->last_srv_errno = eno;
        ktsd_copy_text(ctx->last_srv_err, sizeof ctx->last_srv_err, tb[1]);
        return KTSD_SRV_ERROR;
    }
    // Success clears the previous server errno.
    ctx->last_srv_errno = 0;
    ktsd_stat_from_reply(st, tb, long_form);
    return KTSD_OK;
}

} // namespace

bool ktsd_field_ok(const char *text) noexcept {
    return !text || !text[strcspn(text, "\t\r\n")];
}

// ver_ge_153 chooses the command and the reply form together.
int ktsd_cli_stat(ktsd_cli *ctx, const char *path, ktsd_stat *st) noexcept {
    if (!ctx || !path || !st) return -1;
    bool lf = ctx->ver_ge_153;
    return ktsd_result(ctx,
                       stat_by_path(ctx, lf ? KTSD_CMD_STAT : KTSD_CMD_STAT_OLD, path, st, lf));
}

// The command is fixed; only the reply form follows the server version.
int ktsd_cli_lstat(ktsd_cli *ctx, const char *path, ktsd_stat *st) noexcept {
    if (!ctx || !path || !st) return -1;
    return ktsd_result(ctx, stat_by_path(ctx, KTSD_CMD_LSTAT, path, st, ctx->ver_ge_153));
}

// The fields after the error pair are read in a fixed order; on failure out is left untouched.
int ktsd_cli_statfs(ktsd_cli *ctx, const char *path, ktsd_statfs *out) noexcept {
    if (!ctx || !path || !out) return -1;
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = sd_req(ctx).str("path", path).call(KTSD_CMD_STATFS, tb);
    if (st == KTSD_OK) {
        blob_attr **f = tb + KTSD_F0;
        out->flags = blobmsg_get_i32(f[0]);
        out->name_len = blobmsg_get_i32(f[1]);
        out->avail_bytes = blobmsg_get_i64(f[2]);
        out->free_bytes = blobmsg_get_i64(f[3]);
        out->total_bytes = blobmsg_get_i64(f[4]);
        ktsd_copy_text(out->fs_name, sizeof out->fs_name, f[5]);
        ktsd_copy_text(out->vol_name, sizeof out->vol_name, f[6]);
    }
    return ktsd_result(ctx, st);
}

// out is emptied first, so every failure after the argument checks leaves an empty string. A size
// of 0 is refused because that write would not fit.
int ktsd_cli_lsblk(ktsd_cli *ctx, char *out, size_t size) noexcept {
    if (!ctx || !out || !size) return -1;
    out[0] = 0;
    int32_t st = sd_req(ctx).str("param", "").send(KTSD_CMD_LSBLK);
    log_verb(KTSD_TAG, "client_send_reqest ret=%d\n", st);
    if (st != KTSD_OK) return ktsd_result(ctx, st);
    int32_t len = 0;
    st = client_recv_response(ctx, &len);
    if (st != KTSD_OK) {
        log_dbg(KTSD_TAG, "client_recv_response ret=%d\n", st);
        return ktsd_result(ctx, st);
    }
    blob_attr *tb[KTSD_POLICY_MAX];
    st = ktsd_check_reply(ctx, KTSD_CMD_LSBLK, tb);
    if (st == KTSD_OK) ktsd_copy_text(out, size, tb[KTSD_F0]);
    return ktsd_result(ctx, st);
}

// data may be NULL only when len is 0, and a NULL name goes as empty. "len" carries the unpacked
// length; the data field holds the packed bytes.
int ktsd_cli_path_write(void *handle, const char *path, const char *name, const void *data,
                        uint32_t len, int32_t flags) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !path || (!data && len)) return -1;
    sd_req r(ctx);
    r.str("path", path)
        .str("name", name ? name : "")
        .i32("flags", flags)
        .i32("len", static_cast<int32_t>(len));
    // Room for the worst case is reserved first. After packing, trim cuts the field to the n bytes
    // actually written.
    uint32_t bound = zcomp_bound(len);
    void *d = r.reserve("data", bound);
    if (!d) return ktsd_result(ctx, KTSD_MEM_ERROR);
    int n = zcomp_pack_ex(&ctx->pack, data, len, d, bound);
    // A packing failure is recorded as KTSD_UNPACK_ERROR and nothing is sent.
    if (n < 0) return ktsd_result(ctx, KTSD_UNPACK_ERROR);
    r.trim(static_cast<uint32_t>(n));
    blob_attr *tb[KTSD_POLICY_MAX];
    return ktsd_result(ctx, r.call(KTSD_CMD_PATH_WRITE, tb));
}

// The escaped path and the flags in hex go as one context ioctl. The reply text, up to
// KTSD_STAT_TEXT_MAX bytes, is parsed into entry.
int ktsd_cli_stat_text(void *handle, const char *path, uint32_t flags,
                       ktsd_dirent *entry) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !path || !entry) return -1;
    heap_text esc(str_escape_tab_dup(path));
    if (!esc) return ktsd_result(ctx, KTSD_MEM_ERROR);
    // The 16 extra bytes cover the TAB, at most 8 hex digits and the NUL.
    size_t tn = strlen(esc.get()) + 16;
    heap_text text(static_cast<char *>(os_malloc(tn)));
    if (!text) return ktsd_result(ctx, KTSD_MEM_ERROR);
    snprintf(text.get(), tn, "%s\t%x", esc.get(), flags);
    const void *out = nullptr;
    int32_t n = 0;
    if (ktsd_cli_ctx_ioctl_ref(handle, KTSD_CIO_STAT_TEXT, text.get(), -1, &out, KTSD_STAT_TEXT_MAX,
                               &n) != 0)
        return -1;
    const char *s = static_cast<const char *>(out);
    // strnlen keeps the scan inside the n bytes received, whether or not the reply ends in a NUL;
    // a final newline is dropped before parsing.
    size_t len = strnlen(s, static_cast<size_t>(n));
    if (len && s[len - 1] == '\n') len--;
    if (ktsd_dirent_parse(s, len, true, entry) != 0) {
        log_err(KTSD_TAG, "bad stat text: [%.*s]\n", static_cast<int>(len), s);
        return ktsd_result(ctx, KTSD_DATA_ERROR);
    }
    return 0;
}

// Needs at least 1.8.7 and the session's allow_shell right. a to d must be free of TAB and line
// breaks, while text is escaped. It returns the session's own channel for the shell's traffic.
net_chan *ktsd_cli_shell_loop(void *handle, const char *a, const char *b, const char *c,
                              const char *d, int32_t number, const char *text) noexcept {
    int64_t fd = 0;
    ktsd_cli *ctx = cli_get_ctx(handle, &fd);
    if (!ctx) return nullptr;
    if (!ktsd_cli_ver_ge(ctx, "1.8.7")) return nullptr;
    if (!ctx->allow_shell) {
        ktsd_set_error(ctx, KTSD_E_DENIED, KTSD_SHELL_DENIED_TEXT);
        return nullptr;
    }
    for (const char *t : {a, b, c, d}) {
        if (!ktsd_field_ok(t)) {
            ktsd_set_error(ctx, KTSD_E_PARAM, "a shell argument holds a TAB or line break");
            return nullptr;
        }
    }
    heap_text esc(str_escape_tab_dup(text ? text : ""));
    if (!esc) {
        ktsd_cli_set_last_error(ctx, KTSD_MEM_ERROR);
        return nullptr;
    }
    auto z = [](const char *s) { return s ? s : ""; };
    // The first pass only measures; the buffer then gets need + 1 bytes so the NUL fits.
    int need =
        snprintf(nullptr, 0, "%s\t%s\t%s\t%s\t%d\t%s", z(a), z(b), z(c), z(d), number, esc.get());
    heap_text req(static_cast<char *>(os_malloc(static_cast<size_t>(need) + 1)));
    if (!req) {
        ktsd_cli_set_last_error(ctx, KTSD_MEM_ERROR);
        return nullptr;
    }
    snprintf(req.get(), static_cast<size_t>(need) + 1, "%s\t%s\t%s\t%s\t%d\t%s", z(a), z(b), z(c),
             z(d), number, esc.get());
    // The shell's data follows on the channel itself: no reply is read here.
    int32_t st = sd_req(ctx)
                     .i64("fd", fd)
                     .i32("cmd", KTSD_FIO_SHELL)
                     .i32("len", need + 1)
                     .bin("data", req.get(), static_cast<uint32_t>(need) + 1)
                     .send(KTSD_CMD_IOCTL);
    if (ktsd_result(ctx, st) != 0) return nullptr;
    return &ctx->nc;
}

// flag starts at 0, and servers older than 1.6.1 leave it there with no request. It becomes 1 only
// when the permissions text holds allow_set_readonly with the value "0". A missing key leaves 0.
int ktsd_cli_get_readonly_flag(void *handle, int32_t *flag) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !flag) return -1;
    *flag = 0;
    if (!ktsd_ver_at_least(ctx, "1.6.1")) return 0;
    std::unique_ptr<char[]> out(new (std::nothrow) char[KTSD_PERM_TEXT_MAX + 1]);
    if (!out) return ktsd_result(ctx, KTSD_MEM_ERROR);
    int32_t n = 0;
    if (ktsd_cli_ctx_ioctl(handle, KTSD_CIO_PERMS, nullptr, 0, out.get(), KTSD_PERM_TEXT_MAX, &n) !=
        0)
        return -1;
    // The buffer has KTSD_PERM_TEXT_MAX + 1 bytes while the reply is cut to KTSD_PERM_TEXT_MAX, so
    // the terminator always fits.
    out[n] = 0;
    char v[16];
    if (str_kv_get_line(out.get(), "allow_set_readonly", v, sizeof v) == 0 && strcmp(v, "0") == 0)
        *flag = 1;
    return 0;
}
