// Sessions: connect, login, codec choice, server information, transfer block size, errors,
// version gates, recovery controls and the orderly end.
#include <atomic>
#include <cstring>
#include <memory>

#include "libktcli/ktsd/sd_internal.h"
#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/hash_sha1.h"
#include "libpal/os/pl_assert.h"
#include "libpal/qexpr/var_check.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_version.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

// Lets one-time library setup and teardown run once. Init and exit flip it with compare-and-swap,
// so only the first of racing init calls runs zcomp_init, and only an exit that finds it set
// reaches libnet_exit.
std::atomic<bool> g_started{false};

// Timeouts in seconds. When the URL query leaves one out, its default is used. var_int_check gets
// the minimum, maximum and default as its bounds and fallback. Each value is multiplied by kMsPerS
// before it reaches the channel.
constexpr int32_t kConnectTimeoutDefS = 6;
constexpr int32_t kReadTimeoutDefS = 15;
constexpr int32_t kWriteTimeoutDefS = 8;
constexpr int32_t kTimeoutMinS = 1;
constexpr int32_t kTimeoutMaxS = 600;
constexpr int32_t kMsPerS = 1000;
// User of the probe login in ktsd_cli_login. A server error whose errno equals kErrnoNeedLogin
// tells the client that a real login is required.
constexpr const char *kProbeUser = ":";
constexpr int32_t kErrnoNeedLogin = 1;
// Sent in the "ver" field of the LOGIN2 request.
constexpr int32_t kLogin2Ver = 1;
// Prefix word of the challenge answer: the product's name in upper case, as on the server.
constexpr const char *kKeyPrefix = "KTBD";

// The copy of a URL part with percent escapes decoded (NULL without memory).
char *decoded_dup(const char *s) {
    // A null part is taken as an empty text, so the result is null only when allocation fails. The
    // scratch buffer is strlen plus one because percent-decoding never lengthens text; "a%20b"
    // becomes "a b". If the scratch buffer is missing or decoding fails, the raw text is copied
    // instead.
    if (!s) s = "";
    size_t n = strlen(s) + 1;
    std::unique_ptr<char[]> tmp(new (std::nothrow) char[n]);
    if (!tmp || str_unescape_url_args(s, tmp.get(), n) != 0) return os_strdup(s);
    return os_strdup(tmp.get());
}

// Every failure path of connect and every disconnect ends here. It closes the channel and codec
// and frees the request buffer, reply buffer and strings. The file and directory objects in the
// vectors are not freed here; ktsd_cli_exit_imp frees them and empties the vectors first.
void free_ctx(ktsd_cli *ctx) {
    net_close(&ctx->nc);
    zcomp_close_ex(&ctx->pack);
    ktsd_req_release(&ctx->req);
    os_free(ctx->rbuf);
    os_free(ctx->user);
    if (ctx->passwd) {
        volatile char *p = ctx->passwd; // wiped before it goes back to the allocator
        while (*p)
            *p++ = 0;
    }
    os_free(ctx->passwd);
    os_free(ctx->host);
    delete ctx->files;
    delete ctx->dirs;
    delete ctx;
}

// Compares against srv_ver, so it means something only after read_server_info has filled that
// text.
bool ver_at_least(const ktsd_cli *ctx, const char *ver) {
    return ktsd_ver_at_least(ctx, ver);
}

// Sends the user and the "{SHA}" base64 digest of the password, then parses the reply by hand. The
// reply is a data error unless errno and errno_str are both present, and os_type is taken even on
// an error reply. A nonzero errno is stored in last_srv_errno with its text, and KTSD_SRV_ERROR is
// returned; ktsd_cli_login reads that errno to choose its next step.
int32_t login_v1(ktsd_cli *ctx, const char *user, const char *passwd) {
    char hash[64];
    if (ktsd_pwd_hash(passwd, hash, sizeof hash) != 0) return KTSD_MEM_ERROR;
    sd_req r(ctx);
    r.str("user", user).str("passwd", hash);
    int32_t st = r.send(KTSD_CMD_LOGIN);
    if (st != KTSD_OK) {
        log_verb(KTSD_TAG, "client_send_reqest ret=%d\n", st);
        return st;
    }
    int32_t len = 0;
    st = client_recv_response(ctx, &len);
    if (st != KTSD_OK) {
        log_verb(KTSD_TAG, "client_recv_response ret=%d error: %s\n", st, ktsd_status_name(st));
        return st;
    }
    // The slots follow the order of the login policy: errno, errno_str, then os_type.
    blob_attr *tb[KTSD_POLICY_MAX];
    int n = 0;
    const blobmsg_policy *p = ktsd_reply_policy(KTSD_CMD_LOGIN, &n);
    const blob_attr *root = reinterpret_cast<const blob_attr *>(ctx->rbuf);
    blobmsg_parse(p, n, tb, blob_data(root), blob_len(root));
    if (!tb[0] || !tb[1]) {
        log_verb(KTSD_TAG, "blobmsg_parse ret=%d\n", -1);
        return KTSD_DATA_ERROR;
    }
    if (tb[KTSD_F0]) ctx->os_type = blobmsg_get_i32(tb[KTSD_F0]);
    int32_t eno = blobmsg_get_i32(tb[0]);
    if (eno) {
        ctx->last_srv_errno = eno;
        ktsd_copy_text(ctx->last_srv_err, sizeof ctx->last_srv_err, tb[1]);
        return KTSD_SRV_ERROR;
    }
    ctx->last_srv_errno = 0;
    return KTSD_OK;
}

// The password itself is never sent on this path. LOGIN2 sends only the user and the login
// version, and the reply's cert field is the challenge. The key built from user, password and
// challenge is kept in ctx->lkey and sent with LOGIN3. A failure at either step is returned as is.
int32_t login_v2(ktsd_cli *ctx, const char *user, const char *passwd) {
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = sd_req(ctx).str("user", user).i32("ver", kLogin2Ver).call(KTSD_CMD_LOGIN2, tb);
    if (st != KTSD_OK) {
        log_verb(KTSD_TAG, "client_recv_response ret=%d error: %s\n", st, ktsd_status_name(st));
        return st;
    }
    // One byte more than KTSD_CERT_MAX so that a challenge of maximal length still fits with its
    // terminator. ktsd_copy_text cuts anything longer.
    char cert[KTSD_CERT_MAX + 1];
    ktsd_copy_text(cert, sizeof cert, tb[KTSD_F0 + 1]);
    if (ktsd_pwd_build_key(user, passwd, cert, ctx->lkey, sizeof ctx->lkey) != 0)
        return KTSD_MEM_ERROR;
    st = sd_req(ctx).str("lkey", ctx->lkey).call(KTSD_CMD_LOGIN3, tb);
    if (st != KTSD_OK)
        log2_print(nullptr, LOG2_VERB, KTSD_TAG, __FILE__, __LINE__, "cli_init3",
                   "client_recv_response ret=%d error: %s\n", st, ktsd_status_name(st));
    return st;
}

// net_measure calls this probe once per round trip. Each call is one PING ioctl. A server error
// whose text contains "unsupported" still counts as a finished round trip, so servers without this
// ioctl can be measured; any other failure gives -1.
int32_t ping(void *arg) {
    auto *ctx = static_cast<ktsd_cli *>(arg);
    int32_t st = ktsd_file_ioctl_imp(ctx, 0, KTSD_IOCTL_PING, nullptr, 0);
    if (st == KTSD_SRV_ERROR && strstr(ctx->last_srv_err, "unsupported")) return 0;
    return st == KTSD_OK ? 0 : -1;
}

// Reads the server information text and sets the version gates.
int32_t read_server_info(ktsd_cli *ctx) {
    // The version gates depend on srv_ver, so it is read first. allow_shell is looked at only for
    // servers at least 1.8.7, and only when its key is found; its value counts only when the first
    // character is '1'. Any plat text other than exactly "windows" sets srv_not_windows.
    blob_attr *tb[KTSD_POLICY_MAX];
    int32_t st = sd_req(ctx).str("param", "").call(KTSD_CMD_INFO, tb);
    if (st != KTSD_OK) return st;
    char info[KTSD_INFO_SIZE], plat[64] = "", shell[16] = "";
    ktsd_copy_text(info, sizeof info, tb[KTSD_F0]);
    str_kv_get_bracket(info, "ver", ctx->srv_ver, sizeof ctx->srv_ver);
    str_kv_get_bracket(info, "plat", plat, sizeof plat);
    str_kv_get_bracket(info, "log_file", ctx->log_file, sizeof ctx->log_file);
    if (ver_at_least(ctx, "1.8.7") &&
        str_kv_get_bracket(info, "allow_shell", shell, sizeof shell) == 0)
        ctx->allow_shell = shell[0] == '1';
    ctx->ver_ge_182 = ver_at_least(ctx, "1.8.2");
    ctx->ver_ge_153 = ver_at_least(ctx, "1.5.3");
    ctx->ver_ge_164 = ver_at_least(ctx, "1.6.4");
    ctx->ver_ge_185 = ver_at_least(ctx, "1.8.5");
    ctx->srv_not_windows = strcmp(plat, "windows") != 0;
    return KTSD_OK;
}

} // namespace

// Equal versions pass, because str_ver_cmp returning 0 counts: "1.8.2" against "1.8.2" is true.
bool ktsd_ver_at_least(const ktsd_cli *ctx, const char *ver) noexcept {
    return str_ver_cmp(ctx->srv_ver, ver) >= 0;
}

// out is set to an empty string before anything else, so on every failure after the argument check
// it holds an empty string. A null or empty password succeeds with that empty output. Otherwise
// the result is "{SHA}" followed by the base64 of the 20-byte SHA-1 digest. The buffer must hold 5
// bytes plus PL_BASE64_ENCODE_LEN(20), and login_v1 passes 64.
int ktsd_pwd_hash(const char *pwd, char *out, size_t size) noexcept {
    if (!out || !size) return -1;
    out[0] = 0;
    if (!pwd || !pwd[0]) return 0;
    uint8_t d[20];
    pl_sha1(pwd, strlen(pwd), d);
    if (size < 5 + PL_BASE64_ENCODE_LEN(sizeof d)) return -1;
    memcpy(out, "{SHA}", 5);
    return str_base64_encode(d, sizeof d, out + 5, size - 5) < 0 ? -1 : 0;
}

int ktsd_pwd_build_key(const char *user, const char *secret, const char *challenge, char *out,
                       size_t size) noexcept {
    if (!out || size < KTSD_LKEY_SIZE) return -1;
    sha1_ctx c;
    pl_sha1_init(&c);
    for (const char *s : {kKeyPrefix, user, secret, challenge})
        if (s) pl_sha1_update(&c, s, strlen(s));
    uint8_t d[20];
    pl_sha1_final(&c, d);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof d; i++) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[2 * sizeof d] = 0;
    return 0;
}

// Every connect calls this. It returns 0 both when it does the setup and when the library is
// already started.
int ktsd_cli_init() noexcept {
    bool expected = false;
    if (!g_started.compare_exchange_strong(expected, true)) return 0;
    zcomp_init();
    return 0;
}

// Only the call that moves the state from started to stopped reaches libnet_exit, and its result
// is returned. A later connect starts the library again.
int ktsd_cli_exit() noexcept {
    bool expected = true;
    if (!g_started.compare_exchange_strong(expected, false)) return 0;
    return libnet_exit();
}

// Every session first logs in as kProbeUser with no password. A result other than a server error,
// whether success or a transport failure, ends the login here. For the real login, the protocol
// byte taken from the first reply header chooses the scheme: KTSD_PROTO_VER uses the
// hashed-password login, and any other value uses the challenge login.
int32_t ktsd_cli_login(ktsd_cli *ctx, const char *user, const char *passwd) noexcept {
    int32_t st = login_v1(ctx, kProbeUser, "");
    if (st != KTSD_SRV_ERROR) return st; // success: the server needs no login
    if (ctx->last_srv_errno != kErrnoNeedLogin) return KTSD_SRV_ERROR;
    if (ctx->srv_proto_ver == KTSD_PROTO_VER) return login_v1(ctx, user, passwd);
    return login_v2(ctx, user, passwd);
}

// Steps run in this order: parse and check the URL, resolve the port and timeouts, open the
// channel, copy the settings, log in if asked, agree on the codec, read server information, then
// measure the block size. Each failure frees the context and returns null. The context keeps errp,
// so the caller's verr_info must outlive the session.
ktsd_cli *ktsd_cli_connect3_imp(const char *url, net_abort *abort, int login,
                                verr_info *errp) noexcept {
    pl_assert_msg(errp != nullptr, "errp!=NULL");
    ktsd_cli_init();
    auto work = std::make_unique<char[]>(URL_BUF_SIZE);
    url_info u{};
    if (!url || url_parser(&u, work.get(), URL_BUF_SIZE, url) != 0) {
        VERR_SET(errp, KTSD_E_PARAM, "%s", verr2str(KTSD_E_PARAM));
        return nullptr;
    }
    // User and password are sent in the login; a line break or NUL in them is refused before
    // anything is sent, as in every other field of a request.
    if (url_text_breaks_line(u.user) || url_text_breaks_line(u.passwd)) {
        VERR_SET(errp, KTSD_E_PARAM, "user name or password holds CR, LF or NUL");
        return nullptr;
    }
    // Port 0 means the URL gave none. "ktps", compared without case, selects KTSD_TLS_PORT, and
    // every other scheme selects KTSD_PORT.
    if (!u.port) u.port = strcasecmp(u.protocol, "ktps") == 0 ? KTSD_TLS_PORT : KTSD_PORT;
    // For example, read_timeout=30 in the query becomes 30000 ms on the channel and in
    // ctx->read_timeout.
    int32_t conn_s = var_int_check(url_get_query_int(url, "connect_timeout", kConnectTimeoutDefS),
                                   "conn_timeout", kTimeoutMinS, kTimeoutMaxS, kConnectTimeoutDefS);
    int32_t read_s = var_int_check(url_get_query_int(url, "read_timeout", kReadTimeoutDefS),
                                   "read_timeout", kTimeoutMinS, kTimeoutMaxS, kReadTimeoutDefS);
    int32_t write_s = var_int_check(url_get_query_int(url, "write_timeout", kWriteTimeoutDefS),
                                    "write_timeout", kTimeoutMinS, kTimeoutMaxS, kWriteTimeoutDefS);
    ktsd_cli *ctx = new (std::nothrow) ktsd_cli{};
    if (!ctx) {
        VERR_SET(errp, KTSD_E_NO_MEMORY, "%s", verr2str(KTSD_E_NO_MEMORY));
        return nullptr;
    }
    // cli_get_ctx reads kind from the head of any handle to tell a session from a file or
    // directory.
    ctx->kind = KTSD_KIND_CTX;
    ctx->errp = errp;
    // With this grow hook, KTSD_REQ_PREFIX spare bytes always sit in front of the message.
    // ktsd_send_request writes the frame head there.
    ctx->req.grow = ktsd_req_grow;
    ctx->nc.io_timeout = read_s * kMsPerS;
    ctx->nc.abort_rec = abort;
    // Rebuilt from the parsed parts, with the resolved port, and kept so that ktsd_cli_reconnect
    // can reopen the same channel.
    url_build(&u, ctx->chan_url);
    net_conn_opts opts{};
    opts.connect_timeout = conn_s * kMsPerS;
    // Linux caps fixed socket buffers far below 2 MiB and turns off its own tuning when they
    // are set: the system's sizing is kept.
    opts.buf_size = 0;
    opts.abort = abort;
    if (net_open3(&ctx->nc, ctx->chan_url, &opts, errp) != 0) {
        log_verb(KTSD_TAG, "connect ip=%s port=%d failed\n", u.host, u.port);
        free_ctx(ctx);
        return nullptr;
    }
    // The codec name comes from the "pack" query, and "lz4" is used when it is absent. The server
    // is told the name before the local codec opens.
    url_get_query_str(url, "pack", "lz4", ctx->pack.method, sizeof ctx->pack.method);
    ctx->host = os_strdup(u.host);
    ctx->port = u.port;
    ctx->read_timeout = read_s * kMsPerS;
    ctx->write_timeout = write_s * kMsPerS;
    // User and password arrive percent-encoded in session URLs.
    ctx->user = decoded_dup(u.user);
    ctx->passwd = decoded_dup(u.passwd);
    ctx->files = new (std::nothrow) std::vector<ktsd_file *>();
    ctx->dirs = new (std::nothrow) std::vector<ktsd_dir *>();
    // A single check covers all the allocations, since decoded_dup returns null only when memory
    // runs out.
    if (!ctx->host || !ctx->user || !ctx->passwd || !ctx->files || !ctx->dirs) {
        VERR_SET(errp, KTSD_E_NO_MEMORY, "%s", verr2str(KTSD_E_NO_MEMORY));
        free_ctx(ctx);
        return nullptr;
    }
    int32_t st;
    if (login) {
        st = ktsd_cli_login(ctx, ctx->user, ctx->passwd);
        if (st != KTSD_OK) {
            log_verb(KTSD_TAG, "cli_init ret=%d\n", st);
            ktsd_cli_set_last_error(ctx, st);
            free_ctx(ctx);
            return nullptr;
        }
    }
    // The length includes the terminating NUL. The ioctl uses fd 0 because it concerns the
    // session, not a file.
    st = ktsd_file_ioctl_imp(ctx, 0, KTSD_IOCTL_PACK_NAME, ctx->pack.method,
                             static_cast<int32_t>(strlen(ctx->pack.method) + 1));
    // A failed local codec open becomes status -1. ktsd_cli_set_last_error records that as
    // KTSD_E_FAIL with the text "unkown error=-1".
    if (st == KTSD_OK && zcomp_open_ex(&ctx->pack) != 0) st = -1;
    if (st == KTSD_OK) st = read_server_info(ctx);
    if (st != KTSD_OK) {
        ktsd_cli_set_last_error(ctx, st);
        free_ctx(ctx);
        return nullptr;
    }
    // net_measure drives ping and returns the transfer block size, and zero or less fails the
    // connect. If nothing was recorded in errp meanwhile, a network error is recorded, so the
    // caller never sees code 0 for a failed connect.
    double rtt = 0;
    ctx->block_size = net_measure(ping, ctx, &rtt);
    if (ctx->block_size <= 0) {
        if (ctx->errp->code == 0) ktsd_cli_set_last_error(ctx, KTSD_NET_ERROR);
        free_ctx(ctx);
        return nullptr;
    }
    log_verb(KTSD_TAG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", ctx->block_size, rtt);
    log_verb(KTSD_TAG, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n",
             ctx->host, ctx->port, ctx->read_timeout, ctx->write_timeout, ctx->block_size,
             ctx->pack.method);
    verr_info_clear(errp);
    return ctx;
}

ktsd_cli *ktsd_cli_connect(const char *url, net_abort *abort, verr_info *errp) noexcept {
    return ktsd_cli_connect3_imp(url, abort, 1, errp);
}

ktsd_cli *ktsd_cli_connect_nologin(const char *url, net_abort *abort, verr_info *errp) noexcept {
    return ktsd_cli_connect3_imp(url, abort, 0, errp);
}

// When logout is set and the channel is open, every file and directory still open is closed on the
// server by fd, and LOGOUT is then sent without waiting for a reply. Only the LOGOUT send result
// is returned; each close result just overwrites errp. The local objects and the context are freed
// either way, so every handle of the session is dead afterwards.
int ktsd_cli_exit_imp(ktsd_cli *ctx, int logout) noexcept {
    if (!ctx) return -1;
    // Checked once, so a failed close does not stop the closes after it.
    bool open = ctx->nc.obj != nullptr;
    for (ktsd_file *f : *ctx->files) {
        if (logout && open) {
            blob_attr *tb[KTSD_POLICY_MAX];
            ktsd_cli_set_last_error(ctx, sd_req(ctx).i64("fd", f->fd).call(KTSD_CMD_CLOSE, tb));
        }
        os_free(f->path);
        delete f;
    }
    ctx->files->clear();
    for (ktsd_dir *d : *ctx->dirs) {
        if (logout && open) {
            blob_attr *tb[KTSD_POLICY_MAX];
            ktsd_cli_set_last_error(ctx, sd_req(ctx).i64("fd", d->fd).call(KTSD_CMD_CLOSEDIR, tb));
        }
        ktsd_dir_free(d);
    }
    ctx->dirs->clear();
    int ret = 0;
    if (logout && open) ret = sd_req(ctx).send(KTSD_CMD_LOGOUT);
    free_ctx(ctx);
    return ret;
}

int ktsd_cli_disconnect(ktsd_cli *ctx) noexcept {
    return ktsd_cli_exit_imp(ctx, 1);
}

int ktsd_cli_disconnect_nologout(ktsd_cli *ctx) noexcept {
    return ktsd_cli_exit_imp(ctx, 0);
}

// Every ktsd_cli, ktsd_file and ktsd_dir must start with its int32 kind. memcpy reads that kind
// without an unaligned or type-punned access. A file or directory handle maps to its owning
// session and reports its server fd, while a session reports fd 0.
ktsd_cli *cli_get_ctx(void *handle, int64_t *fd) noexcept {
    if (!handle) {
        log_err(KTSD_TAG, "invalid handle=%p\n", handle);
        return nullptr;
    }
    int32_t kind;
    memcpy(&kind, handle, sizeof kind);
    switch (kind) {
    case KTSD_KIND_CTX:
        if (fd) *fd = 0;
        return static_cast<ktsd_cli *>(handle);
    case KTSD_KIND_FILE: {
        auto *f = static_cast<ktsd_file *>(handle);
        if (fd) *fd = f->fd;
        return f->ctx;
    }
    case KTSD_KIND_DIR: {
        auto *d = static_cast<ktsd_dir *>(handle);
        if (fd) *fd = d->fd;
        return d->ctx;
    }
    default:
        log_err(KTSD_TAG, "invalid handle=%p\n", handle);
        return nullptr;
    }
}

// File and directory handles are resolved to their session, so all the error getters below report
// the session's single record.
const char *ktsd_cli_last_error_str(void *handle) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ctx->errp) return "invalid handle";
    return verr_info_str(ctx->errp);
}

int32_t ktsd_cli_last_error(void *handle) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    return ctx && ctx->errp ? ctx->errp->code : -1;
}

int ktsd_cli_copy_error(void *handle, verr_info *out) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ctx->errp || !out) return -1;
    verr_info_copy(out, ctx->errp);
    return 0;
}

int ktsd_cli_ver_ge_182(void *handle) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    return ctx ? ctx->ver_ge_182 : 0;
}

int ktsd_cli_allow_shell(void *handle) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    return ctx ? ctx->allow_shell : 0;
}

int ktsd_cli_srv_not_windows(void *handle) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    return ctx ? ctx->srv_not_windows : 0;
}

// -1 for an unknown handle keeps it apart from a real os_type of 0.
int32_t ktsd_cli_os_type(void *handle) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    return ctx ? ctx->os_type : -1;
}

// When the check fails, unlike ver_at_least, this also records KTSD_E_UPGRADE with the upgrade
// text, so callers can return at once.
bool ktsd_cli_ver_ge(ktsd_cli *ctx, const char *ver) noexcept {
    if (ver_at_least(ctx, ver)) return true;
    ktsd_set_error(ctx, KTSD_E_UPGRADE, KTSD_UPGRADE_TEXT);
    return false;
}

// Null for a null context and for servers older than 1.8.2; the second case also records the
// upgrade error.
const char *ktsd_cli_log_path(ktsd_cli *ctx) noexcept {
    if (!ctx || !ktsd_cli_ver_ge(ctx, "1.8.2")) return nullptr;
    return ctx->log_file;
}

// Sends ENABLE_CTX with the text "0", then asks for the context id. The id is kept as session_id,
// which replay_last names in every recovery ioctl. A reply that is not a number gives 0 through
// strtoull. Recovery is armed only after both steps succeed.
int ktsd_cli_enable_reconnect(ktsd_cli *ctx) noexcept {
    if (ktsd_cli_ctx_ioctl(ctx, KTSD_IOCTL2_ENABLE_CTX, "0", -1, nullptr, 0, nullptr) != 0)
        return -1;
    // The capacity passed is one less than the buffer, leaving room for the terminator written at
    // out[n].
    char out[64];
    int32_t n = 0;
    if (ktsd_cli_ctx_ioctl(ctx, KTSD_IOCTL2_GET_CTX_ID, nullptr, 0, out, sizeof out - 1, &n) != 0)
        return -1;
    out[n] = 0;
    ctx->session_id = strtoull(out, nullptr, 10);
    ctx->reconnect = 1;
    return 0;
}

// Only stops later replays; the server is not told.
void ktsd_cli_disable_reconnect(ktsd_cli *ctx) noexcept {
    ctx->reconnect = 0;
}

// Outside recovery, any nonzero mode makes every reply read fail as a network error, and mode 2
// also makes sends report success without writing. replay_last resets it to 0 after a successful
// recovery.
void ktsd_cli_set_fault_mode(ktsd_cli *ctx, int32_t mode) noexcept {
    ctx->fault_mode = mode;
}

void ktsd_cli_abort(ktsd_cli *ctx) noexcept {
    net_set_abort(&ctx->nc);
}

// Drops the abort record, so later I/O no longer watches a flag set by ktsd_cli_abort.
void ktsd_cli_clear_abort(ktsd_cli *ctx) noexcept {
    ctx->nc.abort_rec = nullptr;
}

// Reopens chan_url with default options, so the connect timeout and buffer setting from connect
// are not applied again. It then logs in with the stored credentials. The codec and server
// information are not exchanged again, and srv_proto_ver keeps the value from the first reply.
int32_t ktsd_cli_reconnect(ktsd_cli *ctx) noexcept {
    net_close(&ctx->nc);
    net_reset_flags(&ctx->nc);
    ctx->nc.io_timeout = ctx->read_timeout;
    if (net_open3(&ctx->nc, ctx->chan_url, nullptr, ctx->errp) != 0) return -1;
    int32_t st = ktsd_cli_login(ctx, ctx->user, ctx->passwd);
    if (st != KTSD_OK) {
        ktsd_cli_set_last_error(ctx, st);
        return -1;
    }
    return 0;
}
