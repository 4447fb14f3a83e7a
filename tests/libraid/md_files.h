// md sets made over plain files of a temporary folder, the projects that name them (their
// members in any order, some missing), and the parity check of their members' data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"

namespace raid_test {

// A clean 1.x superblock of one member, written field by field as md's 1.x layout has it
// (mdadm --examine reads it back).
struct sb1 {
    int32_t level;
    int32_t layout;
    int n;                 // the set's members
    int role;              // this member's role (and device number)
    uint32_t chunk;        // sectors
    uint64_t data_offset;  // sectors
    uint64_t data_sectors; // the data area and the per-member size
    uint64_t at;           // bytes: where it lies on its member (its super_offset)
    uint32_t seed;         // the set's uuid
    uint64_t ctime;

    void put(uint8_t *sb) const {
        std::memset(sb, 0, MD_SB_BYTES);
        md_put32(sb + MD_SB1_MAGIC, MD_SB_MAGIC);
        md_put32(sb + MD_SB1_MAJOR, 1);
        for (uint32_t w = 0; w < 4; w++)
            md_put32(sb + MD_SB1_SET_UUID + 4 * w, seed * (2 * w + 3) + w);
        std::memcpy(sb + MD_SB1_SET_NAME, "made:1", 6);
        md_put64(sb + MD_SB1_CTIME, ctime);
        md_put32(sb + MD_SB1_LEVEL, static_cast<uint32_t>(level));
        md_put32(sb + MD_SB1_LAYOUT, static_cast<uint32_t>(layout));
        md_put64(sb + MD_SB1_SIZE, data_sectors);
        md_put32(sb + MD_SB1_CHUNK, chunk);
        md_put32(sb + MD_SB1_RAID_DISKS, static_cast<uint32_t>(n));
        md_put64(sb + MD_SB1_DATA_OFFSET, data_offset);
        md_put64(sb + MD_SB1_DATA_SIZE, data_sectors);
        md_put64(sb + MD_SB1_SUPER_OFFSET, at / RAID_SECTOR_SIZE);
        md_put32(sb + MD_SB1_DEV_NUMBER, static_cast<uint32_t>(role));
        md_put32(sb + MD_SB1_DEVICE_UUID, seed + static_cast<uint32_t>(role));
        md_put64(sb + MD_SB1_UTIME, ctime);
        md_put64(sb + MD_SB1_EVENTS, 1);
        md_put64(sb + MD_SB1_RESYNC_OFFSET, MD_SB1_RESYNC_DONE);
        md_put32(sb + MD_SB1_MAX_DEV, MD_SB1_CREATE_MAX_DEV);
        for (uint32_t k = 0; k < MD_SB1_CREATE_MAX_DEV; k++)
            md_put16(sb + MD_SB1_ROLES_OFF + 2 * k, k < static_cast<uint32_t>(n)
                                                        ? static_cast<uint16_t>(k)
                                                        : static_cast<uint16_t>(MD_ROLE_SPARE));
        md_put32(sb + MD_SB1_CSUM, md_sb1_csum(sb, MD_SB1_CREATE_MAX_DEV));
    }
};

// A clean 0.90 superblock of one member, written field by field as md's 0.90 layout has it
// (mdadm --examine reads it back).
struct sb090 {
    int32_t level;
    int32_t layout;
    int n;             // the set's members
    int role;          // this member's role
    uint32_t chunk;    // bytes
    size_t data_bytes; // the per-member size (a multiple of 1 KiB)
    uint32_t seed;     // the set's uuid
    uint32_t ctime;

    void put(uint8_t *sb) const {
        std::memset(sb, 0, MD_SB_BYTES);
        const uint32_t words[][2] = {
            {MD_SB090_MAGIC, MD_SB_MAGIC},
            {MD_SB090_MINOR_OFF, MD_SB090_MINOR},
            {MD_SB090_SET_UUID0, seed},
            {MD_SB090_CTIME, ctime},
            {MD_SB090_LEVEL, static_cast<uint32_t>(level)},
            {MD_SB090_SIZE, static_cast<uint32_t>(data_bytes / 1024)},
            {MD_SB090_RAID_DISKS - 4, static_cast<uint32_t>(n)}, // nr_disks
            {MD_SB090_RAID_DISKS, static_cast<uint32_t>(n)},
            {MD_SB090_SET_UUID1, seed * 3u + 1},
            {MD_SB090_SET_UUID1 + 4, seed * 5u + 2},
            {MD_SB090_SET_UUID1 + 8, seed * 7u + 3},
            {MD_SB090_UTIME, static_cast<uint32_t>(time(nullptr))},
            {MD_SB090_STATE, MD_SB090_STATE_CLEAN},
            {MD_SB090_ACTIVE_DISKS, static_cast<uint32_t>(n)},
            {MD_SB090_WORKING_DISKS, static_cast<uint32_t>(n)},
            {MD_SB090_EVENTS_LO, 1},
            {MD_SB090_CP_EVENTS_LO, 1},
            {MD_SB090_RECOVERY_CP, ~0u},
            {MD_SB090_LAYOUT, static_cast<uint32_t>(layout)},
            {MD_SB090_CHUNK, chunk},
        };
        for (const auto &w : words)
            md_put32(sb + w[0], w[1]);
        // Every member's descriptor (number, raid_disk, active and in sync), and its own.
        for (int k = 0; k < n; k++) {
            uint8_t *desc = sb + MD_SB090_DISKS + k * MD_SB090_DESC_BYTES;
            md_put32(desc, static_cast<uint32_t>(k));
            md_put32(desc + MD_SB090_DESC_RAID_DISK, static_cast<uint32_t>(k));
            md_put32(desc + MD_SB090_DESC_STATE, MD_SB090_DISK_ACTIVE | 4);
            if (k == role) std::memcpy(sb + MD_SB090_THIS_DISK, desc, MD_SB090_DESC_BYTES);
        }
        md_put32(sb + MD_SB090_CSUM, md_sb090_csum(sb));
    }
};

struct md_files {
    // Where the data starts on every member of a set made here.
    static constexpr size_t kDataOffset = size_t{MD_CREATE_DATA_OFFSET} * RAID_SECTOR_SIZE;
    test_util::temp_dir d{"ktbd_md_files"};
    std::vector<std::string> members;
    size_t data_at = kDataOffset; // where the data starts on the members made here
    uint32_t ctime = 1700000000;  // when make090 and make10 say their sets were made

    // Makes an md set of n members of data_bytes each; false (and a test failure) when it cannot.
    bool make(const char *level, int n, uint32_t chunk, size_t data_bytes) {
        raid_cfg cfg{};
        verr_info err{};
        cfg.errp = &err;
        cfg.disk_list = str_vector_new(STR_VECTOR_OWN);
        for (int i = 0; i < n; i++) {
            members.push_back(d.file("m" + std::to_string(i) + ".img"));
            test_util::write_all(members.back(), std::string(kDataOffset + data_bytes, '\0'));
            str_vector_push_back(cfg.disk_list, members.back().c_str());
        }
        bool ok = raid_init_option(level, &cfg) == 0;
        cfg.chunk = static_cast<int32_t>(chunk);
        ok = ok && mdadm_create(&cfg) == 0;
        EXPECT_TRUE(ok) << level << ": " << err.msg;
        raid_cfg_exit(&cfg);
        return ok;
    }
    // Makes a clean 0.90 set of n members of data_bytes each (a multiple of 64 KiB), written
    // field by field as md's 0.90 layout has it (mdadm --examine reads it back): data from the
    // start of each member, the superblock in the 64 KiB after it. The set's uuid comes from
    // seed.
    void make090(int32_t level, int32_t layout, int n, uint32_t chunk, size_t data_bytes,
                 uint32_t seed) {
        data_at = 0;
        for (int i = 0; i < n; i++) {
            members.push_back(d.file("m" + std::to_string(i) + ".img"));
            std::string img(data_bytes + MD_SB090_RESERVED, '\0');
            sb090{level, layout, n, i, chunk, data_bytes, seed, ctime}.put(
                reinterpret_cast<uint8_t *>(img.data() + data_bytes));
            test_util::write_all(members.back(), img);
        }
    }
    // Makes a clean 0.90 set of sparse members of the given sizes in bytes, written field by
    // field as mdadm writes them (mdadm --examine reads them back): each superblock in the last
    // 64 KiB-aligned 64 KiB of its member, every one with the used size used_bytes (the size
    // field, a multiple of 1 KiB; mdadm writes 0 at linear). The set's uuid comes from seed.
    // Returns where each member's superblock lies (a test failure when a member cannot be made).
    std::vector<uint64_t> make090_sized(int32_t level, int32_t layout, uint32_t chunk,
                                        const std::vector<uint64_t> &member_bytes,
                                        size_t used_bytes, uint32_t seed) {
        data_at = 0;
        std::vector<uint64_t> at;
        const int n = static_cast<int>(member_bytes.size());
        for (int i = 0; i < n; i++) {
            const uint64_t bytes = member_bytes[static_cast<size_t>(i)];
            members.push_back(d.file("m" + std::to_string(i) + ".img"));
            test_util::write_all(members.back(), "");
            std::error_code ec;
            std::filesystem::resize_file(members.back(), bytes, ec);
            at.push_back((bytes & ~uint64_t{0xFFFF}) - 0x10000);
            std::string sb(MD_SB_BYTES, '\0');
            sb090{level, layout, n, i, chunk, used_bytes, seed, ctime}.put(
                reinterpret_cast<uint8_t *>(sb.data()));
            EXPECT_TRUE(!ec && test_util::write_at(members.back(), at.back(), sb))
                << members.back();
        }
        return at;
    }
    // Makes a clean 1.0 set of n members of data_bytes each (a multiple of 4 KiB), written field
    // by field as md's 1.x layout has it (mdadm --examine reads it back): data from the start of
    // each member, the superblock near its end, in the 64 KiB after the data. The set's uuid
    // comes from seed.
    void make10(int32_t level, int32_t layout, int n, uint32_t chunk, size_t data_bytes,
                uint32_t seed) {
        data_at = 0;
        const uint64_t member_bytes = data_bytes + MD_SB090_RESERVED;
        const int64_t at = md_sb10_offset(member_bytes);
        for (int i = 0; i < n; i++) {
            members.push_back(d.file("m" + std::to_string(i) + ".img"));
            std::string img(member_bytes, '\0');
            sb1 sb{level,
                   layout,
                   n,
                   i,
                   chunk / RAID_SECTOR_SIZE,
                   0,
                   data_bytes / RAID_SECTOR_SIZE,
                   static_cast<uint64_t>(at),
                   seed,
                   ctime};
            sb.put(reinterpret_cast<uint8_t *>(img.data() + at));
            test_util::write_all(members.back(), img);
        }
    }
    // A project listing the members in `order`; an index past the members is a missing one.
    std::string project(const std::string &name, const std::vector<int> &order) const {
        std::string text = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
        for (size_t i = 0; i < order.size(); i++) {
            const bool present = order[i] < static_cast<int>(members.size());
            text += std::to_string(i) + "=" +
                    (present ? members[static_cast<size_t>(order[i])] : RAID_SLOT_MISSING) + "\n";
        }
        const std::string p = d.file(name + ".kti");
        test_util::write_all(p, text);
        return p;
    }
    // Marks every member's superblock active, as a set stopped while it was written is left;
    // false (and a test failure) when a superblock does not read back.
    bool mark_active() const { return mark_resync(0); }
    // Marks every member's superblock stopped with its resync at sector from (0: active), as md
    // leaves a set stopped during its resync, its events one up; 1.2 sets made by make, 0.90
    // ones by make090. False (and a test failure) when a superblock does not read back.
    bool mark_resync(uint64_t from) const {
        const bool v090 = data_at == 0;
        for (const std::string &m : members) {
            const std::string whole = test_util::read_all(m);
            const int64_t at = v090 ? md_sb090_offset(whole.size()) : int64_t{MD_SB12_OFFSET};
            std::string sb =
                at < 0 ? std::string() : whole.substr(static_cast<size_t>(at), MD_SB_BYTES);
            auto *p = reinterpret_cast<uint8_t *>(sb.data());
            md_probe_info pi{};
            if (sb.size() != MD_SB_BYTES ||
                (v090 ? md_sb090_check(p, sb.size(), &pi) : md_sb1_check(p, sb.size(), &pi)) != 0) {
                ADD_FAILURE() << "no superblock on " << m;
                return false;
            }
            md_sb_set_resync(p, v090 ? RAID_META_090 : RAID_META_12, from, pi.events + 1,
                             static_cast<uint64_t>(time(nullptr)));
            std::fstream f(m, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(at);
            f.write(sb.data(), static_cast<std::streamsize>(sb.size()));
            if (!f.good()) {
                ADD_FAILURE() << "cannot write " << m;
                return false;
            }
        }
        return true;
    }
    // Every member's data, as the files hold it now.
    std::vector<std::string> data() const {
        std::vector<std::string> m;
        for (const std::string &p : members)
            m.push_back(test_util::read_all(p).substr(data_at));
        return m;
    }
};

// Stripes of chunk bytes of the members' data m whose bytes do not XOR to zero (a single
// parity set whose parity is wrong there).
inline int bad_parity_stripes(const std::vector<std::string> &m, uint32_t chunk) {
    int bad = 0;
    for (size_t s = 0; s < m[0].size(); s += chunk) {
        bool ok = true;
        for (size_t b = s; b < s + chunk && b < m[0].size() && ok; b++) {
            uint8_t x = 0;
            for (const std::string &v : m)
                x ^= static_cast<uint8_t>(v[b]);
            ok = x == 0;
        }
        bad += ok ? 0 : 1;
    }
    return bad;
}

} // namespace raid_test
