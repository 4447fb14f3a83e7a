// Partitioned disks made by sgdisk and sfdisk, then changed behind their backs (GPT checksums
// resealed), each with the partitions the service lists, whether partx lists the same, and the
// sectors that hold tables and must stay byte for byte what they were whatever is written
// through the partitions. One table for every transport: the block layer and ktbd over NBD.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/gpt_fixture.h"
#include "common/test_util.h"

namespace test_util {

constexpr uint64_t kCraftedDiskBytes = 64ull << 20; // 131072 sectors of 512 bytes

// Sectors [start, start + sectors) of 512 bytes.
struct disk_window {
    uint64_t start, sectors;
    bool operator==(const disk_window &o) const { return start == o.start && sectors == o.sectors; }
};

struct crafted_disk {
    const char *what;
    const char *make;   // the command that writes the table, "{}" standing for the image
    const char *change; // Python lines over the image's bytes (gpt_change), or ""
    std::vector<disk_window> windows; // the volumes listed, in vol_idx order
    bool as_partx;                    // partx lists exactly these (extended containers aside)
    const char *refused;              // the text refusing vol_idx = windows.size() + 1
    std::vector<disk_window> tables;  // the sectors that hold the tables
};

// An MBR with a primary partition and an extended one (8192-48191) holding three logical
// partitions whose extended tables lie at 8192, 18192 and 28192.
inline const char *crafted_mbr_make() {
    return "printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=8192,size=40000,type=5\\n"
           "start=10240,size=4096,type=83\\nstart=20240,size=4096,type=83\\n"
           "start=30240,size=4096,type=83\\n' | sfdisk -q {}";
}

// An MBR written by sfdisk over the tables of an earlier use of the disk, which sfdisk leaves
// where they are: an Amiga RDSK/PART pair in sectors 2-3 (partition 384-4095) or an Apple
// driver block at sector 0 with its map in sectors 1-63 (partition 64-4063).
inline std::string crafted_mbr_over(const char *label, const char *part) {
    return std::string("parted -s {} mklabel ") + label + " mkpart primary " + part +
           " && printf 'label: dos\\nstart=2048,size=8192\\nstart=10240,size=30720\\n' | "
           "sfdisk -q {}";
}

inline const std::vector<crafted_disk> &crafted_disks() {
    const disk_window p1{2048, 2048};
    // sgdisk's tables: MBR, primary header and array; backup array and header.
    const std::vector<disk_window> gpt{{0, 34}, {131039, 33}};
    const std::vector<disk_window> mbr{{0, 1}, {8192, 1}, {18192, 1}, {28192, 1}};
    const std::vector<disk_window> logical{
        {2048, 4096}, {10240, 4096}, {20240, 4096}, {30240, 4096}};
    // The primary's usable area and partition 1 run to LBA 131070 over the backup array, the
    // alternate-LBA field pointing away from the backup header, which stays good.
    auto over_backup = [](const char *alt) {
        return std::string("header_set(512, 32, ") + alt +
               ")\nheader_set(512, 48, 131070)\nentry_set(0, 40, 131070, (512,))\n";
    };
    static const std::string alt0 = over_backup("0"), alt1 = over_backup("1");
    static const std::string over_amiga = crafted_mbr_over("amiga", "384s 4095s"),
                             over_apple = crafted_mbr_over("mac", "64s 4063s");
    const std::vector<disk_window> over_mbr{{2048, 8192}, {10240, 30720}};
    static const std::vector<crafted_disk> disks = {
        {"empty GPT", "sgdisk -o {}", "", {}, true, "vol_idx=1 valid values: 1-0", gpt},
        // partx lists the reversed entry with 0 sectors.
        {"GPT entry ending before it begins",
         "sgdisk -n 1:2048:+1M {}",
         "entry_set(0, 32, 3000)\nentry_set(0, 40, 2999)\n",
         {},
         false,
         "vol_idx=1 valid values: 1-0",
         gpt},
        {"GPT entry past the disk's end",
         "sgdisk -n 1:2048:+1M -n 2:8192:+1M {}",
         "entry_set(1, 32, 110000)\nentry_set(1, 40, 163839)\n",
         {p1},
         true,
         "vol_idx=2 valid values: 1-1",
         gpt},
        {"GPT entry up to the last LBA",
         "sgdisk -n 1:2048:+1M -n 2:8192:+1M {}",
         "entry_set(1, 32, 100000)\nentry_set(1, 40, 131071)\n",
         {p1},
         true,
         "vol_idx=2 valid values: 1-1",
         gpt},
        {"GPT entry from LBA 1",
         "sgdisk -n 1:2048:+1M -n 2:8192:+1M {}",
         "entry_set(1, 32, 1)\nentry_set(1, 40, 2047)\n",
         {p1},
         true,
         "vol_idx=2 valid values: 1-1",
         gpt},
        {"GPT backup's own LBA wrong",
         "sgdisk -n 1:2048:+1M {}",
         "d[512:1024] = bytes(512)\nheader_set(len(d) - 512, 24, 1000)\n",
         {},
         true,
         "GPT damaged: primary no header, backup own LBA 1000 is not 131071",
         gpt},
        // partx lists 2048-131070, over the backup array.
        {"GPT alternate LBA 0, usable area over the backup array",
         "sgdisk -n 1:2048:+1M {}",
         alt0.c_str(),
         {},
         false,
         "vol_idx=1 valid values: 1-0",
         gpt},
        {"GPT alternate LBA 1, usable area over the backup array",
         "sgdisk -n 1:2048:+1M {}",
         alt1.c_str(),
         {},
         false,
         "vol_idx=1 valid values: 1-0",
         gpt},
        {"GPT backup array moved into free space at LBA 100000",
         "sgdisk -n 1:2048:+1M {}",
         "h = len(d) - 512\nalba = struct.unpack_from('<Q', d, h + 72)[0]\n"
         "d[100000 * 512:100032 * 512] = d[alba * 512:(alba + 32) * 512]\n"
         "d[alba * 512:(alba + 32) * 512] = bytes(32 * 512)\nheader_set(h, 72, 100000)\n",
         {p1},
         true,
         "vol_idx=2 valid values: 1-1",
         {{0, 34}, {100000, 32}, {131071, 1}}},
        {"MBR logical partition at relative start 0, over its own extended table",
         crafted_mbr_make(),
         "mbr_set(8192, 0, start=0)\n",
         {logical[0], logical[2], logical[3]},
         true,
         "vol_idx=4 valid values: 1-3",
         mbr},
        {"MBR logical partition past its extended partition and the disk",
         crafted_mbr_make(),
         "mbr_set(28192, 0, size=200000)\n",
         {logical[0], logical[1], logical[2]},
         true,
         "vol_idx=4 valid values: 1-3",
         mbr},
        {"MBR logical partition past its extended partition",
         crafted_mbr_make(),
         "mbr_set(28192, 0, size=20000)\n",
         {logical[0], logical[1], logical[2]},
         true,
         "vol_idx=4 valid values: 1-3",
         mbr},
        // partx lists the partition 10240-22239 over the table at 18192.
        {"MBR logical partition over the next extended table",
         crafted_mbr_make(),
         "mbr_set(8192, 0, size=12000)\n",
         {logical[0], logical[2], logical[3]},
         false,
         "vol_idx=4 valid values: 1-3",
         mbr},
        {"MBR extended tables 8192 -> 18192 -> 28192 -> 18192", crafted_mbr_make(),
         "mbr_set(28192, 1, start=10000, size=6144, type=5)\n", logical, true,
         "vol_idx=5 valid values: 1-4", mbr},
        // partx lists the primary partitions over the tables.
        {"MBR primary partition from sector 0, over the MBR",
         crafted_mbr_make(),
         "mbr_set(0, 0, start=0, size=6144)\n",
         {logical[1], logical[2], logical[3]},
         false,
         "vol_idx=4 valid values: 1-3",
         mbr},
        {"MBR primary partition over the first extended table",
         crafted_mbr_make(),
         "mbr_set(0, 0, size=8192)\n",
         {logical[1], logical[2], logical[3]},
         false,
         "vol_idx=4 valid values: 1-3",
         mbr},
        {"MBR primary partition over the second extended table",
         crafted_mbr_make(),
         "mbr_set(0, 0, start=18000, size=1000)\n",
         {logical[1], logical[2], logical[3]},
         false,
         "vol_idx=4 valid values: 1-3",
         mbr},
        {"MBR over an Amiga table left from an earlier use",
         over_amiga.c_str(),
         "",
         over_mbr,
         true,
         "vol_idx=3 valid values: 1-2",
         {{0, 4}}},
        {"MBR over an Apple map left from an earlier use",
         over_apple.c_str(),
         "",
         over_mbr,
         true,
         "vol_idx=3 valid values: 1-2",
         {{0, 64}}},
    };
    return disks;
}

// Writes disk c into img (a new 64 MiB file). True on success.
inline bool crafted_disk_make(const crafted_disk &c, const std::string &img) {
    std::string make = c.make;
    for (size_t at = make.find("{}"); at != std::string::npos; at = make.find("{}", at))
        make.replace(at, 2, shq(img));
    int st = -1;
    run("rm -f " + shq(img) + " && truncate -s " + std::to_string(kCraftedDiskBytes) + " " +
            shq(img) + " && " + make + " >/dev/null 2>&1",
        &st);
    return st == 0 && (!*c.change || gpt_change(img, c.change));
}

// The bytes of disk c's table sectors in img.
inline std::string crafted_disk_tables(const crafted_disk &c, const std::string &img) {
    std::string t;
    for (const disk_window &w : c.tables)
        t += read_range(img, w.start * 512, w.sectors * 512);
    return t;
}

// What a write through a partition must leave unchanged: the table sectors, what sgdisk -v
// says and what partx lists.
struct crafted_disk_state {
    std::string tables, verify, partx;
    bool operator==(const crafted_disk_state &o) const {
        return tables == o.tables && verify == o.verify && partx == o.partx;
    }
};

inline crafted_disk_state crafted_disk_state_of(const crafted_disk &c, const std::string &img) {
    return {crafted_disk_tables(c, img), run("sgdisk -v " + shq(img) + " 2>&1"),
            run("partx -g " + shq(img) + " 2>&1")};
}

// The bytes written at the start and at the end of volume vol_idx (1-based).
constexpr uint64_t kCraftedWrite = 16384;
inline std::string crafted_disk_pattern(size_t vol_idx, bool end) {
    return std::string(kCraftedWrite, (char)((end ? 'a' : 'A') + vol_idx));
}

// Whether img holds each window's patterns at its two ends.
inline bool crafted_disk_written(const crafted_disk &c, const std::string &img) {
    for (size_t i = 0; i < c.windows.size(); i++) {
        const uint64_t start = c.windows[i].start * 512, end = start + c.windows[i].sectors * 512;
        if (read_range(img, start, kCraftedWrite) != crafted_disk_pattern(i + 1, false) ||
            read_range(img, end - kCraftedWrite, kCraftedWrite) !=
                crafted_disk_pattern(i + 1, true))
            return false;
    }
    return true;
}

// Whether each window of img was written whole: its pattern at the start up to the last
// kCraftedWrite bytes, which hold the pattern of its end.
inline bool crafted_disk_filled(const crafted_disk &c, const std::string &img) {
    for (size_t i = 0; i < c.windows.size(); i++) {
        const uint64_t start = c.windows[i].start * 512, bytes = c.windows[i].sectors * 512;
        const std::string got = read_range(img, start, bytes);
        if (got != std::string(bytes - kCraftedWrite, (char)('A' + i + 1)) +
                       crafted_disk_pattern(i + 1, true))
            return false;
    }
    return true;
}

// A digest of every byte of img outside the windows of disk c.
inline size_t crafted_disk_outside(const crafted_disk &c, const std::string &img) {
    std::vector<disk_window> w = c.windows;
    std::sort(w.begin(), w.end(),
              [](const disk_window &a, const disk_window &b) { return a.start < b.start; });
    std::string rest;
    uint64_t at = 0;
    for (const disk_window &x : w) {
        if (x.start * 512 > at) rest += read_range(img, at, x.start * 512 - at);
        at = std::max(at, (x.start + x.sectors) * 512);
    }
    if (at < kCraftedDiskBytes) rest += read_range(img, at, kCraftedDiskBytes - at);
    return std::hash<std::string>{}(rest);
}

// partx's partitions of img, extended containers left out; none when it trusts no table.
inline std::vector<disk_window> partx_windows(const std::string &img) {
    std::string out = run("partx -g -o START,SECTORS,TYPE " + shq(img) + " 2>/dev/null");
    std::vector<disk_window> r;
    std::istringstream in(out);
    unsigned long long start, size;
    std::string type;
    while (in >> start >> size >> type)
        if (type != "0x5" && type != "0xf" && type != "0x85") r.push_back({start, size});
    return r;
}

} // namespace test_util
