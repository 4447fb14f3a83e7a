// The syslog client.
#include "liblog/lognet.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "libpal/env/os_time.h"
#include "libpal/os/posix/os_own_conn.h"
#include "libpal/utils/url_parser.h"

// Facility codes already shifted into place, so syslog_prio only ORs in a severity; the null name
// ends the table.
const syslog_code syslog_facility_names[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},
    {"kern", 0},      {"lpr", 48},      {"mail", 16},    {"mark", 192},   {"news", 56},
    {"security", 32}, {"syslog", 40},   {"user", 8},     {"uucp", 64},    {"local0", 128},
    {"local1", 136},  {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168},
    {"local6", 176},  {"local7", 184},  {nullptr, -1}};

// Severity names, several spellings sharing one value; syslog_decode scans them up to the
// null-named end.
const syslog_code syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},    {"debug", 7}, {"emerg", 0},  {"err", 3},
    {"error", 3}, {"info", 6},    {"none", 16}, {"notice", 5}, {"panic", 0},
    {"warn", 4},  {"warning", 4}, {nullptr, -1}};

namespace {

constexpr uint32_t SYSLOG_HOST_MAX = 127;
// Keeps the facility bits above the three severity bits: user (8) with err (3) gives 8 | 3 = 11.
constexpr int32_t SYSLOG_FACILITY_MASK = 0x3F8;

// The host name is read once per process, by whichever of syslog_open or syslog_write runs first.
std::once_flag host_once;
char host_name[SYSLOG_HOST_MAX + 1];

void read_host_name() {
    // gethostname need not terminate a truncated name, hence the forced NUL; an empty name or
    // "(none)" becomes "unknown".
    if (gethostname(host_name, sizeof host_name) != 0) host_name[0] = 0;
    host_name[SYSLOG_HOST_MAX] = 0;
    if (!host_name[0] || strcmp(host_name, "(none)") == 0)
        snprintf(host_name, sizeof host_name, "unknown");
}

// Connects with a limit: the socket is non-blocking until connected.
int connect_limited(const addrinfo *ai) {
    // Recorded as this process's own: a target that is one of its own servers is not served.
    int fd = os_own_conn_socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return -1;
    const int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // errno is saved before os_own_conn_connected, which could change it.
    const int e = errno;
    os_own_conn_connected(fd);
    if (r != 0) {
        if (e != EINPROGRESS) {
            os_own_conn_close(fd);
            return -1;
        }
        // Waits up to SYSLOG_CONNECT_MS for writability, then SO_ERROR tells whether the connect
        // succeeded; a timeout or an error closes the socket.
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, SYSLOG_CONNECT_MS) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            os_own_conn_close(fd);
            return -1;
        }
    }
    // Sends block at most the limit.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{SYSLOG_CONNECT_MS / 1000, (SYSLOG_CONNECT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool in_backoff(const log_net *n) {
    // A retry_at_ms of 0 means no failure is pending; otherwise attempts are refused until the
    // tick passes it.
    return n->retry_at_ms && os_get_tick_ms() < n->retry_at_ms;
}

void note_connect(log_net *n, bool ok) {
    if (ok) {
        n->backoff_ms = 0;
        n->retry_at_ms = 0;
        return;
    }
    // Each failure doubles the wait, starting at SYSLOG_BACKOFF_MIN_MS and capped at
    // SYSLOG_BACKOFF_MAX_MS; a success resets both fields.
    n->backoff_ms = n->backoff_ms ? n->backoff_ms * 2 : SYSLOG_BACKOFF_MIN_MS;
    if (n->backoff_ms > SYSLOG_BACKOFF_MAX_MS) n->backoff_ms = SYSLOG_BACKOFF_MAX_MS;
    n->retry_at_ms = os_get_tick_ms() + (uint64_t)n->backoff_ms;
}

// Connects unless a recent attempt failed.
int32_t connect_if_due(log_net *n) {
    // An open descriptor counts as connected; only a failed send closes it.
    if (n->fd >= 0) return 0;
    if (in_backoff(n)) return -1;
    return log_net_connect(n);
}

} // namespace

int32_t syslog_decode(const char *name, const syslog_code *table) noexcept {
    if (!name || !table) return -1;
    // An all-digit name is matched by value and any other name by case-insensitive comparison, so
    // "3" and "err" both give 3. An empty name, or a number absent from the table, gives -1.
    bool digits = *name != 0;
    for (const char *p = name; *p; p++)
        digits = digits && *p >= '0' && *p <= '9';
    int32_t n = digits ? atoi(name) : -1;
    for (const syslog_code *c = table; c->name; c++) {
        if (digits ? c->value == n : strcasecmp(c->name, name) == 0) return c->value;
    }
    return -1;
}

int32_t syslog_prio(const char *prio) noexcept {
    if (!prio) return -1;
    std::string text = prio;
    // Without a dot the facility is user (8): "warn" gives 8 | 4 = 12, and "local0.info" gives 128
    // | 6 = 134.
    int32_t fac = 8, sev;
    if (size_t dot = text.find('.'); dot != std::string::npos) {
        std::string f = text.substr(0, dot);
        fac = syslog_decode(f.c_str(), syslog_facility_names);
        if (fac < 0) {
            fprintf(stderr, "unknown facility name: %s", f.c_str());
            return -1;
        }
        text.erase(0, dot + 1);
    }
    sev = syslog_decode(text.c_str(), syslog_priority_names);
    if (sev < 0) {
        fprintf(stderr, "unknown priority name: %s", text.c_str());
        return -1;
    }
    return (fac & SYSLOG_FACILITY_MASK) | (sev & 7);
}

int syslog_open(const char *host, const char *service, int32_t transport) noexcept {
    log_dbg_printf("syslog_open [%s:%s]==>\n", host ? host : "", service ? service : "");
    std::call_once(host_once, read_host_name);
    bool tcp = transport == LOG_NET_TCP;
    // With no service given, TCP asks for "syslog-conn" and UDP for "syslog".
    const char *svc = service && *service ? service : tcp ? "syslog-conn" : "syslog";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, svc, &hints, &res);
    // The numeric retry runs on EAI_SERVICE, and on EAI_NONAME only when the default name was
    // used.
    if (rc == EAI_SERVICE || (rc == EAI_NONAME && !(service && *service))) {
        // Debian's services list has no "syslog-conn": take the registered port.
        char port[8];
        snprintf(port, sizeof port, "%u", tcp ? SYSLOG_TCP_PORT_DEF : SYSLOG_UDP_PORT_DEF);
        rc = getaddrinfo(host, port, &hints, &res);
    }
    if (rc != 0 || !res) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        fprintf(stderr, "failed to resolve name %s port %s\n", host ? host : "", svc);
        return -1;
    }
    // Only the first resolved address is tried.
    int fd = connect_limited(res);
    freeaddrinfo(res);
    if (fd < 0) {
        fprintf(stderr, "failed to connect to %s port %s\n", host ? host : "", svc);
        return -1;
    }
    return fd;
}

int32_t syslog_write(log_net *ctx, int fd, const char *prio, const char *tag,
                     const char *line) noexcept {
    if (fd < 0) return -1;
    std::call_once(host_once, read_host_name);
    int32_t value = syslog_prio(prio);
    time_t now = time(nullptr);
    char date[32] = "";
    ctime_r(&now, date);
    uint32_t flags = ctx && ctx->ctx ? ctx->ctx->flags.load() : 0;
    const char *msg = line ? line : "";
    // With a time flag set, the first 9 or 13 characters of the line are dropped; a line shorter
    // than that is sent whole.
    size_t skip = (flags & LOG2_SHOW_TIME) ? 9 : (flags & LOG2_SHOW_TIME_MS) ? 13 : 0;
    if (strlen(msg) >= skip) msg += skip;
    char pid[16];
    snprintf(pid, sizeof pid, "[%d]", (int)getpid());
    // The message part is cut at a whole escape or character, never inside one.
    int msg_len = (int)log2_text_cut(msg, strlen(msg), SYSLOG_MSG_MAX);
    char out[SYSLOG_LINE_SIZE];
    // date + 4 skips ctime's weekday, and %.15s keeps month, day and time without the year and
    // newline; host and tag are bounded by their precisions.
    int n = snprintf(out, sizeof out, "<%d>%.15s %.32s %.64s%s: %.*s", (int)value, date + 4,
                     host_name, tag && *tag ? tag : "<someone>", pid, msg_len, msg);
    if (n < 0) return -1;
    // The NUL is counted. When the text was cut to the buffer, the whole buffer is sent, its last
    // byte being the NUL snprintf wrote.
    size_t len = (size_t)n >= sizeof out ? sizeof out : (size_t)n + 1; // with its NUL
    // MSG_NOSIGNAL keeps a closed TCP peer from raising SIGPIPE; a short send counts as failure.
    ssize_t sent = send(fd, out, len, MSG_NOSIGNAL);
    return sent == (ssize_t)len ? 0 : -1;
}

int32_t log_net_open(log_net *n, const char *url) noexcept {
    if (!n || !url) return -1;
    // The sink is off while the URL is parsed, so a failed parse leaves it disabled rather than
    // writing to the old target.
    n->state = LOG_NET_OFF;
    log_dbg_printf("log_net_open [%s]\n", url);
    n->url = url;
    url_info u;
    char buf[URL_BUF_SIZE];
    if (url_parser(&u, buf, sizeof buf, url) < 0) {
        log2_print(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, __func__, "url_parser %s failed\n",
                   url);
        return -1;
    }
    // Any scheme other than tcp, or none, means UDP.
    n->transport = u.protocol && strcmp(u.protocol, "tcp") == 0 ? LOG_NET_TCP : LOG_NET_UDP;
    n->host = u.host ? u.host : "";
    n->port = u.port;
    if (n->fd >= 0) os_own_conn_close(n->fd);
    n->fd = -1;
    // A new target starts without backoff, and its first write connects.
    n->retry_at_ms = 0;
    n->backoff_ms = 0;
    n->state = LOG_NET_SET;
    return 0;
}

int32_t log_net_connect(log_net *n) noexcept {
    char service[16] = "";
    // Port 0 leaves the service empty, so syslog_open falls back to the default service name.
    if (n->port) snprintf(service, sizeof service, "%d", (int)n->port);
    n->fd = syslog_open(n->host.c_str(), service, n->transport);
    note_connect(n, n->fd >= 0);
    return n->fd >= 0 ? 0 : -1;
}

int32_t log_net_write(log_net *n, int32_t level, const char *tag, const char *line,
                      int32_t) noexcept {
    if (!n || n->state == LOG_NET_OFF) return 0;
    // The first write connects once and moves to connected even when that connect fails; from then
    // on connect_if_due retries only after the backoff.
    if (n->state == LOG_NET_SET) {
        log_net_connect(n);
        n->state = LOG_NET_CONNECTED;
    }
    char prio[32];
    snprintf(prio, sizeof prio, "user.%s", log_level_2_syslog(level));
    // A failed send on a live connection is retried once on a fresh one; after a failed connect,
    // the backoff makes the second try return -1 at once.
    if (connect_if_due(n) == 0 && syslog_write(n, n->fd, prio, tag, line) == 0) return 0;
    if (n->fd >= 0) os_own_conn_close(n->fd);
    n->fd = -1;
    if (connect_if_due(n) == 0 && syslog_write(n, n->fd, prio, tag, line) == 0) return 0;
    fprintf(stderr, "syslog_write %s err\n", n->url.c_str());
    return -1;
}

void log_net_close(log_net *n) noexcept {
    if (!n) return;
    if (n->fd >= 0) os_own_conn_close(n->fd);
    n->fd = -1;
    // With the state off, log_net_write returns 0 and does nothing until log_net_open sets a URL
    // again.
    n->state = LOG_NET_OFF;
}

const char *log_net_url(const log_net *n) noexcept {
    // The URL is returned as given, even when it failed to parse.
    return n ? n->url.c_str() : "";
}
