// Handles of one RAID set opened through the block layer by different names, written at once
// in small interleaved pieces: no handle undoes another's bytes, and the mirrors of a raid1
// set stay equal. Members with sectors larger than the set's are patched by the set itself.
// An md set is the same set whatever order its projects list its members in.
#include <memory>
#include <string>
#include <vector>

#include "common/bd_writers.h"
#include "common/test_util.h"
#include "libblock/block.h"
#include "libraid/md_files.h"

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

struct md_case {
    const char *what;
    const char *level;
    int members;
    std::vector<std::vector<int>> orders; // one writer per project, listing the members so
};

void PrintTo(const md_case &c, std::ostream *os) {
    *os << c.what;
}

class KtiMdWriters : public ::testing::TestWithParam<md_case> {};

// Writers through projects of one md set: every piece stays, the mirrors stay equal, the parity
// holds and a read without any one member equals the whole set.
TEST_P(KtiMdWriters, PiecesOfSharedSectorsAllStayWhateverTheMemberOrder) {
    const md_case c = GetParam();
    bd_init();
    constexpr uint32_t kChunk = 4096;
    raid_test::md_files md;
    ASSERT_TRUE(md.make(c.level, c.members, kChunk, 16 * kChunk));
    std::vector<std::string> names;
    for (size_t i = 0; i < c.orders.size(); i++)
        names.push_back(md.project("p" + std::to_string(i), c.orders[i]));
    piece_writers w;
    w.sectors = 64; // a few stripes, shared all the time
    EXPECT_EQ(lost_pieces(names, w), 0);
    const std::vector<std::string> m = md.data();
    if (std::string(c.level) == "raid1") {
        EXPECT_TRUE(m[0] == m[1]) << "the mirrors differ";
        return;
    }
    EXPECT_EQ(raid_test::bad_parity_stripes(m, kChunk), 0);
    const std::string whole = read_dev(names[0]);
    ASSERT_FALSE(whole.empty());
    for (int missing = 0; missing < c.members; missing++) {
        std::vector<int> order;
        for (int i = 0; i < c.members; i++)
            if (i != missing) order.push_back(i);
        order.push_back(c.members);
        EXPECT_TRUE(read_dev(md.project("d" + std::to_string(missing), order)) == whole)
            << "degraded read without member " << missing;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, KtiMdWriters,
    ::testing::Values(md_case{"raid1_one_project", "raid1", 2, {{0, 1}, {0, 1}}},
                      md_case{"raid1_two_orders", "raid1", 2, {{0, 1}, {1, 0}}},
                      md_case{"raid5_two_orders", "raid5_ls", 3, {{0, 1, 2}, {2, 0, 1}}}),
    [](const auto &row) { return std::string(row.param.what); });

struct dev_closer {
    void operator()(bd_dev *d) const { bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

// An open of a set's project, and the identity its locks are keyed by.
dev_ptr open_set(const std::string &project, bd_dev_id *id) {
    verr_info err{};
    dev_ptr dev(bd_open2(project.c_str(), OS_O_RO | OS_O_BDEV, &err));
    EXPECT_TRUE(dev) << project << ": " << err.msg;
    *id = bd_dev_id{};
    if (dev) {
        EXPECT_EQ(bd_get_dev_id(dev.get(), id), 0);
    }
    return dev;
}

bd_dev_id id_of_set(const std::string &project) {
    bd_dev_id id{};
    open_set(project, &id);
    return id;
}

// Every project of an md set names the same set, whether it lists the members in another
// order or without one of them; another set over other files is another set.
TEST(KtiSetIdentity, AnMdSetIsOneSetWhateverItsProjectsList) {
    bd_init();
    raid_test::md_files md, other;
    ASSERT_TRUE(md.make("raid5_ls", 3, 4096, 4 * 4096));
    ASSERT_TRUE(other.make("raid5_ls", 3, 4096, 4 * 4096));
    const bd_dev_id whole = id_of_set(md.project("p0", {0, 1, 2}));
    ASSERT_TRUE(bd_dev_id_valid(whole));
    const std::vector<std::vector<int>> orders = {{2, 0, 1}, {1, 2, 3}, {2, 0, 3}, {0, 1, 3}};
    for (size_t i = 0; i < orders.size(); i++)
        EXPECT_TRUE(id_of_set(md.project("o" + std::to_string(i), orders[i])) == whole)
            << "order " << i;
    EXPECT_FALSE(id_of_set(other.project("p0", {0, 1, 2})) == whole);
}

// Projects of a raw set open at once are one set when their members agree role by role: the
// same members, or the same with one missing; a project with another member is another set.
TEST(KtiSetIdentity, ARawSetIsOneSetWithAMemberMissing) {
    bd_init();
    temp_dir d("ktbd_kti_writers");
    std::vector<std::string> m;
    for (int i = 0; i < 4; i++) {
        m.push_back(d.file("m" + std::to_string(i) + ".img"));
        write_all(m.back(), std::string(1 << 20, '\0'));
    }
    auto project = [&](const std::string &name, const std::vector<std::string> &members) {
        std::string text = "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid5_ls\nchunk=4K\n"
                           "[raid_dlist]\n";
        for (size_t i = 0; i < members.size(); i++)
            text += std::to_string(i) + "=" + members[i] + "\n";
        write_all(d.file(name), text);
        return d.file(name);
    };
    const std::string missing = RAID_SLOT_MISSING;
    struct open_case {
        const char *what;
        std::vector<std::string> members;
        bool same;
    };
    const open_case cases[] = {
        {"the same members", {m[0], m[1], m[2]}, true},
        {"the first missing", {missing, m[1], m[2]}, true},
        {"the last missing", {m[0], m[1], missing}, true},
        {"another last member", {m[0], m[1], m[3]}, false},
    };
    // The first project open while the others open: a raw set is one while it is open.
    for (bool degraded_first : {false, true}) {
        SCOPED_TRACE(degraded_first ? "a degraded project open first" : "the whole set first");
        bd_dev_id whole{};
        dev_ptr held = open_set(
            project("first.kti", degraded_first ? std::vector<std::string>{missing, m[1], m[2]}
                                                : std::vector<std::string>{m[0], m[1], m[2]}),
            &whole);
        ASSERT_TRUE(bd_dev_id_valid(whole));
        for (const open_case &c : cases) {
            bd_dev_id id{};
            dev_ptr dev = open_set(project("o.kti", c.members), &id);
            EXPECT_EQ(id == whole, c.same) << c.what;
        }
    }
}

} // namespace
