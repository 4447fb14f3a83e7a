// Partition tables written by sfdisk, sgdisk and parted, compared with what sfdisk -J and
// parted -m report; crafted tables for the bounds of every walk.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/crafted_disks.h"
#include "common/test_util.h"
#include "libpart/part.h"
#include "libpart/part_types.h"

namespace {

using test_util::run;
using test_util::shq;

constexpr uint64_t kImageSize = 64ull << 20;

struct file_dev {
    int fd = -1;
    ~file_dev() {
        if (fd >= 0) close(fd);
    }
};

int32_t file_read(void *user, void *buf, uint32_t len, uint64_t off) {
    return (int32_t)pread(static_cast<file_dev *>(user)->fd, buf, len, (off_t)off);
}

struct mem_dev {
    std::vector<uint8_t> data;
    uint64_t fail_at = ~0ull; // reads covering this offset fail
    uint32_t reads = 0;
};

int32_t mem_read(void *user, void *buf, uint32_t len, uint64_t off) {
    auto *m = static_cast<mem_dev *>(user);
    m->reads++;
    if (m->fail_at >= off && m->fail_at < off + len) return -1;
    if (off >= m->data.size()) return 0;
    uint32_t n = (uint32_t)std::min<uint64_t>(len, m->data.size() - off);
    memcpy(buf, m->data.data() + off, n);
    return (int32_t)n;
}

const char *mem_error(void *) {
    return "simulated read error";
}

struct row {
    uint64_t start, size;
    std::string name;
    bool operator<(const row &o) const {
        return start != o.start ? start < o.start : size < o.size;
    }
    bool operator==(const row &o) const { return start == o.start && size == o.size; }
};

std::vector<row> rows_of(const part_list &l) {
    std::vector<row> r;
    for (uint32_t i = 0; i < l.count; i++)
        r.push_back({l.entries[i]->start, l.entries[i]->size, l.entries[i]->name});
    return r;
}

// libpart_get_source over the image file at path.
int32_t read_file(const std::string &path, uint32_t sector, part_list *l, char *err) {
    file_dev f;
    f.fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(f.fd, 0);
    struct stat st {};
    fstat(f.fd, &st);
    part_source src{file_read, &f, (uint64_t)st.st_size, sector, false, nullptr};
    return libpart_get_source(&src, l, err);
}

std::vector<row> read_image(const std::string &path, uint32_t sector, part_list *keep = nullptr) {
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    EXPECT_EQ(0, read_file(path, sector, &l, err)) << err;
    auto r = rows_of(l);
    if (keep)
        *keep = l;
    else
        libpart_free(&l);
    return r;
}

// sfdisk -J's partitions: start, size and name; extended containers left out.
std::vector<row> sfdisk_rows(const std::string &img, const std::string &opts = "") {
    std::string out =
        run("sfdisk -J " + opts + " " + shq(img) + " | " + test_util::python() + " -c " +
            shq("import json,sys\n"
                "t=json.load(sys.stdin)['partitiontable']\n"
                "for p in t['partitions']:\n"
                "  if p.get('type','') in ('5','f','85'): continue\n"
                "  print(p['start'], p['size'], p.get('name',''))\n"));
    std::vector<row> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        row x;
        ls >> x.start >> x.size;
        std::getline(ls, x.name);
        if (!x.name.empty() && x.name[0] == ' ') x.name.erase(0, 1);
        r.push_back(x);
    }
    return r;
}

// parted -m's partitions in sectors.
std::vector<row> parted_rows(const std::string &img) {
    std::string out = run("parted -m " + shq(img) + " unit s print 2>/dev/null");
    std::vector<row> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || !isdigit((unsigned char)line[0])) continue;
        unsigned long long num, start, end, size;
        if (sscanf(line.c_str(), "%llu:%llus:%llus:%llus", &num, &start, &end, &size) == 4)
            r.push_back({start, size, ""});
    }
    return r;
}

class PartImages : public ::testing::Test {
  protected:
    std::string make(const std::string &name) {
        std::string p = dir_.file(name);
        EXPECT_EQ(0, truncate_new(p));
        return p;
    }
    static int truncate_new(const std::string &p) {
        int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        if (fd < 0) return -1;
        int r = ftruncate(fd, (off_t)kImageSize);
        close(fd);
        return r;
    }
    void sh(const std::string &cmd) {
        int st = -1;
        run(cmd + " >/dev/null 2>&1", &st);
        ASSERT_EQ(0, st) << cmd;
    }
    test_util::temp_dir dir_{"ktbd_part"};
};

TEST_F(PartImages, MsdosWithLogicalPartitionsMatchesSfdisk) {
    std::string img = make("dos.img");
    sh("printf 'label: dos\\nstart=2048,size=8192,type=83\\nstart=10240,size=61440,type=5\\n"
       "start=12288,size=4096,type=82\\nstart=18432,size=8192,type=7\\nstart=28672,size=2048,"
       "type=83\\nstart=71680,size=4096,type=c\\n' | sfdisk --no-reread " +
       shq(img));
    part_list l;
    auto ours = read_image(img, 512, &l);
    EXPECT_EQ((uint32_t)PART_SCHEME_MBR, l.scheme);
    EXPECT_STREQ("MBR", l.scheme_name);
    auto ref = sfdisk_rows(img);
    ASSERT_EQ(6u, ref.size() + 1); // five volumes besides the extended container
    EXPECT_EQ(ref, ours);
    // Primaries first in table order, then the logical chain.
    ASSERT_EQ(5u, ours.size());
    EXPECT_EQ("Linux (EXT2fs/xiafs)", ours[0].name);
    EXPECT_EQ("32-bit FAT, EXT INT 13", ours[1].name);
    EXPECT_EQ("Linux Swap partition", ours[2].name);
    EXPECT_EQ("HPFS, NTFS", ours[3].name);
    part_vol v;
    char err[PART_ERR_TEXT_SIZE];
    ASSERT_EQ(0, libpart_list_vol(&l, 3, &v, err));
    EXPECT_EQ(12288ull * 512, v.start);
    EXPECT_EQ(4096ull * 512, v.size);
    libpart_free(&l);
}

TEST_F(PartImages, PartedMsdosWithLogicalPartitions) {
    std::string img = make("pdos.img");
    sh("parted -s " + shq(img) +
       " mklabel msdos mkpart primary 2048s 10239s mkpart extended 10240s 100000s"
       " mkpart logical 12288s 20479s mkpart logical 22528s 40959s mkpart logical 43008s 50000s");
    auto ours = read_image(img, 512);
    auto ref = parted_rows(img);
    // parted also lists the extended container.
    ref.erase(std::remove_if(ref.begin(), ref.end(), [](const row &r) { return r.start == 10240; }),
              ref.end());
    EXPECT_EQ(ref, ours);
    EXPECT_EQ(ref, sfdisk_rows(img));
}

TEST_F(PartImages, GptFromSgdiskMatchesSfdisk) {
    std::string img = make("gpt.img");
    sh("sgdisk -n 1:2048:+4M -c 1:alpha -t 1:8300 -n 2:0:+8M -c 2:'Données β' -n 5:0:+1M -c "
       "5:five " +
       shq(img));
    part_list l;
    auto ours = read_image(img, 512, &l);
    EXPECT_EQ((uint32_t)PART_SCHEME_GPT, l.scheme);
    EXPECT_STREQ("GPT", l.scheme_name);
    libpart_free(&l);
    auto ref = sfdisk_rows(img);
    ASSERT_EQ(3u, ref.size());
    EXPECT_EQ(ref, ours);
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_EQ(ref[i].name, ours[i].name);
}

// fdisk -l's partitions (start and sectors) in the sector size it is given.
std::vector<row> fdisk_rows(const std::string &img, uint32_t sector) {
    std::string out = run("fdisk -b " + std::to_string(sector) + " -l -o Start,Sectors " +
                          shq(img) + " 2>/dev/null");
    std::vector<row> r;
    std::istringstream in(out);
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (line.find("Start") != std::string::npos && line.find("Sectors") != std::string::npos &&
            line.find(':') == std::string::npos) {
            body = true;
            continue;
        }
        unsigned long long start, size;
        if (body && sscanf(line.c_str(), " %llu %llu", &start, &size) == 2)
            r.push_back({start, size, ""});
    }
    return r;
}

TEST_F(PartImages, GptWith4096ByteSectors) {
    std::string img = make("gpt4k.img");
    sh("printf 'g\\nn\\n1\\n256\\n+8M\\nn\\n2\\n4096\\n+4M\\nn\\n3\\n8192\\n+1M\\nw\\n' | "
       "fdisk -b 4096 " +
       shq(img));
    auto ref = fdisk_rows(img, 4096);
    ASSERT_EQ(3u, ref.size());
    // Read with 512-byte sectors the header is at byte 4096 (k = 3) and the LBAs count 8 each.
    auto ours512 = read_image(img, 512);
    ASSERT_EQ(ref.size(), ours512.size());
    for (size_t i = 0; i < ref.size(); i++) {
        EXPECT_EQ(ref[i].start * 8, ours512[i].start);
        EXPECT_EQ(ref[i].size * 8, ours512[i].size);
    }
    // Read with 4096-byte sectors they are taken as they are.
    EXPECT_EQ(ref, read_image(img, 4096));
}

// sfdisk --dump's partitions (it reads a GPT's backup when the primary is damaged).
std::vector<row> sfdisk_dump_rows(const std::string &img) {
    std::string out = run("sfdisk --dump " + shq(img) + " 2>/dev/null");
    std::vector<row> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long start, size;
        size_t at = line.find(" : start=");
        if (at != std::string::npos &&
            sscanf(line.c_str() + at, " : start= %llu, size= %llu", &start, &size) == 2)
            r.push_back({start, size, ""});
    }
    return r;
}

// sgdisk -p's partitions (number, first and last sector).
std::vector<row> sgdisk_rows(const std::string &img) {
    std::string out = run("sgdisk -p " + shq(img) + " 2>/dev/null");
    std::vector<row> r;
    std::istringstream in(out);
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (line.rfind("Number", 0) == 0) {
            body = true;
            continue;
        }
        unsigned long long num, first, last;
        if (body && sscanf(line.c_str(), " %llu %llu %llu", &num, &first, &last) == 3)
            r.push_back({first, last - first + 1, ""});
    }
    return r;
}

void flip_bytes(const std::string &img, uint64_t off, const std::vector<uint8_t> &bytes) {
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), (off_t)off));
    close(fd);
}

// Damage done behind sfdisk's back: the first partition entry's first LBA raised by 8 without
// its checksums, the primary header zeroed, or both headers zeroed.
TEST_F(PartImages, DamagedGptIsReadFromItsBackupOrRefused) {
    struct dcase {
        const char *what;
        bool entry, primary, backup;
        const char *verify; // what sgdisk -v says of the damage
    } cases[] = {
        {"entry 1 changed", true, false, false, "Main partition table: ERROR"},
        {"primary header zeroed", false, true, false, "Main header: ERROR"},
        {"both headers zeroed", false, true, true, nullptr},
    };
    const std::vector<row> good = {{34, 67, ""}, {1024, 100, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = make("damaged.img");
        sh("printf 'label: gpt\\nfirst-lba: 34\\nstart=34,size=67\\nstart=1024,size=100\\n' | "
           "sfdisk --no-reread " +
           shq(img));
        ASSERT_EQ(good, sfdisk_dump_rows(img));
        if (c.entry) {
            // Entry 1 lies at LBA 2; its first LBA at byte 32 of it.
            std::vector<uint8_t> first(8);
            uint64_t v = 34 + 8;
            for (int i = 0; i < 8; i++)
                first[i] = (uint8_t)(v >> (8 * i));
            flip_bytes(img, 2 * 512 + 32, first);
        }
        if (c.primary) flip_bytes(img, 512, std::vector<uint8_t>(512));
        if (c.backup) flip_bytes(img, kImageSize - 512, std::vector<uint8_t>(512));
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        test_util::log_capture log;
        int32_t rc = read_file(img, 512, &l, err);
        if (!c.verify) {
            // Neither copy is good: refused, not served as the whole disk.
            EXPECT_EQ(-1, rc);
            EXPECT_NE(nullptr, strstr(err, "GPT damaged")) << err;
            EXPECT_EQ(0u, l.count);
            // sgdisk finds no partitions; sfdisk falls back to the protective MBR's one entry.
            EXPECT_TRUE(sgdisk_rows(img).empty());
            EXPECT_EQ(std::vector<row>({{1, kImageSize / 512 - 1, ""}}), sfdisk_dump_rows(img));
            continue;
        }
        ASSERT_EQ(0, rc) << err;
        EXPECT_EQ((uint32_t)PART_SCHEME_GPT, l.scheme);
        auto ours = rows_of(l);
        libpart_free(&l);
        EXPECT_NE(std::string::npos, run("sgdisk -v " + shq(img) + " 2>&1").find(c.verify));
        EXPECT_EQ(good, sfdisk_dump_rows(img));
        EXPECT_EQ(good, sgdisk_rows(img));
        EXPECT_EQ(good, ours);
        EXPECT_TRUE(log.any_contains("the backup"));
    }
}

// partx's partitions (start and sectors); none when it finds no table it trusts.
std::vector<row> partx_rows(const std::string &img) {
    std::vector<row> r;
    for (const test_util::disk_window &w : test_util::partx_windows(img))
        r.push_back({w.start, w.sectors, ""});
    return r;
}

// GPTs made by sgdisk and changed behind its back (checksums resealed) list what partx lists:
// entries outside the usable area left out, an empty table without partitions, the entries in
// use in table order after a deletion, a backup read only where its own LBA is right.
TEST_F(PartImages, GptEntriesListedAsPartxListsThem) {
    struct entry_patch {
        uint32_t idx;
        uint64_t first, last;
    };
    struct pcase {
        const char *what, *sgdisk;
        std::vector<entry_patch> entries;
        bool zero_primary;
        uint64_t backup_own_lba; // 0: left as it is
        const char *first_nr;    // partx's number of the first partition listed, when checked
    } cases[] = {
        {"out of the usable area",
         "-n 1:2048:+1M -n 2:8192:+1M -n 3:16384:+1M -n 4:20480:+1M -n 5:30000:+1M",
         {{1, 110000, 163839}, {2, 100000, 131071}, {3, 1, 2047}},
         false,
         0,
         nullptr},
        {"empty", "-o", {}, false, 0, nullptr},
        // Listed in table order from 1: the first volume is the partition partx numbers 2.
        {"partition 1 deleted",
         "-n 1:2048:+1M -n 2:4096:+1M -n 3:8192:+1M -d 1",
         {},
         false,
         0,
         "2"},
        {"backup read", "-n 1:2048:+1M", {}, true, 0, nullptr},
        {"backup's own LBA wrong", "-n 1:2048:+1M", {}, true, 1000, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = make("px.img");
        sh(std::string("sgdisk ") + c.sgdisk + " " + shq(img));
        for (const entry_patch &e : c.entries) {
            ASSERT_TRUE(test_util::gpt_set_entry_field(img, e.idx, 32, e.first));
            ASSERT_TRUE(test_util::gpt_set_entry_field(img, e.idx, 40, e.last));
        }
        if (c.zero_primary) {
            ASSERT_TRUE(test_util::write_at(img, 512, std::string(512, '\0')));
        }
        if (c.backup_own_lba) {
            ASSERT_TRUE(test_util::gpt_set_header_field(img, true, 24, c.backup_own_lba));
        }
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        int32_t rc = read_file(img, 512, &l, err);
        // A refused table and a table without partitions both give no volume.
        if (rc == 0) {
            EXPECT_EQ((uint32_t)PART_SCHEME_GPT, l.scheme);
        }
        EXPECT_EQ(partx_rows(img), rows_of(l)) << err;
        if (c.first_nr) {
            EXPECT_EQ(c.first_nr, run("partx -g -o NR " + shq(img) + " | head -n 1 | tr -d ' \n'"));
        }
        if (c.backup_own_lba) {
            EXPECT_EQ(-1, rc);
        }
        libpart_free(&l);
    }
}

TEST_F(PartImages, MacAmigaDvhFromParted) {
    struct lcase {
        const char *label;
        uint32_t scheme;
        const char *first, *second;
    } cases[] = {
        {"mac", PART_SCHEME_APPLE, "2048s 10239s", "10240s 40959s"},
        {"amiga", PART_SCHEME_AMIGA, "2048s 10239s", "10240s 40959s"},
        {"dvh", PART_SCHEME_DVH, "4096s 10239s", "10240s 40959s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string img = make(std::string(c.label) + ".img");
        sh(std::string("parted -s ") + shq(img) + " mklabel " + c.label + " mkpart primary " +
           c.first + " mkpart primary " + c.second);
        part_list l;
        auto ours = read_image(img, 512, &l);
        EXPECT_EQ(c.scheme, l.scheme);
        EXPECT_STREQ(libpart_scheme_name(c.scheme), l.scheme_name);
        libpart_free(&l);
        auto ref = parted_rows(img);
        ASSERT_FALSE(ref.empty());
        if (c.scheme == PART_SCHEME_APPLE) {
            // The map also lists itself and free space; every partition parted shows is there.
            std::set<row> mine(ours.begin(), ours.end());
            for (const row &r : ref)
                EXPECT_TRUE(mine.count(r)) << r.start << "+" << r.size;
        } else {
            std::sort(ref.begin(), ref.end());
            std::sort(ours.begin(), ours.end());
            EXPECT_EQ(ref, ours);
        }
    }
}

// A window in bytes.
struct byte_window {
    uint64_t start, size;
    bool operator==(const byte_window &o) const { return start == o.start && size == o.size; }
};

std::ostream &operator<<(std::ostream &o, const byte_window &w) {
    return o << w.start << "+" << w.size;
}

// Every volume of the image read with the given sector size, as libpart_list_vol gives it.
std::vector<byte_window> windows_at(const std::string &img, uint32_t sector,
                                    uint32_t *scheme = nullptr) {
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    EXPECT_EQ(0, read_file(img, sector, &l, err)) << err;
    std::vector<byte_window> r;
    for (uint32_t i = 1; i <= l.count; i++) {
        part_vol v{};
        EXPECT_EQ(0, libpart_list_vol(&l, (int32_t)i, &v, err)) << err;
        r.push_back({v.start, v.size});
    }
    if (scheme) *scheme = l.scheme;
    libpart_free(&l);
    return r;
}

// partx's partitions of a file or device in bytes (partx counts 512-byte sectors whatever the
// device's), those numbered skip_nr and extended containers left out.
std::vector<byte_window> partx_bytes(const std::string &target, int skip_nr = 0) {
    std::string out = run("partx -g -o NR,START,SECTORS,TYPE " + shq(target) + " 2>/dev/null");
    std::vector<byte_window> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long nr, start, size;
        char type[64] = "";
        if (sscanf(line.c_str(), " %llu %llu %llu %63s", &nr, &start, &size, type) < 3) continue;
        if ((int)nr == skip_nr || !strcmp(type, "0x5") || !strcmp(type, "0xf") ||
            !strcmp(type, "0x85"))
            continue;
        r.push_back({start * 512, size * 512});
    }
    return r;
}

// Every table kind read with 4096-byte sectors. DVH counts 512-byte blocks and an Apple map
// (like an Amiga RDB) its own block size whatever the device's sectors: the tables parted
// writes for 512-byte sectors give the same windows in bytes read with 512- and 4096-byte
// sectors, those partx lists from the file (parted for Amiga, which partx does not read) and
// from a loop device of 4096-byte sectors. An MBR and a GPT written by sfdisk on such a loop
// device count its sectors: they give partx's windows on it.
TEST_F(PartImages, EveryTableKindAtFourKiBSectors) {
    struct kcase {
        const char *what, *make; // "{}" is the image (or the 4 KiB loop device)
        bool on_4k_loop;         // made through a loop device of 4096-byte sectors
        uint32_t scheme;
        int partx_skip; // partx's number of an entry not listed (DVH's whole-volume slot)
    } cases[] = {
        {"dvh", "parted -s {} mklabel dvh mkpart primary 4096s 10239s mkpart primary 10240s 40959s",
         false, PART_SCHEME_DVH, 11},
        {"mac", "parted -s {} mklabel mac mkpart primary 2048s 10239s mkpart primary 10240s 40959s",
         false, PART_SCHEME_APPLE, 0},
        {"amiga",
         "parted -s {} mklabel amiga mkpart primary 2048s 10239s mkpart primary 10240s 40959s",
         false, PART_SCHEME_AMIGA, 0},
        {"dos",
         "printf 'label: dos\\nstart=256,size=1024,type=83\\nstart=2048,size=8192,type=5\\n"
         "start=2304,size=1024,type=83\\nstart=4096,size=2048,type=7\\n' | "
         "sfdisk -q --no-reread --no-tell-kernel {}",
         true, PART_SCHEME_MBR, 0},
        {"gpt",
         "printf 'label: gpt\\nstart=256,size=1024\\nstart=2048,size=2048\\n' | "
         "sfdisk -q --no-reread --no-tell-kernel {}",
         true, PART_SCHEME_GPT, 0},
    };
    for (const kcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = make(std::string(c.what) + ".img"), make_cmd = c.make;
        std::vector<byte_window> ref, at4k_loop;
        if (!c.on_4k_loop) {
            make_cmd.replace(make_cmd.find("{}"), 2, shq(img));
            sh(make_cmd);
        }
        {
            test_util::loop_device loop(img, 4096);
            if (c.on_4k_loop) {
                if (loop.dev().empty()) {
                    std::cout << c.what << ": no loop device (needs root), skipped\n";
                    continue;
                }
                make_cmd.replace(make_cmd.find("{}"), 2, shq(loop.dev()));
                sh(make_cmd);
                sh("blockdev --flushbufs " + shq(loop.dev()));
            }
            if (!loop.dev().empty()) at4k_loop = partx_bytes(loop.dev(), c.partx_skip);
        }
        uint32_t scheme = 0;
        std::vector<byte_window> ours = windows_at(img, 4096, &scheme);
        EXPECT_EQ(c.scheme, scheme);
        ASSERT_FALSE(ours.empty());
        if (!c.on_4k_loop) {
            // The same bytes through 512-byte sectors, as the tools at 512 list them.
            EXPECT_EQ(windows_at(img, 512), ours);
            if (c.scheme == PART_SCHEME_AMIGA) {
                for (const row &r : parted_rows(img))
                    ref.push_back({r.start * 512, r.size * 512});
            } else {
                ref = partx_bytes(img, c.partx_skip);
            }
            EXPECT_EQ(ref, ours);
        }
        // partx reads no Amiga table.
        if (c.scheme != PART_SCHEME_AMIGA && !at4k_loop.empty()) {
            EXPECT_EQ(at4k_loop, ours);
        }
    }
}

// The crafted disks of primary partitions over a table and of an MBR over another table's
// leftovers list the windows every transport serves; the leftovers and the partitions left out
// are logged.
TEST_F(PartImages, CraftedDisksListTheirWindows) {
    for (const test_util::crafted_disk &c : test_util::crafted_disks()) {
        // The others are read here by the tests of their own rules.
        if (!strstr(c.what, "left from") && !strstr(c.what, "primary partition")) continue;
        SCOPED_TRACE(c.what);
        std::string img = dir_.file("crafted.img");
        ASSERT_TRUE(test_util::crafted_disk_make(c, img));
        test_util::log_capture log;
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        int32_t rc = read_file(img, 512, &l, err);
        std::vector<byte_window> want, got;
        for (const test_util::disk_window &w : c.windows)
            want.push_back({w.start * 512, w.sectors * 512});
        for (uint32_t i = 1; rc == 0 && i <= l.count; i++) {
            part_vol v{};
            ASSERT_EQ(0, libpart_list_vol(&l, (int32_t)i, &v, err));
            got.push_back({v.start, v.size});
        }
        EXPECT_EQ(want, got) << err;
        if (strstr(c.what, "left from")) {
            EXPECT_EQ((uint32_t)PART_SCHEME_MBR, l.scheme);
            EXPECT_TRUE(log.any_contains(strstr(c.what, "Amiga") ? "MBR, AMIGA" : "MBR, APPLE"));
        }
        if (strstr(c.what, "primary partition")) {
            EXPECT_TRUE(log.any_contains("primary partition"));
        }
        if (rc == 0) libpart_free(&l);
    }
}

TEST_F(PartImages, BlankDiskIsOneVolume) {
    std::string img = make("blank.img");
    part_list l;
    auto ours = read_image(img, 512, &l);
    EXPECT_EQ((uint32_t)PART_SCHEME_VOLUME, l.scheme);
    EXPECT_STREQ("volume", l.scheme_name);
    ASSERT_EQ(1u, ours.size());
    EXPECT_EQ(0u, ours[0].start);
    EXPECT_EQ(kImageSize / 512, ours[0].size);
    EXPECT_EQ("disk or volume", ours[0].name);
    part_vol v;
    char err[PART_ERR_TEXT_SIZE];
    EXPECT_EQ(-1, libpart_list_vol(&l, 0, &v, err));
    EXPECT_STREQ("vol_idx=0 valid values: 1-1", err);
    EXPECT_EQ(-1, libpart_list_vol(&l, 2, &v, err));
    EXPECT_STREQ("vol_idx=2 valid values: 1-1", err);
    ASSERT_EQ(0, libpart_list_vol(&l, 1, &v, err));
    EXPECT_EQ(kImageSize, v.size);
    libpart_free(&l);
    EXPECT_EQ(0u, l.count);
}

// ---- crafted tables in memory ----

void put_le32(std::vector<uint8_t> &d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        d[at + i] = (uint8_t)(v >> (8 * i));
}
void put_le64(std::vector<uint8_t> &d, size_t at, uint64_t v) {
    put_le32(d, at, (uint32_t)v);
    put_le32(d, at + 4, (uint32_t)(v >> 32));
}
void put_be32(std::vector<uint8_t> &d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        d[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

void mbr_entry(std::vector<uint8_t> &d, uint64_t table_sector, int idx, uint8_t boot, uint8_t type,
               uint32_t start, uint32_t size) {
    size_t at = table_sector * 512 + 446 + idx * 16;
    d[at] = boot;
    d[at + 4] = type;
    put_le32(d, at + 8, start);
    put_le32(d, at + 12, size);
    d[table_sector * 512 + 510] = 0x55;
    d[table_sector * 512 + 511] = 0xAA;
}

int32_t read_mem(mem_dev &m, part_list *l, char *err, uint32_t sector = 512, bool whole = false) {
    part_source src{mem_read, &m, m.data.size(), sector, whole, mem_error};
    return libpart_get_source(&src, l, err);
}

TEST(PartCrafted, BootIndicatorRulesOutMbr) {
    for (int idx : {0, 3}) {
        mem_dev m;
        m.data.resize(1 << 20);
        mbr_entry(m.data, 0, 0, 0x80, 0x83, 2048, 100);
        mbr_entry(m.data, 0, idx, 0x01, 0x83, 4096, 100);
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        ASSERT_EQ(0, read_mem(m, &l, err));
        EXPECT_EQ((uint32_t)PART_SCHEME_VOLUME, l.scheme) << idx;
        EXPECT_EQ(1u, l.count);
        libpart_free(&l);
    }
}

TEST(PartCrafted, ExtendedChainsAreBounded) {
    // A logical table that links to itself stops with its entries kept.
    {
        mem_dev m;
        m.data.resize(1 << 20);
        mbr_entry(m.data, 0, 0, 0, 0x83, 2048, 100);
        mbr_entry(m.data, 0, 1, 0, 0x05, 1000, 1000);
        mbr_entry(m.data, 1000, 0, 0, 0x83, 10, 20);
        mbr_entry(m.data, 1000, 1, 0, 0x05, 0, 1000); // back to itself
        test_util::log_capture log;
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        ASSERT_EQ(0, read_mem(m, &l, err));
        EXPECT_TRUE(log.has_fmt("enter circular read exit\n"));
        auto r = rows_of(l);
        ASSERT_EQ(2u, r.size());
        EXPECT_EQ(1010u, r[1].start);
        libpart_free(&l);
    }
    // Two tables linking to each other: each read once, its partitions listed once.
    {
        mem_dev m;
        m.data.resize(1 << 20);
        mbr_entry(m.data, 0, 0, 0, 0x0f, 1000, 1000);
        mbr_entry(m.data, 1000, 0, 0, 0x83, 1, 1);
        mbr_entry(m.data, 1000, 1, 0, 0x0f, 500, 10);
        mbr_entry(m.data, 1500, 0, 0, 0x83, 2, 2);
        mbr_entry(m.data, 1500, 1, 0, 0x0f, 0, 10);
        test_util::log_capture log;
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        ASSERT_EQ(0, read_mem(m, &l, err));
        EXPECT_TRUE(log.has_fmt("enter circular read exit\n"));
        EXPECT_EQ(std::vector<row>({{1001, 1, ""}, {1502, 2, ""}}), rows_of(l));
        libpart_free(&l);
    }
    // A chain of more tables than are read: the walk stops after 128 reads.
    {
        mem_dev m;
        m.data.resize(1 << 20);
        mbr_entry(m.data, 0, 0, 0, 0x05, 100, 1500);
        for (uint32_t i = 0; i < 200; i++) {
            mbr_entry(m.data, 100 + 5 * i, 0, 0, 0x83, 1, 1);
            mbr_entry(m.data, 100 + 5 * i, 1, 0, 0x05, 5 * (i + 1), 5);
        }
        test_util::log_capture log;
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        ASSERT_EQ(0, read_mem(m, &l, err));
        EXPECT_TRUE(log.has_fmt("too much nesting exit\n"));
        EXPECT_EQ((uint32_t)PART_EXT_MAX_READS - 1, l.count);
        libpart_free(&l);
    }
    // A link past the device's end ends the walk; what was found stays.
    {
        mem_dev m;
        m.data.resize(1 << 20);
        mbr_entry(m.data, 0, 0, 0, 0x83, 2048, 100);
        mbr_entry(m.data, 0, 1, 0, 0x85, 0xFFFFFF00u, 1000);
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        ASSERT_EQ(0, read_mem(m, &l, err));
        EXPECT_EQ(1u, l.count);
        EXPECT_EQ((uint32_t)PART_SCHEME_MBR, l.scheme);
        libpart_free(&l);
    }
}

// Fills in the header size and both CRCs (zlib's) of the GPT header at byte at.
void gpt_seal(std::vector<uint8_t> &d, size_t at, uint32_t header_size = 92) {
    put_le32(d, at + 12, header_size);
    uint64_t lba = 0, bytes = 0;
    for (int i = 7; i >= 0; i--)
        lba = lba << 8 | d[at + 72 + i];
    bytes =
        (uint64_t)(d[at + 80] | d[at + 81] << 8 | d[at + 82] << 16 | (uint32_t)d[at + 83] << 24) *
        (uint32_t)(d[at + 84] | d[at + 85] << 8 | d[at + 86] << 16 | (uint32_t)d[at + 87] << 24);
    uint32_t array_crc = 0;
    if (lba < d.size() / 512 && bytes <= d.size() - lba * 512)
        array_crc = (uint32_t)crc32(0, d.data() + lba * 512, (uInt)bytes);
    put_le32(d, at + 88, array_crc);
    put_le32(d, at + 16, 0);
    put_le32(d, at + 16, (uint32_t)crc32(0, d.data() + at, std::min<uint32_t>(header_size, 512)));
}

// A primary GPT header on a 2048-sector disk: its own LBA 1, the backup's at the last LBA and
// the usable LBAs 34-2014 between the two copies' places.
std::vector<uint8_t> gpt_image(uint32_t count, uint32_t esize, uint64_t array_lba = 2) {
    std::vector<uint8_t> d(1 << 20);
    mbr_entry(d, 0, 0, 0, 0xEE, 1, 2047);
    memcpy(d.data() + 512, "EFI PART", 8);
    put_le64(d, 512 + 24, 1);
    put_le64(d, 512 + 32, 2047);
    put_le64(d, 512 + 40, 34);
    put_le64(d, 512 + 48, 2014);
    put_le64(d, 512 + 72, array_lba);
    put_le32(d, 512 + 80, count);
    put_le32(d, 512 + 84, esize);
    return d;
}

// Writes a GPT copy of count 128-byte entries with its header at LBA at (own LBA at, alternate
// LBA alt, usable LBAs 34-2014) and its array at array_lba, the entries copied from the array at
// from_lba, and seals it.
void gpt_put_copy(std::vector<uint8_t> &d, uint64_t at, uint64_t alt, uint64_t array_lba,
                  uint64_t from_lba, uint32_t count = 4) {
    memmove(d.data() + array_lba * 512, d.data() + from_lba * 512, count * 128);
    memcpy(d.data() + at * 512, "EFI PART", 8);
    put_le64(d, at * 512 + 24, at);
    put_le64(d, at * 512 + 32, alt);
    put_le64(d, at * 512 + 40, 34);
    put_le64(d, at * 512 + 48, 2014);
    put_le64(d, at * 512 + 72, array_lba);
    put_le32(d, at * 512 + 80, count);
    put_le32(d, at * 512 + 84, 128);
    gpt_seal(d, at * 512);
}

// gpt_image with four 128-byte entries, the first in use from LBA 100 to 199 (not sealed).
std::vector<uint8_t> gpt_one_entry_image() {
    std::vector<uint8_t> d = gpt_image(4, 128);
    memset(d.data() + 1024, 0x11, 16);
    put_le64(d, 1024 + 32, 100);
    put_le64(d, 1024 + 40, 199);
    return d;
}

TEST(PartCrafted, GptEntrySizeAndCountAreValidated) {
    struct gcase {
        uint32_t count, esize;
        uint64_t lba;
    } bad[] = {
        {128, 0, 2},           // would repeat one entry
        {128, 100, 2},         // not 128 x 2^n
        {4, 192, 2},           // not 128 x 2^n
        {4, 8192, 2},          // larger than a sector allows here
        {0xFFFFFFFFu, 128, 2}, // an array of 512 GiB
        {16384, 128, 2},       // 2 MiB: above the bound
        {4, 128, 1ull << 60},  // array offset overflows
        {4, 128, 4000},        // array past the end of the device
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(std::to_string(c.count) + "x" + std::to_string(c.esize));
        mem_dev m;
        m.data = gpt_image(c.count, c.esize, c.lba);
        memset(m.data.data() + 1024, 0xAB, 16); // a non-empty type GUID
        gpt_seal(m.data, 512);
        // The header is sound but its array cannot be read, and there is no backup: the
        // protective MBR says GPT, so the device is refused rather than served whole.
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        EXPECT_EQ(-1, read_mem(m, &l, err));
        EXPECT_NE(nullptr, strstr(err, "GPT damaged: primary ")) << err;
        EXPECT_EQ(0u, l.count);
    }
    // A valid 256-byte entry with a name using all 36 units and a reversed range entry.
    mem_dev m;
    m.data = gpt_image(3, 256);
    uint8_t *e = m.data.data() + 1024;
    memset(e, 0x11, 16);
    put_le64(m.data, 1024 + 32, 100);
    put_le64(m.data, 1024 + 40, 199);
    for (int i = 0; i < 36; i++)
        e[56 + 2 * i] = 'a' + i % 26;
    memset(e + 256, 0x22, 16);
    put_le64(m.data, 1024 + 256 + 32, 300);
    put_le64(m.data, 1024 + 256 + 40, 299);
    gpt_seal(m.data, 512);
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    ASSERT_EQ(0, read_mem(m, &l, err));
    EXPECT_EQ((uint32_t)PART_SCHEME_GPT, l.scheme);
    auto r = rows_of(l);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(100u, r[0].start);
    EXPECT_EQ(100u, r[0].size);
    EXPECT_EQ(36u, r[0].name.size());
    libpart_free(&l);
}

// Each check of a header: a primary that fails one gives way to a sound backup at the last
// LBA (whose array differs, so the list shows which copy was read); with no backup the device
// is refused with the reason.
TEST(PartCrafted, GptHeaderChecksAndBackup) {
    struct hcase {
        const char *what, *why;
        void (*spoil)(std::vector<uint8_t> &);
    } cases[] = {
        {"signature", "no header", [](std::vector<uint8_t> &d) { d[512 + 7] = 'Q'; }},
        {"header size below 92", "header size 91 invalid",
         [](std::vector<uint8_t> &d) { gpt_seal(d, 512, 91); }},
        {"header size above a sector", "header size 513 invalid",
         [](std::vector<uint8_t> &d) { gpt_seal(d, 512, 513); }},
        {"header CRC", "header CRC mismatch", [](std::vector<uint8_t> &d) { d[512 + 60] ^= 1; }},
        {"array CRC", "entry array CRC mismatch",
         [](std::vector<uint8_t> &d) { d[1024 + 32] ^= 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem_dev m;
        m.data = gpt_one_entry_image();
        gpt_seal(m.data, 512);
        c.spoil(m.data);
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        EXPECT_EQ(-1, read_mem(m, &l, err));
        EXPECT_EQ("GPT damaged: primary " + std::string(c.why) + ", backup no header",
                  std::string(err));
        // The backup: header at the last LBA, its array just before it, one entry elsewhere.
        size_t last = m.data.size() / 512 - 1, array = last - 1;
        memset(m.data.data() + array * 512, 0x11, 16);
        put_le64(m.data, array * 512 + 32, 500);
        put_le64(m.data, array * 512 + 40, 549);
        gpt_put_copy(m.data, last, 1, array, array);
        ASSERT_EQ(0, read_mem(m, &l, err)) << err;
        EXPECT_EQ((uint32_t)PART_SCHEME_GPT, l.scheme);
        auto r = rows_of(l);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(500u, r[0].start);
        EXPECT_EQ(50u, r[0].size);
        libpart_free(&l);
    }
}

// A window of a partition may reach no table of the disk: a header whose own LBA or usable
// area would allow it is not trusted (with no backup, the device is refused with the reason).
TEST(PartCrafted, GptUsableAreaHoldsNoTable) {
    struct ucase {
        const char *why;
        void (*spoil)(std::vector<uint8_t> &);
    } cases[] = {
        {"own LBA 7 is not 1", [](std::vector<uint8_t> &d) { put_le64(d, 512 + 24, 7); }},
        {"usable LBAs 1-2014 invalid", [](std::vector<uint8_t> &d) { put_le64(d, 512 + 40, 1); }},
        {"usable LBAs 34-2047 invalid",
         [](std::vector<uint8_t> &d) { put_le64(d, 512 + 48, 2047); }},
        {"usable LBAs 500-499 invalid",
         [](std::vector<uint8_t> &d) {
             put_le64(d, 512 + 40, 500);
             put_le64(d, 512 + 48, 499);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        mem_dev m;
        m.data = gpt_one_entry_image();
        c.spoil(m.data);
        gpt_seal(m.data, 512);
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        EXPECT_EQ(-1, read_mem(m, &l, err));
        EXPECT_EQ("GPT damaged: primary " + std::string(c.why) + ", backup no header",
                  std::string(err));
        EXPECT_EQ(0u, l.count);
    }
}

// A table inside the usable area (this copy's array, the header and array of a good copy at LBA
// 1, the last LBA or the alternate LBA, whatever that field says) leaves out the entries over
// it; the others are listed. A place without a good copy keeps nothing out.
TEST(PartCrafted, GptEntriesOverATableAreLeftOut) {
    struct span {
        uint64_t first, last;
        bool kept;
    };
    struct tcase {
        const char *what;
        uint64_t array_lba, alt_lba, last_usable;
        uint64_t copy_at, copy_array; // another good copy's header and array, or 0
        std::vector<span> entries;
    } cases[] = {
        {"own array in the usable area",
         100,
         2047,
         2014,
         0,
         0,
         {{34, 99, true}, {100, 100, false}, {99, 150, false}, {101, 2014, true}}},
        {"good copy at the alternate LBA in the usable area",
         2,
         1000,
         2014,
         1000,
         990,
         {{34, 989, true}, {990, 990, false}, {1000, 1000, false}, {1001, 2014, true}}},
        {"alternate LBA in the usable area, no copy there",
         2,
         1000,
         2014,
         0,
         0,
         {{34, 2014, true}}},
        {"alternate LBA 0, usable area over the backup's array",
         2,
         0,
         2046,
         2047,
         2015,
         {{34, 2014, true}, {2015, 2046, false}, {100, 2046, false}}},
        {"alternate LBA 1, usable area over the backup's array",
         2,
         1,
         2046,
         2047,
         2015,
         {{34, 2014, true}, {2015, 2015, false}, {2016, 2046, true}}},
        {"backup's array moved into the usable area",
         2,
         2047,
         2014,
         2047,
         1500,
         {{34, 1499, true}, {1500, 1500, false}, {1400, 1600, false}, {1501, 2014, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem_dev m;
        m.data = gpt_image(4, 128, c.array_lba);
        std::vector<row> want;
        for (size_t i = 0; i < c.entries.size(); i++) {
            size_t at = c.array_lba * 512 + 128 * i;
            memset(m.data.data() + at, 0x11, 16);
            put_le64(m.data, at + 32, c.entries[i].first);
            put_le64(m.data, at + 40, c.entries[i].last);
            if (c.entries[i].kept)
                want.push_back(
                    {c.entries[i].first, c.entries[i].last - c.entries[i].first + 1, ""});
        }
        put_le64(m.data, 512 + 32, c.alt_lba);
        put_le64(m.data, 512 + 48, c.last_usable);
        if (c.copy_at) gpt_put_copy(m.data, c.copy_at, 1, c.copy_array, c.array_lba);
        gpt_seal(m.data, 512);
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        test_util::log_capture log;
        ASSERT_EQ(0, read_mem(m, &l, err)) << err;
        EXPECT_EQ((uint32_t)PART_SCHEME_GPT, l.scheme);
        EXPECT_EQ(want, rows_of(l));
        if (want.size() < c.entries.size()) {
            EXPECT_TRUE(log.any_contains("cover the table at LBAs"));
        }
        libpart_free(&l);
    }
}

// Entries are listed only inside the usable area; a good table with none lists no partition,
// so no vol_idx opens (never the whole disk over the tables).
TEST(PartCrafted, GptEntriesOutsideTheUsableAreaAreLeftOut) {
    struct ecase {
        uint64_t first, last;
        bool kept;
    } entries[] = {
        {34, 2014, true}, {33, 100, false},   {2000, 2015, false}, {1, 1, false},
        {5, 4, false},    {2014, 2014, true}, {2015, 2047, false},
    };
    mem_dev m;
    m.data = gpt_image(8, 128);
    std::vector<row> want;
    for (size_t i = 0; i < std::size(entries); i++) {
        memset(m.data.data() + 1024 + 128 * i, 0x11, 16);
        put_le64(m.data, 1024 + 128 * i + 32, entries[i].first);
        put_le64(m.data, 1024 + 128 * i + 40, entries[i].last);
        if (entries[i].kept)
            want.push_back({entries[i].first, entries[i].last - entries[i].first + 1, ""});
    }
    gpt_seal(m.data, 512);
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    test_util::log_capture log;
    ASSERT_EQ(0, read_mem(m, &l, err)) << err;
    EXPECT_EQ(want, rows_of(l));
    EXPECT_TRUE(log.any_contains("GPT entry 1: LBAs 33-100 outside the usable 34-2014"));
    libpart_free(&l);
    // No entry left, and no entry at all: a GPT with no partition.
    for (bool all_out : {true, false}) {
        m.data = gpt_image(8, 128);
        if (all_out) {
            memset(m.data.data() + 1024, 0x11, 16);
            put_le64(m.data, 1024 + 32, 2000);
            put_le64(m.data, 1024 + 40, 2047);
        }
        gpt_seal(m.data, 512);
        ASSERT_EQ(0, read_mem(m, &l, err)) << err;
        EXPECT_EQ((uint32_t)PART_SCHEME_GPT, l.scheme);
        EXPECT_EQ(0u, l.count);
        part_vol v;
        EXPECT_EQ(-1, libpart_list_vol(&l, 1, &v, err));
        EXPECT_STREQ("vol_idx=1 valid values: 1-0", err);
        libpart_free(&l);
    }
}

void amiga_checksum(std::vector<uint8_t> &d, size_t block) {
    size_t at = block * 512;
    put_be32(d, at + 4, 64);
    put_be32(d, at + 8, 0);
    uint32_t sum = 0;
    for (int i = 0; i < 64; i++)
        sum += (uint32_t)d[at + 4 * i] << 24 | (uint32_t)d[at + 4 * i + 1] << 16 |
               (uint32_t)d[at + 4 * i + 2] << 8 | d[at + 4 * i + 3];
    put_be32(d, at + 8, 0u - sum);
}

TEST(PartCrafted, AmigaLoopingChainIsCut) {
    mem_dev m;
    m.data.resize(1 << 20);
    memcpy(m.data.data() + 512, "RDSK", 4);
    put_be32(m.data, 512 + 28, 2);
    amiga_checksum(m.data, 1);
    memcpy(m.data.data() + 1024, "PART", 4);
    put_be32(m.data, 1024 + 16, 2); // next: itself
    put_be32(m.data, 1024 + 4 * 35, 2);
    put_be32(m.data, 1024 + 4 * 37, 32);
    put_be32(m.data, 1024 + 4 * 41, 2);
    put_be32(m.data, 1024 + 4 * 42, 5);
    amiga_checksum(m.data, 2);
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    ASSERT_EQ(0, read_mem(m, &l, err));
    EXPECT_EQ((uint32_t)PART_SCHEME_AMIGA, l.scheme);
    EXPECT_EQ((uint32_t)PART_AMIGA_MAX_CHAIN, l.count);
    EXPECT_EQ(128u, l.entries[0]->start);
    EXPECT_EQ(256u, l.entries[0]->size);
    libpart_free(&l);
}

TEST(PartCrafted, AppleMapCountComesFromTheFirstEntry) {
    mem_dev m;
    m.data.resize(1 << 20);
    m.data[0] = 'E';
    m.data[1] = 'R';
    m.data[2] = 0x02; // block size 512, big-endian
    for (int i = 1; i <= 4; i++) {
        size_t at = i * 512;
        m.data[at] = 'P';
        m.data[at + 1] = 'M';
        put_be32(m.data, at + 4, 3);
        put_be32(m.data, at + 8, 100 * i);
        put_be32(m.data, at + 12, 10 * i);
        memset(m.data.data() + at + 16, 'N', 32); // no terminator in the field
    }
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    ASSERT_EQ(0, read_mem(m, &l, err));
    EXPECT_EQ((uint32_t)PART_SCHEME_APPLE, l.scheme);
    ASSERT_EQ(3u, l.count);
    EXPECT_EQ(300u, l.entries[2]->start);
    EXPECT_EQ(32u, strlen(l.entries[2]->name));
    libpart_free(&l);
}

// A primary partition over the MBR or an extended table of its chain is left out with a
// warning, like a logical one; the others are listed.
TEST(PartCrafted, PrimaryOverATableIsLeftOut) {
    struct pcase {
        uint32_t start, size;
        bool listed;
    } cases[] = {
        {0, 500, false},    // over the MBR
        {1, 5000, false},   // over every table
        {900, 200, false},  // over the first extended table
        {1900, 101, false}, // over the second one, inside the extended partition
        {100, 800, true},   // beside them
        {1001, 999, true},  // between them, inside the extended partition
    };
    for (const pcase &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.size));
        mem_dev m;
        m.data.resize(1 << 20);
        mbr_entry(m.data, 0, 0, 0, 0x83, c.start, c.size);
        mbr_entry(m.data, 0, 1, 0, 0x05, 1000, 1500);
        mbr_entry(m.data, 0, 2, 0, 0x07, 1500, 100);
        mbr_entry(m.data, 1000, 0, 0, 0x83, 10, 10);
        mbr_entry(m.data, 1000, 1, 0, 0x05, 1000, 100);
        mbr_entry(m.data, 2000, 0, 0, 0x83, 10, 10);
        test_util::log_capture log;
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        ASSERT_EQ(0, read_mem(m, &l, err));
        EXPECT_EQ((uint32_t)PART_SCHEME_MBR, l.scheme);
        std::vector<row> want{{1500, 100, ""}, {1010, 10, ""}, {2010, 10, ""}};
        if (c.listed) want.insert(want.begin(), row{c.start, c.size, ""});
        EXPECT_EQ(want, rows_of(l));
        EXPECT_EQ(!c.listed, log.any_contains("primary partition at sector"));
        libpart_free(&l);
    }
    // An MBR whose partitions are all left out has none: never the whole disk over its tables.
    mem_dev m;
    m.data.resize(1 << 20);
    mbr_entry(m.data, 0, 0, 0x80, 0x83, 0, 2048);
    mbr_entry(m.data, 0, 1, 0, 0x05, 1000, 100);
    mbr_entry(m.data, 1000, 0, 0, 0x83, 0, 10);
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    ASSERT_EQ(0, read_mem(m, &l, err));
    EXPECT_EQ((uint32_t)PART_SCHEME_MBR, l.scheme);
    EXPECT_EQ(0u, l.count);
    part_vol v;
    EXPECT_EQ(-1, libpart_list_vol(&l, 1, &v, err));
    EXPECT_STREQ("vol_idx=1 valid values: 1-0", err);
    libpart_free(&l);
}

// An Amiga RDSK/PART pair in blocks 1-2 (one partition of 2 cylinders at cylinder 2) and an
// Apple driver block with a one-entry map, as left by an earlier use of a disk.
void put_amiga(std::vector<uint8_t> &d) {
    memcpy(d.data() + 512, "RDSK", 4);
    put_be32(d, 512 + 28, 2);
    amiga_checksum(d, 1);
    memcpy(d.data() + 1024, "PART", 4);
    put_be32(d, 1024 + 16, 0xFFFFFFFFu);
    put_be32(d, 1024 + 4 * 35, 2);
    put_be32(d, 1024 + 4 * 37, 32);
    put_be32(d, 1024 + 4 * 41, 2);
    put_be32(d, 1024 + 4 * 42, 3);
    amiga_checksum(d, 2);
}
void put_apple(std::vector<uint8_t> &d) {
    d[0] = 'E';
    d[1] = 'R';
    d[2] = 0x02;
    d[512] = 'P';
    d[513] = 'M';
    put_be32(d, 512 + 4, 1);
    put_be32(d, 512 + 8, 64);
    put_be32(d, 512 + 12, 4000);
}

// An MBR that lists a partition, or a good GPT, is read before an Amiga or Apple table; an MBR
// that lists nothing (or is no MBR) leaves the disk to them, as does a damaged GPT.
TEST(PartCrafted, LiveMbrIsReadBeforeAmigaAndApple) {
    struct ocase {
        const char *what;
        void (*leftover)(std::vector<uint8_t> &);
        uint8_t boot; // the MBR entry's boot indicator
        uint8_t type; // the MBR entry's type; 0: no MBR
        uint32_t scheme;
    } cases[] = {
        {"MBR over Amiga", put_amiga, 0x80, 0x83, PART_SCHEME_MBR},
        {"MBR over Apple", put_apple, 0x00, 0x83, PART_SCHEME_MBR},
        {"bad boot indicator over Amiga", put_amiga, 0x01, 0x83, PART_SCHEME_AMIGA},
        {"bad boot indicator over Apple", put_apple, 0x01, 0x83, PART_SCHEME_APPLE},
        {"extended entry without a table over Amiga", put_amiga, 0x00, 0x05, PART_SCHEME_AMIGA},
        {"Amiga alone", put_amiga, 0, 0, PART_SCHEME_AMIGA},
        {"Apple alone", put_apple, 0, 0, PART_SCHEME_APPLE},
        {"damaged GPT over Amiga", put_amiga, 0x00, 0xEE, PART_SCHEME_AMIGA},
    };
    for (const ocase &c : cases) {
        SCOPED_TRACE(c.what);
        mem_dev m;
        m.data.resize(1 << 20);
        c.leftover(m.data);
        if (c.type) mbr_entry(m.data, 0, 0, c.boot, c.type, 2048, 8192);
        test_util::log_capture log;
        part_list l;
        char err[PART_ERR_TEXT_SIZE];
        ASSERT_EQ(0, read_mem(m, &l, err)) << err;
        EXPECT_EQ(c.scheme, l.scheme);
        std::vector<row> want{{2048, 8192, ""}};
        if (c.scheme == PART_SCHEME_AMIGA) want = {{128, 128, ""}};
        if (c.scheme == PART_SCHEME_APPLE) want = {{64, 4000, ""}};
        EXPECT_EQ(want, rows_of(l));
        EXPECT_EQ(c.scheme == PART_SCHEME_MBR, log.any_contains("partition tables found"));
        libpart_free(&l);
    }
}

TEST(PartCrafted, ReadFailureDiscardsEntries) {
    mem_dev m;
    m.data.resize(1 << 20);
    mbr_entry(m.data, 0, 0, 0, 0x83, 2048, 100);
    mbr_entry(m.data, 0, 1, 0, 0x05, 1000, 1000);
    mbr_entry(m.data, 1000, 0, 0, 0x83, 10, 20);
    m.fail_at = 1000 * 512 + 100;
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    EXPECT_EQ(-2, read_mem(m, &l, err));
    EXPECT_STREQ("simulated read error", err);
    EXPECT_EQ(0u, l.count);
    EXPECT_EQ(nullptr, l.entries);
}

TEST(PartCrafted, SizesAndSectors) {
    mem_dev m;
    m.data.resize(1 << 20);
    mbr_entry(m.data, 0, 0, 0, 0x83, 2048, 100);
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    // A memory disk is one volume whatever it holds.
    ASSERT_EQ(0, read_mem(m, &l, err, 512, true));
    EXPECT_EQ((uint32_t)PART_SCHEME_VOLUME, l.scheme);
    EXPECT_EQ(2048u, l.entries[0]->size);
    libpart_free(&l);
    for (uint32_t bad : {0u, 100u, 768u, 1u << 20}) {
        EXPECT_EQ(-1, read_mem(m, &l, err, bad));
        EXPECT_STREQ("invalid sector size", err);
    }
    m.data.resize(511);
    EXPECT_EQ(-1, read_mem(m, &l, err));
    EXPECT_STREQ("invalid image file size", err);
}

TEST(PartTypes, TableAndLookup) {
    size_t n = 0;
    const part_type_name *t = part_type_table(&n);
    EXPECT_EQ(185u, n);
    EXPECT_STREQ("unknown type or empty", t[0].text);
    EXPECT_STREQ("HPFS, NTFS", part_type_str(0x07)); // the first of three rows
    EXPECT_STREQ("Linux (EXT2fs/xiafs)", part_type_str(0x83));
    EXPECT_STREQ("Xenix bad-block table", part_type_str(0xff));
    EXPECT_STREQ("unknown type or empty", part_type_str(0x13));
    EXPECT_STREQ("UNKOWN", libpart_scheme_name(6));
    EXPECT_STREQ("DVH", libpart_scheme_name(5));
}

} // namespace
