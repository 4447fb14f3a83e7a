// md sets served by the program through a project that lists member 0 as missing, in whatever
// state their superblocks were found (clean, stopped with a resync position, active): a client
// writes, flushes and keeps its connection while the service is killed. A mirror set has
// recorded member 0's role faulty on the other members (mdadm --examine) before the flushed
// writes were answered, with more events than member 0, so that after a restart the flushed
// bytes read back through a whole project (member 0 out of date) and through one without
// member 0. A degraded parity set refuses the writes with EIO and is left as it was.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"
#include "libraid/md_nbd_py.h"
#include "libraid/raid_mem_ops.h"

namespace raid_degraded_open_cases {

using test_util::run;
using test_util::shq;

constexpr uint64_t kMemberBytes = 3u << 20; // 2 MiB of data after md's 1 MiB of metadata
constexpr uint64_t kData12 = kMemberBytes - (1u << 20);
constexpr uint64_t kData090 = (kMemberBytes & ~uint64_t{0xFFFF}) - MD_SB090_RESERVED;
constexpr uint32_t kChunk = 4096;
// A resync position (set sectors of a mirror) below every write of the client.
constexpr uint64_t kCheckpoint = 1024;

// write URI WANT_FILE: 64 KiB at 1 MiB, 4 KiB at 1.5 MiB (both above kCheckpoint), a flush,
// one line per step ("write ok", "write errno=5", "flush ok"); what the set holds goes to
// WANT_FILE, then "held", and the connection stays open (reading) until the service is gone.
// check WANT_FILE URI...: for each export "ok", "bad <sectors>" or "refused".
constexpr const char *kClient = R"PY(
if sys.argv[1] == "write":
    h = connect(sys.argv[2])
    want = bytearray(h.get_size())
    rng = random.Random(80)
    for at, n in ((1 << 20, 65536), (3 << 19, 4096)):
        piece = rng.randbytes(n)
        got = outcome(lambda: h.pwrite(piece, at))
        if got == "ok":
            want[at:at + n] = piece
        print("write", got, flush=True)
    print("flush", outcome(h.flush), flush=True)
    hold(h, want, sys.argv[3])
else:
    check(open(sys.argv[2], "rb").read(), sys.argv[3:])
)PY";

constexpr const char *kWritten = "write ok\nwrite ok\nflush ok\n";
constexpr const char *kRefused = "write errno=5\nwrite errno=5\nflush ok\n";

struct open_case {
    const char *level;
    int ndisks;
    const char *meta; // "1.2" or "0.90"
    int64_t found;    // the resync position the members keep: -1 clean, 0 active
    const char *want; // the client's lines
    bool recorded;    // member 0's role ends faulty on the others, with fewer events
};

std::string case_name(const testing::TestParamInfo<open_case> &i) {
    std::string meta = i.param.meta;
    for (char &ch : meta)
        if (ch == '.') ch = '_';
    const char *found = i.param.found < 0 ? "clean" : i.param.found == 0 ? "active" : "checkpoint";
    return std::string(i.param.level) + "x" + std::to_string(i.param.ndisks) + "_" + meta + "_" +
           found;
}

class RaidDegradedOpen : public ::testing::TestWithParam<open_case> {
  protected:
    test_util::temp_dir dir_{"ktbd_raid_degraded_open"};
    raid_test::md_files md_;
    std::string script_ = dir_.file("client.py");
    std::string want_ = dir_.file("want");
    int port_ = test_util::free_port();

    void SetUp() override {
        bd_init();
        test_util::write_all(script_, std::string(raid_test::kMdNbdPrelude) + kClient);
    }

    void make_set(const open_case &c) {
        if (std::string(c.meta) == "0.90") {
            raid_test::cfg_holder h;
            ASSERT_EQ(raid_init_option(c.level, &h.cfg), 0);
            md_.make090(h.cfg.level, h.cfg.layout, c.ndisks, kChunk, kData090, 80);
        } else {
            ASSERT_TRUE(md_.make(c.level, c.ndisks, kChunk, kData12));
        }
        if (c.found >= 0) {
            ASSERT_TRUE(md_.mark_resync(static_cast<uint64_t>(c.found)));
        }
        std::vector<int> whole, without_m0;
        for (int i = 0; i < c.ndisks; i++) {
            whole.push_back(i);
            if (i > 0) without_m0.push_back(i);
        }
        without_m0.push_back(c.ndisks); // the placeholder, last
        md_.project("whole", whole);
        md_.project("without_m0", without_m0);
    }

    std::string uri(const std::string &name) {
        return "nbd://127.0.0.1:" + std::to_string(port_) + "/" + md_.d.file(name + ".kti");
    }

    std::unique_ptr<test_util::ktbd_child> start(const std::string &log) {
        return test_util::start_nbd_writable(port_, dir_.file(log));
    }
};

TEST_P(RaidDegradedOpen, FlushedWritesSurviveAKillAndTheMissingRoleIsRecorded) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const open_case c = GetParam();
    make_set(c);
    {
        // The client's lines up to "held"; the service is killed while its connection is open.
        auto k = start("ktbd1.log");
        FILE *client = popen((test_util::python() + " " + shq(script_) + " write " +
                              shq(uri("without_m0")) + " " + shq(want_) + " 2>&1")
                                 .c_str(),
                             "r");
        ASSERT_NE(client, nullptr);
        std::string lines;
        char buf[256];
        while (fgets(buf, sizeof buf, client) && std::string(buf) != "held\n")
            lines += buf;
        EXPECT_EQ(k->stop(SIGKILL), 128 + SIGKILL);
        while (fgets(buf, sizeof buf, client))
            lines += buf;
        pclose(client);
        EXPECT_EQ(lines, c.want) << test_util::read_all(dir_.file("ktbd1.log"));
    }
    auto m0 = raid_test::examine(md_.members[0]);
    for (int i = 1; i < c.ndisks; i++) {
        auto ex = raid_test::examine(md_.members[static_cast<size_t>(i)]);
        EXPECT_EQ(raid_test::examined_role_out(ex, 0), c.recorded) << i << "\n" << ex["_raw"];
        if (c.recorded) {
            EXPECT_GT(raid_test::examined_events(ex), raid_test::examined_events(m0))
                << m0["_raw"] << ex["_raw"];
        } else {
            EXPECT_EQ(raid_test::examined_events(ex), raid_test::examined_events(m0))
                << m0["_raw"] << ex["_raw"];
        }
    }
    auto k = start("ktbd2.log");
    const std::string got = run(test_util::python() + " " + shq(script_) + " check " + shq(want_) +
                                " " + shq(uri("whole")) + " " + shq(uri("without_m0")) + " 2>&1");
    EXPECT_EQ(got, "ok\nok\n") << test_util::read_all(dir_.file("ktbd2.log"));
    k->stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RaidDegradedOpen,
    ::testing::Values(open_case{"raid1", 2, "1.2", kCheckpoint, kWritten, true},
                      open_case{"raid1", 2, "0.90", kCheckpoint, kWritten, true},
                      open_case{"raid1", 2, "1.2", 0, kWritten, true},
                      open_case{"raid10", 4, "1.2", 0, kWritten, true},
                      open_case{"raid5_ls", 3, "1.2", -1, kRefused, false}),
    case_name);

} // namespace raid_degraded_open_cases
