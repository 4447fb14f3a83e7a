// What an operator's command may hold, against the ktbd program: the debug shell port and the
// web route "cmd" run the same commands and refuse the same ones (a control byte, bytes that are
// not UTF-8, an HTTP request line); on the shell port a NUL byte ends a line, as "\n" does.
#include <string>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libdbg/http/dbg_http.h"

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
    const struct {
        std::string name, command;
        bool runs;
    } cases[] = {
        {"plain", "echo ran", true},
        {"tab", "echo\tran", true},
        {"UTF-8", "echo h\xc3\xa9llo \xe2\x82\xac ran", true},
        {"latin-1 byte", "echo \xe9 ran", false},
        {"overlong NUL", "echo \xc0\x80 ran", false},
        {"surrogate", "echo \xed\xa0\x80 ran", false},
        {"control byte", "echo ran\x01", false},
        {"ESC", "echo \x1b[2J ran", false},
        {"DEL", "echo ran\x7f", false},
        {"CR inside", "echo x\recho ran", false},
        {"HTTP request line", "GET /;echo ran HTTP/1.1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The shell port: the line, then another; a refused line closes the connection before
        // either runs.
        const std::string shell_out = shell_exchange(c.command + "\necho after\n");
        EXPECT_EQ(shell_out.find("ran") != std::string::npos, c.runs) << shell_out;
        EXPECT_EQ(shell_out.find("after") != std::string::npos, c.runs) << shell_out;
        // The web route: 200 with the output, or 400 with nothing run.
        const std::string web_out =
            run("curl -s --max-time 60 -w '\\n%{http_code}' " +
                shq("http://127.0.0.1:" + std::to_string(web) + "/cmd?token=" + DBG_HTTP_TOKEN_DEF +
                    "&command=" + pct_bytes(c.command)));
        const std::string status = web_out.substr(web_out.rfind('\n') + 1);
        EXPECT_EQ(status, c.runs ? "200" : "400") << web_out;
        EXPECT_EQ(web_out.find("ran\\n") != std::string::npos, c.runs) << web_out;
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
