// Scripts that run into themselves, over the running ktbd's debug shell ("-e") and its web route
// "cmd": a blank line in a sourced file does nothing, a file that sources itself fails at the
// nesting limit naming the file, and /dev/zero or a line led by a NUL byte is refused. The
// service answers each and goes on serving.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libsh/libsh/libsh.h"

using namespace test_util;

// Named: the tests of this folder are compiled as one unit.
namespace scripts_test {

const std::string TOKEN = "47365174";

TEST(KtbdScripts, SourceRunningIntoItselfOverTheShellAndTheWeb) {
    temp_dir d;
    const std::string blank = d.file("blank.sh"), self = d.file("self.sh"), nul = d.file("nul.sh");
    write_all(blank, "\necho blank-first-ran\n");
    write_all(self, "source " + self + "\n");
    write_all(nul, std::string("\0echo nul-led\n", 14));
    struct row {
        std::string file;
        int status; // of the -e client
        std::string said;
    };
    const std::vector<row> rows = {
        {blank, 0, "blank-first-ran"},
        {self, 1,
         "[source " + self + "] refused: commands nested more than " +
             std::to_string(LIBSH_NEST_MAX) + " deep"},
        {"/dev/zero", 1, "source: [/dev/zero] line 1 holds a NUL byte"},
        {nul, 1, "source: [" + nul + "] line 1 holds a NUL byte"},
    };
    int nbd = free_port(), dbg = free_port(), web = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(dbg)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(dbg)) << read_all(d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("ktbd.log"));
    const std::string cli =
        shq(KTBD_BIN) + " -q -s debug_server_port=" + std::to_string(dbg) + " -e ";
    const std::string cmd_url =
        "http://127.0.0.1:" + std::to_string(web) + "/cmd?token=" + TOKEN + "&command=";
    auto serving = [&](const std::string &after) {
        int st = -1;
        EXPECT_EQ(run(cli + "'echo alive' 2>/dev/null", &st), "alive\n") << after;
        EXPECT_EQ(st, 0) << after;
        EXPECT_EQ(run("curl -s " + shq(cmd_url + pct_quote("echo alive"))),
                  "[{\"resp\":\"alive\\n\"}]")
            << after;
    };
    for (const row &r : rows) {
        int st = -1;
        std::string out = run(cli + shq("source " + r.file) + " 2>&1", &st);
        EXPECT_EQ(st, r.status) << r.file << ": " << out;
        EXPECT_NE(out.find(r.said), std::string::npos) << r.file << ": " << out;
        serving("-e source " + r.file);
        out = run("curl -s " + shq(cmd_url + pct_quote("source " + r.file)));
        EXPECT_EQ(out.rfind("[{\"resp\":\"", 0), 0u) << r.file << ": " << out;
        EXPECT_NE(out.find(r.said), std::string::npos) << r.file << ": " << out;
        serving("/cmd source " + r.file);
    }
    EXPECT_EQ(k.stop(), 0) << read_all(d.file("ktbd.log"));
}

} // namespace scripts_test
