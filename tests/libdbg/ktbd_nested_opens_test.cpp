// Names a client gives that open devices inside devices, against the ktbd program and a real
// client (nbdinfo): a project that names itself through each kind of open, chains one past the
// depth bound, and the write-cache chain a client writes itself on a writable server are refused
// naming the bound while the service goes on serving; a tree of large projects is ended by the
// handshake's deadline, and a stop during it ends the program at once.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/nested_projects.h"
#include "common/test_util.h"

namespace {

using namespace test_util;

// Generous limits that tell "answered" from "held for ever".
constexpr int NO_ANSWER_LIMIT_S = 60;
constexpr int NO_STOP_LIMIT_MS = 30000;
// The handshake's deadline and slack for a loaded machine: a tree of opens ends by then. The
// deadline reaches a project's parse at its next line, so the slack covers scheduling only,
// never how fast the machine parses.
constexpr int NO_HANDSHAKE_S = 10;
constexpr int NO_HANDSHAKE_SLACK_S = 10;
// A stop during an open ends the program within a second or two; this is its generous bound.
constexpr int NO_STOP_DURING_OPEN_MS = 5000;
const std::string kImageSize = "1048576";

// ktbd on a free port (writable exports when asked), its cache folder (KT_CACHE) in dir.
struct no_program {
    temp_dir dir{"ktbd_nested_opens"};
    int port = free_port();
    std::string level;
    bool writable;
    std::unique_ptr<ktbd_child> k;
    explicit no_program(bool writable_ = false, const std::string &level_ = "info")
        : level(level_), writable(writable_) {
        mkdir(cache().c_str(), 0755);
        start();
    }
    std::string cache() const { return dir.file("cache"); }
    std::string log() const { return read_all(dir.file("stderr.log")); }
    void start() {
        std::vector<std::string> args =
            writable ? nbd_writable_args(port, level) : nbd_readonly_args(port);
        if (!writable) args.insert(args.end(), {"-l", level});
        setenv("KT_CACHE", cache().c_str(), 1);
        k = std::make_unique<ktbd_child>(args, dir.file("stderr.log"));
        unsetenv("KT_CACHE");
        ASSERT_TRUE(k->wait_port(port)) << log();
    }
    nbd_answer ask(const std::string &name) const { return nbd_ask(port, name, NO_ANSWER_LIMIT_S); }
    // The refusal names the bound and the outermost name, and the service still serves.
    void expect_refused_serving(const std::string &name, const std::string &image) const {
        const nbd_answer a = ask(name);
        EXPECT_FALSE(a.timed_out);
        EXPECT_NE(a.text.find(nested_depth_refusal() + name + "]"), std::string::npos) << a.text;
        EXPECT_EQ(ask(image).text, kImageSize) << log();
    }
    // SIGTERM ends it normally, and the sanitizers said nothing.
    void expect_clean_stop() {
        EXPECT_EQ(stop_in_time(*k, NO_STOP_LIMIT_MS), 0) << log();
        const std::string l = log();
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
        EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
    }
};

TEST(KtbdNestedOpens, DeviceNamingItselfIsRefusedAndTheServiceServes) {
    no_program p;
    for (const self_naming_kind &kind : self_naming_kinds()) {
        SCOPED_TRACE(kind.what);
        const std::string sub = p.dir.file(std::to_string(&kind - &self_naming_kinds()[0]));
        mkdir(sub.c_str(), 0755);
        p.expect_refused_serving(plant_self_naming(sub, kind), sub + "/m.img");
    }
    p.expect_clean_stop();
}

TEST(KtbdNestedOpens, ChainsOnePastTheBoundAreRefused) {
    no_program p;
    const struct {
        const char *what;
        std::string (*plant)(const std::string &dir, int n);
        int at_bound; // the longest chain served
    } chains[] = {
        {"write caches", plant_wcache_chain, NESTED_DEPTH_BOUND - 1},
        {"jbods over windows", plant_jbod_window_chain, (NESTED_DEPTH_BOUND - 1) / 2},
    };
    for (const auto &c : chains) {
        SCOPED_TRACE(c.what);
        const std::string ok = p.dir.file(std::string(c.what) + " ok");
        const std::string past = p.dir.file(std::string(c.what) + " past");
        mkdir(ok.c_str(), 0755);
        mkdir(past.c_str(), 0755);
        EXPECT_EQ(p.ask(c.plant(ok, c.at_bound)).text, kImageSize) << p.log();
        p.expect_refused_serving(c.plant(past, c.at_bound + 1), past + "/m.img");
    }
    p.expect_clean_stop();
}

// One client on a writable server nests the projects the server writes beside its caches: each
// name caches the project the one before wrote. The name one past the bound is refused, now
// and after a restart, when the projects are still there.
TEST(KtbdNestedOpens, WriteCacheChainAClientWritesIsRefusedPastTheBound) {
    no_program p(true);
    const std::string image = p.dir.file("x.img");
    write_all(image, std::string(1 << 20, 'x'));
    // Step n names the cache n over the project of step n - 1, and nests n + 1 opens.
    auto step = [&](int n) {
        const std::string cache = "c" + std::to_string(n);
        if (n == 1) return image + "?wcache=" + cache;
        return p.cache() + "/c" + std::to_string(n - 1) + ".kti?wcache=" + cache;
    };
    for (int n = 1; n < NESTED_DEPTH_BOUND; n++) {
        SCOPED_TRACE(step(n));
        ASSERT_EQ(p.ask(step(n)).text, kImageSize) << p.log();
    }
    const std::string past = step(NESTED_DEPTH_BOUND);
    p.expect_refused_serving(past, image);
    p.expect_clean_stop();
    p.start();
    p.expect_refused_serving(past, image);
    p.expect_clean_stop();
}

// 16 jbods of 16 raid1 projects of 2 MiB each: the handshake that names the tree ends at its
// deadline, between two of the opens, however many are left; a stop while a client's open of
// the tree runs ends the program within a second or two.
TEST(KtbdNestedOpens, TreeOfOpensEndsWithTheHandshakeAndTheStop) {
    no_program p(false, "dbg");
    const std::string top = plant_padded_tree(p.dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    const nbd_answer a = nbd_ask(p.port, top, NO_HANDSHAKE_S + NO_HANDSHAKE_SLACK_S);
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    RecordProperty("handshake_s", std::to_string(s));
    EXPECT_FALSE(a.timed_out) << "the tree's open outlived the handshake";
    EXPECT_EQ(p.ask(p.dir.file("m0_0a.img")).text, kImageSize);

    // Another client names the tree; once its first set opens, the service is stopped.
    const std::string marker = "type=0 level=1 ";
    const size_t before = p.log().size();
    auto asking = std::async(std::launch::async, [&] { return nbd_ask(p.port, top, 60); });
    ASSERT_TRUE(wait_file_written(
        p.dir.file("stderr.log"), [&] { return p.log().find(marker, before) != std::string::npos; },
        p.k->pid))
        << p.log();
    EXPECT_EQ(stop_in_time(*p.k, NO_STOP_DURING_OPEN_MS), 0) << p.log();
    asking.get();
}

} // namespace
