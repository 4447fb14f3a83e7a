// The device list: its text format, the block devices of this machine compared with
// lsblk -b -J and the mounts with findmnt -J, and a directory walk over fake device entries
// watched with inotify, so that nothing but block-special files is ever opened.
#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "liblsblk/lsblk/lsblk.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_blk_dev.h"
#include "libpal/string/str_vector.h"
#include "libvdev/vdev/vdev.h"

namespace {

using test_util::temp_dir;
using test_util::write_all;

// name -> key -> value, from the list text; the order of names in order.
struct parsed {
    std::map<std::string, std::map<std::string, std::string>> dev;
    std::vector<std::string> order;
};

parsed parse(const std::string &text) {
    parsed p;
    std::map<int, std::string> names;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        int n;
        char key[64];
        int used = 0;
        EXPECT_EQ(sscanf(line.c_str(), "dev[%d].%63[a-z_]=[%n", &n, key, &used), 2) << line;
        EXPECT_EQ(line.back(), ']') << line;
        std::string val = line.substr(used, line.size() - used - 1);
        if (std::string(key) == "name") {
            EXPECT_EQ(n, (int)p.order.size()) << line;
            names[n] = val;
            p.order.push_back(val);
        }
        p.dev[names[n]][key] = val;
    }
    return p;
}

std::string list_text() {
    char *t = lsblk_get();
    std::string s = t ? t : "";
    os_free(t);
    return s;
}

struct ctx_holder {
    lsblk_ctx ctx{};
    ctx_holder() { ctx.text = str_buf_new(); }
    ~ctx_holder() { str_buf_free(ctx.text); }
    std::string text() const { return ctx.text->text; }
};

lsblk_dev make_dev(uint64_t len, uint32_t ssize) {
    lsblk_dev d{};
    d.len = len;
    d.ssize = ssize;
    d.spare = UINT32_MAX;
    d.free_bytes = LSBLK_FREE_UNKNOWN;
    return d;
}

TEST(LsblkText, LinesInOrderAndOnlyKnownValues) {
    ctx_holder h;
    lsblk_dev a = make_dev(1ull << 40, 4096);
    a.free_bytes = 3000000000ull;
    strcpy(a.mnt_type, "ext4");
    strcpy(a.mnt_dir, "/mnt/a b");
    strcpy(a.model, "QEMU HARDDISK|QM0001");
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "/dev/sda1", &a), 1);
    lsblk_dev b = make_dev(512, 512);
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "/dev/sdb", &b), 1);
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "/dev/sda1", &b), 0);
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "/dev/sda", &b), 1); // a prefix of a listed name
    EXPECT_EQ(h.text(), "dev[0].name=[/dev/sda1]\n"
                        "dev[0].len=[1099511627776]\n"
                        "dev[0].ssize=[4096]\n"
                        "dev[0].free_bytes=[3000000000]\n"
                        "dev[0].mnt_type=[ext4]\n"
                        "dev[0].mnt_dir=[/mnt/a b]\n"
                        "dev[0].model=[QEMU HARDDISK|QM0001]\n"
                        "dev[1].name=[/dev/sdb]\n"
                        "dev[1].len=[512]\n"
                        "dev[1].ssize=[512]\n"
                        "dev[2].name=[/dev/sda]\n"
                        "dev[2].len=[512]\n"
                        "dev[2].ssize=[512]\n");
    EXPECT_EQ(lsblk_dev_exists(h.ctx.text->text, "/dev/sdb"), 1);
    EXPECT_EQ(lsblk_dev_exists(h.ctx.text->text, "/dev/sd"), 0);
    // Nothing can forge a line or hide from the duplicate search.
    lsblk_dev c = make_dev(512, 512);
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "/dev/x]\ndev[9].name=[y", &c), 0);
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "/dev/x]", &c), 0);
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "", &c), 0);
    strcpy(c.mnt_dir, "/mnt/x\ndev[9].len=[1");
    EXPECT_EQ(lsblk_dev_add(&h.ctx, "/dev/x", &c), 0);
    EXPECT_EQ(h.ctx.count, 3);
}

TEST(LsblkPlatform, ClassNamesAndMountTable) {
    temp_dir t;
    for (const char *n : {"sda", "sda1", "cciss!c0d0", "bad]x", "nl\nx"})
        ASSERT_EQ(mkdir(t.file(n).c_str(), 0755), 0);
    str_vector *v = str_vector_new(STR_VECTOR_OWN);
    EXPECT_EQ(os_blk_class_names(t.path().c_str(), v), 3);
    EXPECT_EQ(test_util::items(v),
              (std::vector<std::string>{"/dev/cciss/c0d0", "/dev/sda", "/dev/sda1"}));
    EXPECT_EQ(os_blk_class_names(t.file("none").c_str(), nullptr), -1);

    write_all(t.file("mountinfo"),
              "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
              "28 27 0:25 / /mnt/a\\040b ro shared:1 master:2 - tmpfs my\\134src ro\n"
              "garbage line\n"
              "29 27 8:1 /sub /mnt/c rw - xfs /dev/sdb1 rw\n");
    std::vector<std::string> seen;
    auto fn = [](const os_mount_entry *m, void *u) -> int32_t {
        static_cast<std::vector<std::string> *>(u)->push_back(std::string(m->source) + "|" +
                                                              m->dir + "|" + m->type);
        return 0;
    };
    EXPECT_EQ(os_mount_walk(t.file("mountinfo").c_str(), fn, &seen), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"/dev/vda|/|ext4", "my\\src|/mnt/a b|tmpfs",
                                              "/dev/sdb1|/mnt/c|xfs"}));
    EXPECT_EQ(os_mount_walk(t.file("none").c_str(), fn, &seen), -1);

    // Anything but a block-special file is refused before it is opened.
    os_blk_dev_info bi;
    errno = 0;
    EXPECT_EQ(os_blk_dev_query("/dev/null", &bi), -1);
    EXPECT_EQ(errno, ENOTBLK);
    EXPECT_EQ(os_blk_dev_query(t.file("mountinfo").c_str(), &bi), -1);
    EXPECT_EQ(errno, ENOTBLK);
}

// One JSON array of flat objects through python, as "k=v" lines per item.
std::vector<std::map<std::string, std::string>> py_rows(const std::string &cmd,
                                                        const std::string &flatten) {
    std::string out =
        test_util::py("import json,subprocess\n"
                      "d=json.loads(subprocess.run(" +
                      cmd + ",capture_output=True,text=True).stdout or '{}')\n" + flatten +
                      "for r in rows:\n"
                      "  print('\\t'.join('%s=%s'%(k,'' if v is None else v) "
                      "for k,v in r.items()))\n");
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::map<std::string, std::string> r;
        std::istringstream ls(line);
        for (std::string kv; std::getline(ls, kv, '\t');) {
            size_t eq = kv.find('=');
            r[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        rows.push_back(r);
    }
    return rows;
}

TEST(LsblkSystem, MatchesLsblkAndFindmnt) {
    if (access("/sys/class/block", R_OK) != 0) GTEST_SKIP() << "no /sys/class/block";
    parsed ours = parse(list_text());
    // Mounts on /dev sources, in the order of the mount table.
    auto mounts = py_rows("['findmnt','-J','-l','-v','-o','SOURCE,TARGET,FSTYPE']",
                          "rows=d.get('filesystems',[])\n");
    std::map<std::string, std::map<std::string, std::string>> first_mount;
    for (auto &m : mounts) {
        const std::string &src = m["source"];
        if (src.rfind("/dev", 0) != 0 || first_mount.count(src)) continue;
        std::string total = test_util::py("import os\ns=os.statvfs('" + m["target"] +
                                          "')\nprint(s.f_blocks*s.f_frsize)");
        if (total == "0") continue;
        m["total"] = total;
        first_mount[src] = m;
    }
    for (auto &[src, m] : first_mount) {
        ASSERT_TRUE(ours.dev.count(src)) << src;
        auto &d = ours.dev[src];
        EXPECT_EQ(d["mnt_dir"], m["target"]) << src;
        EXPECT_EQ(d["mnt_type"], m["fstype"]) << src;
        EXPECT_EQ(d["len"], m["total"]) << src;
        EXPECT_EQ(d["ssize"], "512");
        ASSERT_TRUE(d.count("free_bytes")) << src;
        EXPECT_LE(std::stoull(d["free_bytes"]), std::stoull(d["len"]));
    }
    // Block devices: disks and partitions, each once. Loop devices are left out of the
    // comparison: other programs attach and detach them at any time.
    auto blk = py_rows("['lsblk','-b','-J','-o','NAME,SIZE,LOG-SEC,MODEL']",
                       "rows=[]\n"
                       "def walk(l):\n"
                       "  for x in l:\n"
                       "    rows.append({k:v for k,v in x.items() if k!='children'})\n"
                       "    walk(x.get('children',[]))\n"
                       "walk(d.get('blockdevices',[]))\n");
    int compared = 0;
    for (auto &b : blk) {
        std::string name = "/dev/" + b["name"];
        if (b["name"].rfind("loop", 0) == 0 || first_mount.count(name)) continue;
        if (b["size"] == "0") {
            EXPECT_FALSE(ours.dev.count(name)) << name;
            continue;
        }
        ASSERT_TRUE(ours.dev.count(name)) << name;
        auto &d = ours.dev[name];
        EXPECT_EQ(d["len"], b["size"]) << name;
        EXPECT_EQ(d["ssize"], b["log-sec"]) << name;
        EXPECT_FALSE(d.count("free_bytes")) << name;
        if (!b["model"].empty()) {
            EXPECT_EQ(d["model"].rfind(b["model"], 0), 0u) << name;
        }
        compared++;
    }
    for (const auto &n : ours.order) {
        if (n.rfind("/dev/loop", 0) == 0 || first_mount.count(n)) continue;
        bool in_lsblk = false;
        for (auto &b : blk)
            in_lsblk |= "/dev/" + b["name"] == n;
        EXPECT_TRUE(in_lsblk) << n;
    }
    if (first_mount.empty() && compared == 0) GTEST_SKIP() << "no block devices here";
}

TEST(LsblkSystem, VirtualTestDevicesAreListed) {
    temp_dir t;
    write_all(t.file("vdev.json"), R"({"dev":[{"name":")" + t.file("z") +
                                       R"(","type":"zero","size":"1G","info":"test disk"},
        {"name":")" + t.file("b") + R"(","type":"bad_zero","size":"4K","sector_bytes":4096}]})");
    vdev_init(t.file("vdev.json").c_str());
    parsed p = parse(list_text());
    vdev_exit();
    ASSERT_TRUE(p.dev.count(t.file("z")));
    EXPECT_EQ(p.dev[t.file("z")]["len"], "1073741824");
    EXPECT_EQ(p.dev[t.file("z")]["ssize"], "512");
    EXPECT_EQ(p.dev[t.file("z")]["model"], "test disk");
    EXPECT_FALSE(p.dev[t.file("z")].count("free_bytes"));
    ASSERT_TRUE(p.dev.count(t.file("b")));
    EXPECT_EQ(p.dev[t.file("b")]["ssize"], "4096");
    // The virtual devices come last, in name order.
    ASSERT_GE(p.order.size(), 2u);
    EXPECT_EQ(p.order[p.order.size() - 2], t.file("b"));
    EXPECT_EQ(p.order.back(), t.file("z"));
    for (const char *never : {"/dev/stdin", "/dev/urandom", "/dev/null", "/dev/fd/0", "/dev/ram"})
        EXPECT_FALSE(p.dev.count(never)) << never;
}

// Paths opened under a directory while the watch is on.
class open_watch {
  public:
    explicit open_watch(const std::vector<std::string> &dirs) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const auto &d : dirs)
            wd_[inotify_add_watch(fd_, d.c_str(), IN_OPEN)] = d;
    }
    ~open_watch() { close(fd_); }
    // Files (not directories) opened so far.
    std::vector<std::string> opened() {
        std::vector<std::string> r;
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if (!(e->mask & IN_ISDIR) && e->len) r.push_back(wd_[e->wd] + "/" + e->name);
                p += sizeof(inotify_event) + e->len;
            }
        }
        return r;
    }

  private:
    int fd_;
    std::map<int, std::string> wd_;
};

TEST(LsblkWalk, OpensOnlyBlockDevices) {
    temp_dir t;
    ASSERT_EQ(mkdir(t.file("sub").c_str(), 0755), 0);
    write_all(t.file("file.img"), std::string(4096, 'x'));
    ASSERT_EQ(mkfifo(t.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", t.file("null").c_str()), 0);
    ASSERT_EQ(symlink("/dev/watchdog", t.file("watchdog").c_str()), 0);
    // A character device node (the null device's numbers) stands for any other device.
    bool nodes = mknod(t.file("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    // A loop device of this test under other names.
    write_all(t.file("loop.img"), std::string(1 << 20, 0));
    test_util::loop_device loop(t.file("loop.img"), 4096);
    struct stat ls;
    bool blk = nodes && !loop.dev().empty() && stat(loop.dev().c_str(), &ls) == 0 &&
               mknod(t.file("disk0").c_str(), S_IFBLK | 0600, ls.st_rdev) == 0 &&
               mknod(t.file("sub/disk0again").c_str(), S_IFBLK | 0600, ls.st_rdev) == 0 &&
               mknod(t.file("sub/odd]name").c_str(), S_IFBLK | 0600, ls.st_rdev) == 0;

    open_watch w({t.path(), t.file("sub")});
    ctx_holder h;
    EXPECT_EQ(hd_enmu_dir(&h.ctx, t.path().c_str()), 0);
    std::vector<std::string> opened = w.opened();
    for (const auto &o : opened)
        EXPECT_TRUE(o == t.file("disk0") || o == t.file("sub/disk0again")) << o << " was opened";
    parsed p = parse(h.text());
    if (blk) {
        // One device under whichever of its names the walk met first.
        ASSERT_EQ(p.order.size(), 1u) << h.text();
        EXPECT_TRUE(p.order[0] == t.file("disk0") || p.order[0] == t.file("sub/disk0again"));
        EXPECT_EQ(p.dev[p.order[0]]["len"], "1048576");
        EXPECT_EQ(p.dev[p.order[0]]["ssize"], "4096");
    } else {
        EXPECT_TRUE(p.order.empty()) << h.text();
    }
    EXPECT_EQ(hd_enmu_dir(&h.ctx, t.file("none").c_str()), -1);

    // Filtered paths are never listed.
    ctx_holder h2;
    lsblk_filt_set("/nothing|*/DISK*");
    EXPECT_EQ(hd_enmu_dir(&h2.ctx, t.path().c_str()), 0);
    EXPECT_EQ(h2.ctx.count, 0);
    lsblk_filt_set("/nothing");
    ctx_holder h3;
    EXPECT_EQ(hd_enmu_dir(&h3.ctx, t.path().c_str()), 0);
    EXPECT_EQ(h3.ctx.count, blk ? 1 : 0);
    lsblk_filt_free();
    if (!blk) GTEST_SKIP() << "block device nodes cannot be made here";
}

} // namespace
