// Several opens of one parity set written at once, as NBD connections do: each writer owns one
// data chunk of every stripe and rewrites random sectors of it thousands of times. Afterwards
// every byte reads back as its writer last wrote it, the parity of every stripe holds (the
// members XOR to zero), and so does every read with one member (raid6: two) out of service.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/raid_mem_ops.h"

namespace {

constexpr uint32_t kChunk = 4096; // bytes: 8 sectors
constexpr uint32_t kStripes = 32; // few stripes: writers meet in them often
constexpr int kWrites = 5000;     // per writer

struct writers_case {
    const char *level_name;
    int members;
    int parities;
};

class RaidWriters : public ::testing::TestWithParam<writers_case> {};

raid_ctx *open_set(const writers_case &wc, const std::vector<std::string> &members,
                   std::string *err) {
    raid_test::cfg_holder h;
    if (raid_init_option(wc.level_name, &h.cfg) != 0) return nullptr;
    h.cfg.type = RAID_TYPE_RAW;
    h.cfg.chunk = kChunk;
    h.cfg.flags = OS_O_RW;
    h.members(members);
    raid_ctx *ctx = raid_open(&h.cfg);
    if (!ctx) *err = h.error();
    return ctx;
}

TEST_P(RaidWriters, ParityAndEveryByteHoldAfterConcurrentWriters) {
    const writers_case wc = GetParam();
    const int data = wc.members - wc.parities;
    test_util::temp_dir dir;
    std::vector<std::string> members;
    for (int i = 0; i < wc.members; i++) {
        members.push_back(dir.file("m" + std::to_string(i) + ".img"));
        std::ofstream(members.back()).close();
        ASSERT_EQ(0, truncate(members.back().c_str(), kStripes * kChunk));
    }
    const uint64_t width = static_cast<uint64_t>(kChunk) * data; // set bytes per stripe
    const uint64_t size = width * kStripes;
    std::vector<uint8_t> expect(size, 0);

    std::vector<raid_ctx *> opens;
    for (int k = 0; k < data; k++) {
        std::string err;
        opens.push_back(open_set(wc, members, &err));
        ASSERT_NE(nullptr, opens.back()) << err;
    }
    std::latch start(data);
    std::vector<int> failures(data, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < data; k++) {
        threads.emplace_back([&, k] {
            std::mt19937 rnd(static_cast<uint32_t>(k + 1));
            uint8_t sector[RAID_SECTOR_SIZE];
            start.arrive_and_wait();
            for (int i = 0; i < kWrites; i++) {
                const uint64_t off = rnd() % kStripes * width + static_cast<uint64_t>(k) * kChunk +
                                     rnd() % (kChunk / RAID_SECTOR_SIZE) * RAID_SECTOR_SIZE;
                memset(sector, static_cast<int>(rnd() & 0xff), sizeof sector);
                if (raid_pwrite(opens[k], sector, sizeof sector, static_cast<int64_t>(off)) !=
                    static_cast<int32_t>(sizeof sector))
                    failures[k]++;
                // Each writer owns its chunks: its last write of a sector is what stays.
                memcpy(expect.data() + off, sector, sizeof sector);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (raid_ctx *c : opens)
        raid_close(c);
    for (int k = 0; k < data; k++)
        EXPECT_EQ(failures[k], 0) << "writer " << k;

    // Every byte through a new open.
    std::string err;
    raid_ctx *ctx = open_set(wc, members, &err);
    ASSERT_NE(nullptr, ctx) << err;
    std::vector<uint8_t> back(size);
    ASSERT_EQ(static_cast<int32_t>(size),
              raid_pread(ctx, back.data(), static_cast<uint32_t>(size), 0));
    raid_close(ctx);
    EXPECT_TRUE(back == expect) << "bytes lost";

    if (wc.parities == 1) {
        std::vector<std::vector<uint8_t>> m;
        for (const auto &p : members)
            m.push_back(test_util::read_bytes(p));
        uint32_t bad = 0;
        for (uint32_t s = 0; s < kStripes; s++) {
            bool ok = true;
            for (uint32_t b = s * kChunk; b < (s + 1) * kChunk && ok; b++) {
                uint8_t x = 0;
                for (const auto &v : m)
                    x ^= v[b];
                ok = x == 0;
            }
            if (!ok) bad++;
        }
        EXPECT_EQ(bad, 0u) << "stripes with wrong parity";
    }

    // Reads with members left out rebuild from the parity written.
    std::vector<std::vector<int>> left_out;
    for (int i = 0; i < wc.members; i++) {
        left_out.push_back({i});
        for (int j = i + 1; wc.parities == 2 && j < wc.members; j++)
            left_out.push_back({i, j});
    }
    for (const auto &out : left_out) {
        // One member is left out at open; a second (raid6) is failed afterwards, as the open
        // takes one missing member at most.
        std::vector<std::string> degraded = members;
        degraded[out[0]] = RAID_SLOT_MISSING;
        raid_ctx *d = open_set(wc, degraded, &err);
        ASSERT_NE(nullptr, d) << err;
        if (out.size() > 1) {
            ASSERT_EQ(0, disk_array_fail_disk(d, out[1]));
        }
        std::fill(back.begin(), back.end(), 0);
        EXPECT_EQ(static_cast<int32_t>(size),
                  raid_pread(d, back.data(), static_cast<uint32_t>(size), 0));
        raid_close(d);
        EXPECT_TRUE(back == expect) << "degraded read wrong without member " << out[0]
                                    << (out.size() > 1 ? " and " + std::to_string(out[1]) : "");
    }
}

// Two opens of one raid1 set, meeting in each pair of sectors in turn: one patches the head of
// the first sector, the other writes that sector whole and the head of the next. The whole
// write never lands between the patch's read and its write-back: the bytes only it covers stay
// and the mirrors agree.
TEST(RaidWholeWriter, KeepsAPatchOfItsSectorFromUndoingIt) {
    constexpr uint32_t kPairs = 2048;
    constexpr uint32_t kPair = 2 * RAID_SECTOR_SIZE;
    constexpr uint32_t kLens[2] = {401, 877}; // a patch; a whole sector and a patch
    test_util::temp_dir dir;
    std::vector<std::string> members;
    for (int i = 0; i < 2; i++) {
        members.push_back(dir.file("m" + std::to_string(i) + ".img"));
        std::ofstream(members.back()).close();
        ASSERT_EQ(0, truncate(members.back().c_str(), kPairs * kPair));
    }
    const writers_case wc{"raid1", 2, 0};
    raid_ctx *opens[2];
    for (raid_ctx *&c : opens) {
        std::string err;
        c = open_set(wc, members, &err);
        ASSERT_NE(nullptr, c) << err;
    }
    // What each writer wrote at each pair: its byte.
    std::vector<uint8_t> wrote[2] = {std::vector<uint8_t>(kPairs), std::vector<uint8_t>(kPairs)};
    std::barrier pair_start(2);
    int failures[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; k++) {
        threads.emplace_back([&, k] {
            std::mt19937 rnd(static_cast<uint32_t>(k + 1));
            uint8_t buf[kPair];
            for (uint32_t j = 0; j < kPairs; j++) {
                const uint8_t fill = static_cast<uint8_t>((rnd() % 127 + 1) * 2 + k);
                memset(buf, fill, sizeof buf);
                pair_start.arrive_and_wait();
                if (raid_pwrite(opens[k], buf, kLens[k], static_cast<int64_t>(j) * kPair) !=
                    static_cast<int32_t>(kLens[k]))
                    failures[k]++;
                wrote[k][j] = fill;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (raid_ctx *c : opens)
        raid_close(c);
    EXPECT_EQ(failures[0] + failures[1], 0);
    const std::vector<uint8_t> m0 = test_util::read_bytes(members[0]);
    EXPECT_TRUE(m0 == test_util::read_bytes(members[1])) << "the mirrors differ";
    uint32_t lost = 0;
    for (uint32_t j = 0; j < kPairs && m0.size() == kPairs * kPair; j++) {
        const uint8_t *at = m0.data() + j * kPair;
        bool ok = at[0] == wrote[0][j] || at[0] == wrote[1][j];
        for (uint32_t b = 1; b < kLens[0] && ok; b++)
            ok = at[b] == at[0];
        for (uint32_t b = kLens[0]; b < kLens[1] && ok; b++)
            ok = at[b] == wrote[1][j];
        if (!ok) lost++;
    }
    EXPECT_EQ(lost, 0u) << "pairs whose whole write was undone";
}

INSTANTIATE_TEST_SUITE_P(
    Levels, RaidWriters,
    ::testing::Values(writers_case{"raid5_ls", 3, 1}, writers_case{"raid5_la", 5, 1},
                      writers_case{"raid4", 4, 1}, writers_case{"raid6_ls", 5, 2}),
    [](const auto &row) {
        return std::string(row.param.level_name) + "_" + std::to_string(row.param.members);
    });

} // namespace
