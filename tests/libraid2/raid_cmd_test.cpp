// The RAID command: its report, its usage errors and md 1.2 creation checked with mdadm.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid2/raid_sh/raid_sh.h"

namespace {

using test_util::shq;
constexpr uint64_t kMiB = 1048576;

struct cmd_result {
    int32_t rc;
    std::string out;
    std::string err;
};

// Puts "raid" in front as argv[0] and builds a null-terminated argv pointing into args, which
// stays alive through the call, then runs raid_cmd with stdout and stderr captured so each can be
// compared whole.
cmd_result run_cmd(std::vector<std::string> args) {
    args.insert(args.begin(), "raid");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int32_t rc = raid_cmd(static_cast<int>(args.size()), argv.data());
    cmd_result r{rc, testing::internal::GetCapturedStdout(),
                 testing::internal::GetCapturedStderr()};
    return r;
}

class RaidCmd : public ::testing::Test {
  protected:
    // Each test runs with logging at critical and puts it back to info at teardown, so later tests
    // start at info again.
    void SetUp() override { log2_set_level(nullptr, LOG2_CRIT); }
    void TearDown() override { log2_set_level(nullptr, LOG2_INFO); }
    test_util::temp_dir dir_;
    // A raid_mdadm project over n images of the given size.
    std::string project(int n, uint64_t bytes = 4 * kMiB) {
        // Each image is made empty and then truncated to the given size; the owning vector of
        // paths is freed once the project is saved.
        str_vector *m = str_vector_new(STR_VECTOR_OWN);
        for (int i = 0; i < n; i++) {
            std::string p = dir_.file("m" + std::to_string(i) + ".img");
            test_util::write_all(p, "");
            EXPECT_EQ(truncate(p.c_str(), static_cast<off_t>(bytes)), 0);
            str_vector_push_back(m, p.c_str());
        }
        std::string prj = dir_.file("set.ini");
        EXPECT_EQ(raid_save_mdadm_conf(prj.c_str(), m, nullptr), 0);
        str_vector_free(m);
        return prj;
    }
    // One tab-separated line per member: size, 512, name, status. For example, n=1 with "OK" gives
    // "4194304\t512\tm0.img\tOK\n".
    std::string disk_lines(int n, const char *status, uint64_t bytes = 4 * kMiB) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += std::to_string(bytes) + "\t512\tm" + std::to_string(i) + ".img\t" + status + "\n";
        return s;
    }
};

TEST_F(RaidCmd, CreateThenShow) {
    std::string prj = project(3);
    cmd_result c = run_cmd({"-m", "create_mdadm", "-p", "1.2|raid5_ls|64K", prj});
    EXPECT_EQ(c.rc, 0);
    // Members are named as the project lists them (relative to its directory).
    std::string size = std::to_string(2 * (4 * kMiB - kMiB));
    // After create, DISK_INFO comes before RAID_INFO and the statuses read "OK!". The 128 is the
    // 64K chunk in 512-byte sectors.
    EXPECT_EQ(c.out, "RESULT\n0\tOK\n\nDISK_INFO\n" + disk_lines(3, "OK!") +
                         "\nRAID_INFO\nmdadm_1.2\traid5_ls\t128\t3\t" + size + "\n");
    // The cross-check with mdadm runs only where mdadm is on the PATH.
    if (system("command -v mdadm >/dev/null 2>&1") == 0) {
        for (int i = 0; i < 3; i++) {
            std::string ex = test_util::run("mdadm --examine " +
                                            shq(dir_.file("m" + std::to_string(i) + ".img")));
            EXPECT_NE(ex.find("Raid Level : raid5"), std::string::npos) << ex;
            EXPECT_NE(ex.find("Layout : left-symmetric"), std::string::npos);
            EXPECT_NE(ex.find("Chunk Size : 64K"), std::string::npos);
            EXPECT_NE(ex.find("Device Role : Active device " + std::to_string(i)),
                      std::string::npos);
        }
    }
    // Option parsing starts afresh on every call.
    for (const char *mode :
         {static_cast<const char *>("show_info"), static_cast<const char *>(nullptr)}) {
        std::vector<std::string> args;
        if (mode) args = {"-m", mode};
        args.push_back(prj);
        cmd_result s = run_cmd(args);
        EXPECT_EQ(s.rc, 0);
        // Here RAID_INFO comes first and the statuses read plain "OK", unlike the create report.
        EXPECT_EQ(s.out, "RESULT\n0\tOK\n\nRAID_INFO\nmdadm_1.2\traid5_ls\t128\t3\t" + size +
                             "\n\nDISK_INFO\n" + disk_lines(3, "OK"));
    }
}

TEST_F(RaidCmd, ParameterErrors) {
    std::string prj = project(3);
    struct param_case {
        const char *param;
        const char *out;
    };
    // Every bad parameter still returns 0; the failure shows only as -1 in RESULT. Only the raid6
    // case, refused by member count, adds an empty DISK_INFO section.
    const param_case cases[] = {
        {"1.0|raid5_ls|64K", "RESULT\n-1\tmdadm 1.2 only support\n"},
        {"1.2|raid5_ls", "RESULT\n-1\tneed 3 args\n"},
        {"1.2|raid5_ls|64K|x", "RESULT\n-1\tneed 3 args\n"},
        {"1.2|raid9|64K", "RESULT\n-1\tinvalid raid option: [raid9]\n"},
        {"1.2|raid6_ls|64K", "RESULT\n-1\tRAID6 requires at least 4 disks\n\nDISK_INFO\n"},
        {"1.2|raid5_ls|bogus", "RESULT\n-1\tinvalid chunk size [bogus]\n"},
    };
    for (const auto &c : cases) {
        cmd_result r = run_cmd({"-m", "create_mdadm", "-p", c.param, prj});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.out) << c.param;
    }
    cmd_result none = run_cmd({"-m", "create_mdadm", prj});
    EXPECT_EQ(none.out, "RESULT\n-1\tneed 3 args\n");
    // Nothing was written by any of them.
    EXPECT_EQ(test_util::read_all(dir_.file("m0.img")).substr(4096, 4), std::string(4, '\0'));
}

// Images without superblocks fail show_info, yet each disk is still listed as OK after the error.
TEST_F(RaidCmd, ShowFailureCarriesTheDiskReport) {
    std::string prj = project(2);
    cmd_result r = run_cmd({"-m", "show_info", prj});
    EXPECT_EQ(r.out, "RESULT\n-1\tinvalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): member "
                     "[m0.img] has no md superblock\n"
                     "\nDISK_INFO\n" +
                         disk_lines(2, "OK"));
}

TEST_F(RaidCmd, CreateFailureOnSmallMember) {
    // 1 MiB members are too small for 1.2 metadata. The error names the first member, and each
    // disk line carries its own index.
    std::string prj = project(2, kMiB);
    cmd_result r = run_cmd({"-m", "create_mdadm", "-p", "1.2|raid1|64K", prj});
    EXPECT_EQ(r.out, "RESULT\n-1\tdisk too small for metadata1.2 idx=0\n\nDISK_INFO\n" +
                         std::to_string(kMiB) +
                         "\t512\tm0.img\tdisk too small for metadata1.2 "
                         "idx=0\n" +
                         std::to_string(kMiB) +
                         "\t512\tm1.img\tdisk too small for metadata1.2 idx=1\n");
}

// Exit code 1 comes from -h, an unknown option and a missing URL. A missing project file, an
// unknown mode and an unknown type return 0. The unknown mode prints nothing, and the conf_load
// line ends without a newline.
TEST_F(RaidCmd, UsageAndProjectErrors) {
    cmd_result h = run_cmd({"-h"});
    EXPECT_EQ(h.rc, 1);
    EXPECT_EQ(h.err, "Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid info\n"
                     "  -h            Show this help\n\n");
    EXPECT_EQ(h.out, "");
    cmd_result bad = run_cmd({"-x", "p.ini"});
    EXPECT_EQ(bad.rc, 1);
    cmd_result nourl = run_cmd({"-m", "show_info"});
    EXPECT_EQ(nourl.rc, 1);
    EXPECT_EQ(nourl.out, "");
    std::string missing = dir_.file("none.ini");
    cmd_result nf = run_cmd({"-m", "show_info", missing});
    EXPECT_EQ(nf.rc, 0);
    EXPECT_EQ(nf.out, "RESULT\n-1\tconf_load [" + missing + "] failed");
    cmd_result mode = run_cmd({"-m", "dance", project(1)});
    EXPECT_EQ(mode.rc, 0);
    EXPECT_EQ(mode.out, "");
    test_util::write_all(dir_.file("t.ini"), "[base]\ntype=raid_other\n");
    cmd_result type = run_cmd({dir_.file("t.ini")});
    EXPECT_EQ(type.out, "RESULT\n-1\tunknown raid type [raid_other]\n");
}

} // namespace
