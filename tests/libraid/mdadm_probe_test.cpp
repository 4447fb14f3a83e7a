// Reading Linux md superblocks on member images crafted by an independent writer (Python,
// from md's published on-disk layout): every version, the checksum, the role map and the
// agreement checks.
#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"
#include "libraid/raid_mem_ops.h"

namespace {

using raid_test::cfg_holder;
using test_util::shq;

// md superblock writer of clean sets: sys.argv = path bytes version level layout raid_disks
// chunk role data_offset data_size sb_size max_dev [bad_csum]
const char *const kWriter = R"PY(
import struct, sys
path, size, ver = sys.argv[1], int(sys.argv[2]), sys.argv[3]
level, layout, disks, chunk, role, doff, dsize, sbsize, max_dev = [int(x) for x in sys.argv[4:13]]
bad = len(sys.argv) > 13
with open(path, 'wb') as f:
    f.truncate(size)
if ver == '0.90':
    sb = bytearray(4096)
    struct.pack_into('<IIII', sb, 0, 0xA92B4EFC, 0, 90, 0)
    struct.pack_into('<i', sb, 28, level)
    struct.pack_into('<I', sb, 32, sbsize // 2)
    struct.pack_into('<I', sb, 40, disks)
    struct.pack_into('<II', sb, 256, layout, chunk * 512)
    struct.pack_into('<IIIII', sb, 3968, role, 0, 0, role, 6)
    struct.pack_into('<I', sb, 132, 1)  # state: clean
    s = sum(struct.unpack_from('<1024I', sb))  # the checksum word is still 0
    csum = ((s & 0xFFFFFFFF) + (s >> 32)) & 0xFFFFFFFF
    if bad:
        csum ^= 1
    struct.pack_into('<I', sb, 152, csum)
    off = (size & ~0xFFFF) - 0x10000
else:
    sb = bytearray(4096)
    struct.pack_into('<II', sb, 0, 0xA92B4EFC, 1)
    off = {'1.1': 0, '1.2': 4096, '1.0': (((size // 512) - 16) & ~7) * 512}[ver]
    struct.pack_into('<Q', sb, 144, off // 512)  # super_offset
    struct.pack_into('<iIQII', sb, 72, level, layout, sbsize, chunk, disks)
    struct.pack_into('<QQ', sb, 128, doff, dsize)
    struct.pack_into('<I', sb, 160, role)
    struct.pack_into('<I', sb, 220, max_dev)
    struct.pack_into('<Q', sb, 208, 0xFFFFFFFFFFFFFFFF)  # resync_offset: clean
    for i in range(min(max_dev, 1920)):
        struct.pack_into('<H', sb, 256 + 2 * i, i if i < disks else 0xFFFF)
    n = min(256 + 2 * max_dev, 4096)
    s = sum(struct.unpack_from('<I', sb, i)[0] for i in range(0, n - n % 4, 4))
    if n % 4:
        s += struct.unpack_from('<H', sb, n - 2)[0]
    csum = ((s & 0xFFFFFFFF) + (s >> 32)) & 0xFFFFFFFF
    if bad:
        csum ^= 1
    struct.pack_into('<I', sb, 216, csum)

with open(path, 'r+b') as f:
    f.seek(off)
    f.write(sb)
)PY";

// Describes one member image for the Python writer. Each field becomes one argument, in the order
// the script reads them. The defaults make role 0 of a clean three-member level 5, layout 2 set
// with a 1.2 superblock.
struct member_spec {
    std::string ver = "1.2";
    // 4 MiB is 8192 sectors, so the default data area of 2048 + 6144 sectors ends exactly at the
    // member's end.
    uint64_t bytes = 4u << 20;
    int32_t level = 5;
    int32_t layout = 2;
    int32_t disks = 3;
    // In sectors for every version. The 0.90 writer stores it times 512 as bytes, and 128 sectors
    // is reported as chunk=64K.
    int32_t chunk = 128;
    int32_t role = 0;
    uint64_t doff = 2048;
    uint64_t dsize = 6144;
    // The superblock's size field in sectors. The 0.90 writer stores half of it, in KiB, so an odd
    // value loses its last sector there.
    uint64_t sbsize = 6144;
    // Length of the 1.x role table. The writer fills slots below disks with their index and the
    // rest with 0xFFFF, writes at most 1920 slots, and sums 256 + 2 * max_dev bytes capped at 4096
    // for the checksum.
    uint32_t max_dev = 128;
    // Flips the low bit of the checksum the writer computed, leaving every other byte as in a good
    // superblock.
    bool bad_csum = false;
};

// Fixture whose dir_ holds the writer script and every image a test writes.
class MdProbe : public ::testing::Test {
  protected:
    test_util::temp_dir dir_;
    // Returns the path of the image named name. Reusing a name rewrites it from zero, since the
    // script opens it with 'wb' and truncates it to s.bytes before placing the superblock.
    std::string write(const std::string &name, const member_spec &s) {
        std::string script = dir_.file("writer.py");
        // The script is written on first use and reused by later calls in the same test.
        if (access(script.c_str(), F_OK) != 0) test_util::write_all(script, kWriter);
        std::string path = dir_.file(name);
        int st = 0;
        // Only the path needs quoting: every other argument is a number or a version string. The
        // optional trailing bad is the extra argv entry the script tests for.
        test_util::run(test_util::python() + " " + script + " " + shq(path) + " " +
                           std::to_string(s.bytes) + " " + s.ver + " " + std::to_string(s.level) +
                           " " + std::to_string(s.layout) + " " + std::to_string(s.disks) + " " +
                           std::to_string(s.chunk) + " " + std::to_string(s.role) + " " +
                           std::to_string(s.doff) + " " + std::to_string(s.dsize) + " " +
                           std::to_string(s.sbsize) + " " + std::to_string(s.max_dev) +
                           (s.bad_csum ? " bad" : ""),
                       &st);
        // A failing writer fails the test but still returns the path, so callers go on and report
        // their own failures as well.
        EXPECT_EQ(st, 0);
        return path;
    }
    // Opens the listed members as an mdadm set with flags 0x8001. On refusal it returns nullptr,
    // and h.error() holds the message the tests compare.
    raid_ctx *open(cfg_holder &h, const std::vector<std::string> &members) {
        h.cfg.type = RAID_TYPE_MDADM;
        h.cfg.flags = 0x8001;
        h.members(members);
        return raid_open(&h.cfg);
    }
};

// Each version must read back the same fields from one spec. max_dev 3 equals the disk count, so
// no 0xFFFF slot is written and the 262-byte checksum span ends on a half word; 1920 is the
// largest table allowed.
TEST_F(MdProbe, EveryVersionAndOddMaxDev) {
    for (const char *ver : {"1.2", "1.1", "1.0", "0.90"}) {
        for (uint32_t max_dev : {128u, 3u, 1920u}) {
            member_spec s;
            s.ver = ver;
            s.doff = std::string(ver) == "1.0" ? 0 : s.doff; // data before the superblock
            s.max_dev = max_dev;
            s.role = 1;
            // 4197888 bytes is 8199 sectors. The 1.0 superblock goes to sector (8199 - 16) & ~7 =
            // 8176. The 0.90 superblock rounds down to 4 MiB and steps back 64 KiB to byte
            // 4128768, exactly as on an aligned 4 MiB member.
            s.bytes = (4u << 20) + 7 * 512; // not 64 KiB-aligned: exercises the 0.90 rounding
            std::string p = write("m.img", s);
            std::string img = test_util::read_all(p);
            md_probe_info pi{};
            ASSERT_EQ(
                md_probe_buffer(reinterpret_cast<const uint8_t *>(img.data()), img.size(), &pi), 0)
                << ver << " max_dev " << max_dev;
            // The expected meta is 90 for 0.90, and ten plus the digit after the dot for 1.x: 10,
            // 11 or 12.
            int32_t meta = std::string(ver) == "0.90" ? 90
                           : ver[2] == '0'            ? 10
                           : ver[2] == '1'            ? 11
                                                      : 12;
            EXPECT_EQ(pi.meta, meta);
            EXPECT_EQ(pi.level, 5);
            EXPECT_EQ(pi.layout, 2);
            EXPECT_EQ(pi.raid_disks, 3);
            EXPECT_EQ(pi.chunk, 128);
            EXPECT_EQ(pi.role, 1);
            // For 0.90 the writer stored 3072 KiB, so expecting 6144 here checks that the probe
            // converts the field back to sectors.
            EXPECT_EQ(pi.size, 6144u);
            // The writer gives 0.90 no data offset, and 1.0 was written with offset 0.
            EXPECT_EQ(pi.data_offset, meta == 90 || meta == 10 ? 0u : 2048u);
            // The 0.90 writer ignores max_dev, so further passes would write the same image.
            if (meta == 90) break; // max_dev has no meaning there
        }
    }
}

// Every refusal names the member and says what was found there: the superblock's version and
// position and why md would not load it, or that there is none.
TEST_F(MdProbe, RefusedSuperblocks) {
    // Prefix of every open refusal below; the member's path and the case's text follow it.
    const std::string invalid = "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)";
    // One rejected image. not_member expects MD_SB_NOT_MEMBER from the probe instead of
    // MD_SB_INVALID, and edit changes the written image before both the probe and the open.
    struct refused_case {
        const char *what;
        member_spec member;
        const char *says; // after the member's name
        bool not_member = false;
        std::function<void(std::string &img)> edit = nullptr;
    };
    // Prefix for cases whose text does not begin with "has": they all use the default 1.2
    // superblock, which sits at byte 4096.
    const std::string sb12 = "has a 1.2 superblock at byte 4096 ";
    std::vector<refused_case> cases(17);
    cases[0] = {"1.2 checksum", {}, "that md would not load (checksum does not match)"};
    cases[0].member.bad_csum = true;
    // Not-member cases still make the open fail, with their own short text after the member's
    // name.
    cases[1] = {"1.2 spare", {}, "is a spare", true};
    cases[1].member.role = 3; // dev_roles 0xFFFF in a set of three
    // The writer fills and sums slots 0 to 127 as for any set, so the checksum matches and only
    // the raid_disks range refuses it.
    cases[2] = {"129 disks", {}, "that md would not load (raid_disks not 1 to 128)"};
    cases[2].member.disks = 129;
    // The writer stops the role table at 1920 slots but sums all 4096 bytes, so the checksum
    // matches and the range check alone refuses it.
    cases[3] = {"max_dev 1921",
                {},
                "that md would not load (max_dev not 1 to 1920 or dev_number not below it)"};
    cases[3].member.max_dev = 1921;
    // With max_dev 0 there is no role table, so role 0 is not below max_dev and the same message
    // applies.
    cases[4] = {"max_dev 0", {}, cases[3].says};
    cases[4].member.max_dev = 0;
    // 4 MiB rounded down to 64 KiB is 4194304. The 0.90 superblock sits 65536 bytes before that,
    // at 4128768.
    cases[5] = {"0.90 checksum",
                {},
                "has a 0.90 superblock at byte 4128768 that md would not load (checksum does not "
                "match)"};
    cases[5].member.ver = "0.90";
    cases[5].member.bad_csum = true;
    cases[6] = {"0.90 spare", {}, "is a spare", true};
    cases[6].member.ver = "0.90";
    cases[6].member.role = 3; // this_disk beyond the set's three roles
    // A rewrite that records role 2 faulty, cut after its first 256 bytes: the roles it covers
    // are the old ones.
    cases[7] = {"torn 1.2", {}, "that md would not load (checksum does not match)"};
    // Rewrites a copy of the superblock as a faulty-marking state change would, then puts back
    // only the bytes before the role table. The header and the role table its checksum covers then
    // come from different writes.
    cases[7].edit = [](std::string &img) {
        std::string sb = img.substr(MD_SB12_OFFSET, MD_SB_BYTES);
        auto *p = reinterpret_cast<uint8_t *>(sb.data());
        // Role 2's entry lies past the first MD_SB1_ROLES_OFF bytes, so this change never reaches
        // the image.
        md_sb_mark_faulty(p, RAID_META_12, 2);
        // false writes an active state, with events one above the superblock's own.
        md_sb_set_state(p, RAID_META_12, false, md_le64(p + MD_SB1_EVENTS) + 1, 1700000000);
        img.replace(MD_SB12_OFFSET, MD_SB1_ROLES_OFF, sb, 0, MD_SB1_ROLES_OFF);
    };
    cases[8] = {"no superblock", {}, "has no md superblock"};
    // Zeroing the whole image leaves no magic at any version's position.
    cases[8].edit = [](std::string &img) { img.assign(img.size(), '\0'); };
    // Data offset 15 with size 6144 covers sectors 15 to 6159. The superblock's 4096 bytes at byte
    // 4096 are sectors 8 to 16, so the two overlap by one sector.
    cases[9] = {"1.2 data in it",
                {},
                "whose data area is not clear of it (data sectors 15 to 6159, superblock sectors "
                "8 to 16)"};
    cases[9].member.doff = 15;
    cases[10] = {"1.1 data in it",
                 {},
                 "has a 1.1 superblock at byte 0 whose data area is not clear of it (data sectors "
                 "7 to 6151, superblock sectors 0 to 8)"};
    // The 1.1 superblock is at byte 0, sectors 0 to 8; data from sector 7 takes its last sector.
    cases[10].member.ver = "1.1";
    cases[10].member.doff = 7;
    cases[11] = {"1.0 data over it",
                 {},
                 "has a 1.0 superblock at byte 4186112 whose data area is not clear of it (data "
                 "sectors 2032 to 8177, superblock sectors 8176 to 8184)"};
    // On the 4 MiB member the 1.0 superblock is at sector (8192 - 16) & ~7 = 8176, byte 4186112.
    // 2032 + 6145 = 8177 runs one sector into it.
    cases[11].member.ver = "1.0";
    cases[11].member.doff = 2032;
    cases[11].member.dsize = 6145;
    // 2048 + 6145 = 8193 sectors, one past the member's 8192. The superblock at the front is not
    // touched.
    cases[12] = {"1.2 past the end",
                 {},
                 "whose data area runs past the member's end (data sectors 2048 to 8193, member "
                 "of 8192 sectors)"};
    cases[12].member.dsize = 6145;
    // The size field stays 6144 while the data area holds one sector less.
    cases[13] = {"size beyond data size",
                 {},
                 "whose size (6144 sectors) exceeds its data size (6143 sectors)"};
    cases[13].member.dsize = 6143;
    // 2^64 - 8 plus 16 sectors wraps past zero, so the area's end cannot be compared with the
    // member's size.
    cases[14] = {"offset wraps",
                 {},
                 "whose data area lies beyond any device (data offset 18446744073709551608, data "
                 "size 16 sectors)"};
    cases[14].member.doff = UINT64_MAX - 7;
    // Size equal to data size keeps the size check from refusing it first.
    cases[14].member.dsize = cases[14].member.sbsize = 16;
    // sbsize 8066 is stored as 4033 KiB, and the superblock at byte 4128768 leaves 4032 KiB before
    // it.
    cases[15] = {"0.90 size over it",
                 {},
                 "has a 0.90 superblock at byte 4128768 whose used size (size field, 4033 KiB) "
                 "exceeds the room before it (4032 KiB)"};
    cases[15].member.ver = "0.90";
    cases[15].member.sbsize = 8066;
    // An image of a superblock in another set's data lies shifted by that set's data offset.
    cases[16] = {"1.2 elsewhere", {}, "that md would not load (super_offset is not where it lies)"};
    // Moves super_offset and recomputes the checksum over the role table, so only the position
    // check is left to refuse it.
    cases[16].edit = [](std::string &img) {
        auto *p = reinterpret_cast<uint8_t *>(img.data() + MD_SB12_OFFSET);
        md_put64(p + MD_SB1_SUPER_OFFSET, MD_CREATE_SUPER_OFFSET + MD_CREATE_DATA_OFFSET);
        md_put32(p + MD_SB1_CSUM, md_sb1_csum(p, md_le32(p + MD_SB1_MAX_DEV)));
    };
    // Each case writes the image and applies the edit to the file too. It checks the probe on the
    // buffer, then checks that opening the file fails with the full message.
    for (const refused_case &c : cases) {
        std::string p = write("bad.img", c.member);
        std::string img = test_util::read_all(p);
        if (c.edit) {
            c.edit(img);
            // The open reads the file, so the edited bytes must be written back, not only probed
            // in memory.
            test_util::write_all(p, img);
        }
        md_probe_info pi{};
        EXPECT_EQ(md_probe_buffer(reinterpret_cast<const uint8_t *>(img.data()), img.size(), &pi),
                  c.not_member ? MD_SB_NOT_MEMBER : MD_SB_INVALID)
            << c.what;
        cfg_holder h;
        EXPECT_EQ(open(h, {p}), nullptr);
        // Texts beginning with "has" already name their version and position, and a spare's text
        // stands alone; every other case gets the 1.2 prefix.
        const std::string says = std::string(c.says).rfind("has ", 0) == 0 || c.not_member
                                     ? std::string(c.says)
                                     : sb12 + c.says;
        EXPECT_EQ(h.error(), invalid + ": member [" + p + "] " + says) << c.what;
    }
}

// The data area's bounds: a superblock whose data fills the member up to its superblock (or
// from just after it) loads, with the data area it gives. Linear and raid0 sets do not map the
// per-member size, so theirs is not held against the data size.
TEST_F(MdProbe, DataAreaUpToItsBoundsLoads) {
    // Data areas that end exactly at the member's end or at its superblock, plus two levels whose
    // size exceeds the data size.
    struct bound_case {
        const char *ver;
        uint64_t doff, dsize, size;
        int32_t level;
    };
    // 4 MiB members: 8192 sectors; 1.0 superblock at sector 8176, 0.90 at 8064.
    for (const bound_case &c :
         {bound_case{"1.2", 16, 8176, 8176, 5}, bound_case{"1.1", 8, 8184, 8184, 5},
          bound_case{"1.0", 0, 8176, 8176, 5}, bound_case{"1.0", 2048, 6128, 6000, 5},
          bound_case{"0.90", 0, 8064, 8064, 5}, bound_case{"1.2", 2048, 4000, 6144, -1},
          bound_case{"1.2", 2048, 4000, 6144, 0}}) {
        // 1.2 from sector 16 and 1.1 from sector 8 start just after their superblocks and end at
        // sector 8192. Both 1.0 cases end at sector 8176, the second with a size of 6000 below its
        // data size. Levels -1 and 0 keep size 6144 over a data size of 4000.
        member_spec s;
        s.ver = c.ver;
        s.level = c.level;
        s.doff = c.doff;
        s.dsize = c.dsize;
        s.sbsize = c.size;
        std::vector<uint8_t> img = test_util::read_bytes(write("m.img", s));
        md_probe_info pi{};
        ASSERT_EQ(md_probe_buffer(img.data(), img.size(), &pi), 0) << c.ver << " " << c.doff;
        // 0.90 has no data offset field. Its expected data size of 8064 sectors is the 4128768
        // bytes before its superblock, since the writer ignores dsize there.
        EXPECT_EQ(pi.data_offset, std::string(c.ver) == "0.90" ? 0 : c.doff) << c.ver;
        EXPECT_EQ(pi.data_size, c.dsize) << c.ver;
        EXPECT_EQ(pi.size, c.size) << c.ver;
    }
}

// md's 0.90 loader refuses a superblock whose checksum does not match, as mdadm --examine
// reports it; on a file and on a loop device alike. A set that opens writes its marks with the
// checksum mdadm expects.
TEST_F(MdProbe, Sb090ChecksumIsChecked) {
    // Four passes: a bad and a good checksum, each first on the image file and then through a loop
    // device over it.
    for (bool loop : {false, true}) {
        for (bool bad : {true, false}) {
            SCOPED_TRACE(std::string(loop ? "loop device" : "file") + (bad ? ", bad" : ", good"));
            member_spec s;
            s.ver = "0.90";
            s.level = 1;
            s.layout = 0;
            s.disks = 2;
            s.bad_csum = bad;
            const std::string img = write(bad ? "bad.img" : "good.img", s);
            std::unique_ptr<test_util::loop_device> dev;
            if (loop) {
                // A loop device with 512-byte sectors over the image; an empty device name means
                // none could be set up.
                dev = std::make_unique<test_util::loop_device>(img, 512);
                // GTEST_SKIP returns from the test body, so the remaining passes are skipped too.
                if (dev->dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
            }
            const std::string p = loop ? dev->dev() : img;
            // The examine check is optional. When mdadm is present, its Checksum line must say
            // "expected" for the bad image and "correct" for the good one.
            if (raid_test::have_mdadm()) {
                auto m = raid_test::examine(p);
                EXPECT_NE(m["Checksum"].find(bad ? "expected" : "correct"), std::string::npos)
                    << m["_raw"];
            }
            cfg_holder h;
            h.cfg.type = RAID_TYPE_MDADM;
            h.cfg.flags = OS_O_RW | OS_O_BDEV;
            // A raid1 of two with only this member present; the placeholder keeps the second slot.
            h.members({p, RAID_SLOT_MISSING});
            raid_ctx *r = raid_open(&h.cfg);
            if (bad) {
                EXPECT_EQ(r, nullptr);
                raid_close(r);
                EXPECT_EQ(h.error(), "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): "
                                     "member [" +
                                         p +
                                         "] has a 0.90 superblock at byte 4128768 that md would "
                                         "not load (checksum does not match)");
                // A refused set has nothing written, so the good-image checks below do not apply.
                continue;
            }
            ASSERT_NE(r, nullptr) << h.error();
            // After a write and close, the superblock must read in mdadm as clean with a correct
            // checksum.
            const std::string data(4096, 'x');
            EXPECT_EQ(raid_pwrite(r, data.data(), 4096, 0), 4096) << h.error();
            raid_close(r);
            if (raid_test::have_mdadm()) {
                auto m = raid_test::examine(p);
                EXPECT_NE(m["Checksum"].find("correct"), std::string::npos) << m["_raw"];
                EXPECT_EQ(m["State"], "clean") << m["_raw"];
            }
            // A read-only reopen shows that the rewritten superblock still passes the probe and
            // the written block reads back.
            cfg_holder again;
            again.cfg.type = RAID_TYPE_MDADM;
            again.cfg.flags = OS_O_RO | OS_O_BDEV;
            again.members({p, RAID_SLOT_MISSING});
            r = raid_open(&again.cfg);
            ASSERT_NE(r, nullptr) << again.error();
            std::string back(4096, '\0');
            EXPECT_EQ(raid_pread(r, back.data(), 4096, 0), 4096);
            EXPECT_EQ(back, data);
            raid_close(r);
        }
    }
}

// Superblocks that mdadm --examine accepts (checksum correct) on a 16 MiB member whose data
// area covers them, as md's loaders refuse them.
enum class cover_kind { sb12_offset_0, sb12_offset_wraps, sb10_data_past_it, sb090_size_past_it };

struct cover_case {
    const char *what;
    cover_kind kind;
    const char *says;  // after the member's name
    bool write_at_end; // the 64 KiB the old service wrote over it: the set's last, else its first
    uint64_t sb_at;    // byte position of the superblock on the member
};

// gtest calls this to print a parameter, so failure messages show the case's name instead of its
// bytes.
void PrintTo(const cover_case &c, std::ostream *os) {
    *os << c.what;
}

// 16 MiB is 32768 sectors.
constexpr uint64_t kCoverBytes = 16u << 20;
// (32768 - 16) / 8 * 8 = 32752 sectors, byte 16769024, the 1.0 position on this member.
constexpr uint64_t kCoverSb10 = (kCoverBytes / 512 - 16) / 8 * 8 * 512; // sector 32752

// Builds one member whose superblock passes its checksum but whose data area covers it; make
// writes the result to path.
class MdCover : public MdProbe, public ::testing::WithParamInterface<cover_case> {
  protected:
    // Makes the case's member at path; false when it could not.
    bool make(const cover_case &c, const std::string &path) {
        // The 0.90 case comes from the Python writer, whose output m0.img in dir_ is the same path
        // the test passes in.
        if (c.kind == cover_kind::sb090_size_past_it) {
            member_spec s;
            s.ver = "0.90";
            s.bytes = kCoverBytes;
            s.level = 1;
            s.layout = 0;
            s.disks = 2;
            s.sbsize = kCoverBytes / 512; // 16384 KiB, the whole member
            // The superblock at 16 MiB - 64 KiB = 16711680 leaves 16320 KiB before it, while the
            // size field claims 16384 KiB.
            return test_util::read_all(write("m0.img", s)).size() == kCoverBytes;
        }
        // Member 0 of a raid1 of two made by the set's creator, its superblock edited.
        raid_test::md_files set;
        // A creator failure makes the test stop at its ASSERT_TRUE on make.
        if (!set.make("raid1", 2, 65536, kCoverBytes - raid_test::md_files::kDataOffset))
            return false;
        std::string img = test_util::read_all(set.members[0]);
        auto *sb = reinterpret_cast<uint8_t *>(img.data()) + MD_SB12_OFFSET;
        switch (c.kind) {
        case cover_kind::sb12_offset_0:
            // Data from sector 0 spans sectors 0 to 30720 and so covers the superblock at sectors
            // 8 to 16.
            md_put64(sb + MD_SB1_DATA_OFFSET, 0);
            break;
        case cover_kind::sb12_offset_wraps:
            // Times 512 this is 2^64 + 4096: the superblock's byte, once wrapped.
            md_put64(sb + MD_SB1_DATA_OFFSET, (uint64_t{1} << 55) + 8);
            break;
        default:
            // Moved to where a 1.0 superblock lies, its data from the member's start to its end.
            md_put64(sb + MD_SB1_SUPER_OFFSET, kCoverSb10 / 512);
            md_put64(sb + MD_SB1_DATA_OFFSET, 0);
            // Data size and size of 32768 sectors, the whole member, run from sector 0 across the
            // superblock at sector 32752.
            md_put64(sb + MD_SB1_DATA_SIZE, kCoverBytes / 512);
            md_put64(sb + MD_SB1_SIZE, kCoverBytes / 512);
            break;
        }
        // Recomputed after the edit, so mdadm calls the checksum correct and only the bounds
        // checks refuse the superblock.
        md_put32(sb + MD_SB1_CSUM, md_sb1_csum(sb, md_le32(sb + MD_SB1_MAX_DEV)));
        // The 1.0 case copies the edited superblock to its end position and zeroes the 1.2 copy,
        // so only the one at kCoverSb10 remains.
        if (c.kind == cover_kind::sb10_data_past_it) {
            img.replace(kCoverSb10, MD_SB_BYTES, img, MD_SB12_OFFSET, MD_SB_BYTES);
            img.replace(MD_SB12_OFFSET, MD_SB_BYTES, std::string(MD_SB_BYTES, '\0'));
        }
        // Only the edited copy in img reaches path; the creator's member files are left as they
        // were.
        test_util::write_all(path, img);
        return true;
    }
};

// Refused at open naming the member, on a file and on a loop device alike, and the superblock
// never overwritten: the old service served each and destroyed its superblock with the set's
// first write over it.
TEST_P(MdCover, DataAreaOverItsSuperblockIsRefusedAndNeverWritten) {
    const cover_case c = GetParam();
    const std::string path = dir_.file("m0.img");
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop device" : "file");
        // Rebuilt on each pass, so the loop pass starts from the same bytes as the file pass.
        ASSERT_TRUE(make(c, path));
        std::unique_ptr<test_util::loop_device> dev;
        if (loop) {
            dev = std::make_unique<test_util::loop_device>(path, 512);
            if (dev->dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
        }
        const std::string member = loop ? dev->dev() : path;
        // The superblock's bytes as read through the member, kept to compare after the open.
        const std::string before = test_util::read_all(member).substr(c.sb_at, MD_SB_BYTES);
        // The magic at sb_at shows that the snapshot really holds the superblock before it is
        // compared.
        ASSERT_EQ(md_le32(reinterpret_cast<const uint8_t *>(before.data())), MD_SB_MAGIC);
        if (raid_test::have_mdadm()) {
            auto m = raid_test::examine(member);
            EXPECT_NE(m["Checksum"].find("correct"), std::string::npos) << m["_raw"];
        }
        cfg_holder h;
        h.cfg.type = RAID_TYPE_MDADM;
        h.cfg.flags = OS_O_RW | OS_O_BDEV;
        h.members({member, RAID_SLOT_MISSING});
        raid_ctx *r = raid_open(&h.cfg);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(h.error(), "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): member [" +
                                 member + "] " + c.says);
        // Only if the open was not refused: a 64 KiB write at the set's first or last bytes, as
        // write_at_end picks. The comparison below then still shows whether the superblock
        // survived.
        if (r) {
            const std::string data(65536, 'w');
            const int64_t at = c.write_at_end ? raid_size(r) - 65536 : 0;
            EXPECT_EQ(raid_pwrite(r, data.data(), 65536, at), 65536) << h.error();
            raid_close(r);
        }
        // The superblock must be byte for byte unchanged, whether or not the open was refused.
        EXPECT_TRUE(test_util::read_all(member).substr(c.sb_at, MD_SB_BYTES) == before)
            << "the superblock was overwritten";
        if (raid_test::have_mdadm()) {
            auto m = raid_test::examine(member);
            EXPECT_NE(m["Checksum"].find("correct"), std::string::npos) << m["_raw"];
        }
    }
}

// Each case's what becomes its test name, so all four run as separately named tests.
INSTANTIATE_TEST_SUITE_P(
    Superblocks, MdCover,
    ::testing::Values(
        cover_case{"sb12_data_offset_0", cover_kind::sb12_offset_0,
                   "has a 1.2 superblock at byte 4096 whose data area is not clear of it (data "
                   "sectors 0 to 30720, superblock sectors 8 to 16)",
                   false, MD_SB12_OFFSET},
        cover_case{"sb12_data_offset_wraps", cover_kind::sb12_offset_wraps,
                   "has a 1.2 superblock at byte 4096 whose data area lies beyond any device "
                   "(data offset 36028797018963976, data size 30720 sectors)",
                   false, MD_SB12_OFFSET},
        cover_case{"sb10_data_past_it", cover_kind::sb10_data_past_it,
                   "has a 1.0 superblock at byte 16769024 whose data area is not clear of it (data "
                   "sectors 0 to 32768, superblock sectors 32752 to 32760)",
                   true, kCoverSb10},
        cover_case{"sb090_size_past_it", cover_kind::sb090_size_past_it,
                   "has a 0.90 superblock at byte 16711680 whose used size (size field, 16384 "
                   "KiB) exceeds the room before it (16320 KiB)",
                   true, kCoverBytes - 65536}),
    [](const auto &row) { return std::string(row.param.what); });

// A member access never wraps its byte position: with a data offset whose position in bytes
// passes 2^64 (as no probe now accepts), a write is refused instead of landing on byte 4096,
// the member's superblock.
TEST(MdMemberIo, BytePositionsNeverWrap) {
    // A set that opens normally; its member's data offset is then changed by hand to one no probe
    // would accept.
    raid_test::md_files set;
    ASSERT_TRUE(set.make("raid1", 2, 65536, 1u << 20));
    cfg_holder h;
    h.cfg.type = RAID_TYPE_MDADM;
    h.cfg.flags = OS_O_RW | OS_O_BDEV;
    h.members({set.members[0], RAID_SLOT_MISSING});
    raid_ctx *r = raid_open(&h.cfg);
    ASSERT_NE(r, nullptr) << h.error();
    // Offsets are in sectors (2048 in the tests below), and (2^55 + 8) * 512 is 2^64 + 4096.
    // Wrapped in 64 bits, that is the superblock's byte.
    r->disk[r->disk[0].map].offset = (uint64_t{1} << 55) + 8;
    const std::string data(65536, 'w');
    // The write must be refused or cut short instead of landing on byte 4096.
    EXPECT_NE(raid_pwrite(r, data.data(), 65536, 0), 65536);
    raid_close(r);
    const std::vector<uint8_t> img = test_util::read_bytes(set.members[0]);
    md_probe_info pi{};
    // The probe still accepting the member shows its superblock bytes are intact.
    EXPECT_EQ(md_probe_buffer(img.data(), img.size(), &pi), 0) << "the superblock was overwritten";
}

// Images are listed in role order 2, 0, 1, so disk[role].map must give each role's list position:
// role 0 at 1, role 1 at 2, role 2 at 0.
TEST_F(MdProbe, MembersInAnyOrderAreMappedByRole) {
    std::vector<std::string> paths;
    for (int role : {2, 0, 1}) {
        member_spec s;
        s.role = role;
        paths.push_back(write("r" + std::to_string(role) + ".img", s));
    }
    cfg_holder h;
    raid_ctx *r = open(h, paths);
    ASSERT_NE(r, nullptr) << h.error();
    EXPECT_EQ(r->disk[0].map, 1);
    EXPECT_EQ(r->disk[1].map, 2);
    EXPECT_EQ(r->disk[2].map, 0);
    // Offset and block count are in sectors, taken from the superblock's data offset and size.
    EXPECT_EQ(r->disk[0].offset, 2048u);
    EXPECT_EQ(r->disk[0].blocks, 6144u);
    EXPECT_EQ(r->meta, 12);
    // A raid5 of three holds two members' worth: 6144 * 2 sectors of 512 bytes.
    EXPECT_EQ(raid_size(r), 6144 * 2 * 512);
    raid_names names{};
    ASSERT_EQ(raid_info_names(r, &names), 0);
    EXPECT_STREQ(names.meta, "mdadm_1.2");
    // Layout 2 of level 5 is named raid5_ls, and the 128-sector chunk prints as 64K.
    EXPECT_STREQ(names.level, "raid5_ls");
    char info[128];
    raid_info_text(r, info, sizeof info);
    EXPECT_STREQ(info, "mdadm_1.2 raid5_ls chunk=64K disks=3");
    raid_close(r);
}

// Only roles 0 and 2 are supplied; the set still has three disks from the superblocks' raid_disks.
TEST_F(MdProbe, DegradedSetKeepsUnclaimedRolesMissing) {
    member_spec a, b;
    a.role = 0;
    b.role = 2;
    cfg_holder h;
    raid_ctx *r = open(h, {write("a.img", a), write("b.img", b)});
    ASSERT_NE(r, nullptr) << h.error();
    EXPECT_EQ(r->ndisks, 3);
    // Role 1 has no member, so it gets map -1 and failed -1, while present role 0 has failed 0.
    EXPECT_EQ(r->disk[1].map, -1);
    EXPECT_EQ(r->disk[1].failed, -1);
    EXPECT_EQ(r->disk[0].failed, 0);
    raid_close(r);
}

struct mismatch_case {
    const char *what;
    member_spec second;
    const char *error;
};

// The second member differs from the default first in one field per case, and each case must fail
// the open with its own message.
TEST_F(MdProbe, MembersMustAgree) {
    std::vector<mismatch_case> cases(7);
    cases[0] = {"version", {}, "mdadm metadata version not match"};
    cases[0].second.ver = "1.1";
    cases[1] = {"level", {}, "mdadm level not match"};
    cases[1].second.level = 4;
    cases[2] = {"layout", {}, "mdadm layout not match"};
    cases[2].second.layout = 3;
    cases[3] = {"disks", {}, "mdadm ndisks not match"};
    cases[3].second.disks = 4;
    cases[4] = {"chunk", {}, "mdadm chunk not match"};
    cases[4].second.chunk = 64;
    cases[5] = {"size", {}, "mdadm sb size not match"};
    cases[5].second.sbsize = 6000;
    cases[6] = {"role", {}, "mdadm role 0 claimed by disks 0 and 1"};
    cases[6].second.role = 0;
    for (auto &c : cases) {
        // The second member takes role 1 so only the named field differs. In the role case both
        // keep role 0.
        if (std::string(c.what) != "role") c.second.role = 1;
        member_spec first;
        cfg_holder h;
        // Reusing a.img and b.img rewrites both images for each case.
        raid_ctx *r = open(h, {write("a.img", first), write("b.img", c.second)});
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_EQ(h.error(), c.error);
    }
}

// The geometry comes from the first member present, wherever the placeholder stands.
TEST_F(MdProbe, FirstSlotPlaceholderTakesTheGeometryFromTheNextMember) {
    member_spec a, b;
    a.role = 2;
    b.role = 1;
    cfg_holder h;
    raid_ctx *r = open(h, {RAID_SLOT_MISSING, write("a.img", a), write("b.img", b)});
    ASSERT_NE(r, nullptr) << h.error();
    EXPECT_EQ(r->ndisks, 3);
    EXPECT_EQ(r->meta, 12);
    // Role 0 is unclaimed; role 1 is b.img at position 2, and role 2 is a.img at position 1.
    EXPECT_EQ(r->disk[0].map, -1);
    EXPECT_EQ(r->disk[1].map, 2);
    EXPECT_EQ(r->disk[2].map, 1);
    raid_close(r);
}

// Level -1 with no chunk, layout or size: members are concatenated, so the set's length is the sum
// of their data sizes.
TEST_F(MdProbe, LinearOpensAsJbod) {
    member_spec a, b;
    a.level = b.level = -1;
    a.disks = b.disks = 2;
    a.chunk = b.chunk = 0;
    a.layout = b.layout = 0;
    b.role = 1;
    b.dsize = 5000;
    // Size field 0 is never held against the data size for this level.
    a.sbsize = b.sbsize = 0;
    cfg_holder h;
    raid_ctx *r = open(h, {write("a.img", a), write("b.img", b)});
    ASSERT_NE(r, nullptr) << h.error();
    EXPECT_EQ(r->level, RAID_LEVEL_JBOD);
    EXPECT_EQ(r->raid_blocks, 6144u + 5000u);
    raid_close(r);
}

TEST_F(MdProbe, Raid0OfUnequalMembersUsesZones) {
    // Roles 0..2 with data sizes 6000, 2000 and 4000 sectors, chunk 128: md rounds each to the
    // chunk (5888, 1920, 3968) and lays three zones: 3 x 1920, 2 x 2048, 1 x 1920. Several
    // zones need one of md's two multi-zone layouts; layout 0 names none and is refused.
    const uint64_t sizes[] = {6000, 2000, 4000};
    // The first three images use layout 0 and must be refused.
    std::vector<std::string> refused;
    for (int i = 0; i < 3; i++) {
        member_spec s;
        s.level = 0;
        s.layout = 0;
        s.role = i;
        s.dsize = sizes[i];
        s.sbsize = 0;
        refused.push_back(write("y" + std::to_string(i) + ".img", s));
    }
    cfg_holder h0;
    EXPECT_EQ(open(h0, refused), nullptr);
    EXPECT_EQ(h0.error(), "raid0 layout=0 unsupported for members of different sizes");
    std::vector<std::string> paths;
    // The same sizes with RAID_LAYOUT_RAID0_ALT must open.
    for (int i = 0; i < 3; i++) {
        member_spec s;
        s.level = 0;
        s.layout = RAID_LAYOUT_RAID0_ALT;
        s.role = i;
        s.dsize = sizes[i];
        s.sbsize = 0;
        paths.push_back(write("z" + std::to_string(i) + ".img", s));
    }
    cfg_holder h;
    raid_ctx *r = open(h, paths);
    ASSERT_NE(r, nullptr) << h.error();
    // Rounded down to the 128-sector chunk: 6000 to 46 * 128 = 5888, 2000 to 1920 and 4000 to
    // 3968, 11776 sectors in all.
    EXPECT_EQ(r->raid_blocks, 5888u + 1920u + 3968u);
    ASSERT_EQ(r->nzones, 3);
    EXPECT_EQ(r->zones[0].ndev, 3);
    // Zone 0 stripes all three members up to the smallest, 1920 sectors each.
    EXPECT_EQ(r->zones[0].set_end, 3u * 1920);
    EXPECT_EQ(r->zones[1].ndev, 2);
    EXPECT_EQ(r->zones[1].dev[0], 0);
    // Zone 1 drops member 1 and stripes members 0 and 2 from sector 1920 to 3968 of each. That
    // adds 2 * 2048 and ends at 9856.
    EXPECT_EQ(r->zones[1].dev[1], 2);
    EXPECT_EQ(r->zones[1].dev_start, 1920u);
    EXPECT_EQ(r->zones[1].set_end, 3u * 1920 + 2 * 2048);
    EXPECT_EQ(r->zones[2].ndev, 1);
    EXPECT_EQ(r->zones[2].dev[0], 0);
    // Zone 2 is member 0 alone from sector 3968 to 5888, adding the last 1920.
    EXPECT_EQ(r->zones[2].dev_start, 3968u);
    raid_close(r);
}

// A single-disk raid0 with chunk 0 is refused, and the message names the chunk.
TEST_F(MdProbe, StripedSetWithoutChunkIsRefused) {
    member_spec a;
    a.chunk = 0;
    a.disks = 1;
    a.level = 0;
    cfg_holder h;
    EXPECT_EQ(open(h, {write("a.img", a)}), nullptr);
    EXPECT_EQ(h.error(), "invalid chunk size=0 for raid0");
}

// The state rewrite of every version, read back by the probe and by mdadm, which checks the
// checksum of each.
TEST_F(MdProbe, StateRewriteEveryVersion) {
    // Every pass is checked with mdadm, so without it the test cannot run at all.
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    for (const char *ver : {"1.2", "1.1", "1.0", "0.90"}) {
        member_spec s;
        s.ver = ver;
        s.doff = std::string(ver) == "1.0" ? 0 : s.doff; // data before the superblock
        s.role = 1;
        std::string p = write("m.img", s);
        // The superblock is rewritten in this buffer, and the buffer is written over the file
        // after each change.
        std::vector<uint8_t> img = test_util::read_bytes(p);
        md_probe_info pi{};
        ASSERT_EQ(md_probe_buffer(img.data(), img.size(), &pi), 0) << ver;
        // The writer's images are clean: 1.x through resync_offset all ones, 0.90 through its
        // state word.
        EXPECT_EQ(pi.clean, 1) << ver;
        uint64_t events = pi.events;
        // Active first, then clean, each with events one higher than before.
        for (bool clean : {false, true}) {
            events += 1;
            // pi.sb_offset is the superblock's byte position in the image, so the rewrite edits it
            // in place for the next probe.
            md_sb_set_state(img.data() + pi.sb_offset, pi.meta, clean, events, 1700000000);
            md_probe_info back{};
            ASSERT_EQ(md_probe_buffer(img.data(), img.size(), &back), 0) << ver;
            EXPECT_EQ(back.clean, clean ? 1 : 0) << ver;
            EXPECT_EQ(back.events, events) << ver;
            EXPECT_EQ(back.role, 1) << ver;
            {
                std::ofstream out(p, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char *>(img.data()),
                          static_cast<std::streamsize>(img.size()));
            }
            auto m = raid_test::examine(p);
            EXPECT_EQ(m["State"], clean ? "clean" : "active") << ver << "\n" << m["_raw"];
            // After each rewrite, mdadm must find the checksum correct, whatever the version.
            EXPECT_NE(m["Checksum"].find("- correct"), std::string::npos) << ver << m["_raw"];
            EXPECT_EQ(m["Events"], std::to_string(events)) << ver;
        }
    }
}

// A 0.90 set that was not stopped cleanly resumes at recovery_cp only when the checkpoint
// was written with the superblock's events; a checkpoint the set writes is read back.
TEST_F(MdProbe, Sb090CheckpointNeedsItsEvents) {
    // A default 0.90 image whose state, events and checkpoint are edited directly below.
    member_spec s;
    s.ver = "0.90";
    std::vector<uint8_t> img = test_util::read_bytes(write("m.img", s));
    md_probe_info pi{};
    ASSERT_EQ(md_probe_buffer(img.data(), img.size(), &pi), 0);
    uint8_t *sb = img.data() + pi.sb_offset;
    struct cp_case {
        uint32_t cp_events;
        uint64_t resync_from;
    };
    // A checkpoint whose events equal the superblock's 7 keeps recovery_cp 1000. Events 6 make it
    // stale, and resync starts from 0.
    for (const cp_case &c : {cp_case{7, 1000}, cp_case{6, 0}}) {
        // State 0 leaves the set not clean, as the probe's clean of 0 confirms below.
        md_put32(sb + MD_SB090_STATE, 0);
        md_put32(sb + MD_SB090_EVENTS_LO, 7);
        md_put32(sb + MD_SB090_CP_EVENTS_LO, c.cp_events);
        md_put32(sb + MD_SB090_RECOVERY_CP, 1000);
        // Recomputed after the edits so the probe reads them instead of refusing the checksum.
        md_put32(sb + MD_SB090_CSUM, md_sb090_csum(sb));
        md_probe_info back{};
        ASSERT_EQ(md_probe_buffer(img.data(), img.size(), &back), 0);
        EXPECT_EQ(back.clean, 0);
        EXPECT_EQ(back.resync_from, c.resync_from) << "cp_events " << c.cp_events;
    }
    // The set's own checkpoint write, at 1500 with events 9, must read back as 1500.
    md_sb_set_resync(sb, RAID_META_090, 1500, 9, 1700000000);
    md_probe_info back{};
    ASSERT_EQ(md_probe_buffer(img.data(), img.size(), &back), 0);
    EXPECT_EQ(back.resync_from, 1500u);
    // A checkpoint of 0 written with events 10 reads back as 0.
    md_sb_set_resync(sb, RAID_META_090, 0, 10, 1700000000);
    ASSERT_EQ(md_probe_buffer(img.data(), img.size(), &back), 0);
    EXPECT_EQ(back.resync_from, 0u) << "active";
}

TEST(MdChecksum, OddMaxDevAddsTheHalfWord) {
    uint8_t sb[4096] = {};
    // max_dev 1 makes the checksum span 256 + 2 = 258 bytes: 64 full words, then the half word at
    // byte 256.
    md_put32(sb + MD_SB1_MAX_DEV, 1);
    md_put16(sb + 256, 0xBEEF);
    md_put32(sb, 0xFFFFFFFF);
    md_put32(sb + 4, 0xFFFFFFFF);
    // 0xFFFFFFFF + 0xFFFFFFFF + 1 (max_dev) + 0xBEEF = 0x1_0000_BEEF... folded to 32 bits.
    uint64_t s = 0xFFFFFFFFull * 2 + 1 + 0xBEEF;
    // The sum is 0xFFFFFFFF * 2 + 1 + 0xBEEF = 0x2_0000_BEEE. Folding adds the high 2 to the low
    // 0xBEEE, giving 0xBEF0.
    EXPECT_EQ(md_sb1_csum(sb, 1), static_cast<uint32_t>((s & 0xFFFFFFFF) + (s >> 32)));
}

} // namespace
