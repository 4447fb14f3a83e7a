// Volume windows of partition tables written by sfdisk: every vol_idx opens exactly the
// range `sfdisk -J` reports, and nothing outside it is read or written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crafted_disks.h"
#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"

namespace {

using test_util::read_all;
using test_util::temp_dir;

struct part {
    uint64_t start, size; // in bytes
};

// The partitions as sfdisk lists them, in its order (which is the table's order).
std::vector<part> sfdisk_parts(const std::string &img, uint32_t sector) {
    std::string out = test_util::py("import json, subprocess\n"
                                    "j = json.loads(subprocess.run(['sfdisk', '-J', '" +
                                    img +
                                    "'], capture_output=True, text=True).stdout)\n"
                                    "for p in j['partitiontable']['partitions']:\n"
                                    "    if p.get('type') in ('5', 'f', '85'): continue\n"
                                    "    print(p['start'], p['size'])\n");
    std::vector<part> v;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t e = out.find('\n', pos);
        if (e == std::string::npos) e = out.size();
        std::string line = out.substr(pos, e - pos);
        size_t sp = line.find(' ');
        if (sp != std::string::npos)
            v.push_back({std::stoull(line.substr(0, sp)) * sector,
                         std::stoull(line.substr(sp + 1)) * sector});
        pos = e + 1;
    }
    return v;
}

bool make_image(const std::string &img, uint64_t size, const std::string &script,
                const std::string &extra = "") {
    if (system("command -v sfdisk >/dev/null 2>&1") != 0) return false;
    int st = 0;
    test_util::run("truncate -s " + std::to_string(size) + " " + test_util::shq(img), &st);
    if (st != 0) return false;
    test_util::run("printf " + test_util::shq(script) + " | sfdisk -q " + extra + " " +
                       test_util::shq(img) + " >/dev/null 2>&1",
                   &st);
    return st == 0;
}

// Volume vol_idx of img opened writable, after checking that its window is want; NULL (with
// the failure reported) when it does not open.
bd_dev *open_volume(const std::string &img, size_t vol_idx, const part &want) {
    const std::string s = img + "?vol_idx=" + std::to_string(vol_idx);
    verr_info err{};
    bd_dev *d = bd_open2(s.c_str(), OS_O_RW, &err);
    EXPECT_NE(d, nullptr) << s << ": " << verr_info_str(&err);
    bd_volume v{};
    if (d) {
        EXPECT_EQ(bd_get_volume(d, &v), 0);
    }
    EXPECT_EQ(v.start, want.start) << s;
    EXPECT_EQ(v.size, want.size) << s;
    return d;
}

TEST(BdVolume, MsdosWithLogicalPartitions) {
    temp_dir t;
    const std::string img = t.file("mbr.img");
    if (!make_image(img, 64 << 20, "label: dos\n,8M,83\n,8M,83\n,,5\n,6M,83\n,6M,83\n,,83\n"))
        GTEST_SKIP() << "sfdisk not usable";
    std::vector<part> parts = sfdisk_parts(img, 512);
    ASSERT_EQ(parts.size(), 5u);
    for (size_t i = 0; i < parts.size(); i++) {
        bd_dev *d = open_volume(img, i + 1, parts[i]);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(bd_size(d), (int64_t)parts[i].size);
        // The volume's first and last sectors, and nothing past its end.
        std::string tag = "vol" + std::to_string(i + 1);
        std::string first(512, 'A' + (char)i), last(512, 'a' + (char)i);
        ASSERT_EQ(bd_pwrite(d, first.data(), 512, 0), 512);
        ASSERT_EQ(bd_pwrite(d, last.data(), 512, (int64_t)parts[i].size - 512), 512);
        EXPECT_EQ(bd_pwrite(d, last.data(), 512, (int64_t)parts[i].size), -1);
        EXPECT_EQ(bd_pwrite(d, last.data(), 513, (int64_t)parts[i].size - 512), -1);
        EXPECT_EQ(bd_pread(d, last.data(), 1, (int64_t)parts[i].size), -1);
        bd_close(d);
    }
    const std::string raw = read_all(img);
    for (size_t i = 0; i < parts.size(); i++) {
        EXPECT_EQ(raw.substr(parts[i].start, 512), std::string(512, 'A' + (char)i)) << i;
        EXPECT_EQ(raw.substr(parts[i].start + parts[i].size - 512, 512),
                  std::string(512, 'a' + (char)i))
            << i;
        // The neighbours' bytes next to each window are untouched (zero, or a table sector).
        EXPECT_NE(raw.substr(parts[i].start + parts[i].size, 512), std::string(512, 'a' + (char)i));
    }
    verr_info err{};
    EXPECT_EQ(bd_open2((img + "?vol_idx=6").c_str(), OS_O_RO, &err), nullptr);
    EXPECT_STREQ(err.msg, "vol_idx=6 valid values: 1-5");
    EXPECT_EQ(err.code, BD_ERR_INVALID_PARAM);
}

// A partitioned disk embedded at 1 MiB of a larger file: with sector_offset the table is
// read at the window's start, and each volume starts at its partition's start plus the window.
TEST(BdVolume, EmbeddedDiskTableIsReadInsideTheSectorOffsetWindow) {
    temp_dir t;
    for (const char *label : {"dos", "gpt"}) {
        const std::string disk = t.file(std::string(label) + ".disk");
        if (!make_image(disk, 8 << 20, "label: " + std::string(label) + "\n,2M\n,3M\n"))
            GTEST_SKIP() << "sfdisk not usable";
        std::vector<part> parts = sfdisk_parts(disk, 512);
        ASSERT_EQ(parts.size(), 2u);
        // Each partition filled with its own bytes, then the disk put at 1 MiB of a 10 MiB file.
        std::string bytes = read_all(disk);
        for (size_t i = 0; i < parts.size(); i++)
            for (uint64_t k = 0; k < parts[i].size; k++)
                bytes[parts[i].start + k] = static_cast<char>('a' + i * 7 + k % 5);
        const std::string img = t.file(std::string(label) + ".img");
        write_all(img, std::string(1 << 20, '\0') + bytes + std::string(1 << 20, '\0'));
        for (size_t i = 0; i < parts.size(); i++) {
            const std::string s = img + "?sector_offset=2048&vol_idx=" + std::to_string(i + 1);
            verr_info err{};
            bd_dev *d = bd_open2(s.c_str(), OS_O_RO, &err);
            ASSERT_NE(d, nullptr) << s << ": " << verr_info_str(&err);
            bd_volume v;
            ASSERT_EQ(bd_get_volume(d, &v), 0);
            EXPECT_EQ(v.start, (1u << 20) + parts[i].start) << s;
            EXPECT_EQ(v.size, parts[i].size) << s;
            ASSERT_EQ(bd_size(d), static_cast<int64_t>(parts[i].size)) << s;
            std::string got(parts[i].size, '\0');
            ASSERT_EQ(bd_pread(d, got.data(), static_cast<uint32_t>(got.size()), 0),
                      static_cast<int32_t>(got.size()))
                << s;
            EXPECT_TRUE(got == bytes.substr(parts[i].start, parts[i].size)) << s;
            bd_close(d);
        }
    }
    // A read-only open of a volume is still read-only.
    verr_info err{};
    bd_dev *d = bd_open2((t.file("gpt.img") + "?sector_offset=2048&vol_idx=1&flags=rw").c_str(),
                         OS_O_RO, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    EXPECT_EQ(bd_pwrite(d, "x", 1, 0), -1);
    EXPECT_EQ(bd_get_last_errno(d), BD_ERR_ACCESS_DENIED);
    uint64_t len = 1;
    EXPECT_EQ(bd_ftruncate(d, len), -1);
    bd_close(d);
}

// Disks whose tables were changed behind sgdisk's and sfdisk's backs: every volume that opens
// has the window the table gives it (partx's, where the service agrees with partx) and is
// written at its two ends; afterwards the table sectors are byte for byte what they were, and
// sgdisk -v and partx say what they said before.
TEST(BdVolume, WindowsNeverReachTheTables) {
    if (system("command -v sgdisk >/dev/null && command -v partx >/dev/null") != 0)
        GTEST_SKIP() << "sgdisk or partx missing";
    temp_dir t;
    for (const test_util::crafted_disk &c : test_util::crafted_disks()) {
        SCOPED_TRACE(c.what);
        const std::string img = t.file("disk.img");
        ASSERT_TRUE(test_util::crafted_disk_make(c, img));
        const auto before = test_util::crafted_disk_state_of(c, img);
        EXPECT_EQ(test_util::partx_windows(img) == c.windows, c.as_partx) << before.partx;
        for (size_t i = 0; i < c.windows.size(); i++) {
            bd_dev *d =
                open_volume(img, i + 1, {c.windows[i].start * 512, c.windows[i].sectors * 512});
            if (!d) continue; // reported by open_volume
            const int64_t n = test_util::kCraftedWrite;
            EXPECT_EQ(bd_pwrite(d, test_util::crafted_disk_pattern(i + 1, false).data(), n, 0), n);
            EXPECT_EQ(bd_pwrite(d, test_util::crafted_disk_pattern(i + 1, true).data(), n,
                                bd_size(d) - n),
                      n);
            bd_close(d);
        }
        // The next index is refused, however much of the disk it would have reached.
        const std::string s = img + "?vol_idx=" + std::to_string(c.windows.size() + 1);
        verr_info err{};
        bd_dev *d = bd_open2(s.c_str(), OS_O_RW, &err);
        if (d) {
            const std::string w(512, 'W');
            bd_pwrite(d, w.data(), 512, 0);
            bd_pwrite(d, w.data(), 512, bd_size(d) - 512);
            bd_close(d);
            ADD_FAILURE() << s << " opened";
        } else {
            EXPECT_STREQ(err.msg, c.refused);
        }
        EXPECT_TRUE(test_util::crafted_disk_written(c, img));
        const auto after = test_util::crafted_disk_state_of(c, img);
        EXPECT_TRUE(after.tables == before.tables);
        EXPECT_EQ(after.verify, before.verify);
        EXPECT_EQ(after.partx, before.partx);
    }
}

} // namespace
