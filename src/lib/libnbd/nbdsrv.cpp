// The NBD server: its settings, the listener registered with the event loop, the handshake
// and option replies, and the export a client names opened before transmission starts.

#include "libnbd/nbdsrv.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "libblock/bd_dev.h"
#include "libblock/bd_thread_io.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "liblog/log_name.h"
#include "libnbd/nbd_peers.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbd_refusals.h"
#include "libnet/net_inter.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_peer_owner.h"
#include "libpal/os/posix/os_wake.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_parser.h"

std::atomic<nbd_list_fn> nbd_list_text_fn{nullptr};

namespace {

constexpr const char SRV_TAG[] = "bdsrv";
constexpr const char TEXT_LIST_INVALID[] =
    "NBD_OPT_LIST with nonzero data length is not a valid request";
constexpr const char TEXT_NO_TLS[] = "This nbd-server was compiled without TLS support";
constexpr const char TEXT_INFO_INVALID[] =
    "An OPT_INFO request cannot be smaller than the length of the name + 6";
constexpr const char TEXT_UNSUP[] = "The given option is unknown to this server implementation";
constexpr const char TEXT_NOT_ALLOWED[] = "Export not allowed";
// The handshake's limit a test asks for with OS_TEST_HOOK_LONG_HANDSHAKE.
constexpr int32_t NBD_TEST_LONG_HANDSHAKE_MS = 600000;

struct server_settings {
    std::mutex mx; // addresses, port and allow-lists; written at start-up
    std::string addr;
    int32_t port = NBD_DEFAULT_PORT;
    std::string export_allow;
    std::string client_allow;
    std::atomic<int32_t> readonly{1};
    std::atomic<int32_t> bound_port{0};
    // What the last start's listener took (NBD_LISTEN_* bits) and, on every address, why a
    // family is missing; under mx.
    uint32_t listening = 0;
    std::string listen_why;
    std::atomic<int32_t> handshake_ms{NBD_HANDSHAKE_LIMIT_MS};
    std::atomic<int32_t> stall_ms{NBD_STALL_LIMIT_MS};
    std::atomic<int32_t> budget_idle_ms{NBD_BUDGET_IDLE_MS};
    std::atomic<uint32_t> max_clients{NBD_MAX_CLIENTS};
    // Set from the first connection refused at the cap until one is accepted again, so that a
    // burst is logged once.
    std::atomic<bool> refusing{false};
    // Connections refused at an address's share: one line per interval, with a count of the rest,
    // however the accepted and refused ones alternate.
    log_burst peer_refusals{1};
    sock_server *srv = nullptr;
};

server_settings &settings() {
    static server_settings s;
    return s;
}

// Whether the client's socket says it has gone (it hung up, or it closed on this host).
bool peer_gone(const nbd_client *c) {
    return c->nc.obj && os_socket_peer_gone((os_socket)c->nc.obj);
}

// Whether the connection is being stopped, or its handshake has reached its deadline.
bool stopped_or_late(const nbd_client *c) {
    return c->nc.abort.load() != NET_ABORT_NONE || net_deadline_passed(&c->nc);
}

// peer_gone, looked at every NBD_PEER_CHECK_MS at most: the drivers, and the opens made inside
// the export's open, ask many times a second. The connection's own thread only.
bool peer_gone_lately(nbd_client *c) {
    const uint64_t now = os_get_tick_ms();
    if (now - c->peer_checked_ms < (uint64_t)NBD_PEER_CHECK_MS) return false;
    c->peer_checked_ms = now;
    return peer_gone(c);
}

// The open's abort record asks this: the connection is being stopped, the handshake that asked
// for the open has reached its deadline (the client names what is opened, and so how long an
// open may take: it gets no more time than the handshake has), or the client has gone.
bool open_stopped(uintptr_t user, int32_t) {
    auto *c = reinterpret_cast<nbd_client *>(user);
    return stopped_or_late(c) || os_wake_ended() || peer_gone_lately(c);
}

// Asked by the wake thread while the connection's thread opens its export or reads it: the
// stop, the handshake's deadline and the client's end each wake it out of whatever system call
// it blocks in. The socket and the deadline were set before, and stay while the thread is
// inside the span. The wake thread asks at its own pace, so the socket is looked at each time.
bool conn_woken(uintptr_t user) noexcept {
    const auto *c = reinterpret_cast<const nbd_client *>(user);
    return stopped_or_late(c) || peer_gone(c);
}

// The device's abort record asks this once the export is open, of whatever waits on a server
// in the connection's device I/O (its own device, or one that device opened). A read request ends
// with the stop and with its client's end: nobody waits for its reply then. A write request
// finishes whatever its client does (what the client sent is kept, as a disk keeps what it
// received), but the stop ends its reads of a device opened read-only, such as a write cache's
// fill of its block from the raw device: they change nothing, and the write fails before its
// block does. Its other device I/O (a member's read-modify-write, a remote file's write) still
// finishes.
bool conn_ended(uintptr_t user, int32_t) {
    auto *c = reinterpret_cast<nbd_client *>(user);
    const bool read_request = c->reading != 0;
    if (!read_request && !bd_reading_unwritable()) return false;
    if (c->nc.abort.load() != NET_ABORT_NONE || os_wake_ended()) return true;
    if (!read_request) return false;
    return peer_gone_lately(c);
}

// The open's failure says the device cannot be written: its permissions (EACCES, EPERM) or
// its file system (EROFS) refuse writing, or it is an image format that is only read.
bool cannot_be_written(verr code) {
    return code == BD_ERR_ACCESS_DENIED || code == BD_ERR_WRITE_PROTECT;
}

// Why a kind of device is served read-only even by a writable server: it opens for writing,
// but no write a client can make inside the export would ever be taken. NULL for the others.
const char *read_only_kind(uint32_t type) {
    switch (type) {
    case BDRV_TYPE_KMEM:
        return "the device keeps no data";
    case BDRV_TYPE_KTZ:
        // A writable open would also start the image's index afresh.
        return "a compressed image takes data only at its end";
    default:
        return nullptr;
    }
}

// Exactly n bytes of the handshake, or false (also once the channel's deadline has passed).
bool read_exact(nbd_client *c, void *buf, uint32_t n) {
    return n == 0 || net_read(&c->nc, buf, (int32_t)n) == (int32_t)n;
}

bool write_exact(nbd_client *c, const void *buf, uint32_t n) {
    return nbd_send_all(c, buf, n);
}

bool read_u32(nbd_client *c, uint32_t *v) {
    uint8_t b[4];
    if (!read_exact(c, b, 4)) return false;
    *v = nbd_get32(b);
    return true;
}

bool read_u16(nbd_client *c, uint16_t *v) {
    uint8_t b[2];
    if (!read_exact(c, b, 2)) return false;
    *v = nbd_get16(b);
    return true;
}

// Reads a name of len bytes (len <= NBD_NAME_MAX) into the client's name.
bool read_name(nbd_client *c, uint32_t len) {
    auto *name = static_cast<char *>(os_malloc(len + 1));
    if (!name) return false;
    if (!read_exact(c, name, len)) {
        os_free(name);
        return false;
    }
    name[len] = 0;
    os_free(c->name);
    c->name = name;
    return true;
}

// The exported name of a device-list name.
std::string list_alias(const std::string &name) {
    static const char drive[] = "\\\\.\\PhysicalDrive";
    static const char mem[] = "\\\\.\\PhysicalMemory";
    if (name.compare(0, sizeof drive - 1, drive) == 0)
        return "/dev/disk" + name.substr(sizeof drive - 1);
    if (name.compare(0, sizeof mem - 1, mem) == 0) return "/dev/pmem";
    if (name.size() == 6 && name.compare(0, 4, "\\\\.\\") == 0 && isalpha((unsigned char)name[4]) &&
        name[5] == ':')
        return std::string("/dev/") + name[4];
    return name;
}

int32_t send_list(nbd_client *c, uint32_t opt) {
    nbd_list_fn fn = nbd_list_text_fn.load();
    char *text = fn ? fn() : nullptr;
    std::string list = text ? text : "";
    os_free(text);
    for (int n = 0;; n++) {
        std::string key = "dev[" + std::to_string(n) + "].name=[";
        size_t at = 0;
        for (;;) { // the key at the start of a line
            at = list.find(key, at);
            if (at == std::string::npos || at == 0 || list[at - 1] == '\n') break;
            at += key.size();
        }
        if (at == std::string::npos) break;
        size_t start = at + key.size();
        size_t end = list.find("]\n", start);
        if (end == std::string::npos) end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, std::min<size_t>(end - start, 1024));
        std::string alias = list_alias(name);
        if (alias.size() > NBD_LIST_NAME_MAX) alias.resize(NBD_LIST_NAME_MAX);
        if (!nbd_export_allowed(alias.c_str())) continue;
        log_verb(SRV_TAG, "name=[%s] alias=[%s]\n", name.c_str(), alias.c_str());
        uint8_t data[4 + NBD_LIST_NAME_MAX];
        nbd_put32(data, (uint32_t)alias.size());
        memcpy(data + 4, alias.data(), alias.size());
        if (send_option_reply(c, opt, NBD_REP_SERVER, (int32_t)(4 + alias.size()), data) != 0)
            return -1;
    }
    return send_option_reply(c, opt, NBD_REP_ACK, 0, nullptr);
}

// block_open_file during the handshake: the open counts against the handshake's deadline and
// ends there (the client chose what is opened), and the handshake ends with it. 0, or -1 with
// err filled for a failed open; -2 when the deadline has passed (the connection ends).
int32_t open_export(nbd_client *c, char *err) {
    const int32_t r = block_open_file(c, err);
    if (!net_deadline_passed(&c->nc)) return r;
    block_close_file(c);
    nbd_conn_log(c, LOG2_DBG, SRV_TAG, "open not finished by the handshake's deadline\n");
    return -2;
}

// NBD_OPT_INFO and NBD_OPT_GO. 1: enter transmission, 0: next option, -1: end.
int32_t handle_info_go(nbd_client *c, uint32_t opt) {
    log_verb(SRV_TAG, "NBD_OPT_INFO||NBD_OPT_GO\n");
    log_verb(SRV_TAG, "opt=[%x] cflags=[%x]\n", opt, c->cflags);
    uint32_t len, namelen;
    if (!read_u32(c, &len)) return -1;
    log_verb(SRV_TAG, "len=%d\n", (int)len);
    if (!read_u32(c, &namelen)) return -1;
    log_verb(SRV_TAG, "namelen=%d\n", (int)namelen);
    int32_t chk = nbd_info_opt_check(len, namelen);
    if (chk < 0) return -1;
    if (chk > 0) {
        if (send_option_reply(c, opt, NBD_REP_ERR_INVALID, -1, TEXT_INFO_INVALID) != 0) return -1;
        return skip_bytes(c, (uint64_t)len - 4, nullptr) == 0 ? 0 : -1;
    }
    if (!read_name(c, namelen)) {
        nbd_conn_log(c, LOG2_DBG, SRV_TAG, "sock_read client->name len=%d ret=%d\n", (int)namelen,
                     -1);
        return -1;
    }
    uint16_t count;
    if (!read_u16(c, &count)) return -1;
    if (!nbd_info_opt_len_matches(len, namelen, count)) {
        // The requests are not where the length says: take exactly the option's bytes.
        if (skip_bytes(c, (uint64_t)len - 6 - namelen, nullptr) != 0) return -1;
        return send_option_reply(c, opt, NBD_REP_ERR_INVALID, -1, TEXT_INFO_INVALID) == 0 ? 0 : -1;
    }
    char err[NBD_ERR_TEXT_SIZE];
    // A later open replaces an earlier one: the earlier handle is closed first.
    block_close_file(c);
    const int32_t opened = open_export(c, err);
    if (opened == -2) return -1;
    if (opened != 0) {
        if (skip_bytes(c, 2ull * count, nullptr) != 0) return -1;
        return send_option_reply(c, opt, NBD_REP_ERR_UNKNOWN, -1, err) == 0 ? 0 : -1;
    }
    if (opt == NBD_OPT_GO) log_verb(SRV_TAG, "NBD_OPT_GO\n");
    int sent_export = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t type;
        if (!read_u16(c, &type)) return -1;
        if (type != NBD_INFO_EXPORT) continue;
        if (send_option_reply(c, opt, NBD_REP_INFO, NBD_INFO_REPLY_LEN, nullptr) != 0) return -1;
        uint8_t t[2];
        nbd_put16(t, NBD_INFO_EXPORT);
        if (!write_exact(c, t, 2) || send_export_info(c, false) != 0) return -1;
        sent_export++;
    }
    if (!sent_export) {
        if (send_option_reply(c, opt, NBD_REP_INFO, NBD_INFO_REPLY_LEN, nullptr) != 0) return -1;
        uint8_t t[2];
        nbd_put16(t, NBD_INFO_EXPORT);
        if (!write_exact(c, t, 2) || send_export_info(c, false) != 0) return -1;
    }
    log_verb(SRV_TAG, "sent_export=%d\n", sent_export);
    // Finished before the client can know it: a client that has its answer is never replaced.
    if (opt == NBD_OPT_GO && !nbd_peer_handshake_done(c)) return -1;
    if (send_option_reply(c, opt, NBD_REP_ACK, 0, nullptr) != 0) return -1;
    log_verb(SRV_TAG, "<==\n");
    return opt == NBD_OPT_GO ? 1 : 0;
}

} // namespace

void nbd_server_defaults() noexcept {
    server_settings &s = settings();
    {
        std::lock_guard<std::mutex> lk(s.mx);
        s.addr.clear();
        s.port = NBD_DEFAULT_PORT;
    }
    s.readonly.store(1);
    s.refusing.store(false);
    log_burst_reset(&s.peer_refusals);
    nbd_log_bursts_reset();
    nbd_server_set_handshake_limit(0);
    nbd_server_set_stall_limit(0);
    nbd_server_set_budget_idle_limit(0);
    nbd_server_set_max_clients(0);
    nbd_server_set_request_budget(0);
    bd_init();
}

void nbd_server_set_handshake_limit(int32_t ms) noexcept {
    settings().handshake_ms.store(ms > 0 ? ms : NBD_HANDSHAKE_LIMIT_MS);
}

int32_t nbd_server_handshake_limit() noexcept {
    if (os_test_hook(OS_TEST_HOOK_LONG_HANDSHAKE)) return NBD_TEST_LONG_HANDSHAKE_MS;
    return settings().handshake_ms.load();
}

void nbd_server_set_stall_limit(int32_t ms) noexcept {
    settings().stall_ms.store(ms > 0 ? ms : NBD_STALL_LIMIT_MS);
}

int32_t nbd_server_stall_limit() noexcept {
    return settings().stall_ms.load();
}

void nbd_server_set_budget_idle_limit(int32_t ms) noexcept {
    settings().budget_idle_ms.store(ms > 0 ? ms : NBD_BUDGET_IDLE_MS);
}

int32_t nbd_server_budget_idle_limit() noexcept {
    return settings().budget_idle_ms.load();
}

void nbd_server_set_max_clients(uint32_t count) noexcept {
    settings().max_clients.store(count ? count : NBD_MAX_CLIENTS);
}

uint32_t nbd_server_max_clients() noexcept {
    return settings().max_clients.load();
}

uint32_t nbd_server_max_clients_per_peer() noexcept {
    uint32_t n = nbd_server_max_clients() / NBD_PEER_SHARE;
    return n ? n : 1;
}

void nbd_server_set_addr(const char *addr) noexcept {
    std::lock_guard<std::mutex> lk(settings().mx);
    settings().addr = addr ? addr : "";
}

void nbd_server_set_port(int32_t port) noexcept {
    std::lock_guard<std::mutex> lk(settings().mx);
    settings().port = port;
}

int32_t nbd_server_get_port() noexcept {
    int32_t p = settings().bound_port.load();
    if (p) return p;
    std::lock_guard<std::mutex> lk(settings().mx);
    return settings().port;
}

void nbd_set_readonly(int32_t on) noexcept {
    settings().readonly.store(on ? 1 : 0);
}

int32_t nbd_get_readonly() noexcept {
    return settings().readonly.load();
}

void nbd_server_set_export_allow(const char *patterns) noexcept {
    std::lock_guard<std::mutex> lk(settings().mx);
    settings().export_allow = patterns ? patterns : "";
}

void nbd_server_set_client_allow(const char *patterns) noexcept {
    std::lock_guard<std::mutex> lk(settings().mx);
    settings().client_allow = patterns ? patterns : "";
}

bool nbd_export_allowed(const char *name) noexcept {
    std::lock_guard<std::mutex> lk(settings().mx);
    const std::string &p = settings().export_allow;
    return p.empty() || pl_glob_match_list(name ? name : "", p.c_str());
}

bool nbd_client_allowed(const char *ip) noexcept {
    std::lock_guard<std::mutex> lk(settings().mx);
    const std::string &p = settings().client_allow;
    return p.empty() || pl_glob_match_list(ip ? ip : "", p.c_str());
}

int32_t nbd_start_server() noexcept {
    server_settings &s = settings();
    if (cli_mgr_init() != 0) return -1;
    std::string addr;
    int32_t port;
    {
        std::lock_guard<std::mutex> lk(s.mx);
        addr = s.addr;
        port = s.port;
    }
    verr_info err{};
    sock_server_conf conf{};
    conf.name = "nbd";
    conf.log = 1;
    // Socket buffer sizes stay with the system, whose autotuning a fixed size would switch off.
    conf.rcvbuf = 0;
    conf.sndbuf = 0;
    // Many machines booting from one server connect at once: a short accept queue would make
    // the kernel drop connections beyond it, leaving those clients without a greeting.
    conf.backlog = SOCK_BACKLOG_SYSTEM_MAX;
    conf.callback = accept_proc;
    conf.errp = &err;
    sock_server *srv = sock_tcp_server_bind(addr.empty() ? nullptr : addr.c_str(), port, &conf);
    if (!srv) {
        log_err(SRV_TAG, "bind port %d error: %s\n", port, verr_info_str(&err));
        return -1;
    }
    s.bound_port.store(conf.port);
    uint32_t families = 0;
    for (int32_t i = 0; i < srv->count; i++) {
        os_ipaddr local{};
        if (!os_socket_local(srv->socks[i], &local)) continue;
        const uint8_t f = os_ipaddr_family(&local);
        if (f == OS_IPADDR_FAMILY_IPV4) families |= NBD_LISTEN_IPV4;
        if (f == OS_IPADDR_FAMILY_IPV6) families |= NBD_LISTEN_IPV6;
    }
    std::lock_guard<std::mutex> lk(s.mx);
    s.srv = srv;
    s.listening = families;
    // On every address one family's bind failed while the other's held: its error is the one
    // the bind left.
    s.listen_why.clear();
    if (addr.empty() && families != (NBD_LISTEN_IPV4 | NBD_LISTEN_IPV6))
        s.listen_why = verr_info_str(&err);
    return 0;
}

uint32_t nbd_server_listening(char *why, size_t why_size) noexcept {
    server_settings &s = settings();
    std::lock_guard<std::mutex> lk(s.mx);
    if (why && why_size) str_safecopy2(why, why_size, s.listen_why.c_str());
    return s.srv ? s.listening : 0;
}

int32_t nbd_stop_server() noexcept {
    log_dbg(SRV_TAG, "==>\n");
    sock_server *srv;
    {
        std::lock_guard<std::mutex> lk(settings().mx);
        srv = settings().srv;
        settings().srv = nullptr;
    }
    if (!srv) return -1;
    sock_server_close(srv);
    settings().bound_port.store(0);
    return 0;
}

int32_t accept_proc(os_socket s, os_ipaddr *peer, uintptr_t user) {
    char ip[NBD_PEER_TEXT_SIZE] = "";
    if (peer) os_ipaddr_ip_cstr(peer, ip, sizeof ip);
    if (!nbd_client_allowed(ip)) {
        char more[LOG_BURST_MORE_SIZE];
        if (nbd_refusal_logged(ip, "not allowed", more))
            log_warn(SRV_TAG, "ip=[%s] not allowed%s\n", ip, more);
        sock_close(s);
        return 0;
    }
    nbd_client *c = cli_mgr_new(s);
    if (!c) {
        sock_close(s);
        return 0;
    }
    str_safecopy2(c->ip, sizeof c->ip, ip);
    // Only this thread adds connections, so the places can only fall before the new one.
    const uint32_t cap = nbd_server_max_clients();
    const uint32_t share = nbd_server_max_clients_per_peer();
    const int32_t admit = nbd_peer_admit(c, share, cap);
    if (admit < 0) {
        if (admit == NBD_ADMIT_REFUSED_CAP) {
            if (!settings().refusing.exchange(true))
                log_warn(SRV_TAG, "%u connections: new ones are closed until some end\n", cap);
        } else {
            char more[LOG_BURST_MORE_SIZE];
            if (log_burst_line(&settings().peer_refusals, "an address at its share", more))
                log_warn(SRV_TAG,
                         "ip=[%s] holds %u connections: new ones from it are closed until some "
                         "end%s\n",
                         ip, share, more);
        }
        cli_mgr_free(c);
        return 0;
    }
    settings().refusing.store(false);
    // A peer may connect as often as it likes: the routine lines of a few of its connections per
    // interval are logged, the others counted. Kept here too: the context may be gone once its
    // thread starts.
    char more[LOG_BURST_MORE_SIZE];
    const bool logged = nbd_connection_logged(ip, more);
    c->quiet = logged ? 0 : 1;
    if (admit == NBD_ADMIT_REPLACED)
        nbd_conn_log(c, LOG2_DBG, SRV_TAG, "ip=[%s] takes the place of an unfinished handshake\n",
                     ip);
    // A peer that vanishes without a word is found by the system's keep-alive probes, since a
    // connection in transmission may wait for its peer as long as the peer keeps it.
    const auto sock = (os_socket)c->nc.obj;
    os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_KEEPALIVE, (uintptr_t)1);
    os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_KEEPIDLE, (uintptr_t)NBD_KEEPALIVE_IDLE_S);
    os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_KEEPINTVL, (uintptr_t)NBD_KEEPALIVE_INTERVAL_S);
    os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_KEEPCNT, (uintptr_t)NBD_KEEPALIVE_PROBES);
    // The place goes back when the context is released, on whichever path.
    if (cli_mgr_start(c) != 0) return 0;
    if (logged) log_dbg(SRV_TAG, "ip=[%s]%s\n", ip, more);
    return 0;
}

int32_t block_open_file(nbd_client *c, char *err) noexcept {
    err[0] = 0;
    // The open may block in any system call (an image library opens and reads names of its
    // own): the stop, the deadline and the client's end wake it out of it.
    c->wake = os_wake_ask{conn_woken, reinterpret_cast<uintptr_t>(c)};
    os_wake_span woken(&c->wake);
    const char *name = c->name ? c->name : "";
    char shown[LOG_NAME_SIZE];
    log_name_shown(name, shown);
    os_free(c->name_shown);
    c->name_shown = os_strdup(shown);
    char more[LOG_BURST_MORE_SIZE];
    if (!nbd_export_allowed(name)) {
        if (nbd_refusal_logged(c->ip, "export not allowed", more))
            log_err(SRV_TAG, "bd_open [%s] err:%s%s\n", shown, TEXT_NOT_ALLOWED, more);
        str_safecopy2(err, NBD_ERR_TEXT_SIZE, TEXT_NOT_ALLOWED);
        return -1;
    }
    // What the block layer logs while it opens the name is the peer's doing too, and a client
    // may ask for opens as fast as it likes: a few opens per interval have those lines, the
    // others open silently (their outcome still has its line, or its count).
    const bool mute = c->quiet || !nbd_open_traced();
    auto quietly = [mute](auto &&call) {
        log2_muted_scope m(mute);
        return call();
    };
    const uint32_t type = c->readonly ? 0 : quietly([&] { return bd_probe_type(name); });
    const char *ro_why = read_only_kind(type);
    uint32_t flags = c->readonly || ro_why ? NBD_OPEN_RO : NBD_OPEN_RW;
    c->open_abort.user = reinterpret_cast<uintptr_t>(c);
    c->open_abort.callback = open_stopped;
    c->peer_checked_ms = os_get_tick_ms();
    const uintptr_t abort_arg = reinterpret_cast<uintptr_t>(&c->open_abort);
    verr_info e{};
    bd_dev *dev = quietly([&] { return bd_open2s(name, flags, abort_arg, &e); });
    c->dev_readonly = ro_why ? 1 : 0;
    if (dev && ro_why)
        nbd_conn_log(c, LOG2_NOTI, SRV_TAG, "open [%s] read-only: %s\n", shown, ro_why);
    if (!dev && flags == NBD_OPEN_RW && cannot_be_written(e.code) &&
        !open_stopped(c->open_abort.user, 0)) {
        // A device that refuses writing (its permissions or file system, or an image format
        // that is only read: VDI, EWF, ...) is served read-only to this connection rather than
        // refused by a writable server. Any other failure (a time-out, a refused login, a cache
        // another connection writes) is the answer as it is: a second try would only repeat it.
        char rw_err[LOG_NAME_SIZE]; // the error may name the device: it is shown as a name is
        log_name_shown(verr_info_str(&e), rw_err);
        e = verr_info{};
        dev = quietly([&] { return bd_open2s(name, NBD_OPEN_RO, abort_arg, &e); });
        if (dev) {
            c->dev_readonly = 1;
            nbd_conn_log(c, LOG2_NOTI, SRV_TAG, "open [%s] read-only: %s\n", shown, rw_err);
        } else if (nbd_refusal_logged(c->ip, "failed read-write open", more)) {
            log_err(SRV_TAG, "bd_open [%s] read-write err:%s%s\n", shown, rw_err, more);
        }
    }
    // A read in progress follows the stop and the client's end too: a device's server that
    // holds or trickles a reply holds neither the stop nor the connection's place.
    c->peer_checked_ms = os_get_tick_ms();
    c->open_abort.callback = dev ? conn_ended : nullptr;
    if (!dev) {
        str_safecopy2(err, NBD_ERR_TEXT_SIZE, verr_info_str(&e));
        char err_shown[LOG_NAME_SIZE];
        if (nbd_refusal_logged(c->ip, "failed open", more))
            log_err(SRV_TAG, "bd_open [%s] err:%s%s\n", shown, log_name_shown(err, err_shown),
                    more);
        if (!err[0]) str_safecopy2(err, NBD_ERR_TEXT_SIZE, "open failed");
        return -1;
    }
    int64_t size = quietly([&] { return bd_size(dev); });
    if (size < 0) {
        char err_shown[LOG_NAME_SIZE];
        if (nbd_refusal_logged(c->ip, "failed size", more))
            log_err(SRV_TAG, "bd_size [%s] error: %s%s\n", shown,
                    log_name_shown(bd_get_last_error_str(dev), err_shown), more);
        str_safecopy2(err, NBD_ERR_TEXT_SIZE, bd_get_last_error_str(dev));
        quietly([&] { bd_close(dev); });
        return -1;
    }
    c->dev = dev;
    c->size = size;
    nbd_conn_log(c, LOG2_INFO, SRV_TAG, "open [%s] size=%lli\n", shown, (long long)size);
    return 0;
}

void block_close_file(nbd_client *c) noexcept {
    if (!c->dev) return;
    nbd_conn_log(c, LOG2_INFO, SRV_TAG, "close [%s]\n", c->name_shown ? c->name_shown : "");
    {
        log2_muted_scope m(c->quiet != 0);
        bd_close(c->dev);
    }
    c->dev = nullptr;
    c->size = 0;
}

int32_t send_export_info(nbd_client *c, bool padding) noexcept {
    uint8_t b[NBD_EXPORT_INFO_SIZE + NBD_EXPORT_PAD_SIZE] = {};
    nbd_put64(b, (uint64_t)c->size);
    nbd_put16(b + 8, c->readonly || c->dev_readonly ? NBD_TFLAGS_RO : NBD_TFLAGS_RW);
    size_t n = NBD_EXPORT_INFO_SIZE;
    if (padding && !(c->opt_flags & NBD_OPT_FLAG_NO_ZEROES)) n += NBD_EXPORT_PAD_SIZE;
    return write_exact(c, b, (uint32_t)n) ? 0 : -1;
}

int32_t send_option_reply(nbd_client *c, uint32_t opt, uint32_t type, int32_t len,
                          const void *data) noexcept {
    if (len < 0) len = data ? (int32_t)strlen(static_cast<const char *>(data)) : 0;
    uint8_t h[NBD_OPT_REPLY_SIZE];
    nbd_put64(h, NBD_REP_MAGIC);
    nbd_put32(h + 8, opt);
    nbd_put32(h + 12, type);
    nbd_put32(h + 16, (uint32_t)len);
    if (!write_exact(c, h, sizeof h)) return -1;
    if (data && !write_exact(c, data, (uint32_t)len)) return -1;
    return 0;
}

int32_t skip_bytes(nbd_client *c, uint64_t count, uint8_t *buf) noexcept {
    uint8_t local[NBD_SKIP_PIECE];
    if (!buf) buf = local;
    while (count > 0) {
        uint32_t n = count < NBD_SKIP_PIECE ? (uint32_t)count : NBD_SKIP_PIECE;
        if (!read_exact(c, buf, n)) return -1;
        count -= n;
    }
    return 0;
}

int32_t skip_option_data(nbd_client *c) noexcept {
    uint32_t len;
    if (!read_u32(c, &len)) return -1;
    return skip_bytes(c, len, nullptr);
}

namespace {
int32_t negotiate_options(nbd_client *c);
} // namespace

int32_t negotiate(nbd_client *c) noexcept {
    // The handshake ends at a fixed point in time, however the client spaces its bytes: every
    // read and write of it, and every open it asks for, ends there; no inactivity limit of its
    // own is needed beside it. Transmission has no such limit.
    const int32_t limit = nbd_server_handshake_limit();
    net_limits_scope keep(&c->nc);
    c->nc.io_timeout = NET_NO_INACTIVITY_LIMIT;
    net_deadline_set(&c->nc, limit);
    int32_t r = negotiate_options(c);
    if (r != 0 && net_deadline_passed(&c->nc))
        nbd_conn_log(c, LOG2_DBG, SRV_TAG, "ip=[%s] handshake not finished within %d ms\n", c->ip,
                     limit);
    return r;
}

namespace {

int32_t negotiate_options(nbd_client *c) {
    log_enter(SRV_TAG);
    uint8_t g[NBD_GREETING_SIZE];
    memcpy(g, NBD_INIT_PASSWD, 8);
    nbd_put64(g + 8, NBD_OPTS_MAGIC);
    nbd_put16(g + 16, NBD_HANDSHAKE_FLAGS);
    if (!write_exact(c, g, sizeof g)) return -1;
    if (!read_u32(c, &c->cflags)) return -1;
    if (c->cflags & NBD_FLAG_C_NO_ZEROES) c->opt_flags |= NBD_OPT_FLAG_NO_ZEROES;
    log_verb(SRV_TAG, "cflags=0x%x\n", c->cflags);
    for (;;) {
        // A client that keeps the server busy with options never waits for a read.
        if (net_deadline_passed(&c->nc)) return -1;
        uint8_t m[8];
        if (!read_exact(c, m, 8)) {
            nbd_conn_log(c, LOG2_DBG, SRV_TAG, "sock_read(magic) len=%d error\n", -1);
            return -1;
        }
        uint64_t magic = nbd_get64(m);
        if (magic != NBD_OPTS_MAGIC) {
            char more[LOG_BURST_MORE_SIZE];
            if (nbd_refusal_logged(c->ip, "option magic", more)) {
                log_dbg(SRV_TAG, "!magic=%llx %llx\n", (unsigned long long)magic,
                        (unsigned long long)NBD_OPTS_MAGIC);
                log_err(SRV_TAG, "Negotiation failed/5a: magic mismatch%s\n", more);
            }
            return -1;
        }
        uint32_t opt;
        if (!read_u32(c, &opt)) {
            nbd_conn_log(c, LOG2_DBG, SRV_TAG, "sock_read(opt) len=%d error\n", -1);
            return -1;
        }
        switch (opt) {
        case NBD_OPT_EXPORT_NAME: {
            log_verb(SRV_TAG, "NBD_OPT_EXPORT_NAME\n");
            uint32_t len;
            if (!read_u32(c, &len)) return -1;
            // No error reply exists for this option: an overlong name ends the connection.
            if (len > NBD_NAME_MAX || !read_name(c, len)) return -1;
            char err[NBD_ERR_TEXT_SIZE];
            block_close_file(c);
            if (open_export(c, err) != 0) {
                nbd_conn_log(c, LOG2_DBG, SRV_TAG, "<==\n");
                return -1;
            }
            nbd_conn_log(c, LOG2_DBG, SRV_TAG, "export_name=%s\n", c->name_shown);
            if (!nbd_peer_handshake_done(c)) return -1;
            return send_export_info(c, true);
        }
        case NBD_OPT_ABORT:
            nbd_conn_log(c, LOG2_DBG, SRV_TAG, "NBD_OPT_ABORT\n");
            nbd_conn_log(c, LOG2_DBG, SRV_TAG, "Session terminated by client\n");
            // The client is told its abort was taken, then the connection ends.
            if (skip_option_data(c) == 0) send_option_reply(c, opt, NBD_REP_ACK, 0, nullptr);
            return -1;
        case NBD_OPT_LIST: {
            log_verb(SRV_TAG, "NBD_OPT_LIST\n");
            uint32_t len;
            if (!read_u32(c, &len)) return -1;
            if (len) {
                log_verb(SRV_TAG, "len=%d\n", (int)len);
                if (skip_bytes(c, len, nullptr) != 0) return -1;
                if (send_option_reply(c, opt, NBD_REP_ERR_INVALID, -1, TEXT_LIST_INVALID) != 0)
                    return -1;
                break;
            }
            if (send_list(c, opt) != 0) return -1;
            break;
        }
        case NBD_OPT_STARTTLS:
            log_verb(SRV_TAG, "NBD_OPT_STARTTLS\n");
            if (skip_option_data(c) != 0) return -1;
            if (send_option_reply(c, opt, NBD_REP_ERR_PLATFORM, -1, TEXT_NO_TLS) != 0) return -1;
            break;
        case NBD_OPT_INFO:
        case NBD_OPT_GO: {
            int32_t r2 = handle_info_go(c, opt);
            if (r2 < 0) return -1;
            if (r2 > 0) return 0;
            break;
        }
        default: {
            char more[LOG_BURST_MORE_SIZE];
            if (nbd_refusal_logged(c->ip, "unknown option", more, LOG2_DBG))
                log_dbg(SRV_TAG, "error: default=%x%s\n", opt, more);
            if (skip_option_data(c) != 0) return -1;
            if (send_option_reply(c, opt, NBD_REP_ERR_UNSUP, -1, TEXT_UNSUP) != 0) return -1;
            break;
        }
        }
    }
}

} // namespace
