// Layouts of the striped levels against a model that lays out stripes the way Linux md's
// documentation draws them (md(4), mdadm(8), and the raid10 pictures of the md
// documentation), filling each stripe disk by disk rather than by formula.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "libraid/libraid.h"
#include "libraid/raid_layout.h"
#include "libraid/raid_model.h"

namespace {
using namespace raid_model;

struct parity_case {
    int level;
    int layout;
    int n;
};

class RaidParityLayout : public ::testing::TestWithParam<parity_case> {};

TEST_P(RaidParityLayout, MatchesModelForEverySector) {
    const parity_case pc = GetParam();
    const uint64_t c = 8;
    const int data = pc.n - (pc.level == 6 ? 2 : 1);
    for (uint64_t s = 0; s < c * data * pc.n * 3; s++) {
        const uint64_t t = s / (c * data);
        const int i = static_cast<int>((s / c) % data);
        const std::vector<int> row = model_stripe(pc.level, pc.layout, pc.n, t);
        raid_stripe_pos pos{};
        ASSERT_EQ(0, raid_parity_map(pc.level, pc.layout, pc.n, c, s, &pos));
        ASSERT_EQ(i, row[pos.member]) << "s=" << s;
        ASSERT_EQ(kP, row[pos.p]) << "s=" << s;
        if (pc.level == 6) {
            ASSERT_EQ(kQ, row[pos.q]) << "s=" << s;
            // md's Q order: physical position from the disk after Q, P skipped.
            int k = 0, want = -1;
            for (int j = 1; j < pc.n; j++) {
                const int disk = (pos.q + j) % pc.n;
                if (row[disk] == kP) continue;
                if (disk == pos.member) want = k;
                k++;
            }
            ASSERT_EQ(want, raid6_syndrome_index(pc.n, pos.member, pos.p, pos.q));
        } else {
            ASSERT_EQ(-1, pos.q);
        }
        ASSERT_EQ(t * c + s % c, pos.sector);
        ASSERT_EQ(c - s % c, pos.left);
    }
}

std::vector<parity_case> parity_cases() {
    std::vector<parity_case> v;
    for (int n : {2, 3, 4, 5, 7})
        v.push_back({4, 0, n});
    for (int layout : {0, 1, 2, 3, 4, 5})
        for (int n : {2, 3, 4, 6})
            v.push_back({5, layout, n});
    for (int layout : {0, 1, 2, 3, 4, 5, 16, 17, 18, 19, 20})
        for (int n : {4, 5, 6, 8})
            v.push_back({6, layout, n});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, RaidParityLayout, ::testing::ValuesIn(parity_cases()));

TEST(RaidParityLayoutRules, UnknownLayoutsAreRefused) {
    raid_stripe_pos pos{};
    for (int layout : {6, 7, 8, 9, 10, 15, 16, 21, -1})
        EXPECT_EQ(-1, raid_parity_map(5, layout, 4, 8, 0, &pos)) << layout;
    for (int layout : {6, 8, 9, 10, 21, 100})
        EXPECT_EQ(-1, raid_parity_map(6, layout, 5, 8, 0, &pos)) << layout;
    EXPECT_FALSE(raid_parity_layout_ok(5, 16));
    EXPECT_TRUE(raid_parity_layout_ok(6, 18));
    EXPECT_EQ(-1, raid_parity_map(5, 2, 4, 0, 0, &pos));
}

TEST(RaidParityLayoutRules, DocumentedExamples) {
    raid_stripe_pos pos{};
    // raid5 left-symmetric of 4, chunk 128: stripe 0 parity on 3, data 0 on 0; stripe 1 parity
    // on 2, data 0 on 3.
    ASSERT_EQ(0, raid_parity_map(5, 2, 4, 128, 0, &pos));
    EXPECT_EQ(3, pos.p);
    EXPECT_EQ(0, pos.member);
    ASSERT_EQ(0, raid_parity_map(5, 2, 4, 128, 384, &pos));
    EXPECT_EQ(2, pos.p);
    EXPECT_EQ(3, pos.member);
    EXPECT_EQ(128u, pos.sector);
    // raid6 left-symmetric of 5: stripe 0 P on 4, Q on 0, data 0 on 1.
    ASSERT_EQ(0, raid_parity_map(6, 2, 5, 128, 0, &pos));
    EXPECT_EQ(4, pos.p);
    EXPECT_EQ(0, pos.q);
    EXPECT_EQ(1, pos.member);
    // Beyond 2^31 sectors the arithmetic stays 64-bit.
    const uint64_t big = (1ull << 33) + 77;
    ASSERT_EQ(0, raid_parity_map(5, 2, 4, 128, big, &pos));
    EXPECT_EQ(big / (128 * 3) * 128 + big % 128, pos.sector);
}

struct r10_case {
    int n;
    int layout;
};

class RaidTenLayout : public ::testing::TestWithParam<r10_case> {};

TEST_P(RaidTenLayout, MatchesModel) {
    const r10_case rc = GetParam();
    const uint64_t c = 4, dev_chunks = 24;
    raid10_geo geo;
    ASSERT_EQ(0, raid10_geo_init(&geo, rc.n, c, rc.layout, dev_chunks * c));
    const int near = rc.layout & 0xff, far = (rc.layout >> 8) & 0xff;
    const bool offset = (rc.layout & 0x10000) != 0;
    const uint64_t set_chunks = geo.size / c;
    EXPECT_EQ(dev_chunks / far * rc.n / near, set_chunks);
    const uint64_t section_rows = (set_chunks * near * far + rc.n - 1) / rc.n / far;
    const auto model = model_raid10(rc.n, near, far, offset, section_rows, 0, set_chunks);
    for (uint64_t s = 0; s < geo.size; s++) {
        int32_t m;
        uint64_t sec, left;
        raid10_map(geo, s, &m, &sec, &left);
        const auto &want = model[s / c];
        ASSERT_EQ(want[0].disk, m) << s;
        ASSERT_EQ(want[0].chunk_row * c + s % c, sec) << s;
        ASSERT_EQ(c - s % c, left);
        std::map<int, int> used;
        for (uint32_t k = 0; k < want.size(); k++) {
            int32_t cm;
            uint64_t cs;
            raid10_copy(geo, m, sec, k, &cm, &cs);
            ASSERT_EQ(want[k].disk, cm) << "s=" << s << " k=" << k;
            ASSERT_EQ(want[k].chunk_row * c + s % c, cs) << "s=" << s << " k=" << k;
            ASSERT_LT(cs, dev_chunks * c);
            used[cm]++;
        }
        ASSERT_EQ(want.size(), used.size()) << "copies share a disk at s=" << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RaidTenLayout,
                         ::testing::Values(r10_case{2, 0x102}, r10_case{3, 0x102},
                                           r10_case{4, 0x102}, r10_case{5, 0x102},
                                           r10_case{3, 0x103}, r10_case{6, 0x103},
                                           r10_case{2, 0x201}, r10_case{3, 0x201},
                                           r10_case{4, 0x201}, r10_case{5, 0x301},
                                           r10_case{2, 0x10201}, r10_case{3, 0x10201},
                                           r10_case{4, 0x10201}, r10_case{4, 0x202}));

// The pictures of the md documentation (chunks A1.. as rows of disks).
TEST(RaidTenLayoutRules, DocumentedPictures) {
    auto chunk_at = [](const raid10_geo &geo, int disk, uint64_t row) {
        // The chunk whose some copy sits at (disk, row).
        for (uint64_t ch = 0; ch < geo.size / geo.chunk; ch++) {
            int32_t m;
            uint64_t sec, left;
            raid10_map(geo, ch * geo.chunk, &m, &sec, &left);
            for (uint32_t k = 0; k < geo.near * geo.far; k++) {
                int32_t cm;
                uint64_t cs;
                raid10_copy(geo, m, sec, k, &cm, &cs);
                if (cm == disk && cs / geo.chunk == row) return static_cast<int>(ch + 1);
            }
        }
        return 0;
    };
    raid10_geo geo;
    // n2 on 3 drives: A1 A1 A2 / A2 A3 A3 / A4 A4 A5.
    ASSERT_EQ(0, raid10_geo_init(&geo, 3, 1, 0x102, 8));
    const int n2[3][3] = {{1, 1, 2}, {2, 3, 3}, {4, 4, 5}};
    for (int r = 0; r < 3; r++)
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(n2[r][d], chunk_at(geo, d, r));
    // f2 on 3 drives, 4 chunk rows per drive: A1 A2 A3 / A4 A5 A6 then A3 A1 A2 / A6 A4 A5.
    ASSERT_EQ(0, raid10_geo_init(&geo, 3, 1, 0x201, 4));
    const int f2[4][3] = {{1, 2, 3}, {4, 5, 6}, {3, 1, 2}, {6, 4, 5}};
    for (int r = 0; r < 4; r++)
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(f2[r][d], chunk_at(geo, d, r));
    // o2 on 3 drives: A1 A2 A3 / A3 A1 A2 / A4 A5 A6 / A6 A4 A5.
    ASSERT_EQ(0, raid10_geo_init(&geo, 3, 1, 0x10201, 4));
    const int o2[4][3] = {{1, 2, 3}, {3, 1, 2}, {4, 5, 6}, {6, 4, 5}};
    for (int r = 0; r < 4; r++)
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(o2[r][d], chunk_at(geo, d, r));
    // near-2 on 4 with chunk C: c = s div C on member 2 (c mod 2) at (c div 2) C + s mod C.
    ASSERT_EQ(0, raid10_geo_init(&geo, 4, 128, 0x102, 1 << 20));
    for (uint64_t s : {0ull, 127ull, 128ull, 300ull, (1ull << 33) + 5}) {
        int32_t m;
        uint64_t sec, left;
        raid10_map(geo, s, &m, &sec, &left);
        const uint64_t ch = s / 128;
        EXPECT_EQ(static_cast<int32_t>(2 * (ch % 2)), m);
        EXPECT_EQ(ch / 2 * 128 + s % 128, sec);
    }
}

TEST(RaidTenLayoutRules, RefusedLayouts) {
    raid10_geo geo;
    for (int layout : {0, 0x101, 0x001, 0x100, 0x105, 0x20102, 0x40102, -1})
        EXPECT_EQ(-1, raid10_geo_init(&geo, 4, 128, layout, 1 << 20)) << std::hex << layout;
    EXPECT_EQ(-1, raid10_geo_init(&geo, 4, 0, 0x102, 1 << 20));
}

// raid0 zones: the smallest member's worth is striped over all members, the rest of the next
// smallest over the members that are larger, and so on; the original layout picks the member
// by the set's chunk number, the alternate one by the chunk number within the zone.
TEST(RaidZeroLayout, ZonesOfUnequalMembers) {
    const uint64_t c = 4;
    const uint64_t sizes[4] = {10 * c + 3, 20 * c, 10 * c, 30 * c + 1}; // chunks 10, 20, 10, 30
    std::vector<raid0_zone> zones(4);
    for (int layout : {RAID_LAYOUT_RAID0_ORIG, RAID_LAYOUT_RAID0_ALT}) {
        const int nz = raid0_zones_build(sizes, 4, c, layout, zones.data());
        ASSERT_EQ(3, nz);
        const bool alt = layout == RAID_LAYOUT_RAID0_ALT;
        // Model, chunk by chunk.
        struct zone_m {
            std::vector<int> disks;
            uint64_t rows;
            uint64_t start_row;
        };
        const std::vector<zone_m> zm = {{{0, 1, 2, 3}, 10, 0}, {{1, 3}, 10, 10}, {{3}, 10, 20}};
        uint64_t ch = 0;
        for (const zone_m &z : zm) {
            for (uint64_t j = 0; j < z.rows * z.disks.size(); j++, ch++) {
                const uint64_t pick = alt ? j : ch;
                const int disk = z.disks[pick % z.disks.size()];
                const uint64_t row = z.start_row + j / z.disks.size();
                for (uint64_t o : {uint64_t{0}, c - 1}) {
                    int32_t m;
                    uint64_t sec, left;
                    ASSERT_EQ(0, raid0_map(zones.data(), nz, c, alt, ch * c + o, &m, &sec, &left));
                    ASSERT_EQ(disk, m) << "chunk " << ch;
                    ASSERT_EQ(row * c + o, sec) << "chunk " << ch;
                    ASSERT_EQ(c - o, left);
                }
            }
        }
        int32_t m;
        uint64_t sec, left;
        EXPECT_EQ(-1, raid0_map(zones.data(), nz, c, alt, ch * c, &m, &sec, &left));
    }
    EXPECT_EQ(-1, raid0_zones_build(sizes, 4, c, 0, zones.data())); // ambiguous between kernels
}

TEST(RaidZeroLayout, EqualMembersAndDocumentedExample) {
    // raid0 of 3, chunk 128: set sector 300 on member 2 at 44; 384 on member 0 at 128.
    const uint64_t sizes[3] = {1 << 20, 1 << 20, 1 << 20};
    std::vector<raid0_zone> zones(3);
    ASSERT_EQ(1, raid0_zones_build(sizes, 3, 128, 0, zones.data()));
    int32_t m;
    uint64_t sec, left;
    ASSERT_EQ(0, raid0_map(zones.data(), 1, 128, false, 300, &m, &sec, &left));
    EXPECT_EQ(2, m);
    EXPECT_EQ(44u, sec);
    EXPECT_EQ(84u, left);
    ASSERT_EQ(0, raid0_map(zones.data(), 1, 128, false, 384, &m, &sec, &left));
    EXPECT_EQ(0, m);
    EXPECT_EQ(128u, sec);
    // One larger member: its extra part forms a zone of one, where both layouts agree.
    const uint64_t sizes2[3] = {256, 256, 512};
    ASSERT_EQ(2, raid0_zones_build(sizes2, 3, 128, 0, zones.data()));
    ASSERT_EQ(0, raid0_map(zones.data(), 2, 128, false, 768, &m, &sec, &left));
    EXPECT_EQ(2, m);
    EXPECT_EQ(256u, sec);
}

} // namespace
