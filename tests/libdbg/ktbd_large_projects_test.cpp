// Projects a client names that are as large as a project may be, against the ktbd program and
// a real client (nbdinfo): a member list of up to 310,000 keys and projects of every shape up
// to the bound are answered within the handshake, each project read once per open; a stop while
// such projects are read ends the program at once with status 0.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/nested_projects.h"
#include "common/test_util.h"

namespace {

using namespace test_util;

// README's handshake deadline, and what a client waits past it at most: an open the deadline
// ended is answered or closed by then.
constexpr int LP_HANDSHAKE_S = 10;
constexpr int LP_ANSWER_LIMIT_S = LP_HANDSHAKE_S + 10;
// README's "a second or two" for a stop, with room for a loaded machine; the stop's own bound
// (30 s, status 252) is what an open that never asks gives.
constexpr int LP_QUICK_STOP_LIMIT_MS = 10000;
const std::string LP_IMAGE_SIZE = "1048576";

// ktbd serving read-only exports on a free port at log level dbg (a set's open is logged).
struct lp_program {
    temp_dir dir{"ktbd_large_projects"};
    int port = free_port();
    std::unique_ptr<ktbd_child> k;
    lp_program() {
        std::vector<std::string> args = nbd_readonly_args(port);
        args.insert(args.end(), {"-l", "dbg"});
        k = std::make_unique<ktbd_child>(args, dir.file("stderr.log"));
    }
    std::string log() const { return read_all(dir.file("stderr.log")); }
    nbd_answer ask(const std::string &name) const { return nbd_ask(port, name, LP_ANSWER_LIMIT_S); }
    // SIGTERM ends it at once with status 0, and the sanitizers said nothing.
    void expect_clean_stop() {
        EXPECT_EQ(stop_in_time(*k, LP_QUICK_STOP_LIMIT_MS), 0) << log();
        const std::string l = log();
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
        EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
    }
};

// The same member list with more and more keys that name no member: listing them once takes
// time linear in their number, and the client is answered within the handshake.
class KtbdLargeProjectKeys : public ::testing::TestWithParam<size_t> {};

TEST_P(KtbdLargeProjectKeys, AnsweredWithinTheHandshake) {
    lp_program p;
    const std::string member = nested_plain_image(p.dir.path());
    const std::string project = p.dir.file("keys.kti");
    const std::string text = many_keys_project(member, GetParam());
    ASSERT_LT(text.size(), PROJECT_BYTES_MAX);
    write_all(project, text);
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    const nbd_answer a = p.ask(project);
    EXPECT_FALSE(a.timed_out) << "the open outlived the handshake";
    EXPECT_EQ(a.text, LP_IMAGE_SIZE) << p.log();
    p.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(Keys, KtbdLargeProjectKeys,
                         ::testing::Values(20000, 80000, 160000, 310000));

// Projects of every shape, each just under the bound: one client is answered for each.
TEST(KtbdLargeProjects, EveryShapeUpToTheBoundIsAnswered) {
    const struct {
        const char *what;
        std::string (*line)(size_t i);
    } shapes[] = {
        {"many sections", [](size_t i) { return "[" + letters_key(i) + "]\n"; }},
        {"one key again and again", [](size_t) { return std::string("again=v\n"); }},
        {"long lines",
         [](size_t i) { return letters_key(i) + "=" + std::string(1000, 'x') + "\n"; }},
        {"many keys of another section",
         [](size_t i) { return i ? letters_key(i) + "=v\n" : std::string("[pad]\n"); }},
        {"comment lines", [](size_t i) { return "; note " + letters_key(i) + "\n"; }},
    };
    lp_program p;
    const std::string member = nested_plain_image(p.dir.path());
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    for (const auto &s : shapes) {
        SCOPED_TRACE(s.what);
        const std::string project = p.dir.file(std::string(s.what) + ".kti");
        write_all(project, padded_project(member, s.line));
        const nbd_answer a = p.ask(project);
        EXPECT_FALSE(a.timed_out) << "the open outlived the handshake";
        EXPECT_EQ(a.text, LP_IMAGE_SIZE) << p.log();
    }
    p.expect_clean_stop();
}

// The project of one open is read once: its file is opened once per client that names it.
TEST(KtbdLargeProjects, ReadOncePerOpen) {
    lp_program p;
    const std::string member = nested_plain_image(p.dir.path());
    const std::string project = p.dir.file("once.kti");
    write_all(project, many_keys_project(member, 1000));
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    // Closes are watched too: inotify folds an event into the same one before it, unread.
    ASSERT_GE(inotify_add_watch(in, project.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    constexpr int kClients = 3;
    for (int i = 0; i < kClients; i++)
        EXPECT_EQ(p.ask(project).text, LP_IMAGE_SIZE) << p.log();
    // The opens happened before the answers; their events are queued by now.
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        for (char *e = buf; e < buf + n; e += sizeof(inotify_event) + ((inotify_event *)e)->len)
            opens += (((inotify_event *)e)->mask & IN_OPEN) != 0;
    close(in);
    EXPECT_EQ(opens, kClients);
    p.expect_clean_stop();
}

// A jbod of 32 projects, each a jbod over an image of its own with 310,000 keys: once the first
// member's image is open, the service is stopped while the others are read, and ends at once
// with status 0.
TEST(KtbdLargeProjects, StopWhileTheyAreReadEndsAtOnce) {
    constexpr int kMembers = 32;
    constexpr size_t kKeys = 310000;
    lp_program p;
    std::vector<std::string> members;
    for (int i = 0; i < kMembers; i++) {
        const std::string sub = "m" + std::to_string(i);
        mkdir(p.dir.file(sub).c_str(), 0755);
        const std::string image = sub + "/" + nested_plain_image(p.dir.file(sub));
        members.push_back(sub + ".kti");
        write_all(p.dir.file(members.back()), many_keys_project(image, kKeys));
    }
    const std::string top = p.dir.file("top.kti");
    write_all(top, raid_raw_project("jbod", members));
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    // The first member's set logs its image once that is open; 31 projects are left to read.
    const std::string marker = "open ok path=[" + p.dir.file("m0/m.img") + "]";
    auto asking =
        std::async(std::launch::async, [&] { return nbd_ask(p.port, top, LP_ANSWER_LIMIT_S); });
    ASSERT_TRUE(wait_file_written(
        p.dir.file("stderr.log"), [&] { return p.log().find(marker) != std::string::npos; },
        p.k->pid))
        << p.log();
    p.expect_clean_stop();
    asking.get();
}

} // namespace
