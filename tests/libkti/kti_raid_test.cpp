// RAID projects opened as kti devices: the set is built from the project's members through
// the block layer and answers for size, device information and I/O.
#include <cstring>
#include <string>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libkti/kti_raid.h"
#include "libkti/libkti.h"

using namespace test_util;

namespace {

// A mebibyte in bytes; the member images and the expected set sizes are built from it.
constexpr uint32_t kMiB = 1u << 20;

// Fills n bytes from a linear congruential sequence, keeping bits 16 to 23 of each state, so a
// seed always yields the same bytes. For seed 1 the first state is 0x41C67EA6 and the first byte
// is 0xC6.
std::string bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Members are initialised in declaration order, so the temporary directory exists before the
// constructor writes a.img (1 MiB, seed 1) and b.img (2 MiB, seed 2) into it.
struct raid_dir {
    temp_dir d{"ktbd_kti_raid"};
    std::string a = bytes(kMiB, 1), b = bytes(2 * kMiB, 2);
    raid_dir() {
        bd_init();
        write_all(d.file("a.img"), a);
        write_all(d.file("b.img"), b);
    }
    // Every call rewrites the same set.kti, so one fixture can try several projects in turn.
    std::string project(const std::string &text) const {
        std::string p = d.file("set.kti");
        write_all(p, text);
        return p;
    }
};

// Every open here adds OS_O_BDEV to the caller's flags.
bd_dev *open_dev(const std::string &s, uint32_t flags, verr_info *err) {
    return bd_open2(s.c_str(), flags | OS_O_BDEV, err);
}

} // namespace

TEST(KtiRaid, JbodProjectOpens) {
    raid_dir r;
    // Relative members are found beside the project.
    std::string p = r.project("[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\nchunk=64K\n"
                              "[raid_dlist]\n0=a.img\n1=b.img\n");
    verr_info err{};
    bd_dev *d = open_dev(p, OS_O_RO, &err);
    ASSERT_TRUE(d) << err.msg;
    // The jbod joins a and b end to end: 1 MiB plus 2 MiB gives 3 MiB.
    EXPECT_EQ(bd_size(d), (int64_t)(3 * kMiB));
    bd_dev_info_ex info{};
    ASSERT_EQ(bd_get_dev_info_ex(d, &info), 0);
    EXPECT_STREQ(info.bd_type, "kti");
    // The set's own text: metadata, level, chunk and member count.
    EXPECT_NE(std::string(info.info).find("raw jbod chunk=64K disks=2"), std::string::npos)
        << info.info;
    std::string buf(8192, '\0');
    // Reading 8192 bytes from 4096 below the 1 MiB mark crosses the member boundary: 4096 bytes
    // come from the end of a and 4096 from the start of b.
    int32_t n = bd_pread(d, buf.data(), (uint32_t)buf.size(), kMiB - 4096);
    ASSERT_EQ(n, 8192) << bd_get_last_error_str(d);
    EXPECT_EQ(buf, r.a.substr(kMiB - 4096) + r.b.substr(0, 4096));
    bd_close(d);
}

TEST(KtiRaid, ProjectFailures) {
    raid_dir r;
    struct row {
        const char *what;
        std::string text;
    } rows[] = {
        {"unknown level",
         "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid7\n[raid_dlist]\n0=a.img\n"},
        {"no members", "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n"},
        {"missing member",
         "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n0=none.img\n"},
        {"two placeholders in a raid1 of two",
         "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n[raid_dlist]\n0=raid://slot/missing\n"
         "1=raid://slot/missing\n"},
    };
    for (auto &x : rows) {
        verr_info err{};
        bd_dev *d = open_dev(r.project(x.text), OS_O_RO, &err);
        EXPECT_FALSE(d) << x.what;
        EXPECT_NE(err.code, 0) << x.what;
        // A row that opened by mistake is closed, so the loop goes on with the next row.
        if (d) bd_close(d);
    }
}

TEST(KtiRaid, DegradedMirrorOpens) {
    raid_dir r;
    std::string p = r.project("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n"
                              "[raid_dlist]\n0=a.img\n1=raid://slot/missing\n");
    verr_info err{};
    bd_dev *d = open_dev(p, OS_O_RO, &err);
    ASSERT_TRUE(d) << err.msg;
    // With one member missing, the mirror has the size of the member that is present.
    EXPECT_EQ(bd_size(d), (int64_t)kMiB);
    std::string buf(4096, '\0');
    ASSERT_EQ(bd_pread(d, buf.data(), 4096, 8192), 4096);
    EXPECT_EQ(buf, r.a.substr(8192, 4096));
    bd_close(d);
}

// Writes through a raid5 project reach the members with parity: the three members XOR to
// zero sector by sector, and reads give the written data back.
TEST(KtiRaid, Raid5WritesKeepParity) {
    raid_dir r;
    for (const char *m : {"m0.img", "m1.img", "m2.img"})
        write_all(r.d.file(m), std::string(kMiB, '\0'));
    std::string p = r.project("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid5_ls\nchunk=64K\n"
                              "[raid_dlist]\n0=m0.img\n1=m1.img\n2=m2.img\n");
    verr_info err{};
    bd_dev *d = open_dev(p, OS_O_RW, &err);
    ASSERT_TRUE(d) << err.msg;
    // Three 1 MiB members with one parity chunk per stripe leave two members' worth of data.
    ASSERT_EQ(bd_size(d), (int64_t)(2 * kMiB));
    std::string data = bytes(2 * kMiB, 5);
    ASSERT_EQ(bd_pwrite(d, data.data(), (uint32_t)data.size(), 0), (int32_t)data.size())
        << bd_get_last_error_str(d);
    // A sub-chunk rewrite goes through read-modify-write of the parity.
    std::string piece = bytes(4096, 6);
    // 70000 & ~511 is 69632, which is 4096 bytes into the second 64K chunk. The write is sector
    // aligned but not chunk aligned.
    ASSERT_EQ(bd_pwrite(d, piece.data(), 4096, 70000 & ~511), 4096);
    data.replace(70000 & ~511, 4096, piece);
    EXPECT_EQ(bd_sync(d), 0);
    std::string back(2 * kMiB, '\0');
    ASSERT_EQ(bd_pread(d, back.data(), (uint32_t)back.size(), 0), (int32_t)back.size());
    EXPECT_TRUE(back == data);
    bd_close(d);
    std::string m0 = read_all(r.d.file("m0.img")), m1 = read_all(r.d.file("m1.img")),
                m2 = read_all(r.d.file("m2.img"));
    ASSERT_EQ(m0.size(), (size_t)kMiB);
    // Counts the byte offsets where the three member files do not XOR to zero, after the device is
    // closed.
    size_t bad = 0;
    for (size_t i = 0; i < m0.size(); i++)
        if ((char)(m0[i] ^ m1[i] ^ m2[i]) != 0) bad++;
    EXPECT_EQ(bad, 0u);
}
