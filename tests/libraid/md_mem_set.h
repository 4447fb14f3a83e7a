// md sets over memory members for the tests of the clean and active marks, the event counts
// and the resync: made with mdadm_create, opened with a member left out, their superblocks read
// back by the probe and by mdadm --examine.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/md_examine.h"
#include "libraid/raid_mem_ops.h"

namespace raid_test {

constexpr uint64_t kMemberBytes = 2u << 20; // 1 MiB of metadata, 1 MiB of data
constexpr uint64_t kDataOffset = 1u << 20;
constexpr int32_t kChunk = 4096;

struct raid_closer {
    void operator()(raid_ctx *c) const { raid_close(c); }
};
using raid_ptr = std::unique_ptr<raid_ctx, raid_closer>;

// Clears the stop point however the test ends.
struct stop_guard {
    ~stop_guard() { stop_point() = {}; }
};

inline std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

struct md_mem_set {
    std::string prefix;
    int n;
    std::vector<std::string> names;

    md_mem_set(const char *level, int members, const std::string &name,
               uint64_t member_bytes = kMemberBytes)
        : prefix(name), n(members) {
        for (int i = 0; i < n; i++) {
            names.push_back("/mem/" + prefix + std::to_string(i)); // absolute: taken as it is
            add_dev(names.back(), member_bytes);
        }
        cfg_holder h;
        EXPECT_EQ(raid_init_option(level, &h.cfg), 0);
        h.cfg.chunk = kChunk;
        h.cfg.ops = mem_ops;
        h.members(names);
        EXPECT_EQ(mdadm_create(&h.cfg), 0) << h.error();
    }
    ~md_mem_set() {
        for (const auto &m : names)
            devs().erase(m);
    }
    // Opens the set, with member `missing` left out (its placeholder listed last).
    raid_ptr open(cfg_holder &h, uint32_t flags, int missing = -1) const {
        std::vector<std::string> list;
        for (int i = 0; i < n; i++)
            if (i != missing) list.push_back(names[static_cast<size_t>(i)]);
        if (missing >= 0) list.push_back(RAID_SLOT_MISSING);
        h.cfg.type = RAID_TYPE_MDADM;
        h.cfg.flags = flags;
        h.cfg.ops = mem_ops;
        h.members(list);
        return raid_ptr(raid_open(&h.cfg));
    }
    // What member i's superblock says.
    md_probe_info sb(int i) const {
        const auto &d = devs().at(names[static_cast<size_t>(i)])->data;
        md_probe_info pi{};
        EXPECT_EQ(md_probe_buffer(d.data(), d.size(), &pi), 0);
        return pi;
    }
    // mdadm --examine of member i, from a copy of the member in dir.
    std::map<std::string, std::string> examine_member(const test_util::temp_dir &dir, int i) const {
        const auto &d = devs().at(names[static_cast<size_t>(i)])->data;
        const std::string path = dir.file(prefix + std::to_string(i) + ".img");
        test_util::write_all(path, std::string(d.begin(), d.end()));
        return examine(path);
    }
    // mdadm --examine of every member says state.
    void expect_examined(const test_util::temp_dir &dir, const char *state) const {
        for (int i = 0; i < n; i++) {
            auto ex = examine_member(dir, i);
            EXPECT_EQ(ex["State"], state) << ex["_raw"];
        }
    }
    // Opens the set writable and waits for the resync it starts; the close marks it clean.
    void resync() const {
        cfg_holder h;
        raid_ptr r = open(h, OS_O_RW | OS_O_BDEV);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(raid_resync_wait(r.get()), 0);
    }
    void expect_marks(int clean, uint64_t events, const char *when) const {
        for (int i = 0; i < n; i++) {
            md_probe_info pi = sb(i);
            EXPECT_EQ(pi.clean, clean) << when << " member " << i;
            EXPECT_EQ(pi.events, events) << when << " member " << i;
        }
    }
};

// Opens a project as a served connection does: through the block layer, read-write.
inline raid_ptr open_served(cfg_holder &h, const std::string &project,
                            const char *type = "raid_mdadm") {
    h.cfg.flags = OS_O_RW | OS_O_BDEV;
    h.cfg.ops = raid_ops_block;
    if (raid_load_conf(project.c_str(), type, &h.cfg) != 0) return nullptr;
    return raid_ptr(raid_open(&h.cfg));
}

// Writes data at byte at of the set; a fatal failure when the set did not take all of it.
inline void write_all_of(raid_ctx *r, const std::string &data, uint64_t at = 0) {
    ASSERT_EQ(
        raid_pwrite(r, data.data(), static_cast<uint32_t>(data.size()), static_cast<int64_t>(at)),
        static_cast<int32_t>(data.size()));
}

// Reads the whole set and counts the bytes that differ from want (all of them when the read
// fails).
inline size_t wrong_bytes(raid_ctx *r, const std::string &want) {
    std::string back(want.size(), '\0');
    if (raid_pread(r, back.data(), static_cast<uint32_t>(back.size()), 0) !=
        static_cast<int32_t>(back.size()))
        return want.size();
    size_t bad = 0;
    for (size_t i = 0; i < back.size(); i++)
        bad += back[i] != want[i];
    return bad;
}

constexpr uint32_t kRW = OS_O_RW | OS_O_BDEV;
constexpr uint32_t kRO = OS_O_RO | OS_O_BDEV;

// Reads the set with each member left out in turn, from member `from` on (-1: first the whole
// set), and expects data every time.
inline void expect_reads_without_each_member(const md_mem_set &set, const std::string &data,
                                             int from = -1) {
    for (int m = from; m < set.n; m++) {
        cfg_holder h;
        raid_ptr r = set.open(h, kRO, m);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(wrong_bytes(r.get(), data), 0u) << "without member " << m;
    }
}

} // namespace raid_test
