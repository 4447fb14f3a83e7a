// The copy-and-paste examples of README.md, run as a reader would run them: each block marked
// "<!-- example: NAME -->" is read out of README and run by bash against a
// ktbd started as README starts it (writable, its cache folder in the demo folder), beside the
// web, FTP and remote file servers README's text names. README's fixed places (the demo folder, the
// ports, the build folder) are replaced with this run's own, so README cannot drift from the
// program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/ktsd_fake.h"
#include "common/lighttpd.h"
#include "common/test_util.h"
#include "common/tls_peer.h"

using namespace test_util;

namespace readme_examples_test {

struct example {
    std::string name;
    std::string script;
    int line = 0;
};

// Every marked block of the text, in order. A marker must be followed by a fenced block.
std::vector<example> read_examples(const std::string &text, std::string *error) {
    static const std::regex marker(R"(^<!-- example: ([a-z0-9_-]+) -->$)");
    std::vector<example> out;
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        no++;
        std::smatch m;
        if (!std::regex_match(line, m, marker)) continue;
        example e{m[1].str(), "", no};
        if (!std::getline(in, line) || line.rfind("```", 0) != 0) {
            *error = "README line " + std::to_string(no) + ": marker without a code block";
            return {};
        }
        no++;
        bool closed = false;
        while (std::getline(in, line)) {
            no++;
            if (line.rfind("```", 0) == 0) {
                closed = true;
                break;
            }
            e.script += line + "\n";
        }
        if (!closed) {
            *error = "README: example " + e.name + " has no end";
            return {};
        }
        out.push_back(std::move(e));
    }
    return out;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
}

// The text with each README port of 127.0.0.1 (written "127.0.0.1:P" or, inside an encoded
// name, "127.0.0.1%3AP") replaced with this run's port for it.
std::string with_ports(const std::string &s, const std::map<int, int> &ports) {
    static const std::regex addr(R"(127\.0\.0\.1(:|%3A)([0-9]+))");
    std::string out;
    auto from = s.cbegin();
    for (std::sregex_iterator it(s.begin(), s.end(), addr), end; it != end; ++it) {
        const std::smatch &m = *it;
        auto p = ports.find(std::stoi(m[2].str()));
        out.append(from, m[0].first);
        out += p == ports.end() ? m[0].str() : "127.0.0.1" + m[1].str() + std::to_string(p->second);
        from = m[0].second;
    }
    return out.append(from, s.cend());
}

bool have(const std::string &prog) {
    int st = -1;
    run("command -v " + prog + " >/dev/null 2>&1", &st);
    return st == 0;
}

TEST(ReadmeExamples, MarkersAreReadAsWritten) {
    std::string err;
    auto ex = read_examples("x\n<!-- example: one -->\n```sh\na\nb\n```\n"
                            "<!-- example: two -->\n```sh\n```\n",
                            &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(ex[0].name, "one");
    EXPECT_EQ(ex[0].script, "a\nb\n");
    EXPECT_EQ(ex[1].name, "two");
    EXPECT_EQ(ex[1].script, "");
    read_examples("<!-- example: bad -->\ntext\n", &err);
    EXPECT_NE(err, "");
}

TEST(ReadmeExamples, EveryExampleRuns) {
    const std::string source = KTBD_SOURCE_DIR;
    std::string err;
    const auto examples = read_examples(read_all(source + "/README.md"), &err);
    ASSERT_EQ(err, "");
    ASSERT_FALSE(examples.empty()) << "README has no marked examples";
    for (const char *p : {"nbdinfo", "nbdcopy", "qemu-img", "qemu-io", "lighttpd", "sfdisk"})
        if (!have(p)) GTEST_SKIP() << p << " is not installed";
    int st = -1;
    py("import pyftpdlib", &st);
    if (st != 0) GTEST_SKIP() << "python3-pyftpdlib is not installed";

    temp_dir d("ktbd_readme");
    const std::string demo = d.file("demo");
    ASSERT_EQ(mkdir(demo.c_str(), 0755), 0);
    const int nbd = free_port(), ftp = free_port();

    // The servers README's text asks the reader to run, serving the demo folder.
    lighttpd_server web(demo, d.path());
    child_proc ftpd(python() + " -m pyftpdlib -i 127.0.0.1 -p " + std::to_string(ftp) + " -d " +
                    shq(demo));
    ktsd_fake ktp("--user user --password secret --file /disk.img=1048576", d.file("ktsd.log"));
    ASSERT_TRUE(wait_listening(web.port)) << web.proc->output();
    ASSERT_TRUE(wait_listening(ftp)) << ftpd.output();
    ASSERT_GT(ktp.port(), 0);

    // The server as README starts it: writable, the cache folder in the demo folder.
    setenv("KT_CACHE", (demo + "/cache").c_str(), 1);
    ktbd_child srv({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                    "nbd_readonly_flag=0", "-s", "http_server_port=0", "-s", "debug_server_port=0"},
                   d.file("ktbd.log"));
    unsetenv("KT_CACHE");
    ASSERT_TRUE(srv.wait_port(nbd)) << read_all(d.file("ktbd.log"));

    const std::string build = KTBD_BUILD_DIR;
    for (const example &e : examples) {
        std::string s = e.script;
        // The suite has built every target README asks to build.
        s = std::regex_replace(s, std::regex("^cmake --build [^\n]*\n", std::regex::multiline), "");
        replace_all(s, "%2Ftmp%2Fdemo", pct_quote(demo));
        replace_all(s, "/tmp/demo", demo);
        s = with_ports(s, {{10809, nbd}, {8000, web.port}, {2121, ftp}, {6688, ktp.port()}});
        s = std::regex_replace(s, std::regex("(^|[ '\"])build/", std::regex::multiline),
                               "$1" + build + "/");
        const std::string script = d.file("example_" + e.name + ".sh");
        write_all(script, "set -euo pipefail\ncd " + shq(demo) + "\n" + s);
        const std::string out = run("PATH=/usr/bin:$PATH bash " + shq(script) + " 2>&1", &st);
        EXPECT_EQ(st, 0) << "README example \"" << e.name << "\" (line " << e.line << ") failed:\n"
                         << s << "--- output:\n"
                         << out << "--- ktbd log tail:\n"
                         << run("tail -n 20 " + shq(d.file("ktbd.log")));
    }
    EXPECT_EQ(srv.stop(), 0);
}

} // namespace readme_examples_test
