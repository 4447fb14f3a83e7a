// Partitions of a damaged GPT served to nbdcopy and nbdinfo: a primary table changed behind its
// checksums is read through the backup, so the export is the partition sfdisk lists; a disk
// with neither copy good is refused rather than served whole. No partition of a crafted GPT or
// MBR that the ktbd program serves to python3-libnbd reaches a table of the disk, and DVH, Apple
// and Amiga partitions are the same bytes through 512- and 4096-byte sectors.
#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sstream>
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

// argv: port, then vol_idx:export pairs. Each export is written whole: bytes 'A' + vol_idx up to
// its last 16 KiB, which get 'a' + vol_idx; prints one line per export: its size, or "refused"
// when the server refuses it.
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
    chunk, off = bytes([ord('A') + int(idx)]) * (1 << 20), 0
    while off < size - n:
        k = min(len(chunk), size - n - off)
        h.pwrite(chunk[:k], off)
        off += k
    h.pwrite(bytes([ord('a') + int(idx)]) * n, size - n)
    h.flush()
    h.shutdown()
    print(size)
)PY";

// Every crafted disk served by the ktbd program: each listed partition opens with its size,
// the bytes written through it fill it whole, the next vol_idx is refused, and everything
// outside the partitions (the table sectors, the other partitions' neighbours), sgdisk -v and
// partx are as they were.
TEST(NbdPart, KtbdServesCraftedDisksWithoutReachingATable) {
    temp_dir d("ktbd_nbdcraft");
    const auto &disks = crafted_disks();
    std::vector<std::string> imgs;
    std::vector<crafted_disk_state> before;
    std::vector<size_t> outside;
    std::string args, want;
    for (size_t n = 0; n < disks.size(); n++) {
        const crafted_disk &c = disks[n];
        imgs.push_back(d.file("disk" + std::to_string(n) + ".img"));
        ASSERT_TRUE(crafted_disk_make(c, imgs.back())) << c.what;
        before.push_back(crafted_disk_state_of(c, imgs.back()));
        outside.push_back(crafted_disk_outside(c, imgs.back()));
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
        EXPECT_TRUE(crafted_disk_filled(disks[n], imgs[n]));
        EXPECT_TRUE(crafted_disk_state_of(disks[n], imgs[n]) == before[n]);
        EXPECT_EQ(crafted_disk_outside(disks[n], imgs[n]), outside[n]);
    }
    // The service's refusals name the reason.
    const std::string log = read_all(d.file("ktbd.log"));
    for (const crafted_disk &c : disks)
        EXPECT_NE(log.find(c.refused), std::string::npos) << c.refused;
}

// argv: port, image, then idx:start:size:write:export items. Each export is read whole and
// compared with the image's bytes at [start, start + size); one with write 1 is then written
// whole with bytes 0x40 + idx. At the end the image must hold what it held with only those
// windows changed. Prints a line for each difference, then "done".
const char kSameBytesClient[] = R"PY(
import nbd, sys
port, img = sys.argv[1], sys.argv[2]
data = bytearray(open(img, 'rb').read())
step = 1 << 20
for arg in sys.argv[3:]:
    idx, start, size, write, name = arg.split(':', 4)
    idx, start, size = int(idx), int(start), int(size)
    h = nbd.NBD()
    h.set_export_name(name)
    try:
        h.connect_tcp('127.0.0.1', port)
    except nbd.Error:
        print('refused', name)
        continue
    if h.get_size() != size:
        print('size', name, h.get_size(), size)
    else:
        got = b''.join(h.pread(min(step, size - o), o) for o in range(0, size, step))
        if got != bytes(data[start:start + size]):
            print('read', name)
        if write == '1':
            fill = bytes([0x40 + idx]) * step
            for o in range(0, size, step):
                h.pwrite(fill[:min(step, size - o)], o)
            h.flush()
            data[start:start + size] = bytes([0x40 + idx]) * size
    h.shutdown()
if open(img, 'rb').read() != bytes(data):
    print('image differs')
print('done')
)PY";

// DVH, Apple and Amiga tables parted writes for 512-byte sectors, served through the name as it
// is and through "?sector_size=4096": every listed partition is the same bytes through both, the
// bytes partx (parted for Amiga) lists at 512; writing the data partitions whole through
// 4096-byte sectors changes nothing else of the disk (the tables and the other partitions).
TEST(NbdPart, DvhAppleAmigaWindowsAreTheSameBytesAt4096) {
    struct lcase {
        const char *label, *parts;
        std::vector<int> written; // vol_idx of the data partitions
    } cases[] = {
        {"dvh", "mkpart primary 4096s 10239s mkpart primary 10240s 40959s", {1, 2}},
        // Partition 2 neither begins nor ends on a 4096-byte sector.
        {"mac", "mkpart primary 65s 2047s mkpart primary 10240s 40959s", {2, 3}},
        {"amiga", "mkpart primary 2048s 10239s mkpart primary 10240s 40959s", {1, 2}},
    };
    temp_dir d("ktbd_nbdpart4k");
    const int port = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(port) + "\nnbd_readonly = false\n");
    ktbd_child k(KTBD_BIN, {"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(port)) << read_all(d.file("ktbd.log"));
    write_all(d.file("client.py"), kSameBytesClient);
    for (const lcase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string img = d.file(std::string(c.label) + ".img");
        // Every sector holds its own number, so a window moved by a sector shows.
        std::string disk(kCraftedDiskBytes, '\0');
        for (uint64_t s = 0; s < kCraftedDiskBytes / 512; s++)
            disk.replace(s * 512, 8, std::to_string(10000000 + s));
        write_all(img, disk);
        int st = -1;
        run("parted -s " + shq(img) + " mklabel " + c.label + " " + c.parts + " >/dev/null 2>&1",
            &st);
        ASSERT_EQ(st, 0);
        // The windows in bytes: partx's (less DVH's whole-volume slot), parted's for Amiga.
        std::string ref = std::string(c.label) == "amiga"
                              ? run("parted -m -s " + shq(img) +
                                    " unit B print | awk -F: 'NR>2 {print $1, $2+0, $4+0}'")
                              : run("partx -g -o NR,START,SECTORS " + shq(img) +
                                    " | awk '$1 != 11 {print $1, $2 * 512, $3 * 512}'");
        std::istringstream in(ref);
        unsigned long long nr, start, size;
        std::string args;
        int idx = 0;
        while (in >> nr >> start >> size) {
            idx++;
            const bool w = std::find(c.written.begin(), c.written.end(), idx) != c.written.end();
            const std::string vol = "vol_idx=" + std::to_string(idx);
            for (const std::string &name : {img + "?" + vol, img + "?sector_size=4096&" + vol})
                args += " " +
                        shq(std::to_string(idx) + ":" + std::to_string(start) + ":" +
                            std::to_string(size) + ":" +
                            (w && name.find("4096") != std::string::npos ? "1" : "0") + ":" + name);
        }
        ASSERT_GE(idx, 2) << ref;
        const std::string out = run(python() + " " + shq(d.file("client.py")) + " " +
                                        std::to_string(port) + " " + shq(img) + args + " 2>&1",
                                    &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(out, "done\n") << read_all(d.file("ktbd.log"));
    }
}

} // namespace
