// md mirror sets served by the program, found with a resync checkpoint: the background resync's
// write to member 0 fails after a while, as a failing disk reports it (the preloaded shim), while
// a client's write across the checkpoint waits for the resync's unit. The client's write and
// flush are answered, then the service is killed or stopped. Member 0 left service in the
// resync's handle: no handle writes it again (its superblock stays as it was when it failed),
// the others record it faulty, and the next open leaves it out: the flushed bytes read back
// before and after that open's own resync, and with each single member missing (refused only
// where member 0 held the only other copy).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libraid/fault_shim.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"
#include "libraid/md_nbd_py.h"
#include "libraid/raid_mem_ops.h"

namespace raid_resync_fail_cases {

using test_util::run;
using test_util::shq;

constexpr uint64_t kData = 2u << 20; // each member's data, after md's 1 MiB of metadata
constexpr uint32_t kChunk = 4096;
// The resync position the members keep (set sectors of a mirror): the client writes 8 KiB
// across it, in the resync's first unit.
constexpr uint64_t kCheckpoint = 1024;
constexpr uint64_t kWriteAt = kCheckpoint * 512 - 4096;
constexpr uint32_t kWriteBytes = 8192;
// How long the failing member takes to refuse the resync's write.
constexpr int kRefusalMs = 500;

// write URI GATE WANT_FILE: connects (the open starts the resync), prints "connected", waits
// until GATE (a FIFO) is opened for writing, then writes kWriteBytes at kWriteAt and flushes
// ("write ok", "flush ok" or "... errno=N"); what the set holds goes to WANT_FILE, then "held",
// and the connection stays open (reading) until the service is gone.
// check WANT_FILE URI...: for each export "ok", "bad <sectors>" or "refused".
// open URI GATE: connects, prints "connected" and keeps the connection open until GATE (a FIFO)
// is opened for writing.
constexpr const char *kClient = R"PY(
if sys.argv[1] == "open":
    h = connect(sys.argv[2])
    print("connected", flush=True)
    open(sys.argv[3], "rb").close()
    h.shutdown()
elif sys.argv[1] == "write":
    at, n = int(sys.argv[5]), int(sys.argv[6])
    h = connect(sys.argv[2])
    print("connected", flush=True)
    open(sys.argv[3], "rb").close()
    want = bytearray(h.get_size())
    piece = random.Random(85).randbytes(n)
    got = outcome(lambda: h.pwrite(piece, at))
    if got == "ok":
        want[at:at + n] = piece
    print("write", got, flush=True)
    print("flush", outcome(h.flush), flush=True)
    hold(h, want, sys.argv[4])
else:
    check(open(sys.argv[2], "rb").read(), sys.argv[3:])
)PY";

struct fail_case {
    const char *level;
    int ndisks;
    const char *meta; // "1.2" or "0.90"
    int sig;          // how the first service ends
    int partner = -1; // the member that holds the only other copy of member 0's data
};

std::string case_name(const testing::TestParamInfo<fail_case> &i) {
    std::string meta = i.param.meta;
    for (char &ch : meta)
        if (ch == '.') ch = '_';
    return std::string(i.param.level) + "x" + std::to_string(i.param.ndisks) + "_" + meta +
           (i.param.sig == SIGKILL ? "_kill" : "_stop");
}

class RaidResyncFailServed : public ::testing::TestWithParam<fail_case> {
  protected:
    test_util::temp_dir dir_{"ktbd_raid_resync_fail"};
    raid_test::md_files md_;
    std::string script_ = dir_.file("client.py");
    std::string shim_ = dir_.file("writeback_fail_shim.so");
    std::string gate_ = dir_.file("gate");
    std::string want_ = dir_.file("want");
    int port_ = test_util::free_port();

    void SetUp() override {
        bd_init();
        test_util::write_all(script_, std::string(raid_test::kMdNbdPrelude) + kClient);
        ASSERT_EQ(mkfifo(gate_.c_str(), 0600), 0);
        ASSERT_TRUE(raid_test::build_fault_shim(shim_));
    }

    std::string uri(const std::string &name) {
        return "nbd://127.0.0.1:" + std::to_string(port_) + "/" + md_.d.file(name + ".kti");
    }

    std::string check(const std::vector<std::string> &names) {
        std::string cmd = test_util::python() + " " + shq(script_) + " check " + shq(want_);
        for (const std::string &n : names)
            cmd += " " + shq(uri(n));
        return run(cmd + " 2>&1");
    }

    // Member 0's superblock as it is now.
    std::string sb0() const {
        const uint64_t at = md_.data_at == 0
                                ? static_cast<uint64_t>(md_sb090_offset(kData + MD_SB090_RESERVED))
                                : uint64_t{MD_SB12_OFFSET};
        return test_util::read_range(md_.members[0], at, MD_SB_BYTES);
    }
};

TEST_P(RaidResyncFailServed, TheFailedMemberIsNeverWrittenAgainAndFlushedDataReadsBack) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const fail_case c = GetParam();
    if (std::string(c.meta) == "0.90") {
        raid_test::cfg_holder h;
        ASSERT_EQ(raid_init_option(c.level, &h.cfg), 0);
        md_.make090(h.cfg.level, h.cfg.layout, c.ndisks, kChunk, kData, 85);
    } else {
        ASSERT_TRUE(md_.make(c.level, c.ndisks, kChunk, kData));
    }
    ASSERT_TRUE(md_.mark_resync(kCheckpoint));
    std::vector<int> whole;
    for (int i = 0; i < c.ndisks; i++)
        whole.push_back(i);
    md_.project("whole", whole);
    for (int m = 0; m < c.ndisks; m++) {
        std::vector<int> without;
        for (int i : whole)
            if (i != m) without.push_back(i);
        without.push_back(c.ndisks); // the placeholder, last
        md_.project("without_m" + std::to_string(m), without);
    }
    const std::string failed_sb = sb0();
    {
        // Every write into member 0's data is refused, after kRefusalMs: the resync's first.
        auto k =
            raid_test::start_under_shim(shim_,
                                        {"WRITE_FAIL_FILES=" + raid_test::shim_path(md_.members[0]),
                                         "WRITE_FAIL_FROM=" + std::to_string(md_.data_at),
                                         "WRITE_FAIL_TO=" + std::to_string(md_.data_at + kData),
                                         "WRITE_FAIL_DELAY_MS=" + std::to_string(kRefusalMs),
                                         "WRITEBACK_FAIL_LOG=" + dir_.file("shim.log")},
                                        port_, dir_.file("ktbd1.log"));
        FILE *client =
            popen((test_util::python() + " " + shq(script_) + " write " + shq(uri("whole")) + " " +
                   shq(gate_) + " " + shq(want_) + " " + std::to_string(kWriteAt) + " " +
                   std::to_string(kWriteBytes) + " 2>&1")
                      .c_str(),
                  "r");
        ASSERT_NE(client, nullptr);
        char buf[256];
        std::string lines;
        ASSERT_TRUE(fgets(buf, sizeof buf, client)) << test_util::read_all(dir_.file("ktbd1.log"));
        ASSERT_STREQ(buf, "connected\n") << test_util::read_all(dir_.file("ktbd1.log"));
        // The resync's write to member 0 is being refused: the client's write comes now.
        const std::string refused = "refused " + raid_test::shim_path(md_.members[0]) + "\n";
        EXPECT_TRUE(test_util::wait_file_written(
            dir_.file("shim.log"),
            [&] { return test_util::read_all(dir_.file("shim.log")) == refused; }, k->pid))
            << test_util::read_all(dir_.file("ktbd1.log"));
        FILE *gate = fopen(gate_.c_str(), "w");
        ASSERT_NE(gate, nullptr);
        fclose(gate);
        while (fgets(buf, sizeof buf, client) && std::string(buf) != "held\n")
            lines += buf;
        EXPECT_EQ(k->stop(c.sig), c.sig == SIGKILL ? 128 + SIGKILL : 0);
        while (fgets(buf, sizeof buf, client))
            lines += buf;
        pclose(client);
        EXPECT_EQ(lines, "write ok\nflush ok\n") << test_util::read_all(dir_.file("ktbd1.log"));
    }
    EXPECT_TRUE(sb0() == failed_sb) << "member 0's superblock was written after it failed\n"
                                    << raid_test::examine(md_.members[0])["_raw"];
    auto m0 = raid_test::examine(md_.members[0]);
    for (int i = 1; i < c.ndisks; i++) {
        auto ex = raid_test::examine(md_.members[static_cast<size_t>(i)]);
        EXPECT_TRUE(raid_test::examined_role_out(ex, 0)) << i << "\n" << ex["_raw"];
        EXPECT_GT(raid_test::examined_events(ex), raid_test::examined_events(m0))
            << m0["_raw"] << ex["_raw"];
    }

    // The next service: the first open starts its own resync, which the reads of the whole
    // set meet until the members in service say clean; then each member is left out in turn.
    auto k = raid_test::start_under_shim(shim_, {}, port_, dir_.file("ktbd2.log"));
    // The first connection keeps the set open until its resync is done: the set's last writer
    // stops the resync, and a raid10 resync starts again from the beginning at the next open, so
    // on a busy machine the checks' own connections could each close before it ends. Being the
    // first, its open is the one that starts the resync.
    FILE *holder = popen((test_util::python() + " " + shq(script_) + " open " + shq(uri("whole")) +
                          " " + shq(gate_) + " 2>&1")
                             .c_str(),
                         "r");
    ASSERT_NE(holder, nullptr);
    char line[256];
    ASSERT_TRUE(fgets(line, sizeof line, holder)) << test_util::read_all(dir_.file("ktbd2.log"));
    ASSERT_STREQ(line, "connected\n") << test_util::read_all(dir_.file("ktbd2.log"));
    EXPECT_EQ(check({"whole"}), "ok\n") << "before the resync\n"
                                        << test_util::read_all(dir_.file("ktbd2.log"));
    const std::string done = std::string(c.level) + " resync done";
    EXPECT_TRUE(test_util::wait_file_written(
        dir_.file("ktbd2.log"),
        [&] { return test_util::read_all(dir_.file("ktbd2.log")).find(done) != std::string::npos; },
        k->pid, 120000))
        << test_util::read_all(dir_.file("ktbd2.log"));
    FILE *release = fopen(gate_.c_str(), "w");
    ASSERT_NE(release, nullptr);
    fclose(release);
    pclose(holder);
    constexpr int kWholeReads = 100; // generous: one open's resync usually finishes the set
    for (int n = 0; n < kWholeReads; n++) {
        bool clean = true;
        for (int i = 1; i < c.ndisks && clean; i++)
            clean = raid_test::examine(md_.members[static_cast<size_t>(i)])["State"] == "clean";
        if (clean) break;
        EXPECT_EQ(check({"whole"}), "ok\n") << "during the resync";
    }
    std::vector<std::string> names{"whole"};
    std::string want = "ok\n";
    for (int m = 0; m < c.ndisks; m++) {
        names.push_back("without_m" + std::to_string(m));
        want += m == c.partner ? "refused\n" : "ok\n";
    }
    EXPECT_EQ(check(names), want) << "after the resync\n"
                                  << test_util::read_all(dir_.file("ktbd2.log"));
    for (int i = 1; i < c.ndisks; i++) {
        auto ex = raid_test::examine(md_.members[static_cast<size_t>(i)]);
        EXPECT_EQ(ex["State"], "clean") << ex["_raw"];
    }
    k->stop(SIGTERM);
    EXPECT_TRUE(sb0() == failed_sb) << "member 0's superblock was written by a later open";
}

INSTANTIATE_TEST_SUITE_P(Mirrors, RaidResyncFailServed,
                         ::testing::Values(fail_case{"raid1", 3, "1.2", SIGKILL},
                                           fail_case{"raid1", 3, "1.2", SIGTERM},
                                           fail_case{"raid1", 3, "0.90", SIGKILL},
                                           fail_case{"raid10", 4, "1.2", SIGKILL, 1},
                                           fail_case{"raid10", 4, "1.2", SIGTERM, 1}),
                         case_name);

} // namespace raid_resync_fail_cases
