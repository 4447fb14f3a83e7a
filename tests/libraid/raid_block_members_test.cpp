// Sets whose members are block devices (loop devices over image files, opened through the
// block layer as a served project opens them): the handles of one set in this process (each
// connection's, the background resync's) share the members while other processes still cannot
// take them; a device serves one set at a time; and a project that lists one device twice, by
// one name or by two, is refused, naming both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"
#include "libraid/md_mem_set.h"
#include "libraid/mdadm.h"
#include "libraid/raid_mem_ops.h"

namespace raid_block_member_cases {

using raid_test::cfg_holder;
using raid_test::md_files;
using raid_test::open_served;
using raid_test::pattern;
using raid_test::raid_ptr;
using test_util::loop_device;

constexpr uint32_t kSetChunk = 65536;
constexpr size_t kSetData = 1u << 20; // data bytes of each member

// Writes bytes at a position of an existing file.
void patch_file(const std::string &path, uint64_t at, const std::string &bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

// What another process gets from an exclusive open of dev: "free" or the errno's name.
std::string exclusive_open_elsewhere(const std::string &dev) {
    return test_util::py("import errno, os, sys\n"
                         "try:\n"
                         "    os.close(os.open('" +
                         dev +
                         "', os.O_RDONLY | os.O_EXCL))\n"
                         "    print('free')\n"
                         "except OSError as e:\n"
                         "    print(errno.errorcode[e.errno])\n");
}

std::string project_text(const char *type, const std::vector<std::string> &members,
                         const char *level = nullptr) {
    std::string text = std::string("[base]\ntype=") + type + "\n";
    if (level) text += "[raid_conf]\ntype=" + std::string(level) + "\nchunk=64K\n";
    text += "[raid_dlist]\n";
    for (size_t i = 0; i < members.size(); i++)
        text += std::to_string(i) + "=" + members[i] + "\n";
    return text;
}

// An md set made over image files, then put on loop devices.
struct loop_md_set {
    md_files md;
    std::vector<std::unique_ptr<loop_device>> loops;

    // Makes the set and attaches its members; false when there are no loop devices here.
    bool make(const char *level, int n) {
        if (!md.make(level, n, kSetChunk, kSetData)) return false;
        return attach();
    }
    bool attach() {
        for (const std::string &m : md.members) {
            loops.push_back(std::make_unique<loop_device>(m, RAID_SECTOR_SIZE));
            if (loops.back()->dev().empty()) return false;
        }
        return true;
    }
    const std::string &dev(size_t i) const { return loops[i]->dev(); }
    // A project listing the loop devices in order.
    std::string project(const std::string &name, const std::vector<int> &order) const {
        std::vector<std::string> list;
        for (int i : order)
            list.push_back(dev(static_cast<size_t>(i)));
        const std::string p = md.d.file(name + ".kti");
        test_util::write_all(p, project_text("raid_mdadm", list));
        return p;
    }
    // Each member's data as its loop device holds it now.
    std::vector<std::string> data() const {
        std::vector<std::string> m;
        for (const auto &l : loops)
            m.push_back(test_util::read_all(l->dev()).substr(md_files::kDataOffset, kSetData));
        return m;
    }
};

struct dirty_case {
    const char *level;
    int members;
};

class RaidBlockMembers : public ::testing::TestWithParam<dirty_case> {};

// A dirty set served from loop devices: its resync runs to the end beside a second connection
// through another member order, no other process can take a member meanwhile, and a clean stop
// marks it clean with its copies or parity in line.
TEST_P(RaidBlockMembers, DirtySetResyncsBesideASecondMemberOrder) {
    const dirty_case c = GetParam();
    loop_md_set set;
    ASSERT_TRUE(set.md.make(c.level, c.members, kSetChunk, kSetData));
    // Out of line as a crash leaves it: the first member's data differs from what its copy or
    // its stripes' parity say.
    patch_file(set.md.members[0], md_files::kDataOffset, pattern(kSetData, 9));
    ASSERT_TRUE(set.md.mark_active());
    if (!set.attach()) GTEST_SKIP() << "no loop device (needs root and losetup)";
    ASSERT_EQ(raid_test::examine(set.dev(0))["State"], "active");

    std::vector<int> order, reverse;
    for (int i = 0; i < c.members; i++) {
        order.push_back(i);
        reverse.insert(reverse.begin(), i);
    }
    cfg_holder ha, hb;
    raid_ptr a = open_served(ha, set.project("a", order), "raid_mdadm");
    ASSERT_TRUE(a) << ha.error();
    raid_ptr b = open_served(hb, set.project("b", reverse), "raid_mdadm");
    ASSERT_TRUE(b) << "a second connection through another member order: " << hb.error();

    for (int i = 0; i < c.members; i++)
        EXPECT_EQ(exclusive_open_elsewhere(set.dev(static_cast<size_t>(i))), "EBUSY")
            << "member " << i << " taken by another process while served";

    const std::string data = pattern(static_cast<size_t>(raid_size(b.get())) / 2, 3);
    ASSERT_EQ(raid_pwrite(b.get(), data.data(), static_cast<uint32_t>(data.size()), 0),
              static_cast<int32_t>(data.size()))
        << hb.error();
    std::string back(data.size(), '\0');
    ASSERT_EQ(raid_pread(a.get(), back.data(), static_cast<uint32_t>(back.size()), 0),
              static_cast<int32_t>(back.size()))
        << ha.error();
    EXPECT_TRUE(back == data) << "one connection does not read what the other wrote";

    EXPECT_EQ(raid_resync_wait(a.get()), 0) << "the resync did not run to the end";
    b.reset();
    a.reset();
    for (int i = 0; i < c.members; i++) {
        auto ex = raid_test::examine(set.dev(static_cast<size_t>(i)));
        EXPECT_EQ(ex["State"], "clean") << "member " << i << "\n" << ex["_raw"];
        EXPECT_EQ(exclusive_open_elsewhere(set.dev(static_cast<size_t>(i))), "free")
            << "member " << i << " still held after the last close";
    }
    const std::vector<std::string> m = set.data();
    if (std::string(c.level) == "raid1")
        EXPECT_TRUE(m[0] == m[1]) << "the copies differ";
    else
        EXPECT_EQ(raid_test::bad_parity_stripes(m, kSetChunk), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidBlockMembers,
                         ::testing::Values(dirty_case{"raid1", 2}, dirty_case{"raid5_ls", 3}),
                         [](const auto &i) { return std::string(i.param.level); });

// A device that is a member of an open set is not a member of another set of this process
// meanwhile; once the first set is closed it is.
TEST(RaidBlockMembersShared, ADeviceServesOneSetAtATime) {
    loop_md_set set;
    ASSERT_TRUE(set.md.make("raid1", 2, kSetChunk, kSetData));
    if (!set.attach()) GTEST_SKIP() << "no loop device (needs root and losetup)";
    const std::string other = set.md.d.file("other.kti");
    test_util::write_all(other, project_text("raid_raw", {set.dev(0)}, "jbod"));
    {
        cfg_holder h;
        raid_ptr md = open_served(h, set.project("md", {0, 1}), "raid_mdadm");
        ASSERT_TRUE(md) << h.error();
        cfg_holder ho;
        EXPECT_FALSE(open_served(ho, other, "raid_raw"));
        EXPECT_NE(ho.error().find(set.dev(0)), std::string::npos) << ho.error();
    }
    cfg_holder h;
    EXPECT_TRUE(open_served(h, other, "raid_raw")) << h.error();
}

struct twice_case {
    const char *what;
    const char *type;  // project type
    const char *level; // raw sets
    bool loop;         // members on loop devices
    int second;        // how the second entry names member 0: 0 the same string, 1 another path
                       // of the same file, 2 a link to it
};

class RaidMemberTwice : public ::testing::TestWithParam<twice_case> {};

// A project naming one device twice is refused, naming both entries, before anything is
// written to the set's members.
TEST_P(RaidMemberTwice, IsRefusedNamingBoth) {
    const twice_case c = GetParam();
    loop_md_set set;
    ASSERT_TRUE(set.md.make("raid1", 2, kSetChunk, kSetData));
    if (c.loop && !set.attach()) GTEST_SKIP() << "no loop device (needs root and losetup)";
    const std::string first = c.loop ? set.dev(0) : set.md.members[0];
    std::string second = first;
    if (c.second == 1) second = "./" + std::filesystem::path(first).filename().string();
    if (c.second == 2) {
        second = set.md.d.file("link0");
        std::filesystem::create_symlink(first, second);
    }
    const std::string project = set.md.d.file("twice.kti");
    test_util::write_all(project, project_text(c.type, {first, second}, c.level));
    std::vector<std::string> before;
    for (const std::string &m : set.md.members)
        before.push_back(test_util::read_all(m));
    cfg_holder h;
    raid_ptr r = open_served(h, project, c.type);
    EXPECT_FALSE(r) << "opened with one device as two members";
    if (r) {
        const std::string x = pattern(4096, 5);
        raid_pwrite(r.get(), x.data(), 4096, 0);
        r.reset();
    }
    EXPECT_NE(h.error().find("member 0 [" + first + "] and member 1 [" + second + "]"),
              std::string::npos)
        << h.error();
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_TRUE(test_util::read_all(set.md.members[i]) == before[i])
            << "member " << i << " changed";
}

INSTANTIATE_TEST_SUITE_P(
    Projects, RaidMemberTwice,
    ::testing::Values(twice_case{"md_same_name", "raid_mdadm", nullptr, false, 0},
                      twice_case{"md_relative_name", "raid_mdadm", nullptr, false, 1},
                      twice_case{"raw_same_name", "raid_raw", "raid1", false, 0},
                      twice_case{"md_loop_same_name", "raid_mdadm", nullptr, true, 0},
                      twice_case{"md_loop_and_link", "raid_mdadm", nullptr, true, 2}),
    [](const auto &i) { return std::string(i.param.what); });

// Placeholders of missing members are no device: each keeps its role.
TEST(RaidMemberTwicePlaceholders, EachKeepsItsRole) {
    test_util::temp_dir d("ktbd_raid_twice");
    const std::string project = d.file("p.kti");
    test_util::write_all(project,
                         project_text("raid_raw", {RAID_SLOT_MISSING, RAID_SLOT_MISSING}, "raid1"));
    cfg_holder h;
    EXPECT_FALSE(open_served(h, project, "raid_raw"));
    EXPECT_NE(h.error().find("missing disks=2 exceeds limit=1 for raid1"), std::string::npos)
        << h.error();
}

} // namespace raid_block_member_cases
