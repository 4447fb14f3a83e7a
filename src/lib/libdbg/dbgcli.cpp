// The debug shell client and its exchange loop.
#include "libdbg/dbgcli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "liblog/log2.h"
#include "libnet/net_chan.h"
#include "libnet/net_inter.h"
#include "libnet/net_pipe.h"
#include "libnet/sock_cli.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/tframe/app.h"
#include "libpal/utils/url_parser.h"
#include "libsh/le/le.h"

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
    for (;;) {
        int32_t got = 0;
        int32_t c = net_read_byte(nc, &got);
        if (c < 0) return -1;
        if (!got) return (out->empty() && !nc->eof) ? 0 : -1; // end, or silence mid-reply
        if (c == 0) return 1;
        if (c != '\r') out->push_back((char)c);
    }
}

int debug_shell_exec_loop(net_chan *nc, dbgcli_req *req) noexcept {
    bool interactive = !req->cmd || strcmp(req->cmd, "sh") == 0;
    std::string items = interactive ? "" : req->cmd;
    size_t at = 0;
    int rc = 0;
    auto reader = req->reader ? req->reader : stdin_reader;
    auto writer = req->writer ? req->writer : stdout_writer;
    std::string line_buf(DBGCLI_LINE_SIZE, '\0');
    for (;;) {
        std::string line;
        if (!interactive) {
            if (at > items.size()) break;
            size_t e = items.find(';', at);
            line = items.substr(at, e == std::string::npos ? std::string::npos : e - at);
            at = e == std::string::npos ? items.size() + 1 : e + 1;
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
        nc->read_timeout = req->timeout_ms > 0 ? req->timeout_ms : DBGCLI_REPLY_TIMEOUT_MS;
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

int debug_shell_connect_cmd(const char *pipe_name_text, int port, const char *cmd) noexcept {
    char url[URL_BUF];
    if (pipe_name_text && *pipe_name_text) {
        snprintf(url, sizeof url, "pipe://./%s", pipe_name_text);
    } else if (port == 0) {
        fputs("error: No debugging interface defined", stderr);
        fputs("\n", stderr);
        return -1;
    } else {
        snprintf(url, sizeof url, "tcp://127.0.0.1:%d", port);
    }
    return dbgcli_exec_cmd(url, cmd, nullptr, 0);
}

#undef TAG
