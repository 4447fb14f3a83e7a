// The debug web server in process on 127.0.0.1 with a system-chosen port, driven by curl;
// every JSON answer is checked with python3's json module.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http/dbg_http.h"
#include "liblog/log2.h"
#include "libpal/os/posix/os_own_conn.h"
#include "libpal/value/dvar.h"
#include "libpwd/libpwd.h"

using namespace test_util;

namespace {

constexpr int32_t ANY_PORT = 1; // the listener takes a port chosen by the system

std::atomic<int> g_runs{0}; // commands run

int echo_exec(const char *line, dbg_http_out_fn out, void *ctx) {
    g_runs++;
    std::string l = line;
    if (l.rfind("big ", 0) == 0) {
        std::string s(std::stoul(l.substr(4)), 'x');
        s += "\"\n";
        out(ctx, s.data(), s.size());
        out(ctx, "", 1);
        return 0;
    }
    if (l.rfind("many ", 0) == 0) { // replies of 100 bytes each
        const std::string one(100, 'y');
        for (unsigned long i = std::stoul(l.substr(5)); i > 0; i--) {
            out(ctx, one.data(), one.size());
            out(ctx, "", 1);
        }
        return 0;
    }
    std::string s = "ran [" + l + "]\nline two\t\"quoted\"";
    out(ctx, s.data(), s.size());
    out(ctx, "", 1);
    out(ctx, "second command", 14);
    out(ctx, "", 1);
    return 0;
}

std::atomic<int32_t> g_flag{1};
dvar_item g_item = {"flag",   DVAR_KIND_ENUM, 0,       "0|1",
                    "a flag", nullptr,        nullptr, value2_i32_ptr(&g_flag)};

class dbg_web : public ::testing::Test {
  protected:
    dvar_mgr *vars = nullptr;
    libpwd_ctx *pwd = nullptr;
    const char *hosts = nullptr;
    std::string base;

    void start(const char *user, const char *pw, const char *title = "Web <Tool> & \"co\"") {
        vars = dvar_mgr_new();
        dvar_mgr_add(vars, &g_item);
        dbg_http_conf c{};
        c.title = title;
        c.prompt = "ktbd>";
        c.user = user;
        c.passwd = pw;
        c.token = "tok123";
        c.vars = vars;
        c.exec = echo_exec;
        c.pwd = pwd;
        c.hosts = hosts;
        dbg_http_set_conf(&c);
        ASSERT_EQ(debug_http_server_init("127.0.0.1", ANY_PORT), 0);
        base = "http://127.0.0.1:" + std::to_string(dbg_http_port());
    }
    void TearDown() override {
        dbg_http_server_stop();
        if (vars) dvar_mgr_free(vars);
        if (pwd) libpwd_exit(pwd);
    }
    std::string get(const std::string &args, int *st = nullptr) {
        return run("curl -s --max-time 20 " + args, st);
    }
    std::string code(const std::string &args) {
        return get("-o /dev/null -w '%{http_code}' " + args);
    }
    // The status of each URL of one curl run, each followed by a blank.
    std::string codes(const std::string &args, const std::vector<std::string> &urls) {
        std::string all;
        for (const std::string &u : urls)
            all += " -o /dev/null " + shq(u);
        return get("-w '%{http_code} ' " + args + all);
    }
    // The JSON text re-dumped by python, or "BAD" when it does not parse.
    std::string json(const std::string &text, const std::string &expr = "d") {
        temp_dir d;
        write_all(d.file("j"), text);
        return rtrim(run(python() + " -c " +
                         shq("import json,sys\ntry:\n d=json.load(open(sys.argv[1]))\n"
                             " print(json.dumps(" +
                             expr +
                             "))\nexcept Exception as e:\n"
                             " print('BAD')") +
                         " " + d.file("j")));
    }
};

TEST_F(dbg_web, BasicAuthAndIcon) {
    start("admin", "s3cret");
    std::string out = get("-i " + base + "/");
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Please Authenticate", 0), 0u) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"kolte\""), std::string::npos);
    for (const char *route : {"/cmd", "/log", "/config", "/update", "/metrics"})
        EXPECT_EQ(code(base + route), "401") << route;
    EXPECT_EQ(code("-u admin:wrong " + base + "/"), "401");
    EXPECT_EQ(code("-u admin:s3cre " + base + "/"), "401");
    EXPECT_EQ(code("-u admi:s3cret " + base + "/"), "401");
    EXPECT_EQ(code("-u admin:s3cret " + base + "/"), "200");
    temp_dir d;
    EXPECT_EQ(get("-w '%{http_code}' -o " + d.file("i.ico") + " " + base + "/favicon.ico"), "200");
    std::string ico = read_all(d.file("i.ico"));
    ASSERT_GE(ico.size(), 22u);
    EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
    EXPECT_EQ(get("-u admin:s3cret " + base + "/metrics"), DBG_HTTP_METRICS);
}

TEST_F(dbg_web, PageTakesOnlyServerValuesEscaped) {
    start("", "");
    std::string page = get(shq(base + "/?title=<script>alert(1)</script>&token_value=x"));
    EXPECT_NE(page.find("<title>Web &lt;Tool&gt; &amp; &quot;co&quot;</title>"), std::string::npos);
    EXPECT_EQ(page.find("alert(1)"), std::string::npos);
    EXPECT_NE(page.find("const token = \"tok123\""), std::string::npos);
    // Inside the script the prompt is a JSON string whose "<", ">" and "&" cannot end the
    // script element.
    EXPECT_NE(page.find("psa = \"ktbd\\u003e\""), std::string::npos) << page;
}

TEST_F(dbg_web, CommandRouteChecksTokenAndAnswersJson) {
    start("", "");
    EXPECT_EQ(code(shq(base + "/cmd?command=show%20info")), "403");
    EXPECT_EQ(code(shq(base + "/cmd?token=tok12&command=show%20info")), "403");
    std::string out = get(shq(base + "/cmd?token=tok123&command=show%20info/../x"));
    EXPECT_EQ(json(out, "d[0]['resp']"), "\"ran [show info/../x]\\nline two\\t\\\"quoted\\\"\"")
        << out;
    // Every command's reply, in order, as the debug shell port sends them.
    EXPECT_EQ(json(out, "len(d)"), "2");
    EXPECT_EQ(json(out, "d[1]['resp']"), "\"second command\"");
    // Over the answer limit: cut with a note, still one valid object.
    out = get(shq(base + "/cmd?token=tok123&command=big%2020000"));
    EXPECT_LT(out.size(), (size_t)DBG_HTTP_CMD_SIZE);
    EXPECT_EQ(json(out, "d[0]['resp'].endswith('[output cut: answer limit reached]')"), "true");
    out = get(shq(base + "/cmd?token=tok123&command=big%2016000"));
    EXPECT_EQ(json(out, "len(d[0]['resp'])"), "16002");
    // Many replies over the limit: the whole ones first, the last one cut with the note.
    out = get(shq(base + "/cmd?token=tok123&command=many%20200"));
    EXPECT_LT(out.size(), (size_t)DBG_HTTP_CMD_SIZE);
    EXPECT_EQ(json(out, "all(x['resp'] == 'y' * 100 for x in d[:-1]) and len(d) > 100"), "true")
        << out;
    EXPECT_EQ(json(out, "d[-1]['resp'].endswith('[output cut: answer limit reached]')"), "true");
    out = get(shq(base + "/cmd?token=tok123&command=many%20100"));
    EXPECT_EQ(json(out, "[len(x['resp']) for x in d] == [100] * 100"), "true") << out;
    // A command longer than the shell takes is refused, not cut.
    out = get(shq(base + "/cmd?token=tok123&command=" + std::string(5000, 'a')));
    EXPECT_EQ(json(out, "d[0]['resp']"), "\"command too long\"");
}

// A command is held to the debug shell port's rule for a line (no control byte, UTF-8, no HTTP
// request line): one that breaks it is refused with 400 and never runs, so neither its bytes
// nor its output can reach the JSON answer raw.
TEST_F(dbg_web, CommandsFollowTheShellsRuleForALine) {
    start("", "");
    const struct {
        const char *command; // as sent in the query
        const char *why;     // nullptr when it runs
    } cases[] = {
        {"echo%20h%C3%A9llo%20%E2%82%AC", nullptr},
        {"echo%09tab", nullptr},
        {"echo%20GET%20/x%20HTTP/1.1%20ran", nullptr},
        {"echo%20%E9", "not UTF-8"},
        {"echo%20%C0%80", "not UTF-8"},
        {"echo%20%ED%A0%80", "not UTF-8"},
        {"echo%20%E2%82", "not UTF-8"},
        {"echo%20x%01", "control byte"},
        {"echo%20x%0Aecho%20y", "control byte"},
        {"echo%20x%0D", nullptr},
        {"echo%20x%0D%0D", "control byte"},
        {"echo%20x%0D%20", "control byte"},
        {"echo%20%1B%5B2J", "control byte"},
        {"echo%20x%7F", "control byte"},
        {"GET%20/x%20HTTP/1.1", "HTTP request line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const int runs = g_runs.load();
        int st = 0;
        const std::string out =
            get("-w '\n%{http_code}' " + shq(base + "/cmd?token=tok123&command=" + c.command), &st);
        const std::string status = out.substr(out.rfind('\n') + 1);
        const std::string body = out.substr(0, out.rfind('\n'));
        if (c.why) {
            EXPECT_EQ(status, "400");
            EXPECT_EQ(json(body, "d[0]['resp']"), "\"command not run: " + std::string(c.why) + "\"")
                << body;
            EXPECT_EQ(g_runs.load(), runs);
        } else {
            EXPECT_EQ(status, "200");
            EXPECT_EQ(json(body, "d[0]['resp'].startswith('ran [echo')"), "true") << body;
            EXPECT_EQ(g_runs.load(), runs + 1);
        }
    }
    // A final CR ends the line: the command runs without it.
    EXPECT_EQ(json(get(shq(base + "/cmd?token=tok123&command=echo%20x%0D")), "d[0]['resp']"),
              "\"ran [echo x]\\nline two\\t\\\"quoted\\\"\"");
}

TEST_F(dbg_web, ConfigUpdateAndLog) {
    start("", "");
    std::string out = get(base + "/config");
    EXPECT_EQ(json(out, "d[0]['name']"), "\"flag\"") << out;
    EXPECT_EQ(code(shq(base + "/update?name=flag&value=0")), "403");
    out = get(shq(base + "/update?token=tok123&name=flag&value=0"));
    EXPECT_EQ(json(out, "d['success']"), "true") << out;
    EXPECT_EQ(g_flag.load(), 0);
    out = get(shq(base + "/update?token=tok123&name=nosuch&value=1"));
    EXPECT_EQ(json(out, "d['success']"), "false");
    EXPECT_NE(json(out, "d['msg']").find("nosuch"), std::string::npos);
    out = get(shq(base + "/update?token=tok123&name=flag&value=7"));
    EXPECT_EQ(json(out, "d['success']"), "false");
    g_flag = 1;
    out = get(shq(base + "/log?token=tok123"));
    EXPECT_NE(json(out, "isinstance(d, list)"), "BAD") << out;
}

// A value that decodes to a NUL byte would reach every reader cut short there ("0%00zz" as "0",
// a token followed by "%00" and anything as the token): every such value is refused, the
// answer naming its key, and nothing of the request runs.
TEST_F(dbg_web, ValuesWithANulAreRefused) {
    start("", "");
    struct row {
        std::string query;
        std::string key;
    };
    const std::vector<row> rows = {
        {"/update?token=tok123&name=flag&value=0%00zz", "value"},
        {"/update?token=tok123%00zzz&name=flag&value=0", "token"},
        {"/update?name=flag&token=tok123&value=%00", "value"},
        {"/cmd?token=tok123&command=show%00info", "command"},
    };
    for (const row &r : rows) {
        std::string out = get("-i " + shq(base + r.query));
        EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << r.query << ": " << out;
        EXPECT_NE(out.find("The value of [" + r.key + "] holds a NUL byte"), std::string::npos)
            << r.query << ": " << out;
        EXPECT_EQ(out.find("ran ["), std::string::npos) << out;
        EXPECT_EQ(g_flag.load(), 1) << r.query;
    }
    // The same values without the NUL are taken.
    std::string out = get(shq(base + "/update?token=tok123&name=flag&value=0"));
    EXPECT_EQ(json(out, "d['success']"), "true") << out;
    EXPECT_EQ(g_flag.load(), 0);
    g_flag = 1;
}

// Queries reach the log (a failed update's, and every logged route's at the verbose level) with
// the token's value and the device strings' secrets hidden.
TEST_F(dbg_web, LoggedQueriesHideTheToken) {
    start("", "");
    test_util::log_capture cap;
    std::string out = get(shq(base + "/update?token=tok123&name=nosuch&value=1&pwd=Pw9"));
    EXPECT_EQ(json(out, "d['success']"), "false");
    out = get(shq(base + "/cmd?command=echo%20x&token=tok123"));
    EXPECT_NE(out.find("ran [echo x]"), std::string::npos) << out;
    EXPECT_TRUE(cap.any_contains("token=_&name=nosuch&value=1&pwd=_ conf_set failed"));
    EXPECT_TRUE(cap.any_contains("[command=echo%20x&token=_]"));
    EXPECT_FALSE(cap.any_contains("tok123"));
    EXPECT_FALSE(cap.any_contains("Pw9"));
}

// Log records longer than a record of the log route are cut between whole characters and
// whole escapes of control characters: the page gets valid UTF-8 and no broken escape.
TEST_F(dbg_web, LogRouteCutsBetweenWholeCharactersAndEscapes) {
    start("", "");
    const int32_t console = log2_set_console(nullptr, 0);
    std::string han;
    for (int i = 0; i < 1300; i++)
        han += "\xe4\xb8\xad"; // an export name of 1300 times U+4E2D
    std::vector<std::string> msgs;
    for (int lead = 0; lead < 4; lead++) {
        msgs.push_back(std::string((size_t)lead, 'a') + han);
        msgs.push_back(std::string((size_t)lead, 'a') + std::string(1000, '\x01'));
    }
    temp_dir d;
    // Read strictly as UTF-8; a control character's escape is whole: a backslash and n, r or
    // t, or x and two hexadecimal digits.
    write_all(d.file("check.py"), R"(import json, re, sys
try:
    d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))
except Exception as e:
    print('BAD', e)
    sys.exit()
mine = [x['log'] for x in d if 'name [' in x['log']]
whole = [re.fullmatch(r'([^\\]|\\[nrt]|\\x[0-9a-f]{2})*', x, re.S) is not None for x in mine]
print(len(mine), all(whole), min(len(x.encode()) for x in mine) > 1000 if mine else None)
)");
    for (const std::string &m : msgs) {
        LOG2(LOG2_INFO, "pal", "name [%s]\n", m.c_str());
        write_all(d.file("log.json"), get(shq(base + "/log?token=tok123")));
        std::string verdict = run(python() + " " + d.file("check.py") + " " + d.file("log.json"));
        EXPECT_EQ(rtrim(verdict), "1 True True") << m.substr(0, 8);
    }
    log2_set_console(nullptr, console);
}

// The password may be given as its hash text; the hash itself is no password.
TEST_F(dbg_web, PasswordAsHashText) {
    std::string hash =
        rtrim(py("import hashlib,base64;print('{SHA}'+base64.b64encode(hashlib.sha1(b's3cret')"
                 ".digest()).decode())"));
    start("admin", hash.c_str());
    EXPECT_EQ(code("-u admin:s3cret " + base + "/config"), "200");
    EXPECT_EQ(code("-u " + shq("admin:" + hash) + " " + base + "/config"), "401");
    EXPECT_EQ(code("-u admin:s3cre " + base + "/config"), "401");
    EXPECT_EQ(code(base + "/config"), "401");
}

// A command or a setting change that a browser marks as sent by a page of another site is
// refused and nothing runs; the server's own page and clients that are no browser go on.
TEST_F(dbg_web, CrossSiteCommandsAreRefused) {
    start("", "");
    const std::string own = "http://127.0.0.1:" + std::to_string(dbg_http_port());
    const struct {
        std::string headers;
        bool runs;
    } cases[] = {
        {"", true},
        {"-H 'Origin: " + own + "'", true},
        {"-H 'Sec-Fetch-Site: same-origin' -H 'Origin: " + own + "'", true},
        {"-H 'Sec-Fetch-Site: none'", true},
        {"-H 'Origin: http://evil.example'", false},
        {"-H 'Origin: null'", false},
        {"-H 'Origin: https://127.0.0.1:" + std::to_string(dbg_http_port()) + "'", false},
        {"-H 'Origin: http://localhost:" + std::to_string(dbg_http_port()) + "'", false},
        {"-H 'Sec-Fetch-Site: cross-site'", false},
        {"-H 'Sec-Fetch-Site: same-site'", false},
        {"-H 'Sec-Fetch-Site: cross-site' -H 'Origin: " + own + "'", false},
    };
    for (const auto &c : cases) {
        int before = g_runs.load();
        std::string out = get("-w ' %{http_code}' " + c.headers + " " +
                              shq(base + "/cmd?token=tok123&command=echo"));
        EXPECT_EQ(out.substr(out.size() - 3), c.runs ? "200" : "403") << c.headers << out;
        EXPECT_EQ(g_runs.load() - before, c.runs ? 1 : 0) << c.headers;
        g_flag = 1;
        out = get("-w ' %{http_code}' " + c.headers + " " +
                  shq(base + "/update?token=tok123&name=flag&value=0"));
        EXPECT_EQ(out.substr(out.size() - 3), c.runs ? "200" : "403") << c.headers << out;
        EXPECT_EQ(g_flag.load(), c.runs ? 0 : 1) << c.headers;
        if (!c.runs) {
            EXPECT_NE(out.find("another site"), std::string::npos) << out;
        }
    }
    g_flag = 1;
    // Every route: reading the log drains the one queue the operator's page reads, and the
    // page itself is no one else's either.
    std::vector<std::string> routes;
    for (const char *route : {"/log", "/", "/config", "/metrics", "/favicon.ico"})
        routes.push_back(base + route);
    EXPECT_EQ(codes("-H 'Sec-Fetch-Site: cross-site'", routes), "403 403 403 403 403 ");
    EXPECT_EQ(codes("-H 'Origin: http://evil.example'", routes), "403 403 403 403 403 ");
    EXPECT_EQ(codes("-H 'Sec-Fetch-Site: same-origin'", routes), "200 200 200 200 200 ");
}

// A request is served only when its Host names this server, so a foreign name that resolves to
// the loopback address (DNS rebinding) reaches nothing.
TEST_F(dbg_web, HostMustNameThisServer) {
    hosts = "Ops.Example.test, other.test";
    start("", "");
    const std::string port = std::to_string(dbg_http_port());
    const struct {
        std::string host;
        bool served;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LOCALHOST", true},
        {"web.localhost:" + port, true},
        {"[::1]:" + port, true},
        {"10.1.2.3", true},
        {"ops.example.test:" + port, true},
        {"other.test", true},
        {"evil.example", false},
        {"evil.example:" + port, false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"[::1", false},
        {"example.test", false},
    };
    for (const auto &c : cases) {
        for (const char *route : {"/", "/config", "/cmd?token=tok123&command=echo"}) {
            int before = g_runs.load();
            EXPECT_EQ(code("-H " + shq("Host: " + c.host) + " " + shq(base + route)),
                      c.served ? "200" : "403")
                << c.host << " " << route;
            if (!c.served) {
                EXPECT_EQ(g_runs.load(), before);
            }
        }
    }
    // A request that does not name exactly one host is not taken on trust.
    EXPECT_EQ(code("-H 'Host:' " + base + "/config"), "400");
    EXPECT_EQ(code("--http1.0 -H 'Host:' " + base + "/config"), "403");
    EXPECT_EQ(code("-H 'Host:evil.example' " + base + "/config"), "403");
}

// Raw requests as a page of another site can make them: a header with a byte from 0x80 on
// (Chromium sends {Accept: "\u00e9"} as such without asking first) ends nothing, so the
// "Origin" after it is read; names in any case and without a blank after the colon are the
// same names.
TEST_F(dbg_web, EveryHeaderIsReadBeforeDeciding) {
    start("", "");
    const std::string q = "/cmd?token=tok123&command=echo";
    const struct {
        std::string headers;
        const char *status;
    } cases[] = {
        {"Host: 127.0.0.1\r\nAccept: \xe9\r\nOrigin: http://evil.example\r\n", "403"},
        {"Host: 127.0.0.1\r\nAccept: \xe9\r\nSec-Fetch-Site: cross-site\r\n", "403"},
        {"Host:evil.example\r\n", "403"},
        {"HOST:evil.example\r\n", "403"},
        {"Host:\tevil.example\r\n", "403"},
        {"", "400"},
        {"Host: evil.example\r\nHost: 127.0.0.1\r\n", "400"},
        {"Host: 127.0.0.1\r\nAccept: \xe9\r\n", "200"},
        {"host:127.0.0.1\r\n", "200"},
    };
    for (const auto &c : cases) {
        int before = g_runs.load();
        std::string out =
            tcp_exchange_as("", dbg_http_port(), "GET " + q + " HTTP/1.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.headers << out;
        EXPECT_EQ(g_runs.load() - before, std::string(c.status) == "200" ? 1 : 0) << c.headers;
    }
}

// A request line is a method, a target and a version with one blank between each: a blank left
// raw in a command's target would cut the command short (only "echo" of "echo one two" ran), so
// any other line is refused with 400 and runs nothing.
TEST_F(dbg_web, RequestLineIsMethodTargetAndVersion) {
    start("", "");
    const std::string q = "/cmd?token=tok123&command=echo";
    const struct {
        std::string line;
        const char *status;
    } cases[] = {
        {"GET " + q + " one two HTTP/1.1", "400"},
        {"GET " + q + " one HTTP/1.1", "400"},
        {"GET  " + q + " HTTP/1.1", "400"},
        {"GET " + q + "  HTTP/1.1", "400"},
        {"GET " + q + " HTTP/1.1 ", "400"},
        {" GET " + q + " HTTP/1.1", "400"},
        {"GET " + q, "400"},
        {"GET " + q + " HTTP/2.0", "400"},
        {"GET " + q + " HTTP/1.1x", "400"},
        {"GET " + q + "%20one%20two HTTP/1.1", "200"},
        {"GET " + q + " HTTP/1.0", "200"},
        {"get " + q + " HTTP/1.1", "200"},
    };
    for (const auto &c : cases) {
        const int before = g_runs.load();
        const std::string out =
            tcp_exchange_as("", dbg_http_port(), c.line + "\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(out.substr(0, 13).substr(9), std::string(c.status) + " ") << c.line << out;
        EXPECT_EQ(g_runs.load() - before, std::string(c.status) == "200" ? 1 : 0) << c.line;
    }
}

// The whole answer to one request sent from a connection of this process, or "" when the server
// closed without one.
std::string exchange(int port, const std::string &request) {
    const int fd = tcp_connect_loopback(port);
    if (fd < 0) return "";
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fd_write(fd, request);
    shutdown(fd, SHUT_WR);
    std::string out = fd_read_all(fd);
    close(fd);
    return out;
}

// Refused requests' connections are drained off the request threads: while clients send 60
// requests a second that are refused (a 61-byte GET announcing a body over the limit, answered
// 413) and then stay silent, each drained for seconds, the operator's page, asked for every
// 100 ms, is answered every time, and so is every refused request.
TEST_F(dbg_web, OperatorIsAnsweredWhileRefusedRequestsDrain) {
    start("", "");
    const int port = dbg_http_port();
    constexpr int kRefusedPerSecond = 60;
    constexpr int kOperatorTries = 30;
    const std::string refused =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n";
    std::atomic<bool> stop{false};
    std::vector<int> silent; // the flood's own until it is joined
    std::thread flood([&] {
        while (!stop.load()) {
            const int fd = tcp_connect_loopback(port);
            if (fd >= 0 && fd_write(fd, refused)) silent.push_back(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kRefusedPerSecond));
        }
    });
    int unanswered = 0;
    for (int i = 0; i < kOperatorTries; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string out = exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (out.rfind("HTTP/1.1 200 ", 0) != 0) unanswered++;
    }
    stop = true;
    flood.join();
    EXPECT_EQ(unanswered, 0) << "of " << kOperatorTries << " operator requests";
    int refused_413 = 0;
    for (int fd : silent) {
        pollfd p{fd, POLLIN, 0};
        char b[13] = {};
        if (poll(&p, 1, 60000) == 1 && recv(fd, b, 12, MSG_DONTWAIT) == 12 &&
            std::string(b) == "HTTP/1.1 413")
            refused_413++;
        close(fd);
    }
    EXPECT_GT(silent.size(), 0u);
    EXPECT_EQ(refused_413, (int)silent.size()) << "refused requests closed without their answer";
}

// A request a relay opened (a proxy adds "Via" or a forwarding header; this process's own URL
// driver marks every request it sends) is not the operator's: it is refused, nothing runs, and
// one log line names the header.
TEST_F(dbg_web, RelayedRequestsAreRefused) {
    start("", "");
    const std::string mark = std::string(OS_OWN_CONN_ORIGIN_HEADER) + ": " + os_own_conn_origin();
    const struct {
        std::string headers, named;
    } cases[] = {
        {"Via: 1.1 tinyproxy (tinyproxy/1.11.1)\r\n", "Via"},
        {"via:1.0 squid\r\n", "via"},
        {"Forwarded: for=127.0.0.1;proto=http\r\n", "Forwarded"},
        {"X-Forwarded-For: 127.0.0.1\r\n", "X-Forwarded-For"},
        {"Accept: */*\r\n" + mark + "\r\n", OS_OWN_CONN_ORIGIN_HEADER},
        {"X-Forwarded-Host: x\r\n", ""},
        {std::string(OS_OWN_CONN_ORIGIN_HEADER) + ": " + std::string(OS_OWN_CONN_ORIGIN_LEN, '0') +
             "\r\n",
         ""},
        {"Accept: */*\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        log_capture cap;
        int before = g_runs.load();
        for (const char *route : {"/cmd?token=tok123&command=echo", "/config", "/"}) {
            std::string out =
                tcp_exchange_as("", dbg_http_port(),
                                std::string("GET ") + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    c.headers + "\r\n");
            EXPECT_EQ(out.substr(0, 12), c.named.empty() ? "HTTP/1.1 200" : "HTTP/1.1 403")
                << route << out;
        }
        EXPECT_EQ(g_runs.load() - before, c.named.empty() ? 1 : 0);
        const std::string line = "relayed request (header " + c.named + ")";
        EXPECT_EQ(cap.any_contains(line), !c.named.empty()) << line;
        // The mark's value is never shown.
        for (const auto &m : cap.messages())
            EXPECT_EQ(m.text.find(os_own_conn_origin()), std::string::npos) << m.text;
    }
}

// No other site may show the page inside its own: every answer says so.
TEST_F(dbg_web, AnswersForbidFraming) {
    start("admin", "s3cret");
    for (const std::string &args :
         {std::string("-u admin:s3cret ") + base + "/", "-u admin:s3cret " + base + "/config",
          base + "/config", "-H 'Origin: http://evil.example' " + base + "/log"}) {
        std::string out = get("-i " + args);
        EXPECT_NE(out.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << args << out;
        EXPECT_NE(out.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"),
                  std::string::npos)
            << args << out;
    }
}

// Wrong passwords from one address lock it out, the right one included, with a log line;
// requests without credentials (a browser's first) count for nothing.
TEST_F(dbg_web, WrongPasswordsLockTheAddressOut) {
    start("admin", "s3cret");
    log_capture cap;
    std::string all401;
    for (int i = 0; i < DBG_HTTP_LOGIN_FAILS; i++)
        all401 += "401 ";
    const std::vector<std::string> urls(DBG_HTTP_LOGIN_FAILS, base + "/config");
    EXPECT_EQ(codes("", urls), all401);
    EXPECT_EQ(code("-u admin:s3cret " + base + "/config"), "200");
    EXPECT_EQ(codes("-u admin:wrong", urls), all401);
    int before = g_runs.load();
    EXPECT_EQ(code("-u admin:s3cret " + shq(base + "/cmd?token=tok123&command=echo")), "401");
    EXPECT_EQ(g_runs.load(), before);
    EXPECT_TRUE(cap.any_contains("ip=[127.0.0.1] user=[admin] err: Login failed " +
                                 std::to_string(DBG_HTTP_LOGIN_FAILS) + " times"));
}

// Without a login, every local account could use the page through the loopback address: every
// route but the icon (the page, which carries the token, and the log, which hands over and
// drains the operator's records, among them) serves only the user running the service and root.
// With a login, the login decides.
TEST_F(dbg_web, OtherLocalUsersNeedTheLogin) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    start("", "");
    log_capture cap;
    for (const char *route :
         {"/cmd?token=tok123&command=echo", "/config", "/update?token=tok123&name=flag&value=0",
          "/", "/log?token=tok123", "/metrics"}) {
        int before = g_runs.load();
        g_flag = 1;
        EXPECT_EQ(run(as_nobody("curl -s -o /dev/null -w '%{http_code}' " + shq(base + route))),
                  "403")
            << route;
        EXPECT_EQ(g_runs.load(), before) << route;
        EXPECT_EQ(g_flag.load(), 1) << route;
        EXPECT_EQ(code(shq(base + route)), "200") << route;
    }
    g_flag = 1;
    const std::string page = run(as_nobody("curl -s " + shq(base + "/")));
    EXPECT_EQ(page.find("tok123"), std::string::npos) << page;
    EXPECT_NE(get(shq(base + "/")).find("tok123"), std::string::npos);
    EXPECT_EQ(
        run(as_nobody("curl -s -o /dev/null -w '%{http_code}' " + shq(base + "/favicon.ico"))),
        "200");
    EXPECT_TRUE(cap.any_contains("refused: uid 65534 is not the service's user"));
    EXPECT_TRUE(cap.any_contains("[/log] from 127.0.0.1 refused: uid 65534"));
    dbg_http_server_stop();
    dvar_mgr_free(vars);
    vars = nullptr;
    start("admin", "s3cret");
    EXPECT_EQ(run(as_nobody("curl -s -o /dev/null -w '%{http_code}' -u admin:s3cret " +
                            shq(base + "/cmd?token=tok123&command=echo"))),
              "200");
    EXPECT_EQ(run(as_nobody("curl -s -o /dev/null -w '%{http_code}' " + shq(base + "/config"))),
              "401");
}

TEST_F(dbg_web, PasswordTable) {
    libpwd_param p{};
    p.user = "web";
    p.password = "pw1";
    p.fail_limit = 2;
    pwd = libpwd_init(&p);
    start("", "");
    EXPECT_EQ(code("-u web:pw1 " + base + "/config"), "200");
    EXPECT_EQ(code("-u web:bad " + base + "/config"), "401");
    EXPECT_EQ(code("-u web:bad " + base + "/config"), "401");
    EXPECT_EQ(code("-u web:pw1 " + base + "/config"), "401"); // address locked now
}

} // namespace
