// Partitions of a damaged GPT served to nbdcopy and nbdinfo: a primary table changed behind its
// checksums is read through the backup, so the export is the partition sfdisk lists; a disk
// with neither copy good is refused rather than served whole. The ktbd program serves a GPT's
// entries only inside the table's usable area to python3-libnbd, and never a table as a disk.
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/gpt_fixture.h"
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

// argv: port, then export names. Each export is written at its first and last 512 bytes;
// prints one line per export: its size, or "refused" when the server refuses it.
const char kGptClient[] = R"PY(
import nbd, sys
for name in sys.argv[2:]:
    h = nbd.NBD()
    h.set_export_name(name)
    try:
        h.connect_tcp('127.0.0.1', sys.argv[1])
    except nbd.Error:
        print('refused'); continue
    size = h.get_size()
    h.pwrite(b'W' * 512, 0)
    h.pwrite(b'W' * 512, size - 512)
    h.flush()
    h.shutdown()
    print(size)
)PY";

// A 131072-sector disk whose second entry runs from LBA 110000 to 163839 (past the disk and
// the backup table), and an empty table: the first partition is served and written at both
// ends, the others are refused, and sgdisk -v finds the tables as they were.
TEST(NbdPart, KtbdServesGptEntriesOnlyInsideTheUsableArea) {
    temp_dir d("ktbd_nbdgpt");
    const std::string img = d.file("gpt.img"), empty = d.file("empty.img");
    int st = -1;
    run("truncate -s 64M " + shq(img) + " " + shq(empty) + " && sgdisk -n 1:2048:+1M " +
            "-n 2:8192:+1M " + shq(img) + " >/dev/null 2>&1 && sgdisk -o " + shq(empty) +
            " >/dev/null 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(gpt_set_entry_field(img, 1, 32, 110000));
    ASSERT_TRUE(gpt_set_entry_field(img, 1, 40, 163839));
    auto tables = [](const std::string &p) {
        const std::string raw = read_all(p);
        return raw.substr(0, 34 * 512) + raw.substr(raw.size() - 33 * 512);
    };
    const std::string img_tables = tables(img), empty_tables = tables(empty);
    const std::string img_verify = run("sgdisk -v " + shq(img) + " 2>&1"),
                      empty_verify = run("sgdisk -v " + shq(empty) + " 2>&1");

    const int port = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(port) + "\nnbd_readonly = false\n");
    ktbd_child k(KTBD_BIN, {"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(port)) << read_all(d.file("ktbd.log"));
    write_all(d.file("client.py"), kGptClient);
    const std::string out =
        run(python() + " " + shq(d.file("client.py")) + " " + std::to_string(port) + " " +
                shq(img + "?vol_idx=1") + " " + shq(img + "?vol_idx=2") + " " +
                shq(empty + "?vol_idx=1") + " 2>&1",
            &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(rtrim(out), std::to_string(1 << 20) + "\nrefused\nrefused")
        << read_all(d.file("ktbd.log"));
    EXPECT_EQ(read_all(img).substr(2048 * 512, 512), std::string(512, 'W'));
    EXPECT_TRUE(tables(img) == img_tables);
    EXPECT_TRUE(tables(empty) == empty_tables);
    EXPECT_EQ(run("sgdisk -v " + shq(img) + " 2>&1"), img_verify);
    EXPECT_EQ(run("sgdisk -v " + shq(empty) + " 2>&1"), empty_verify);
    EXPECT_NE(empty_verify.find("No problems found"), std::string::npos) << empty_verify;
}

} // namespace
