// Virtual test devices: definitions loaded from JSON files in a temporary directory, opened
// through the file layer and through the block layer; bad sectors checked one by one against
// the set the definition names.
#include <cerrno>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vector.h"
#include "libvdev/vdev/vdev.h"

namespace {

using test_util::log_capture;
using test_util::temp_dir;
using test_util::write_all;

// Loads the definitions for one test and drops them at its end.
class VdevTest : public ::testing::Test {
  protected:
    // vdev_init receives the whole definition file each time. Because TearDown also calls
    // vdev_exit, tests that already called vdev_exit rely on a second call being harmless.
    void load(const std::string &json) {
        write_all(dir.file("vdev.json"), json);
        vdev_init(dir.file("vdev.json").c_str());
    }
    void TearDown() override { vdev_exit(); }
    // Device names are full paths inside the temporary directory, so a defined name can shadow a
    // real path of the same name in the file layer.
    std::string name(const std::string &n) const { return dir.file(n); }
    temp_dir dir;
};

std::vector<std::string> names() {
    // The names are expected in sorted order, as the comparison in the next test shows.
    return test_util::items(vdev_names());
}

TEST_F(VdevTest, LoadsEveryKind) {
    // The "file" kind takes its size from this 5000-byte backing file, not from the definition.
    write_all(dir.file("img"), std::string(5000, 'x'));
    // One definition of each kind: size with a G suffix and a 4096 sector size; bad ranges written
    // as "first-count" in decimal and in hex; a plain numeric size; and an args string parsed into
    // a field.
    load(R"({"ver":"2.1","dev":[
      {"name":")" +
         name("z") + R"(","type":"zero","size":"1G","sector_bytes":4096,"info":"zero disk"},
      {"name":")" +
         name("b") + R"(","type":"bad_zero","size":"64K",
       "bad_sector_ranges":["100-8","0x10-2"]},
      {"name":")" +
         name("r") + R"(","type":"random","size":1048576},
      {"name":")" +
         name("img") + R"(","type":"file","args":"read_random_delay_max_second=3"}]})");
    EXPECT_EQ(names(), (std::vector<std::string>{name("b"), name("img"), name("r"), name("z")}));
    const vdev_info *z = vdev_get(name("z").c_str());
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->size, 1073741824u);
    EXPECT_EQ(z->sector_bytes, 4096u);
    EXPECT_STREQ(z->info, "zero disk");
    EXPECT_EQ(z->kind, &g_vdev_zero_ops);
    // The lookup normalises the name: a leading space, a doubled slash and a backslash separator
    // still find z.
    EXPECT_EQ(vdev_get_type((" " + dir.path() + "//\\z").c_str()), &g_vdev_zero_ops);
    const vdev_info *b = vdev_get(name("b").c_str());
    ASSERT_NE(b, nullptr);
    // With no sector_bytes given, the sector size is 512.
    EXPECT_EQ(b->sector_bytes, 512u);
    auto *bl = static_cast<vdev_bad_list *>(b->args);
    ASSERT_EQ(bl->count, 2u);
    // "100-8" gives first 100 and count 8, and "0x10-2" gives first 16, so hex prefixes are read.
    EXPECT_EQ(int64_t{bl->items[0].first}, 100);
    EXPECT_EQ(bl->items[0].count, 8);
    EXPECT_EQ(int64_t{bl->items[1].first}, 16);
    EXPECT_EQ(vdev_get(name("r").c_str())->size, 1048576u);
    const vdev_info *f = vdev_get(name("img").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 5000u);
    EXPECT_EQ(static_cast<vdev_file_args *>(f->args)->read_random_delay_max_second, 3);
    EXPECT_EQ(vdev_get(name("none").c_str()), nullptr);
    EXPECT_EQ(vdev_get_type(name("none").c_str()), nullptr);
}

TEST_F(VdevTest, DefinitionErrorsEndTheLoading) {
    struct {
        std::string second; // the device after a good first one
        std::string message;
        bool third_loaded;
    } cases[] = {
        {R"({"name":"N","size":"1M"})", "get [$.dev[1].type] error: Cannot be null\n", false},
        {R"({"name":"N","type":"tape","size":"1M"})", "get [$.dev[1].type] error: Invalid type\n",
         false},
        {R"({"name":"N","type":"zero"})", "get [$.dev[1].size] error: Cannot be null\n", false},
        {R"({"name":"N","type":"zero","size":"0"})", "get [$.dev[1].size] error: size = 0\n",
         false},
        {R"({"name":"FIRST","type":"zero","size":"1M"})", "add [FIRST] error: name exists\n",
         false},
        // A "file" device whose file cannot be opened is skipped, and loading goes on.
        {R"({"name":"N","type":"file"})", "open [N] error:No such file or directory\n", true},
    };
    for (auto &c : cases) {
        std::string first = name("first"), n = name("n"), third = name("third");
        // Replaces the placeholders FIRST and N with real paths, both in their quoted JSON form
        // and in the bracketed form used by log messages. The +2 covers the two delimiters.
        auto fill = [&](std::string s) {
            for (auto [from, to] :
                 {std::pair<std::string, std::string>{"FIRST", first}, {"N", n}}) {
                for (size_t p; (p = s.find("\"" + from + "\"")) != std::string::npos;)
                    s.replace(p, from.size() + 2, "\"" + to + "\"");
                for (size_t p; (p = s.find("[" + from + "]")) != std::string::npos;)
                    s.replace(p, from.size() + 2, "[" + to + "]");
            }
            return s;
        };
        log_capture cap;
        // The bad definition sits between two good devices. The first device must load, and the
        // third shows whether loading went on after the error.
        load(fill(R"({"dev":[{"name":"FIRST","type":"zero","size":"1M"},)" + c.second +
                  R"(,{"name":")" + third + R"(","type":"zero","size":"2M"}]})"));
        EXPECT_TRUE(cap.has_text(fill(c.message))) << c.message;
        EXPECT_NE(vdev_get(first.c_str()), nullptr);
        EXPECT_EQ(vdev_get(n.c_str()), nullptr) << c.message;
        EXPECT_EQ(vdev_get(third.c_str()) != nullptr, c.third_loaded) << c.message;
        // Dropping the definitions each round keeps the next case's first device from clashing
        // with this round's.
        vdev_exit();
    }
}

TEST_F(VdevTest, UnreadableDefinitionsLoadNothing) {
    log_capture cap;
    vdev_init(name("missing.json").c_str());
    // A missing file only logs an error and leaves no devices.
    EXPECT_TRUE(cap.has_text("open [" + name("missing.json") + "] error\n"));
    EXPECT_TRUE(names().empty());
    // The missing closing brace makes the JSON invalid. The next definition makes "dev" an object
    // rather than an array. Neither may load any device.
    load("{\"dev\":[{\"name\":\"x\",\"type\":\"zero\",\"size\":\"1M\"}");
    EXPECT_TRUE(names().empty());
    load(R"({"dev":{"name":"x"}})");
    EXPECT_TRUE(names().empty());
}

TEST_F(VdevTest, FileLayerOpensDefinedNames) {
    load(R"({"dev":[{"name":")" + name("z") +
         R"(","type":"zero","size":"1G","info":"zz"},
      {"name":")" +
         name("r") + R"(","type":"random","size":"1M","sector_bytes":4096}]})");
    os_file *f = os_file_open(name("z").c_str(), OS_O_RW);
    ASSERT_NE(f, nullptr);
    os_file_info info;
    ASSERT_TRUE(os_file_get_info(f, &info));
    // The defined zero device reports type 5; the plain file below reports 2.
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(uint64_t{info.size}, 1073741824u);
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_STREQ(info.desc, "zz");
    EXPECT_EQ(os_file_size(f), 1073741824);
    std::vector<uint8_t> buf(8192, 0xAA);
    // A read at an unaligned offset must overwrite the 0xAA fill with zeros.
    EXPECT_EQ(os_file_pread(f, buf.data(), 8192, 12345), 8192);
    EXPECT_EQ(buf, std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(os_file_pwrit(f, buf.data(), 100, 0), 100);
    EXPECT_EQ(os_file_read(f, buf.data(), 0), 0);
    // The zero kind accepts a seek but keeps its position at 0, and a zero-length read returns 0.
    EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 0);
    EXPECT_EQ(os_file_offset(f), 0);
    EXPECT_TRUE(os_file_fsync(f));
    // The GET_STAT ioctl is refused by this kind.
    EXPECT_FALSE(os_file_ioctl(f, OS_FILE_GET_STAT, buf.data(), 116));
    os_file_close(f);

    f = os_file_open(name("r").c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.block_size, 4096u);
    std::vector<uint8_t> a(4096), b(4096);
    EXPECT_EQ(os_file_read(f, a.data(), 4096), 4096);
    EXPECT_EQ(os_file_pread(f, b.data(), 4096, 0), 4096);
    // Two reads of the same range differ and are not all zeros, so the random kind gives new data
    // each time rather than a stable image.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(4096, 0));
    os_file_close(f);

    // An undefined name is the local file of that name.
    write_all(name("plain"), "plain text");
    f = os_file_open(name("plain").c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 2u);
    os_file_close(f);
    // After vdev_exit the names are plain paths again.
    vdev_exit();
    errno = 0;
    // The zero device was never a real file, so once its definition is gone the path does not
    // exist.
    EXPECT_EQ(os_file_open(name("z").c_str(), OS_O_RO), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VdevTest, FileKindForwardsAndReportsADisk) {
    write_all(name("img"), std::string(4096, 'a') + std::string(4096, 'b'));
    load(R"({"dev":[{"name":")" + name("img") +
         R"(","type":"file","sector_bytes":4096,"info":"slow disk"}]})");
    os_file *f = os_file_open(name("img").c_str(), OS_O_RW);
    ASSERT_NE(f, nullptr);
    os_file_info info;
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(uint64_t{info.size}, 8192u);
    EXPECT_EQ(info.block_size, 4096u);
    EXPECT_STREQ(info.desc, "slow disk");
    char c;
    EXPECT_EQ(os_file_pread(f, &c, 1, 4096), 1);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(os_file_pwrit(f, "Z", 1, 10), 1);
    // Unlike the zero kind, this seek returns the new offset, and a following read advances it to
    // 11.
    EXPECT_EQ(os_file_seek(f, 10, SEEK_SET), 10);
    EXPECT_EQ(os_file_read(f, &c, 1), 1);
    EXPECT_EQ(c, 'Z');
    EXPECT_EQ(os_file_offset(f), 11);
    EXPECT_FALSE(os_file_ioctl(f, OS_FILE_GET_STAT, nullptr, 0));
    os_file_close(f);
    // The write reached the real backing file.
    EXPECT_EQ(test_util::read_all(name("img"))[10], 'Z');
}

TEST_F(VdevTest, FileKindReadDelaysCycle) {
    write_all(name("img"), std::string(512, 'a'));
    load(R"({"dev":[{"name":")" + name("img") +
         R"(","type":"file","args":"read_random_delay_max_second=1"}]})");
    os_file *f = os_file_open(name("img").c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    char c;
    // Waits of 0, 1, 0 seconds: at least one second in all.
    auto t0 = std::chrono::steady_clock::now();
    // Three reads against a maximum delay of 1 second; the test requires at least one second in
    // total.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(os_file_pread(f, &c, 1, 0), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    os_file_close(f);
}

// The bad sectors of the definition below, listed independently.
std::set<int64_t> bad_set() {
    // The set holds 12 sectors: 100 to 107, 0, and 300 to 302.
    std::set<int64_t> s;
    for (int64_t i = 100; i < 108; i++)
        s.insert(i);
    s.insert(0);
    for (int64_t i = 300; i < 303; i++)
        s.insert(i);
    return s;
}

// Range entries count in sectors of the device's own size, so sector 100 starts at byte 100 * 512
// or 100 * 4096.
const char *kBadRanges = R"("bad_sector_ranges":["100-8","0-1","300-3"])";

TEST_F(VdevTest, BadZeroSectorBySectorThroughTheFileLayer) {
    for (uint32_t s : {512u, 4096u}) {
        load(R"({"dev":[{"name":")" + name("b") + R"(","type":"bad_zero","size":"4M",)" +
             kBadRanges + R"(,"sector_bytes":)" + std::to_string(s) + "}]}");
        os_file *f = os_file_open(name("b").c_str(), OS_O_RW);
        ASSERT_NE(f, nullptr);
        std::set<int64_t> bad = bad_set();
        std::vector<uint8_t> buf(3 * s, 0xAA);
        // The first 320 sectors cover every bad range plus the good sectors around them, such as
        // 99, 108 and 303.
        for (int64_t sec = 0; sec < 320; sec++) {
            // Whole sector.
            errno = 0;
            int32_t r = os_file_pread(f, buf.data(), s, sec * s);
            if (bad.count(sec)) {
                EXPECT_EQ(r, -1) << sec;
                EXPECT_EQ(errno, EIO);
            } else {
                EXPECT_EQ(r, (int32_t)s) << sec;
                EXPECT_EQ(buf[0], 0);
            }
            // An unaligned read from the middle of this sector into the next one.
            r = os_file_pread(f, buf.data(), s, sec * s + s / 2);
            // The read covers the second half of sec and the first half of sec + 1, so it fails if
            // either is bad. For example, sec 99 fails because sector 100 is bad.
            EXPECT_EQ(r == -1, bad.count(sec) || bad.count(sec + 1)) << "unaligned " << sec;
            // A short read inside the sector, not at its start.
            r = os_file_pread(f, buf.data(), 10, sec * s + 7);
            EXPECT_EQ(r == -1, bad.count(sec) > 0) << "short " << sec;
            // A read of one byte ending exactly at the sector's last byte.
            r = os_file_pread(f, buf.data(), 1, sec * s + s - 1);
            EXPECT_EQ(r == -1, bad.count(sec) > 0) << "last byte " << sec;
        }
        // Sequential reads keep a position; writes store nothing and succeed.
        EXPECT_EQ(os_file_seek(f, 99 * s, SEEK_SET), 0);
        EXPECT_EQ(os_file_read(f, buf.data(), s), (int32_t)s);
        EXPECT_EQ(os_file_offset(f), 100 * (int64_t)s);
        EXPECT_EQ(os_file_read(f, buf.data(), s), -1);
        EXPECT_EQ(os_file_offset(f), 100 * (int64_t)s);
        EXPECT_EQ(os_file_seek(f, 5, SEEK_CUR), 0);
        EXPECT_EQ(os_file_offset(f), 100 * (int64_t)s);
        os_file_info info;
        ASSERT_TRUE(os_file_get_info(f, &info));
        EXPECT_EQ(uint64_t{info.pos}, 100u * s);
        EXPECT_EQ(info.type, 5u);
        // A write over bad sector 100 succeeds, since writes store nothing. A read at INT64_MAX,
        // past the end, fails.
        EXPECT_EQ(os_file_pwrit(f, buf.data(), s, 100 * s), (int32_t)s);
        EXPECT_EQ(os_file_pread(f, buf.data(), 0, 100 * s), 0);
        EXPECT_EQ(os_file_pread(f, buf.data(), 1, INT64_MAX), -1);
        os_file_close(f);
        vdev_exit();
    }
}

TEST_F(VdevTest, BadZeroThroughTheBlockLayer) {
    load(R"({"dev":[{"name":")" + name("b") + R"(","type":"bad_zero","size":"1M",)" + kBadRanges +
         "}]}");
    verr_info err{};
    // bd_open2 reaches the definition through the same name, so the block layer sees the virtual
    // device.
    bd_dev *d = bd_open2(name("b").c_str(), OS_O_RO, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    EXPECT_EQ(bd_size(d), 1048576);
    EXPECT_EQ(bd_get_sector_size(d), 512);
    std::set<int64_t> bad = bad_set();
    std::vector<uint8_t> buf(2048, 0xAA);
    for (int64_t sec = 0; sec < 320; sec++) {
        int32_t r = bd_pread(d, buf.data(), 512, sec * 512);
        if (bad.count(sec)) {
            EXPECT_EQ(r, -1) << sec;
            // The block layer records the EIO failure as the corresponding verr code.
            EXPECT_EQ(bd_get_last_errno(d), os_verr_get(EIO)) << sec;
        } else {
            ASSERT_EQ(r, 512) << sec;
            EXPECT_EQ(buf[0], 0);
        }
        // The layer reads whole sectors around an unaligned request.
        r = bd_pread(d, buf.data(), 100, sec * 512 + 450);
        EXPECT_EQ(r == -1, bad.count(sec) || bad.count(sec + 1)) << "unaligned " << sec;
    }
    bd_close(d);
}

TEST(VdevKinds, MissingHandleOrBufferIsASoftCheck) {
    // Each kind's operations are called directly with handle 0. Every call must return its failure
    // value and log the chk_assert messages, and a fresh capture per kind checks all three
    // messages for each kind.
    for (os_file_ops *k :
         {&g_vdev_file_ops, &g_vdev_random_ops, &g_vdev_bad_zero_ops, &g_vdev_zero_ops}) {
        log_capture cap;
        char c;
        EXPECT_EQ(k->read(0, &c, 1), -1) << k->name;
        EXPECT_EQ(k->pwrit(0, &c, 1, 0), -1);
        EXPECT_FALSE(k->sync(0));
        EXPECT_EQ(k->size(0), -1);
        EXPECT_FALSE(k->ioctl(0, OS_FILE_GET_INFO, nullptr, 0));
        EXPECT_TRUE(cap.has_text("expr[file && buf]: chk_assert failed\n")) << k->name;
        EXPECT_TRUE(cap.has_text("expr[file && data]: chk_assert failed\n")) << k->name;
        EXPECT_TRUE(cap.has_text("expr[file]: chk_assert failed\n")) << k->name;
    }
    EXPECT_EQ(vdev_kind_by_name("bad_zero"), &g_vdev_bad_zero_ops);
    // vdev_kind_by_name maps type names to kinds and returns null for an unknown name such as
    // "disk".
    EXPECT_EQ(vdev_kind_by_name("disk"), nullptr);
}

} // namespace

namespace {

// Opens on several threads while the definitions are dropped and loaded again: every open
// either reaches the device (zeros) or finds nothing (ENOENT), and an open device keeps
// working after its definition is gone.
TEST_F(VdevTest, OpensRaceWithReloading) {
    std::string json = R"({"dev":[{"name":")" + name("z") + R"(","type":"zero","size":"1M"}]})";
    load(json);
    // held is opened before any reload and must keep reading zeros after the last vdev_exit.
    os_file *held = os_file_open(name("z").c_str(), OS_O_RO);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            std::vector<uint8_t> buf(512);
            while (!stop.load()) {
                // errno is reset before each open, so a failed open that leaves errno unset counts
                // as bad instead of passing on a stale ENOENT.
                errno = 0;
                os_file *f = os_file_open(name("z").c_str(), OS_O_RO);
                if (!f) {
                    if (errno != ENOENT) bad++;
                    continue;
                }
                buf.assign(512, 0xAA);
                // Any open that succeeds must read 512 bytes starting with zero, even while the
                // definitions are being dropped.
                if (os_file_pread(f, buf.data(), 512, 0) != 512 || buf[0] != 0) bad++;
                os_file_close(f);
            }
        });
    }
    for (int i = 0; i < 200; i++) {
        // Each round drops the definitions and loads them again from the same vdev.json that
        // load() wrote.
        vdev_exit();
        vdev_init(dir.file("vdev.json").c_str());
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    vdev_exit();
    std::vector<uint8_t> buf(512, 0xAA);
    EXPECT_EQ(os_file_pread(held, buf.data(), 512, 4096), 512);
    EXPECT_EQ(buf[0], 0);
    os_file_close(held);
}

} // namespace

namespace {

// What each kind without storage answers after a seek and a write: only "bad_zero" keeps a
// position; every kind takes writes whole and reports its defined size.
TEST_F(VdevTest, KindsWithoutStorageKeepOrIgnoreThePosition) {
    // offset_after_seek is the position each kind must report after seeking to 4096: 0 for the
    // kinds that keep no position.
    struct row {
        const char *type;
        int64_t offset_after_seek;
    };
    const row rows[] = {{"zero", 0}, {"random", 0}, {"bad_zero", 4096}};
    for (const row &r : rows) {
        load(R"({"dev":[{"name":")" + name("d") + R"(","type":")" + r.type +
             R"(","size":"1M","info":"d"}]})");
        os_file *f = os_file_open(name("d").c_str(), OS_O_RW);
        ASSERT_NE(f, nullptr) << r.type;
        EXPECT_EQ(os_file_seek(f, 4096, SEEK_SET), 0) << r.type;
        EXPECT_EQ(os_file_offset(f), r.offset_after_seek) << r.type;
        os_file_info info;
        ASSERT_TRUE(os_file_get_info(f, &info)) << r.type;
        EXPECT_EQ(int64_t(info.pos), r.offset_after_seek) << r.type;
        EXPECT_EQ(uint64_t{info.size}, 1048576u) << r.type;
        EXPECT_STREQ(info.desc, "d") << r.type;
        char c = 'x';
        // The one-byte write succeeds but does not move the position for any of the three kinds,
        // bad_zero included.
        EXPECT_EQ(os_file_write(f, &c, 1), 1) << r.type;
        EXPECT_EQ(os_file_offset(f), r.offset_after_seek) << r.type;
        EXPECT_EQ(os_file_size(f), 1048576) << r.type;
        os_file_close(f);
        vdev_exit();
    }
    errno = 0;
    // Calling the zero kind's init directly on an undefined name returns handle 0 and sets ENOENT.
    EXPECT_EQ(g_vdev_zero_ops.init(name("undefined").c_str(), OS_O_RO), os_fh{0});
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
