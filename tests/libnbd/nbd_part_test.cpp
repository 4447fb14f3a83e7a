// Partitions of a damaged GPT served to nbdcopy and nbdinfo: a primary table changed behind its
// checksums is read through the backup, so the export is the partition sfdisk lists; a disk
// with neither copy good is refused rather than served whole. No partition of a crafted GPT or
// MBR that the ktbd program serves to python3-libnbd reaches a table of the disk.
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/crafted_disks.h"
#include "common/ktbd_child.h"
#include "libnbd/nbd_test_util.h"

using namespace test_util;
using namespace nbd_test;

namespace {

constexpr uint64_t kDisk = 1 << 20;

void patch(const std::string &img, uint64_t off, const std::string &bytes) {
    ASSERT_TRUE(write_at(img, off, bytes));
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

// argv: port, then vol_idx:export pairs. Each export is written with 16 KiB at its start and at
// its end (bytes 'A' + vol_idx and 'a' + vol_idx); prints one line per export: its size, or
// "refused" when the server refuses it.
const char kWindowClient[] = R"PY(
import nbd, sys
for arg in sys.argv[2:]:
    idx, name = arg.split(':', 1)
    h = nbd.NBD()
    h.set_export_name(name)
    try:
        h.connect_tcp('127.0.0.1', sys.argv[1])
    except nbd.Error:
        print('refused'); continue
    size, n = h.get_size(), 16384
    h.pwrite(bytes([ord('A') + int(idx)]) * n, 0)
    h.pwrite(bytes([ord('a') + int(idx)]) * n, size - n)
    h.flush()
    h.shutdown()
    print(size)
)PY";

// Every crafted disk served by the ktbd program: each listed partition opens with its size,
// the bytes written through it land at its two ends, the next vol_idx is refused, and the
// table sectors, sgdisk -v and partx are as they were.
TEST(NbdPart, KtbdServesCraftedDisksWithoutReachingATable) {
    temp_dir d("ktbd_nbdcraft");
    const auto &disks = crafted_disks();
    std::vector<std::string> imgs;
    std::vector<crafted_disk_state> before;
    std::string args, want;
    for (size_t n = 0; n < disks.size(); n++) {
        const crafted_disk &c = disks[n];
        imgs.push_back(d.file("disk" + std::to_string(n) + ".img"));
        ASSERT_TRUE(crafted_disk_make(c, imgs.back())) << c.what;
        before.push_back(crafted_disk_state_of(c, imgs.back()));
        for (size_t i = 1; i <= c.windows.size() + 1; i++) {
            args +=
                " " + shq(std::to_string(i) + ":" + imgs.back() + "?vol_idx=" + std::to_string(i));
            want += i <= c.windows.size() ? std::to_string(c.windows[i - 1].sectors * 512) + "\n"
                                          : "refused\n";
        }
    }
    const int port = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(port) + "\nnbd_readonly = false\n");
    // At the most verbose level, so that every open's refusal is logged: below it the block
    // layer's lines are kept for a few opens every ten seconds.
    ktbd_child k(KTBD_BIN, {"-q", "-l", "verb", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(port)) << read_all(d.file("ktbd.log"));
    write_all(d.file("client.py"), kWindowClient);
    int st = -1;
    const std::string out =
        run(python() + " " + shq(d.file("client.py")) + " " + std::to_string(port) + args + " 2>&1",
            &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, want) << read_all(d.file("ktbd.log"));
    for (size_t n = 0; n < disks.size(); n++) {
        SCOPED_TRACE(disks[n].what);
        EXPECT_TRUE(crafted_disk_written(disks[n], imgs[n]));
        EXPECT_TRUE(crafted_disk_state_of(disks[n], imgs[n]) == before[n]);
    }
    // The service's refusals name the reason.
    const std::string log = read_all(d.file("ktbd.log"));
    for (const crafted_disk &c : disks)
        EXPECT_NE(log.find(c.refused), std::string::npos) << c.refused;
}

} // namespace
