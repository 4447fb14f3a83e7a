// Partitions of a damaged GPT served to nbdcopy and nbdinfo: a primary table changed behind its
// checksums is read through the backup, so the export is the partition sfdisk lists; a disk
// with neither copy good is refused rather than served whole.
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "libnbd/nbd_test_util.h"

using namespace test_util;
using namespace nbd_test;

namespace {

constexpr uint64_t kDisk = 1 << 20;

void patch(const std::string &img, uint64_t off, const std::string &bytes) {
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)off), (ssize_t)bytes.size());
    close(fd);
}

TEST(NbdPart, DamagedGptServedFromItsBackupOrRefused) {
    temp_dir d("ktbd_nbdpart");
    std::string img = d.file("gpt.img"), back = d.file("back.raw");
    // Every sector holds its own number, so a window moved by a few sectors shows.
    std::string disk(kDisk, '\0');
    for (uint64_t s = 0; s < kDisk / 512; s++)
        disk.replace(s * 512, 8, std::to_string(10000000 + s));
    ASSERT_EQ(disk.size(), kDisk);
    write_all(img, disk);
    int st = -1;
    run("printf 'label: gpt\\nfirst-lba: 34\\nstart=34,size=67\\nstart=1024,size=100\\n' | "
        "sfdisk -q --no-reread " +
            shq(img) + " >/dev/null 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    // Entry 1's first LBA (byte 32 of LBA 2) raised by 8 without its checksums.
    patch(img, 2 * 512 + 32, std::string("\x2a\0\0\0\0\0\0\0", 8));
    ASSERT_NE(run("sfdisk --dump " + shq(img) + " 2>/dev/null")
                  .find("start=          34, size="
                        "          67"),
              std::string::npos);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    const std::string uri = srv.uri(img + "%3Fvol_idx%3D1");
    std::string out = run("nbdinfo --size " + shq(uri) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(rtrim(out), std::to_string(67 * 512));
    out = run("nbdcopy " + shq(uri) + " " + shq(back) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(read_all(back) == read_all(img).substr(34 * 512, 67 * 512));

    // Both headers zeroed: the protective MBR says GPT, and no copy of it can be trusted.
    patch(img, 512, std::string(512, '\0'));
    patch(img, kDisk - 512, std::string(512, '\0'));
    out = run("nbdinfo --size " + shq(uri) + " 2>&1", &st);
    EXPECT_NE(st, 0) << out;
}

} // namespace
