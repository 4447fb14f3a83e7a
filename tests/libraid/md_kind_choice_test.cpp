// Which kind of md superblock a set is, when its members carry more than one that passes: the
// kind the present members agree on (one uuid, each its own role); on a lone member the
// superblock whose data area holds the other's, where the other's does not hold it; a 1.x image
// lying shifted in another set's data is not loaded (its super_offset says it lies elsewhere);
// two kinds that each make a whole set, or a lone member whose two superblocks each lie in the
// other's data, are refused naming both.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_files.h"
#include "libraid/mdadm.h"
#include "libraid/raid_mem_ops.h"

namespace md_kind_choice_cases {

using raid_test::md_files;

constexpr size_t kData = 2u << 20;
constexpr uint32_t kChunk = 65536;
constexpr uint64_t kDataSectors = kData / RAID_SECTOR_SIZE;

// Writes a superblock image of MD_SB_BYTES into member i's file at byte at.
void put_image(const md_files &md, size_t i, uint64_t at, const std::function<void(uint8_t *)> &f) {
    std::string img = test_util::read_all(md.members[i]);
    f(reinterpret_cast<uint8_t *>(img.data() + at));
    test_util::write_all(md.members[i], img);
}

// A guest's 1.2 superblock of a two-member mirror at byte 4096 of every member in `on`, its
// data from 1 MiB for data_sectors.
void put_guest12(const md_files &md, const std::vector<size_t> &on, uint64_t data_sectors) {
    for (size_t i : on)
        put_image(md, i, MD_SB12_OFFSET, [&](uint8_t *sb) {
            raid_test::sb1{
                1, 0, 2, 0, 0, MD_CREATE_DATA_OFFSET, data_sectors, MD_SB12_OFFSET, 77, 1700000000}
                .put(sb);
        });
}

struct choice_case {
    const char *what;
    std::function<void(md_files &)> make;
    std::vector<int> order;        // members listed; an index past them is a placeholder
    int32_t meta;                  // the kind the set opens as; 0: refused
    std::vector<std::string> says; // the refusal names these
};

std::vector<choice_case> cases() {
    const uint64_t member090 = (kData + MD_SB090_RESERVED) / RAID_SECTOR_SIZE;
    const uint64_t member12 = md_files::kDataOffset + kData;
    auto mirror090 = [](md_files &md) { md.make090(RAID_LEVEL_1, 0, 2, kChunk, kData, 5); };
    auto mirror12 = [](md_files &md) { md.make("raid1", 2, kChunk, kData); };
    // A guest of a 1.2 mirror makes its disk (the set's data) a 1.0 member: its superblock
    // lies near the disk's end, which is near the member's end, and says where on the disk.
    auto guest10 = [=](md_files &md, uint64_t super_at) {
        const int64_t on_disk = md_sb10_offset(kData);
        for (size_t i : {0, 1})
            put_image(md, i, md_files::kDataOffset + static_cast<uint64_t>(on_disk),
                      [&](uint8_t *sb) {
                          raid_test::sb1{
                              1,        0, 2,         0, 0, 0, static_cast<uint64_t>(on_disk) / 512,
                              super_at, 9, 1700000000}
                              .put(sb);
                      });
    };
    const std::vector<std::string> both = {"md superblocks of 2 kinds each make a whole set",
                                           "1.2 at byte 4096", "0.90 at byte"};
    std::vector<std::string> lone = both;
    lone.push_back("each lies in the data area the other gives");
    return {
        {"0.90 mirror with a guest's 1.2 image, whole",
         [=](md_files &md) {
             mirror090(md);
             put_guest12(md, {0, 1}, kDataSectors - MD_CREATE_DATA_OFFSET);
         },
         {0, 1},
         RAID_META_090,
         {}},
        {"0.90 mirror with a guest's 1.2 image, a lone member",
         [=](md_files &md) {
             mirror090(md);
             put_guest12(md, {0, 1}, kDataSectors - MD_CREATE_DATA_OFFSET);
         },
         {1, 2},
         RAID_META_090,
         {}},
        {"0.90 mirror whose halves hold the guest's 1.2 image at different events",
         [=](md_files &md) {
             mirror090(md);
             put_guest12(md, {0, 1}, kDataSectors - MD_CREATE_DATA_OFFSET);
             put_image(md, 1, MD_SB12_OFFSET,
                       [](uint8_t *sb) { md_sb_set_state(sb, RAID_META_12, true, 2, 1700000000); });
         },
         {0, 1},
         RAID_META_090,
         {}},
        {"0.90 mirror with a 1.2 image whose data runs to the end, whole",
         [=](md_files &md) {
             mirror090(md);
             put_guest12(md, {0, 1}, member090 - MD_CREATE_DATA_OFFSET);
         },
         {0, 1},
         RAID_META_090,
         {}},
        {"0.90 mirror with a 1.2 image whose data runs to the end, a lone member",
         [=](md_files &md) {
             mirror090(md);
             put_guest12(md, {0, 1}, member090 - MD_CREATE_DATA_OFFSET);
         },
         {0, 2},
         0,
         lone},
        {"1.2 mirror with a guest's 1.0 superblock, a lone member",
         [=](md_files &md) {
             mirror12(md);
             guest10(md, static_cast<uint64_t>(md_sb10_offset(kData)));
         },
         {0, 2},
         RAID_META_12,
         {}},
        {"1.2 mirror with a 1.0 image placed as the member's own, whole",
         [=](md_files &md) {
             mirror12(md);
             guest10(md, static_cast<uint64_t>(md_sb10_offset(member12)));
         },
         {1, 0},
         RAID_META_12,
         {}},
        {"1.2 mirror with a 1.0 image placed as the member's own, a lone member",
         [=](md_files &md) {
             mirror12(md);
             guest10(md, static_cast<uint64_t>(md_sb10_offset(member12)));
         },
         {1, 2},
         0,
         {"md superblocks of 2 kinds each make a whole set", "1.2 at byte 4096", "1.0 at byte",
          "each lies in the data area the other gives"}},
        {"0.90 raid5 whose members each hold a 1.2 raid5 member of one set",
         [](md_files &md) {
             md.make090(RAID_LEVEL_5, 2, 3, kChunk, kData, 6);
             for (int i = 0; i < 3; i++)
                 put_image(md, static_cast<size_t>(i), MD_SB12_OFFSET, [&](uint8_t *sb) {
                     raid_test::sb1{5,
                                    2,
                                    3,
                                    i,
                                    128,
                                    MD_CREATE_DATA_OFFSET,
                                    kDataSectors - MD_CREATE_DATA_OFFSET,
                                    MD_SB12_OFFSET,
                                    8,
                                    1700000000}
                         .put(sb);
                 });
         },
         {0, 1, 2},
         0,
         both},
        {"0.90 raid5 with a 1.2 image in member 0",
         [](md_files &md) {
             md.make090(RAID_LEVEL_5, 2, 3, kChunk, kData, 6);
             put_guest12(md, {0}, kDataSectors - MD_CREATE_DATA_OFFSET);
         },
         {0, 1, 2},
         RAID_META_090,
         {}},
    };
}

TEST(MdKindChoice, TheSetIsTheKindItsMembersAgreeOn) {
    for (const choice_case &c : cases()) {
        md_files md;
        c.make(md);
        raid_test::cfg_holder h;
        h.cfg.type = RAID_TYPE_MDADM;
        h.cfg.flags = 0x8001;
        std::vector<std::string> list;
        for (int i : c.order)
            list.push_back(i < static_cast<int>(md.members.size())
                               ? md.members[static_cast<size_t>(i)]
                               : std::string(RAID_SLOT_MISSING));
        h.members(list);
        raid_ctx *ctx = raid_open(&h.cfg);
        if (c.meta) {
            EXPECT_NE(ctx, nullptr) << c.what << ": " << h.error();
            if (ctx) EXPECT_EQ(ctx->meta, c.meta) << c.what;
            if (ctx) raid_close(ctx);
            continue;
        }
        EXPECT_EQ(ctx, nullptr) << c.what << " opened as " << (ctx ? ctx->meta : 0);
        if (ctx) raid_close(ctx);
        for (const std::string &s : c.says)
            EXPECT_NE(h.error().find(s), std::string::npos) << c.what << ": " << h.error();
    }
}

// A member image held in memory chooses as a lone member does.
TEST(MdKindChoice, AMemberImageChoosesAsALoneMember) {
    md_files md;
    md.make090(RAID_LEVEL_1, 0, 2, kChunk, kData, 5);
    put_guest12(md, {0}, kDataSectors - MD_CREATE_DATA_OFFSET);
    std::string img = test_util::read_all(md.members[0]);
    md_probe_info pi{};
    ASSERT_EQ(md_probe_buffer(reinterpret_cast<const uint8_t *>(img.data()), img.size(), &pi), 0);
    EXPECT_EQ(pi.meta, RAID_META_090);
    put_guest12(md, {0}, (kData + MD_SB090_RESERVED) / RAID_SECTOR_SIZE - MD_CREATE_DATA_OFFSET);
    img = test_util::read_all(md.members[0]);
    EXPECT_EQ(md_probe_buffer(reinterpret_cast<const uint8_t *>(img.data()), img.size(), &pi),
              MD_SB_INVALID);
}

} // namespace md_kind_choice_cases
