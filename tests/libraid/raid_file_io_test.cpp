// md sets on image files, end to end: superblocks written by the set's own creator, the set
// opened from them, a pattern written and read through the set's byte interface, and every
// sector found in the image files where md's layout puts it (data from byte 1 MiB on).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/raid_mem_ops.h"
#include "libraid/raid_model.h"

namespace {

constexpr uint64_t kFileIoMiB = 1048576;
constexpr uint64_t kDataOffset = 2048; // sectors, as written by the creator

struct file_case {
    const char *level_name;
    int level;
    int layout; // md's number as the superblock carries it
    int n;
};

class RaidFileSetIo : public ::testing::TestWithParam<file_case> {};

uint8_t byte_at(uint64_t pos, uint32_t seed) {
    return static_cast<uint8_t>((pos * 2654435761u + seed) >> 13);
}

TEST_P(RaidFileSetIo, WrittenThroughTheSetFoundWhereMdPutsIt) {
    const file_case fc = GetParam();
    test_util::temp_dir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < fc.n; i++) {
        paths.push_back(dir.file("m" + std::to_string(i) + ".img"));
        std::ofstream(paths.back()).close();
        ASSERT_EQ(0, truncate(paths.back().c_str(), static_cast<off_t>(3 * kFileIoMiB)));
    }
    raid_test::cfg_holder mk;
    ASSERT_EQ(0, raid_init_option(fc.level_name, &mk.cfg));
    mk.cfg.chunk = 16384;
    mk.members(paths);
    ASSERT_EQ(0, mdadm_create(&mk.cfg)) << mk.error();

    raid_test::cfg_holder op;
    op.cfg.type = RAID_TYPE_MDADM;
    op.cfg.flags = 0x8004; // read-write, block device
    op.members(paths);
    raid_ctx *ctx = raid_open(&op.cfg);
    ASSERT_NE(nullptr, ctx) << op.error();
    ASSERT_EQ(fc.level, ctx->level);
    ASSERT_EQ(fc.layout, ctx->layout);
    const uint64_t size = static_cast<uint64_t>(raid_size(ctx));
    ASSERT_GT(size, 0u);

    // The whole set, written in uneven pieces from an uneven start.
    std::vector<uint8_t> image(size);
    for (uint64_t k = 0; k < size; k++)
        image[k] = byte_at(k, 3);
    uint64_t off = 0, step = 1000;
    while (off < size) {
        const uint64_t len = std::min(step, size - off);
        ASSERT_EQ(static_cast<int32_t>(len),
                  raid_pwrite(ctx, image.data() + off, static_cast<uint32_t>(len),
                              static_cast<int64_t>(off)))
            << op.error();
        off += len;
        step = step * 3 % 70001 + 512;
    }
    std::vector<uint8_t> back(size);
    ASSERT_EQ(static_cast<int32_t>(size),
              raid_pread(ctx, back.data(), static_cast<uint32_t>(size), 0));
    EXPECT_EQ(image, back);
    raid_close(ctx);

    // The image files, read plainly.
    std::vector<std::vector<uint8_t>> files;
    for (const auto &p : paths)
        files.push_back(test_util::read_bytes(p));
    const uint64_t dev = (3 * kFileIoMiB) / 512 - kDataOffset;
    for (uint64_t s = 0; s < size / 512; s++) {
        for (auto [role, sec] : raid_model::places(fc.level, fc.layout, fc.n, 32, dev, s)) {
            const uint8_t *at = files[static_cast<size_t>(role)].data() + (kDataOffset + sec) * 512;
            ASSERT_EQ(0, memcmp(at, image.data() + s * 512, 512))
                << fc.level_name << " s=" << s << " role=" << role;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Md12, RaidFileSetIo,
    ::testing::Values(file_case{"jbod", RAID_LEVEL_JBOD, 0, 2}, file_case{"raid0", 0, 0, 3},
                      file_case{"raid1", 1, 0, 2}, file_case{"raid10", 10, 0x102, 4},
                      file_case{"raid4", 4, 0, 3}, file_case{"raid5_ls", 5, 2, 4},
                      file_case{"raid5_ra", 5, 1, 3}, file_case{"raid6_la", 6, 0, 5},
                      file_case{"raid6_rs", 6, 3, 4}),
    [](const auto &pinfo) { return std::string(pinfo.param.level_name); });

} // namespace
