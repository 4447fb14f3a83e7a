// What an operator's command may hold, against the ktbd program: the debug shell port and the
// web route "cmd" run the same lines with the same replies (one per command of the line, a final
// CR taken as part of the line's end), tell the same ones too long and refuse the same ones (a
// control byte, bytes that are not UTF-8, an HTTP request line, whatever the line's length); on
// the shell port a NUL byte ends a line, as "\n" does.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http/dbg_http.h"
#include "libsh/libsh/libsh.h"

using namespace test_util;

namespace {

// Every byte percent-encoded: the command reaches the route as these bytes, whatever they are.
std::string pct_bytes(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s)
        out += std::string("%") + hex[c >> 4] + hex[c & 15];
    return out;
}

TEST(KtbdCommandRule, ShellPortAndWebRouteRunTheSameCommands) {
    temp_dir d;
    const std::string log_file = d.file("ktbd.log");
    const int nbd = free_port(), web = free_port(), shell = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(shell)},
                 log_file);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log_file);
    ASSERT_TRUE(k.wait_port(web)) << read_all(log_file);
    // Sends bytes to the shell port, ends the sending side and gives all that came back.
    auto shell_exchange = [&](const std::string &bytes) {
        const int fd = tcp_connect_loopback(shell);
        if (fd < 0) return std::string("<no connection>");
        fd_write(fd, bytes);
        shutdown(fd, SHUT_WR);
        std::string out = fd_read_all(fd);
        close(fd);
        return out;
    };
    // The replies of a shell exchange, each up to its NUL mark, with the port's "\r\n" as "\n".
    auto shell_replies = [](const std::string &out) {
        std::vector<std::string> r;
        for (size_t p = 0, z; (z = out.find('\0', p)) != std::string::npos; p = z + 1) {
            std::string one = out.substr(p, z - p);
            for (size_t c; (c = one.find("\r\n")) != std::string::npos;)
                one.erase(c, 1);
            r.push_back(one);
        }
        return r;
    };
    // Every "resp" of a web answer, read by python's json module.
    auto web_replies = [&](const std::string &body) {
        write_all(d.file("answer.json"), body);
        const std::string out =
            run(python() + " -c " +
                shq("import json,sys\n"
                    "a=json.load(open(sys.argv[1],encoding='utf-8',errors='surrogateescape'))\n"
                    "sys.stdout.buffer.write(b''.join(x['resp'].encode('utf-8','surrogateescape')"
                    "+b'\\0' for x in a))") +
                " " + d.file("answer.json"));
        return shell_replies(out);
    };
    enum outcome { RUNS, TOO_LONG, REFUSED };
    const std::string fill(4200, 'a');
    // A line of exactly the longest length that runs, and one byte more.
    const std::string longest = "echo ran " + std::string(LIBSH_CMD_SIZE - 1 - 9, 'a');
    const struct {
        std::string name, command;
        outcome what;
    } cases[] = {
        {"plain", "echo ran", RUNS},
        {"tab", "echo\tran", RUNS},
        {"UTF-8", "echo h\xc3\xa9llo \xe2\x82\xac ran", RUNS},
        {"two commands", "echo ran;echo two", RUNS},
        {"an assignment between two commands", "echo ran;ZZQ=5;echo two", RUNS},
        {"final CR", "echo ran\r", RUNS},
        {"longest line", longest, RUNS},
        {"longest line and a final CR", longest + "\r", RUNS},
        {"latin-1 byte", "echo \xe9 ran", REFUSED},
        {"overlong NUL", "echo \xc0\x80 ran", REFUSED},
        {"surrogate", "echo \xed\xa0\x80 ran", REFUSED},
        {"control byte", "echo ran\x01", REFUSED},
        {"ESC", "echo \x1b[2J ran", REFUSED},
        {"DEL", "echo ran\x7f", REFUSED},
        {"CR inside", "echo x\recho ran", REFUSED},
        {"two final CRs", "echo ran\r\r", REFUSED},
        {"CR before a blank", "echo ran\r ", REFUSED},
        {"HTTP request line", "GET /;echo ran HTTP/1.1", REFUSED},
        {"one byte too long", longest + "a", TOO_LONG},
        {"too long", "echo " + fill + " ran", TOO_LONG},
        {"too long with a control byte at its end", "echo " + fill + " ran\x01", REFUSED},
        {"too long with a control byte at its start", "echo \x01" + fill + " ran", REFUSED},
        {"too long with a control byte in its middle",
         "echo " + fill + "\x01" + std::string(100, 'a') + " ran", REFUSED},
        {"too long with a final CR and a control byte", "echo " + fill + "\x1b ran\r", REFUSED},
        {"too long HTTP request line", "GET /" + fill + ";echo ran HTTP/1.1", REFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The shell port: the line, then another; a refused line closes the connection before
        // either runs.
        const std::string shell_out = shell_exchange(c.command + "\necho after\n");
        std::vector<std::string> shell = shell_replies(shell_out);
        // The web route: 200 with every reply of the line, or 400 with nothing run.
        const std::string web_out =
            run("curl -s --max-time 60 -w '\\n%{http_code}' " +
                shq("http://127.0.0.1:" + std::to_string(web) + "/cmd?token=" + DBG_HTTP_TOKEN_DEF +
                    "&command=" + pct_bytes(c.command)));
        const std::string status = web_out.substr(web_out.rfind('\n') + 1);
        const std::string body = web_out.substr(0, web_out.rfind('\n'));
        EXPECT_EQ(status, c.what == REFUSED ? "400" : "200") << body;
        const std::vector<std::string> answered = web_replies(body);
        switch (c.what) {
        case RUNS:
            ASSERT_FALSE(shell.empty()) << shell_out;
            EXPECT_EQ(shell.back(), "after\n");
            shell.pop_back();
            EXPECT_NE(shell.at(0).find("ran"), std::string::npos) << shell_out;
            // The same replies, each command's own, on both servers.
            EXPECT_EQ(answered, shell) << body;
            break;
        case TOO_LONG: {
            char notice[256];
            snprintf(notice, sizeof notice, DBGSRV_LONG_TEXT, c.command.size(),
                     (unsigned)(LIBSH_CMD_SIZE - 1));
            EXPECT_EQ(shell_out, std::string(notice) + '\0' + "after\r\n" + '\0');
            EXPECT_EQ(answered, std::vector<std::string>{"command too long"}) << body;
            break;
        }
        case REFUSED:
            EXPECT_EQ(shell_out, "");
            ASSERT_EQ(answered.size(), 1u) << body;
            EXPECT_EQ(answered[0].rfind("command not run: ", 0), 0u) << body;
            break;
        }
    }
    // On the shell port a NUL byte ends a line as "\n" does (the -e client sends its lines so);
    // on the web route, whose command is one line, it is refused.
    EXPECT_EQ(shell_exchange(std::string("echo one\0echo two\n", 18)),
              std::string("one\r\n\0two\r\n\0", 12));
    EXPECT_EQ(run("curl -s -o /dev/null --max-time 60 -w '%{http_code}' " +
                  shq("http://127.0.0.1:" + std::to_string(web) +
                      "/cmd?token=" + DBG_HTTP_TOKEN_DEF + "&command=echo%20one%00echo%20two")),
              "400");
    EXPECT_EQ(k.stop(), 0);
}

} // namespace
