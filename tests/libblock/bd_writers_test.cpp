// Handles of one disk opened by different names (a loop device and a device node of its own
// number made beside the test), written at once in small interleaved pieces of shared
// sectors: every handle patches whole sectors, and none may undo another's bytes.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "common/bd_writers.h"
#include "common/test_util.h"

using namespace test_util;

TEST(BdWriters, PiecesOfSharedSectorsOnALoopDeviceAllStay) {
    for (uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        bd_init();
        temp_dir d("ktbd_bd_writers");
        const std::string img = d.file("disk.img");
        write_all(img, std::string(2 << 20, '\0'));
        test_util::loop_device loop(img, sector);
        if (loop.dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
        struct stat st {};
        ASSERT_EQ(stat(loop.dev().c_str(), &st), 0);
        const std::string node = d.file("disk.node");
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0) << strerror(errno);
        piece_writers w;
        w.sector = sector;
        EXPECT_EQ(lost_pieces({loop.dev(), node}, w), 0);
    }
}

// One loop device of 512-byte sectors through a name that patches 4096-byte sectors and a name
// that writes its pieces as whole 512-byte sectors, at once: the whole writes must wait for the
// patches of the larger sectors around them, and the patches for each other.
TEST(BdWriters, OneLoopDeviceInTwoSectorSizesKeepsEveryPiece) {
    bd_init();
    temp_dir d("ktbd_bd_writers");
    const std::string img = d.file("disk.img");
    write_all(img, std::string(1 << 20, '\0'));
    test_util::loop_device loop(img, 512);
    if (loop.dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
    piece_writers w;
    w.sector = 4096;
    w.sectors = 256;
    w.per_sector = 4; // 512-byte pieces: whole sectors of the plain name
    for (bool large_first : {true, false}) {
        SCOPED_TRACE(large_first ? "4096 first" : "512 first");
        const std::string large = loop.dev() + "?sector_size=4096";
        const std::vector<std::string> names = large_first
                                                   ? std::vector<std::string>{large, loop.dev()}
                                                   : std::vector<std::string>{loop.dev(), large};
        EXPECT_EQ(lost_pieces(names, w), 0);
    }
}
