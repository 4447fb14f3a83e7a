// md sets served by the program while a member's writeback fails as the kernel fails it: the
// first sync after the member's data was written reports EIO once and the bytes written since
// its last sync are lost (a preloaded shim on pwrite and fsync, built here). The member leaves
// service, recorded faulty in the superblocks of the others before the flush is answered
// (mdadm --examine reads them); a later sync that succeeds does not bring it back, and the set
// reads right on the same connection and after a restart. With every copy of a raid1 gone, a
// flush fails and so do writes and reads, with EIO. A member whose superblock writes are
// refused (the shim again) leaves service the same way, and a new connection joins the set
// without it while the first is open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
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

namespace raid_flush_fail_cases {

using test_util::run;
using test_util::shq;

constexpr uint64_t kMemberBytes = 3u << 20; // 2 MiB of data after md's 1 MiB of metadata
// Where the members' data lies: after the 1.2 superblock's 1 MiB, before the 0.90 one.
constexpr uint64_t kData12From = 1u << 20;
constexpr uint64_t kData090To = (kMemberBytes & ~uint64_t{0xFFFF}) - MD_SB090_RESERVED;
constexpr uint32_t kChunk = 4096;
constexpr int kSeed = 67;

// write SEED URI SNAPSHOT_DIR STEPS MEMBER...: writes 1 MiB at 0, then runs STEPS (letters:
// f flush, r read back, w write again, s copy the members into SNAPSHOT_DIR), printing one
// line per step: "flush ok", "flush errno=5", "read same", "read differs", ...
// join SEED URI SNAPSHOT_DIR MEMBER...: over the 1 MiB of write, one connection writes 64 KiB
// at 0, 256, 512 and 768 KiB and flushes, the members are copied into SNAPSHOT_DIR; then a
// second connection, the first still open, reads the 1 MiB and writes 4 KiB ("join ok",
// "read same" or "read differs <sectors>", ...). What the set holds goes to SNAPSHOT_DIR/want.
// check SEED|WANT_FILE URI...: for each export "ok", "bad <sectors>", or "refused".
constexpr const char *kClient = R"PY(
PIECE = 65536
if os.path.isfile(sys.argv[2]):
    data = open(sys.argv[2], "rb").read()
else:
    data = random.Random(int(sys.argv[2])).randbytes(1 << 20)
if sys.argv[1] == "write":
    h = connect(sys.argv[3])
    snap, steps, members = sys.argv[4], sys.argv[5], sys.argv[6:]
    h.pwrite(data, 0)
    for s in steps:
        if s == "f":
            print("flush", outcome(h.flush), flush=True)
        elif s == "r":
            print("read", outcome(lambda: "same" if h.pread(len(data), 0) == data else "differs"),
                  flush=True)
        elif s == "w":
            print("write", outcome(lambda: h.pwrite(data[:65536], 0)), flush=True)
        elif s == "s":
            for i, m in enumerate(members):
                shutil.copyfile(m, "%s/m%d" % (snap, i))
    h.shutdown()
elif sys.argv[1] == "join":
    uri, snap, members = sys.argv[3], sys.argv[4], sys.argv[5:]
    fresh = random.Random(int(sys.argv[2]) + 1).randbytes(4 * PIECE)
    want = bytearray(data)
    a = connect(uri)
    for i in range(4):
        piece, at = fresh[i * PIECE:(i + 1) * PIECE], i * (len(data) // 4)
        got = outcome(lambda: a.pwrite(piece, at))
        if got == "ok":
            want[at:at + PIECE] = piece
        print("write", got, flush=True)
    print("flush", outcome(a.flush), flush=True)
    for i, m in enumerate(members):
        shutil.copyfile(m, "%s/m%d" % (snap, i))
    try:
        b = connect(uri)
    except nbd.Error as e:
        print("join refused:", e, flush=True)
    else:
        print("join ok", flush=True)
        bad = outcome(lambda: bad_sectors(b.pread(len(want), 0), want))
        print("read", "same" if bad == 0 else "differs %s" % bad, flush=True)
        got = outcome(lambda: b.pwrite(fresh[:4096], 0))
        if got == "ok":
            want[:4096] = fresh[:4096]
        print("write", got, flush=True)
        b.shutdown()
    a.shutdown()
    with open(snap + "/want", "wb") as f:
        f.write(want)
else:
    check(data, sys.argv[3:])
)PY";

struct fail_case {
    const char *level;
    int ndisks;
    const char *meta; // "1.2" or "0.90"
    int failing;      // members 0 .. failing - 1 fail a sync after their data was written
    bool later;       // members after the first fail at their second such sync, not the first
    const char *steps = "fsrf"; // the client's steps after its write, and what it reports
    const char *want = "flush ok\nread same\nflush ok\n";
};

// The set's level, member count and metadata version, as a test name.
std::string set_name(const fail_case &c) {
    std::string meta = c.meta;
    for (char &ch : meta)
        if (ch == '.') ch = '_';
    return std::string(c.level) + "x" + std::to_string(c.ndisks) + "_" + meta;
}

std::string case_name(const fail_case &c) {
    return set_name(c) + "_fail" + std::to_string(c.failing) + (c.later ? "_later" : "") +
           (*c.steps ? "" : "_at_close");
}

// The first letter of "Array State" (role 0), or '?' when mdadm shows none.
char role0_state(std::map<std::string, std::string> &ex) {
    const std::string &s = ex["Array State"];
    return s.empty() ? '?' : s[0];
}

class RaidFlushFail : public ::testing::TestWithParam<fail_case> {
  protected:
    test_util::temp_dir dir_{"ktbd_raid_flush_fail"};
    raid_test::md_files md_;
    std::string script_ = dir_.file("client.py");
    std::string shim_ = dir_.file("writeback_fail_shim.so");
    std::string snap_ = dir_.file("snap");
    int port_ = test_util::free_port();
    std::vector<std::string> members_;
    bool sb090_ = false; // the set's superblocks are 0.90 ones, at the members' ends

    void SetUp() override {
        bd_init();
        test_util::write_all(script_, std::string(raid_test::kMdNbdPrelude) + kClient);
        ASSERT_EQ(mkdir(snap_.c_str(), 0700), 0);
        ASSERT_TRUE(raid_test::build_fault_shim(shim_));
    }

    void make_set(const fail_case &c) {
        sb090_ = std::string(c.meta) == "0.90";
        if (sb090_) {
            raid_test::cfg_holder h;
            ASSERT_EQ(raid_init_option(c.level, &h.cfg), 0);
            md_.make090(h.cfg.level, h.cfg.layout, c.ndisks, kChunk, kData090To, kSeed);
        } else {
            ASSERT_TRUE(md_.make(c.level, c.ndisks, kChunk, kMemberBytes - kData12From));
        }
        members_ = md_.members;
        for (const std::string &m : members_) {
            auto ex = raid_test::examine(m);
            ASSERT_EQ(ex["State"], "clean") << ex["_raw"];
        }
        project("whole", -1);
        project("without_m0", 0);
    }

    // The set's project; missing >= 0 lists that member as missing, last.
    void project(const std::string &name, int missing) {
        std::string text = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
        int slot = 0;
        for (size_t i = 0; i < members_.size(); i++)
            if (static_cast<int>(i) != missing)
                text += std::to_string(slot++) + "=" + members_[i] + "\n";
        if (missing >= 0) text += std::to_string(slot) + "=" RAID_SLOT_MISSING "\n";
        test_util::write_all(dir_.file(name + ".kti"), text);
    }

    std::string uri(const std::string &name) {
        return "nbd://127.0.0.1:" + std::to_string(port_) + "/" + dir_.file(name + ".kti");
    }

    // The listed paths of members first .. first + count - 1, as the shim takes them.
    std::string shim_files(int count, bool later = false) {
        std::string files;
        for (int i = 0; i < count; i++)
            files += (i ? ":" : "") + realpath_of(members_[static_cast<size_t>(i)]) +
                     (i && later ? "@1" : "");
        return files;
    }

    // The program, with the shim failing the writeback of members 0 .. failing - 1 and
    // refusing every superblock write of members 0 .. refusing - 1.
    std::unique_ptr<test_util::ktbd_child> start(const std::string &log, int failing,
                                                 bool later = false, int refusing = 0) {
        std::vector<std::string> env;
        if (failing > 0 || refusing > 0) {
            const uint64_t sb = sb090_ ? kData090To : uint64_t{MD_SB12_OFFSET};
            env = {"WRITEBACK_FAIL_FILES=" + shim_files(failing, later),
                   "WRITEBACK_FAIL_FROM=" + std::to_string(sb090_ ? 0 : kData12From),
                   "WRITEBACK_FAIL_TO=" + std::to_string(sb090_ ? kData090To : kMemberBytes),
                   "WRITE_FAIL_FILES=" + shim_files(refusing),
                   "WRITE_FAIL_FROM=" + std::to_string(sb),
                   "WRITE_FAIL_TO=" + std::to_string(sb + MD_SB_BYTES),
                   "WRITEBACK_FAIL_LOG=" + dir_.file("shim.log")};
        }
        return raid_test::start_under_shim(shim_, env, port_, dir_.file(log));
    }

    static std::string realpath_of(const std::string &p) { return raid_test::shim_path(p); }

    // The client's lines for one run.
    std::vector<std::string> client(const std::string &args) {
        std::istringstream out(
            run(test_util::python() + " " + shq(script_) + " " + args + " 2>&1"));
        std::vector<std::string> lines;
        for (std::string l; std::getline(out, l);)
            lines.push_back(l);
        return lines;
    }

    // The client's output for a run over the whole set's project, the members last.
    std::string members_run(const std::string &mode, const std::string &args) {
        std::string cmd =
            mode + " " + std::to_string(kSeed) + " " + shq(uri("whole")) + " " + shq(snap_) + args;
        for (const std::string &m : members_)
            cmd += " " + shq(m);
        std::string all;
        for (const std::string &l : client(cmd))
            all += l + "\n";
        return all;
    }

    std::string write_run(const std::string &steps) {
        return members_run("write", " " + shq(steps));
    }
};

// One member's writeback fails: the flush after the write is answered with success once that
// member is recorded faulty on the others, which the superblocks say before the next request;
// reads then come from the others, the close does not mark the set clean with the member in,
// and the data the others synced reads back after a restart. A client that never flushes meets
// the failure at the close's own sync, which records it the same way.
class RaidOneFlushFails : public RaidFlushFail {};
class RaidEveryCopyFails : public RaidFlushFail {};

TEST_P(RaidOneFlushFails, TheMemberLeavesServiceRecordedAndTheFlushSucceeds) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const fail_case c = GetParam();
    make_set(c);
    {
        auto k = start("ktbd1.log", c.failing);
        EXPECT_EQ(write_run(c.steps), c.want) << test_util::read_all(dir_.file("ktbd1.log"));
        EXPECT_EQ(k->stop(SIGTERM), 0);
    }
    EXPECT_EQ(test_util::read_all(dir_.file("shim.log")),
              "failed " + realpath_of(members_[0]) + "\n")
        << "the shim failed the first member's writeback once";
    // Right after the flush and after the stop: every other member says role 0 is out of
    // service and has more events than the failed member, whose own superblock never says clean.
    std::vector<std::vector<std::string>> states{members_};
    if (std::string(c.steps).find('s') != std::string::npos) {
        std::vector<std::string> snapshot;
        for (int i = 0; i < c.ndisks; i++)
            snapshot.push_back(snap_ + "/m" + std::to_string(i));
        states.push_back(snapshot);
    }
    for (const std::vector<std::string> &set : states) {
        auto m0 = raid_test::examine(set[0]);
        EXPECT_NE(m0["State"], "clean") << m0["_raw"];
        for (int i = 1; i < c.ndisks; i++) {
            auto ex = raid_test::examine(set[static_cast<size_t>(i)]);
            EXPECT_EQ(role0_state(ex), '.') << set[static_cast<size_t>(i)] << "\n" << ex["_raw"];
            EXPECT_GT(std::stoull(ex["Events"]), std::stoull(m0["Events"])) << ex["_raw"];
        }
    }
    auto k = start("ktbd2.log", 0);
    const std::vector<std::string> got = client("check " + std::to_string(kSeed) + " " +
                                                shq(uri("whole")) + " " + shq(uri("without_m0")));
    // A parity set that lost a member while written is not started again (its parity is not
    // trusted to rebuild that member); mirrors serve the copies that are in service.
    const char *want = std::string(c.level).find("raid5") == 0 ? "refused" : "ok";
    EXPECT_EQ(got, std::vector<std::string>({want, want}))
        << test_util::read_all(dir_.file("ktbd2.log"));
    k->stop(SIGTERM);
}

// Every copy of a raid1 fails its writeback, at one flush or one after the other: the flush
// that leaves no member in service fails, and so does every later flush, write and read, with
// EIO; no superblock says clean.
TEST_P(RaidEveryCopyFails, AFlushFailsAndSoDoWritesAndReadsWithEio) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const fail_case c = GetParam();
    make_set(c);
    {
        auto k = start("ktbd1.log", c.failing, c.later);
        EXPECT_EQ(write_run(c.steps), c.want) << test_util::read_all(dir_.file("ktbd1.log"));
        EXPECT_EQ(k->stop(SIGTERM), 0);
    }
    std::string failed;
    for (const std::string &m : members_)
        failed += "failed " + realpath_of(m) + "\n";
    EXPECT_EQ(test_util::read_all(dir_.file("shim.log")), failed)
        << "the shim failed each copy's writeback once";
    for (const std::string &m : members_) {
        auto ex = raid_test::examine(m);
        EXPECT_NE(ex["State"], "clean") << ex["_raw"];
    }
}

// What the two connections of RaidSuperblockRefused see.
constexpr const char *kJoinMirror =
    "write ok\nwrite ok\nwrite ok\nwrite ok\nflush ok\njoin ok\nread same\nwrite ok\n";
constexpr const char *kJoinParity = "write errno=5\nwrite errno=5\nwrite errno=5\nwrite "
                                    "errno=5\nflush ok\njoin ok\nread same\nwrite errno=5\n";

// Every superblock write of member 0 is refused: the first mark of a write leaves it out of
// service, recorded faulty on the others (mdadm --examine of their copies, taken while the
// connection is still open), as after a failed data write. A mirror set goes on with its other
// copies: the writes and the flush succeed. A parity set is degraded: the write reports the
// member's error and later writes are refused, as I/O errors too. Either way a new connection
// opened beside the first joins the assembly without member 0 and reads what was written; after a
// restart the mirror set reads it back whole and without member 0, and the parity set, left active,
// is refused degraded.
class RaidSuperblockRefused : public RaidFlushFail {};

TEST_P(RaidSuperblockRefused, TheMemberLeavesServiceAndANewConnectionJoinsWithoutIt) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const fail_case c = GetParam();
    make_set(c);
    {
        auto k = start("ktbd0.log", 0);
        EXPECT_EQ(write_run(""), "") << test_util::read_all(dir_.file("ktbd0.log"));
        EXPECT_EQ(k->stop(SIGTERM), 0);
    }
    {
        auto k = start("ktbd1.log", 0, false, 1);
        EXPECT_EQ(members_run("join", ""), c.want) << test_util::read_all(dir_.file("ktbd1.log"));
        EXPECT_EQ(k->stop(SIGTERM), 0);
    }
    EXPECT_EQ(test_util::read_all(dir_.file("shim.log")),
              "refused " + realpath_of(members_[0]) + "\n");
    for (const std::string &at : {snap_ + "/m", std::string()}) {
        auto path = [&](int i) {
            return at.empty() ? members_[static_cast<size_t>(i)] : at + std::to_string(i);
        };
        auto m0 = raid_test::examine(path(0));
        for (int i = 1; i < c.ndisks; i++) {
            auto ex = raid_test::examine(path(i));
            EXPECT_TRUE(raid_test::examined_role_out(ex, 0)) << path(i) << "\n" << ex["_raw"];
            EXPECT_GT(raid_test::examined_events(ex), raid_test::examined_events(m0))
                << m0["_raw"] << ex["_raw"];
        }
    }
    auto k = start("ktbd2.log", 0);
    const std::vector<std::string> got = client("check " + shq(snap_ + "/want") + " " +
                                                shq(uri("whole")) + " " + shq(uri("without_m0")));
    const char *want = c.want == kJoinParity ? "refused" : "ok";
    EXPECT_EQ(got, std::vector<std::string>({want, want}))
        << test_util::read_all(dir_.file("ktbd2.log"));
    k->stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RaidSuperblockRefused,
    ::testing::Values(fail_case{"raid1", 2, "1.2", 0, false, "", kJoinMirror},
                      fail_case{"raid1", 2, "0.90", 0, false, "", kJoinMirror},
                      fail_case{"raid5_ls", 3, "1.2", 0, false, "", kJoinParity},
                      fail_case{"raid5_ls", 3, "0.90", 0, false, "", kJoinParity},
                      fail_case{"raid10", 4, "1.2", 0, false, "", kJoinMirror},
                      fail_case{"raid6_ls", 4, "1.2", 0, false, "", kJoinParity}),
    [](const auto &i) { return set_name(i.param); });

INSTANTIATE_TEST_SUITE_P(Sets, RaidOneFlushFails,
                         ::testing::Values(fail_case{"raid1", 2, "1.2", 1, false},
                                           fail_case{"raid5_ls", 3, "1.2", 1, false},
                                           fail_case{"raid10", 4, "1.2", 1, false},
                                           fail_case{"raid1", 2, "1.2", 1, false, "", ""}),
                         [](const auto &i) { return case_name(i.param); });

INSTANTIATE_TEST_SUITE_P(
    Mirrors, RaidEveryCopyFails,
    ::testing::Values(
        fail_case{"raid1", 2, "1.2", 2, false, "fwrf",
                  "flush errno=5\nwrite errno=5\nread errno=5\nflush errno=5\n"},
        fail_case{
            "raid1", 2, "1.2", 2, true, "fwfwrf",
            "flush ok\nwrite ok\nflush errno=5\nwrite errno=5\nread errno=5\nflush errno=5\n"},
        fail_case{
            "raid1", 2, "0.90", 2, true, "fwfwrf",
            "flush ok\nwrite ok\nflush errno=5\nwrite errno=5\nread errno=5\nflush errno=5\n"}),
    [](const auto &i) { return case_name(i.param); });

} // namespace raid_flush_fail_cases
