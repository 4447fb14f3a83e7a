// Device identities and their lock tables: one table per device whatever names it, distinct
// tables for distinct devices and for what is derived from a device, and held units that
// exclude other holders of the same unit only.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/test_util.h"
#include "libblock/bd_lock.h"
#include "libblock/block.h"
#include "libpal/os/os_file_stat.h"

using namespace test_util;

namespace {

// The identity comes from the stat of the path, so the symlink and the "/./" name must stat to the
// same file as "a" for the checks below to hold.
bd_dev_id id_of(const std::string &path) {
    os_file_stat st{};
    EXPECT_EQ(os_stat(path.c_str(), &st), 0) << path;
    return bd_dev_id_of_stat(st);
}

} // namespace

// Every table obtained here is given back with bd_lock_tab_put at the end, one put for each get,
// including the repeated gets of the same table.
TEST(BdLock, OneTablePerDeviceWhateverNamesIt) {
    temp_dir d("ktbd_bd_lock");
    write_all(d.file("a"), "a");
    write_all(d.file("b"), "b");
    ASSERT_EQ(symlink(d.file("a").c_str(), d.file("link").c_str()), 0);
    const bd_dev_id a = id_of(d.file("a")), b = id_of(d.file("b"));
    EXPECT_EQ(a.space, static_cast<uint32_t>(BD_ID_FILE));
    bd_lock_tab *ta = bd_lock_tab_get(a);
    bd_lock_tab *tl = bd_lock_tab_get(id_of(d.file("link")));
    bd_lock_tab *tdot = bd_lock_tab_get(id_of(d.path() + "/./a"));
    bd_lock_tab *tb = bd_lock_tab_get(b);
    ASSERT_NE(ta, nullptr);
    EXPECT_EQ(ta, tl);
    EXPECT_EQ(ta, tdot);
    EXPECT_NE(ta, tb);
    // What is built on a device has tables of its own, one per tag.
    bd_lock_tab *set = bd_lock_tab_get(bd_dev_id_derive(a, BD_ID_TAG_SET));
    bd_lock_tab *stripes = bd_lock_tab_get(bd_dev_id_derive(a, BD_ID_TAG_STRIPES));
    EXPECT_NE(set, ta);
    EXPECT_NE(set, stripes);
    EXPECT_NE(stripes, ta);
    // Nothing named, no table.
    EXPECT_EQ(bd_lock_tab_get(bd_dev_id{}), nullptr);
    // Deriving from an empty identity stays invalid, so no derived table can exist without a
    // device.
    EXPECT_FALSE(bd_dev_id_valid(bd_dev_id_derive(bd_dev_id{}, BD_ID_TAG_SET)));
    for (bd_lock_tab *t : {ta, tl, tdot, tb, set, stripes})
        bd_lock_tab_put(t);
}

// Two different nodes with the same device number share one table, because block identities go by
// device number and not by path. mknod needs root.
TEST(BdLock, DeviceNodesMeetByDeviceNumber) {
    if (getuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    temp_dir d("ktbd_bd_lock");
    const std::string n1 = d.file("n1"), n2 = d.file("n2");
    ASSERT_EQ(mknod(n1.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(mknod(n2.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    const bd_dev_id x = id_of(n1), y = id_of(n2);
    EXPECT_EQ(x.space, static_cast<uint32_t>(BD_ID_BLOCK));
    bd_lock_tab *tx = bd_lock_tab_get(x), *ty = bd_lock_tab_get(y);
    EXPECT_EQ(tx, ty);
    bd_lock_tab_put(tx);
    bd_lock_tab_put(ty);
}

TEST(BdLock, AHeldUnitExcludesItsHoldersOnly) {
    temp_dir d("ktbd_bd_lock");
    write_all(d.file("a"), "a");
    bd_lock_tab *t = bd_lock_tab_get(id_of(d.file("a")));
    ASSERT_NE(t, nullptr);
    std::atomic<int> inside{0}, most{0};
    // inside counts current holders. The compare_exchange loop raises most to the highest count
    // seen: on failure it reloads seen, and it stops once most is at least now. A most above 1
    // would mean two holders overlapped.
    auto worker = [&](uint64_t first, uint64_t last) {
        for (int i = 0; i < 2000; i++) {
            bd_unit_lock hold(t, first, last);
            int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            --inside;
        }
    };
    // Ranges that share unit 5 never hold at once.
    std::thread a(worker, 0, 5), b(worker, 5, 9), c(worker, 5, 40);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(most.load(), 1);
    // A holder does not keep out another unit of the same table.
    {
        // Only unit 1 is held, so the thread locking unit 2 must finish; if it blocked, join would
        // hang.
        bd_unit_lock hold(t, 1);
        bool got = false;
        std::thread other([&] {
            bd_unit_lock h2(t, 2);
            got = true;
        });
        other.join();
        EXPECT_TRUE(got);
    }
    bd_lock_tab_put(t);
}

TEST(BdLock, FileDriverHandlesCarryTheirFilesIdentity) {
    bd_init();
    temp_dir d("ktbd_bd_lock");
    write_all(d.file("a"), std::string(4096, 'a'));
    write_all(d.file("b"), std::string(4096, 'b'));
    ASSERT_EQ(symlink(d.file("a").c_str(), d.file("link").c_str()), 0);
    auto id_through = [](const std::string &name) {
        verr_info err{};
        // The open goes through the file driver, without OS_O_BDEV, so the identity comes from the
        // handle and not from id_of.
        bd_dev *dev = bd_open2(name.c_str(), OS_O_RO, &err);
        EXPECT_TRUE(dev) << err.msg;
        bd_dev_id id{};
        if (dev) {
            EXPECT_EQ(bd_get_dev_id(dev, &id), 0);
            bd_close(dev);
        }
        return id;
    };
    const bd_dev_id a = id_through(d.file("a")), link = id_through(d.file("link")),
                    b = id_through(d.file("b"));
    EXPECT_TRUE(bd_dev_id_valid(a));
    // Opening the link gives the same identity as opening its target, while a different file gives
    // another.
    EXPECT_TRUE(a == link);
    EXPECT_FALSE(a == b);
}
