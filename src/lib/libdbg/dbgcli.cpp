// The debug shell client and its exchange loop.
#include "libdbg/dbgcli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/basic/nothrow.h"
#include "liblog/log2.h"
#include "libnet/net_chan.h"
#include "libnet/net_inter.h"
#include "libnet/net_pipe.h"
#include "libnet/sock_cli.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/os_peer_owner.h"
#include "libpal/tframe/app.h"
#include "libpal/utils/url_parser.h"
#include "libsh/le/le.h"
#include "libsh/libsh/libsh.h"

#define TAG "dbg"

namespace {

constexpr size_t URL_BUF = 4096;
constexpr size_t PROMPT_SIZE = 256;

bool stdin_reader(char *buf, uint32_t size) {
    if (!fgets(buf, (int)size, stdin)) return false;
    buf[strcspn(buf, "\r\n")] = 0;
    return true;
}

void stdout_writer(const char *reply) {
    if (!*reply) return;
    fputs(reply, stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string pipe_name(const char *path) {
    std::string n;
    for (const char *p = path ? path : ""; *p; p++)
        if (*p != '\\' && *p != '/') n += *p;
    return n;
}

// A text no command prints by chance: the program's id and a count.
std::string sync_text() {
    static uint32_t count = 0;
    return "ktbd-client-sync-" + std::to_string((long)getpid()) + "-" + std::to_string(++count);
}

void fill_defaults(dbgcli_req *req, char *prompt) {
    snprintf(prompt, PROMPT_SIZE, "%s>", g_app.app_name ? g_app.app_name : "");
    req->prompt = prompt;
    req->use_editor = 1;
}

} // namespace

int dbgcli_read_reply(net_chan *nc, std::string *out) noexcept {
    out->clear();
    nc->err.code = 0;
    bool retried = false;
    for (;;) {
        int32_t got = 0;
        int32_t c = net_read_byte(nc, &got);
        if (c < 0) return -1;
        if (!got) {
            // Silence before a reply is the time-out; silence mid-reply or the end of the
            // stream is the end.
            if (nc->err.code == NET_ERR_TIMEOUT || nc->eof)
                return (out->empty() && !nc->eof && nc->err.code == NET_ERR_TIMEOUT) ? 0 : -1;
            // A failed wait: the server reset the connection (it closes with our next line
            // unread after "exit", or when it refuses us). What it sent before is still there
            // for the next read, which takes it before it reports the reset.
            if (retried) return -1;
            retried = true;
            nc->err.code = 0;
            continue;
        }
        retried = false;
        if (c == 0) return 1;
        if (c != '\r') out->push_back((char)c);
    }
}

namespace {

// The commands of a request's text, split as the shell splits a line (";" outside quotes);
// false when the text does not split (unbalanced quotes, too many commands).
bool split_items(const char *text, std::vector<std::string> *items) {
    const size_t len = strlen(text);
    std::string parts(len + LIBSH_SPLIT_MAX + 2, '\0');
    int n = libsh_split_line(text, &parts[0], parts.size());
    if (n < 0) return false;
    const char *p = parts.c_str();
    for (int i = 0; i < n; i++, p += strlen(p) + 1)
        items->emplace_back(p);
    return true;
}

// One command of a non-interactive request and what came back for it.
struct item_result {
    std::vector<std::string> replies;
    bool confirmed = false; // the command did not fail: the executor went on to our echo
    bool synced = false;    // every reply of the command came
    int read = 1;           // the last read: 0 nothing within the limit, -1 the end or an error
};

// Sends one command followed on its own line by an echo of ok, which the executor runs only
// when the command did not fail (a ";"-list stops at a negative result), then an echo of sync
// on a line of its own, whose reply ends the command's replies.
item_result run_item(net_chan *nc, dbgcli_req *req, const std::string &item,
                     const std::string &sync) {
    item_result res;
    const std::string ok = sync + "-ok";
    const std::string sent = item + " ;echo " + ok + '\0' + "echo " + sync + '\0';
    req->state = DBGCLI_SENDING;
    // A failed write is not the end yet: the server may have said why it closed.
    if (net_write_full(nc, sent.data(), (int32_t)sent.size()) != (int32_t)sent.size())
        log_err(TAG, "error: execution command failed\n");
    req->state = DBGCLI_WAITING;
    for (;;) {
        std::string reply;
        res.read = dbgcli_read_reply(nc, &reply);
        log_verb(TAG, "ret=%d\n", res.read > 0 ? (int)reply.size() : res.read);
        if (res.read <= 0) break;
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        if (reply == sync) {
            res.synced = true;
            break;
        }
        if (reply == ok)
            res.confirmed = true;
        else
            res.replies.push_back(reply);
    }
    return res;
}

// The non-interactive request: every command runs, in order, and the result is -1 when any of
// them failed or could not run. A command's replies are printed once it has ended; when the
// connection ends under a command, what it sent goes to standard error with the reason.
int run_items(net_chan *nc, dbgcli_req *req, void (*writer)(const char *)) {
    std::vector<std::string> items;
    if (!split_items(req->cmd, &items)) {
        fprintf(stderr,
                "error: the commands [%s] do not split: unbalanced quotes, or more than %u "
                "commands\n",
                req->cmd, (unsigned)LIBSH_SPLIT_MAX);
        return -1;
    }
    int rc = 0;
    for (size_t i = 0; i < items.size(); i++) {
        const std::string &item = items[i];
        if (item.empty()) continue; // an empty line would run the previous command again
        if (item == "quit" || item == "q") break;
        item_result res = run_item(nc, req, item, sync_text());
        if (res.synced) {
            for (const std::string &r : res.replies)
                writer(r.c_str());
            if (!res.confirmed) rc = -1;
            continue;
        }
        if (res.read == 0) {
            log_err(TAG, "read command returns timeout\n");
            for (const std::string &r : res.replies)
                writer(r.c_str());
            fprintf(stderr, "error: no end of the reply to [%s] within %d ms\n", item.c_str(),
                    nc->io_timeout);
            return -1;
        }
        log_dbg(TAG, "read command returns error\n");
        // The connection ended. After a command that ended the session ("exit": its reply is
        // its end marks alone) that is its work, else the server refused or lost the command.
        bool only_marks = !res.replies.empty();
        for (const std::string &r : res.replies)
            only_marks = only_marks && r.empty();
        if (res.confirmed || only_marks) {
            for (const std::string &r : res.replies)
                writer(r.c_str());
            if (i + 1 < items.size()) {
                fprintf(stderr,
                        "error: the debug shell closed the connection after [%s]; the "
                        "commands after it did not run\n",
                        item.c_str());
                return -1;
            }
            return rc;
        }
        bool said = false;
        for (const std::string &r : res.replies) {
            if (r.empty()) continue;
            fprintf(stderr, "%s\n", r.c_str());
            said = true;
        }
        if (!said)
            fprintf(stderr,
                    "error: the debug shell closed the connection before [%s] ended: it refused "
                    "the connection, or the service stopped\n",
                    item.c_str());
        return -1;
    }
    return rc;
}

} // namespace

int debug_shell_exec_loop(net_chan *nc, dbgcli_req *req) noexcept {
    bool interactive = !req->cmd || strcmp(req->cmd, "sh") == 0;
    auto reader = req->reader ? req->reader : stdin_reader;
    auto writer = req->writer ? req->writer : stdout_writer;
    nc->io_timeout = req->timeout_ms > 0 ? req->timeout_ms : DBGCLI_REPLY_TIMEOUT_MS;
    int rc = 0;
    if (!interactive && !req->reply) {
        rc = nothrow_or(-1, [&] { return run_items(nc, req, writer); });
        net_close(nc);
        req->state = DBGCLI_IDLE;
        return rc;
    }
    std::vector<std::string> items;
    if (!interactive && !nothrow_run([&] {
            if (!split_items(req->cmd, &items)) items.clear();
        }))
        items.clear();
    size_t at = 0;
    std::string line_buf(DBGCLI_LINE_SIZE, '\0');
    for (;;) {
        std::string line;
        if (!interactive) {
            if (at >= items.size()) break;
            line = items[at++];
        } else {
            char *buf = &line_buf[0];
            buf[0] = 0;
            if (req->use_editor) {
                if (!le_readline(req->prompt ? req->prompt : ">", buf, DBGCLI_LINE_SIZE)) {
                    if (le_input_ended()) break;
                    continue;
                }
            } else {
                fputs(req->prompt ? req->prompt : ">", stdout);
                fflush(stdout);
                if (!reader(buf, DBGCLI_LINE_SIZE)) break;
            }
            line = buf;
        }
        line = trim(line);
        if (line == "quit" || line == "q") break;
        // A command writes any number of end marks (none for an assignment or a comment, two
        // for some), so when every reply is printed each command is followed by an echo of a
        // text of our own: every reply before that text's belongs to the command, in order.
        // A caller that takes only the first reply ends the exchange there and needs none.
        const bool sync_each = req->reply == nullptr;
        const std::string sync = sync_each ? sync_text() : "";
        std::string sent = line + '\0';
        if (sync_each) sent += "echo " + sync + '\0';
        req->state = DBGCLI_SENDING;
        if (net_write_full(nc, sent.data(), (int32_t)sent.size()) != (int32_t)sent.size()) {
            log_err(TAG, "error: execution command failed\n");
            rc = -1;
            break;
        }
        req->state = DBGCLI_WAITING;
        int r;
        bool synced = false, answered = false;
        for (;;) {
            std::string reply;
            r = dbgcli_read_reply(nc, &reply);
            log_verb(TAG, "ret=%d\n", r > 0 ? (int)reply.size() : r);
            if (r <= 0) break;
            if (!reply.empty() && reply.back() == '\n') reply.pop_back();
            if (sync_each && reply == sync) {
                synced = true;
                break;
            }
            answered = true;
            if (sync_each) {
                writer(reply.c_str());
                continue;
            }
            snprintf(req->reply, req->reply_size, "%s", reply.c_str());
            break;
        }
        if (!sync_each && answered) break;
        if (synced) continue;
        if (r == 0) {
            log_err(TAG, "read command returns timeout\n");
            // Without the echo, comments and assignments write no mark: nothing comes back.
            if (sync_each || (!interactive && line[0] != '#' && !strchr(line.c_str(), '=')))
                rc = -1;
            if (sync_each) break;
            continue;
        }
        // The connection ended: after a reply that is the service stopping ("exit").
        log_dbg(TAG, "read command returns error\n");
        if (!answered) rc = -1;
        break;
    }
    net_close(nc);
    req->state = DBGCLI_IDLE;
    return rc;
}

namespace {

// Whether the server s is connected to may be sent commands: on this host the port must be held
// by root or by the user this client runs as, since a command may carry a setting or a secret
// and any local account can listen on the port while the service is down. Says why not on
// standard error.
bool server_trusted(os_socket s, const char *host, int port) {
    if (!os_socket_peer_on_host(s)) return true; // another host: nothing here to ask
    uint32_t uid = 0;
    const uint32_t me = os_user_euid();
    if (!os_socket_server_uid(s, &uid)) {
        log_err(TAG, "the owner of %s:%d is not known\n", host, port);
        fprintf(stderr,
                "error: who holds the debug shell port %s:%d is not known; nothing was sent\n",
                host, port);
        return false;
    }
    if (uid == me || uid == DBGCLI_ROOT_UID) return true;
    log_err(TAG, "%s:%d is held by uid %u\n", host, port, uid);
    fprintf(stderr,
            "error: the debug shell port %s:%d is held by uid %u, not by root or uid %u (this "
            "user); nothing was sent\n",
            host, port, uid, me);
    return false;
}

} // namespace

int debug_shell_connet_exec_cmd(const char *host, int port, dbgcli_req *req) noexcept {
    log_verb(TAG, "ip=%s port=%d cmd=[%s]\n", host, port, req->cmd ? req->cmd : "");
    net_conn_opts o{};
    o.connect_timeout = DBGCLI_CONNECT_TIMEOUT_MS;
    o.buf_size = DBGCLI_SOCK_BUF;
    verr_info err{};
    os_socket s = sock_tcp_connect(host, port, &o, &err);
    if (!s) {
        log_err(TAG, "sock_connect %s:%u error: %s\n", host, (unsigned)port, err.msg);
        // The log may be off (the -e client turns console logging off): the person who ran
        // the command learns it from standard error in any case.
        fprintf(stderr, "error: could not connect to the debug shell at %s:%d: %s\n", host, port,
                err.msg);
        return -1;
    }
    net_chan nc{};
    nc.type = NET_SOCK_TYPE;
    nc.obj = s;
    if (!server_trusted(s, host, port)) {
        net_close(&nc);
        return -1;
    }
    return debug_shell_exec_loop(&nc, req);
}

int dbgcli_exec_cmd(const char *url, const char *cmd, char *reply, uint32_t size) noexcept {
    std::string buf(URL_BUF, '\0');
    url_info u{};
    if (!url || url_parser(&u, &buf[0], (int32_t)buf.size(), url) != 0) {
        log_err(TAG, "url_parse error\n");
        return -1;
    }
    char prompt[PROMPT_SIZE];
    dbgcli_req req{};
    fill_defaults(&req, prompt);
    req.cmd = cmd;
    req.reply = reply;
    req.reply_size = size;
    if (u.protocol && strcmp(u.protocol, "tcp") == 0)
        return debug_shell_connet_exec_cmd(u.host, u.port, &req);
    if (u.protocol && strcmp(u.protocol, "pipe") == 0) {
        std::string name = pipe_name(u.path);
        npipe_cli *cli = os_name_pipe_cli_open(name.c_str());
        if (!cli) {
            log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, TAG, __FILE__, __LINE__, __func__,
                       "os_name_pipe_cli_open [%s] error: ", name.c_str());
            return -1;
        }
        net_chan nc{};
        nc.type = NET_PIPE_CLI_TYPE;
        nc.obj = cli;
        int rc = debug_shell_exec_loop(&nc, &req);
        os_name_pipe_cli_close(cli);
        return rc;
    }
    log_err(TAG, "not supprot [%s]", u.protocol ? u.protocol : "");
    return -1;
}

bool dbgcli_shell_host(const char *listen, char *out, size_t size) noexcept {
    if (!out || size == 0) return false;
    std::string first;
    for (const char *p = listen ? listen : ""; *p && *p != ',' && *p != ';'; p++)
        if (*p != ' ' && *p != '\t') first += *p;
    // A listener on every address of a family is reached through that family's loopback.
    if (first.empty() || first == "0.0.0.0" || first == "localhost")
        first = "127.0.0.1";
    else if (first == "::" || first == "[::]")
        first = "::1";
    int n = snprintf(out, size, "%s", first.c_str());
    return n >= 0 && (size_t)n < size;
}

int debug_shell_connect_cmd(const char *pipe_name_text, const char *listen, int port,
                            const char *cmd) noexcept {
    char url[URL_BUF];
    if (pipe_name_text && *pipe_name_text) {
        snprintf(url, sizeof url, "pipe://./%s", pipe_name_text);
    } else if (port == 0) {
        fputs("error: No debugging interface defined", stderr);
        fputs("\n", stderr);
        return -1;
    } else {
        char host[URL_BUF];
        if (!dbgcli_shell_host(listen, host, sizeof host)) {
            fprintf(stderr, "error: the debug shell address is too long\n");
            return -1;
        }
        // An IPv6 address goes into the URL in brackets.
        const bool v6 = strchr(host, ':') != nullptr && host[0] != '[';
        snprintf(url, sizeof url, v6 ? "tcp://[%s]:%d" : "tcp://%s:%d", host, port);
    }
    return dbgcli_exec_cmd(url, cmd, nullptr, 0);
}

#undef TAG
