// Handles of one RAID set opened through the block layer by different names, written at once
// in small interleaved pieces: no handle undoes another's bytes, and the mirrors of a raid1
// set stay equal. Members with sectors larger than the set's are patched by the set itself.
#include <string>
#include <vector>

#include "common/bd_writers.h"
#include "common/test_util.h"
#include "libblock/block.h"

using namespace test_util;

namespace {

struct set_case {
    const char *level;
    int members;
    const char *member_query = ""; // added to each member's string
    uint32_t sector = 512;         // the writers' sector: pieces of it are theirs in turn
    uint32_t per_sector = 16;
};

class KtiWriters : public ::testing::TestWithParam<set_case> {};

TEST_P(KtiWriters, PiecesOfSharedSectorsAllStay) {
    const set_case c = GetParam();
    bd_init();
    temp_dir d("ktbd_kti_writers");
    std::string text = "[base]\ntype=raid_raw\n[raid_conf]\ntype=" + std::string(c.level) +
                       "\nchunk=4K\n[raid_dlist]\n";
    std::vector<std::string> members;
    for (int i = 0; i < c.members; i++) {
        members.push_back(d.file("m" + std::to_string(i) + ".img"));
        write_all(members.back(), std::string(1 << 20, '\0'));
        text += std::to_string(i) + "=" + members.back() + c.member_query + "\n";
    }
    write_all(d.file("set.kti"), text);
    // The same set by two names: the set is known by its members, not by its string.
    const std::vector<std::string> names = {d.file("set.kti"), d.path() + "/./set.kti"};
    piece_writers w;
    w.sector = c.sector;
    w.sectors = c.sector == 512 ? 512 : 128;
    w.per_sector = c.per_sector;
    EXPECT_EQ(lost_pieces(names, w), 0);
    if (std::string(c.level) == "raid1") {
        EXPECT_TRUE(read_all(members[0]) == read_all(members[1])) << "the mirrors differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, KtiWriters,
                         ::testing::Values(set_case{"raid1", 2}, set_case{"raid5_ls", 3},
                                           set_case{"raid10", 4},
                                           // Whole set sectors of one member sector: the members
                                           // patch their 4096-byte sectors.
                                           set_case{"raid1", 2, "?sector_size=4096", 4096, 4},
                                           set_case{"raid0", 2, "?sector_size=4096", 4096, 4}),
                         [](const auto &row) {
                             return std::string(row.param.level) +
                                    (row.param.member_query[0] ? "_4k_members" : "");
                         });

} // namespace
