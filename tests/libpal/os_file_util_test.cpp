/*
 * Exercises the file helpers against the real filesystem. Most tests create a file_temp_dir and
 * call the os_ or pl_ functions on paths inside it. They check results by reading files back with
 * read_all, by running shell tools through run with shq-quoted paths, or by comparing with Python
 * through py. log_capture collects log lines so tests can check error messages. DescriptorTable
 * changes process-wide state, so it starts with pl_file_init and ends with pl_file_restore_std and
 * pl_file_exit.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_test_util.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/pl_file.h"
#include "libpal/os/posix/os_xattr.h"

using file_test::file_temp_dir;
using file_test::log_capture;
using file_test::read_all;
using file_test::run;
using file_test::shq;
using file_test::trim;
using file_test::write_all;

namespace {

using test_util::py;

} // namespace

// Round-trips whole files as text and as binary. The "deep/er" directories do not exist
// beforehand, so writing must create missing parent directories.
TEST(OsFileUtil, WholeFiles) {
    file_temp_dir dir;
    std::string p = dir.file("deep/er/t.txt");
    ASSERT_EQ(os_file_write_text(p.c_str(), "line1\nline2"), 0);
    char *t = os_file_read_text(p.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "line1\nline2");
    os_free(t);

    // i * 7 is truncated to a char, and 7 shares no factor with 256, so every byte value occurs.
    // For example, i = 37 gives 259, which is stored as 3.
    std::string big(10000, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    std::string b = dir.file("b.bin");
    ASSERT_EQ(os_file_write_bin(b.c_str(), big.data(), big.size()), 0);
    uint32_t len = 0;
    void *data = os_file_read_bin(b.c_str(), &len);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(memcmp(data, big.data(), big.size()), 0);
    os_free(data);
    // The text file is read as binary and compared with STREQ, so os_file_read_bin_z must end its
    // buffer with a NUL.
    char *z = static_cast<char *>(os_file_read_bin_z(p.c_str()));
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z, "line1\nline2");
    os_free(z);

    // An empty file reads back as nullptr, just as a missing file does.
    write_all(dir.file("empty"), "");
    EXPECT_EQ(os_file_read_text(dir.file("empty").c_str()), nullptr);
    EXPECT_EQ(os_file_read_text(dir.file("missing").c_str()), nullptr);
    // Reading a directory is an error, not an empty file.
    EXPECT_EQ(os_file_read_bin(dir.path().c_str(), &len), nullptr);
}

// /dev/full accepts an open, but every write fails with ENOSPC. The test is skipped where that
// device is not writable.
TEST(OsFileUtil, WriteReportsAFullDisk) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(os_file_write_text("/dev/full", "data that cannot be stored"), -1);
    EXPECT_EQ(errno, ENOSPC);
    file_temp_dir dir;
    std::string src = dir.file("src");
    write_all(src, std::string(10000, 'c'));
    // Copying 10000 bytes onto /dev/full must report the failure as -1.
    EXPECT_EQ(os_file_copy(src.c_str(), "/dev/full"), -1);
}

TEST(OsFileUtil, Copy) {
    file_temp_dir dir;
    std::string src = dir.file("src.dat");
    // The pattern repeats every 251 bytes, which does not divide any power-of-two chunk size, so a
    // chunk written at the wrong offset would show up.
    std::string data(123457, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i % 251);
    write_all(src, data);
    // The a/b directories are not created beforehand, so the copy must create them.
    std::string dst = dir.file("a/b/copy.dat");
    ASSERT_EQ(os_file_copy(src.c_str(), dst.c_str()), 0);
    int status = -1;
    // cmp exits with status 0 only when the two files are byte-for-byte identical.
    run("cmp " + shq(src) + " " + shq(dst), &status);
    EXPECT_EQ(status, 0);
    // A target ending with a slash takes the source's name.
    ASSERT_EQ(os_file_copy(src.c_str(), (dir.file("into") + "/").c_str()), 0);
    EXPECT_EQ(read_all(dir.file("into/src.dat")), data);
    // Copying a file onto itself would truncate it: refused, data intact.
    EXPECT_EQ(os_file_copy(src.c_str(), src.c_str()), -1);
    EXPECT_EQ(read_all(src), data);
    // A missing source and a directory given as source are both refused.
    EXPECT_EQ(os_file_copy(dir.file("none").c_str(), dst.c_str()), -1);
    EXPECT_EQ(os_file_copy(dir.path().c_str(), dir.file("fromdir").c_str()), -1);
}

// os_fp_write_bom writes the three UTF-8 marker bytes. os_fp_skip_bom returns 1 and leaves the
// stream just after the marker when one is present.
TEST(OsFileUtil, ByteOrderMark) {
    file_temp_dir dir;
    std::string p = dir.file("bom");
    FILE *fp = fopen(p.c_str(), "wb");
    ASSERT_EQ(os_fp_write_bom(fp), 0);
    fputs("abc", fp);
    fclose(fp);
    EXPECT_EQ(read_all(p), "\xEF\xBB\xBF"
                           "abc");
    fp = fopen(p.c_str(), "rb");
    EXPECT_EQ(os_fp_skip_bom(fp), 1);
    EXPECT_EQ(fgetc(fp), 'a');
    fclose(fp);
    // Without a marker, skip returns 0 and the stream stays at the first byte.
    write_all(p, "xyz");
    fp = fopen(p.c_str(), "rb");
    EXPECT_EQ(os_fp_skip_bom(fp), 0);
    EXPECT_EQ(fgetc(fp), 'x');
    fclose(fp);
}

// os_file_create_empty creates missing parent directories. If the file already exists it succeeds
// and leaves the content alone. os_file_create_truncate empties the file.
TEST(OsFileUtil, CreateAndTouch) {
    file_temp_dir dir;
    std::string p = dir.file("d1/d2/new");
    ASSERT_EQ(os_file_create_empty(p.c_str()), 0);
    EXPECT_EQ(trim(run("stat -c %a " + shq(p))), "644");
    write_all(p, "keep");
    EXPECT_EQ(os_file_create_empty(p.c_str()), 0);
    EXPECT_EQ(read_all(p), "keep");
    // A directory path cannot be created as a file, and errno is set to EACCES.
    EXPECT_EQ(os_file_create_empty(dir.path().c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(os_file_create_truncate(p.c_str()), 0);
    EXPECT_EQ(read_all(p), "");

    // The times are set back to 1000 seconds after the epoch so that touch has a visible effect.
    // The "before - 1" bound allows for time() having one-second resolution.
    struct timespec ts[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    time_t before = time(nullptr);
    ASSERT_EQ(os_file_touch(p.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before - 1);
    // Touching a path that does not exist creates it.
    std::string t = dir.file("touched");
    ASSERT_EQ(os_file_touch(t.c_str()), 0);
    EXPECT_EQ(access(t.c_str(), F_OK), 0);
}

// A temporary name is the base, then "_", then 16 more characters, so it is 17 longer than the
// base. The file mode is 600, and each call yields a new name.
TEST(OsFileUtil, TemporaryFiles) {
    file_temp_dir dir;
    char name[512];
    std::string base = dir.file("tmp");
    os_file *f = os_file_open_temp(base.c_str(), name, sizeof name);
    ASSERT_NE(f, nullptr);
    std::string n(name);
    EXPECT_EQ(n.size(), base.size() + 17);
    EXPECT_EQ(n.compare(0, base.size() + 1, base + "_"), 0);
    EXPECT_EQ(trim(run("stat -c %a " + shq(n))), "600");
    EXPECT_EQ(os_file_write(f, "t", 1), 1);
    os_file_close(f);
    os_file *g = os_file_open_temp(base.c_str(), name, sizeof name);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(std::string(name), n);
    os_file_close(g);

    // A missing directory ends the attempts at once.
    std::string missing = dir.file("no/such/dir/tmp");
    EXPECT_EQ(os_file_open_temp(missing.c_str(), name, sizeof name), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // os_file_create_temp_in builds the directory, a slash, 15 generated characters and a
    // dot-prefixed suffix. So "dat" adds 1 + 15 + 4 characters to the directory path.
    ASSERT_EQ(os_file_create_temp_in(dir.path().c_str(), "dat", name, sizeof name), 0);
    std::string t(name);
    EXPECT_EQ(t.size(), dir.path().size() + 1 + 15 + 4);
    EXPECT_EQ(t.substr(t.size() - 4), ".dat");
    EXPECT_EQ(trim(run("stat -c %a " + shq(t))), "600");
    // A suffix that already starts with a dot is not given a second one.
    ASSERT_EQ(os_file_create_temp_in(dir.path().c_str(), ".log", name, sizeof name), 0);
    EXPECT_EQ(std::string(name).substr(strlen(name) - 4), ".log");
    EXPECT_EQ(std::string(name).find(".."), std::string::npos);
    // With a nullptr suffix, only the slash and 15 characters are added.
    ASSERT_EQ(os_file_create_temp_in(dir.path().c_str(), nullptr, name, sizeof name), 0);
    EXPECT_EQ(strlen(name), dir.path().size() + 16);
    EXPECT_EQ(os_file_create_temp_in(dir.file("nodir").c_str(), "x", name, sizeof name), -1);
}

// os_create_file_or_dir builds missing parents and applies the mode, owner and times from
// os_file_attr. In the stat format, %Y is the modification time and %X is the access time.
TEST(OsFileUtil, CreateFileOrDirWithAttributes) {
    file_temp_dir dir;
    os_file_attr a{};
    a.kind = OS_ATTR_DIR;
    a.mode = 0750;
    a.uid = getuid();
    a.gid = getgid();
    a.atime = 1500000000;
    a.mtime = 1600000000;
    std::string d = dir.file("x/y");
    ASSERT_EQ(os_create_file_or_dir(d.c_str(), &a), 0);
    EXPECT_EQ(trim(run("stat -c '%A %Y %X' " + shq(d))), "drwxr-x--- 1600000000 1500000000");

    os_file_attr f{};
    // As the leading "-" in the stat output shows, kind 2 produces a regular file.
    f.kind = 2;
    f.mode = 04640;
    f.uid = getuid();
    f.gid = getgid();
    f.mtime = 1234567890;
    std::string p = dir.file("x/file");
    ASSERT_EQ(os_create_file_or_dir(p.c_str(), &f), 0);
    // The owner is set before the mode, so the set-user-id bit survives.
    EXPECT_EQ(trim(run("stat -c '%A %Y' " + shq(p))), "-rwSr----- 1234567890");
    // With OS_ATTR_ALT_MODE, alt_mode is applied instead of mode. Recreating an existing path
    // succeeds.
    f.kind = 2 | OS_ATTR_ALT_MODE;
    f.alt_mode = 0600;
    ASSERT_EQ(os_create_file_or_dir(p.c_str(), &f), 0);
    EXPECT_EQ(trim(run("stat -c %A " + shq(p))), "-rw-------");

    // The symlink stores the relative target "file". Plain stat -c %Y reports the link's own time,
    // so mtime is applied to the link itself.
    os_file_attr l{};
    l.kind = OS_ATTR_SYMLINK;
    l.link = "file";
    l.uid = getuid();
    l.gid = getgid();
    l.mtime = 1111111111;
    std::string lk = dir.file("x/link");
    mkdir(lk.c_str(), 0755); // an empty directory in the way is removed
    ASSERT_EQ(os_create_file_or_dir(lk.c_str(), &l), 0);
    EXPECT_EQ(trim(run("readlink " + shq(lk))), "file");
    EXPECT_EQ(trim(run("stat -c %Y " + shq(lk))), "1111111111");

    // Combining the junction flag with the symlink kind fails. It logs "error: not supported", and
    // os_verr_get maps errno to -37.
    log_capture cap;
    l.kind = OS_ATTR_SYMLINK | OS_ATTR_JUNCTION;
    EXPECT_EQ(os_create_file_or_dir(dir.file("x/j").c_str(), &l), -1);
    EXPECT_EQ(os_verr_get(errno), -37);
    EXPECT_TRUE(cap.any_contains("error: not supported"));

    // A zz name is the path followed by NUL-separated fields. "X" with "attr" creates the file
    // plus an attribute named attr, which os_xattr_get then finds (0, not -1). "S" gives the same
    // -37 as the junction case, and the unknown "Q" gives -2.
    std::string zz = p + std::string("\0X\0attr\0", 8);
    ASSERT_EQ(os_create_file_or_dir_zz(zz.c_str(), &f), 0);
    EXPECT_EQ(os_xattr_get(p.c_str(), "attr", nullptr, 0), 0);
    std::string sz = p + std::string("\0S\0a\0", 5);
    EXPECT_EQ(os_create_file_or_dir_zz(sz.c_str(), &f), -1);
    EXPECT_EQ(os_verr_get(errno), -37);
    std::string qz = p + std::string("\0Q\0a\0", 5);
    EXPECT_EQ(os_create_file_or_dir_zz(qz.c_str(), &f), -1);
    EXPECT_EQ(os_verr_get(errno), -2);
}

TEST(OsFileUtil, RemoveRenameAndLinks) {
    file_temp_dir dir;
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    write_all(a, "A");
    write_all(b, "B");
    // Without the overwrite flag, renaming onto an existing file fails with EEXIST. With true, the
    // target is replaced.
    EXPECT_EQ(os_rename_ex(a.c_str(), b.c_str(), false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_rename_ex(a.c_str(), c.c_str(), false), 0);
    EXPECT_EQ(read_all(c), "A");
    EXPECT_EQ(os_rename_ex(c.c_str(), b.c_str(), true), 0);
    EXPECT_EQ(read_all(b), "A");
    EXPECT_EQ(os_rename(b.c_str(), a.c_str()), 0);

    // A hard link and a symlink both resolve to the same file. os_lstat reports the symlink with
    // the extra 0x100 bit over the plain type 2 that os_stat returns.
    EXPECT_EQ(os_link(a.c_str(), b.c_str()), 0);
    EXPECT_TRUE(os_same_file(a.c_str(), b.c_str()));
    EXPECT_EQ(os_symlink("a", c.c_str()), 0);
    EXPECT_TRUE(os_same_file(a.c_str(), c.c_str()));
    os_file_stat st;
    ASSERT_EQ(os_lstat(c.c_str(), &st), 0);
    EXPECT_EQ(st.type, 0x102u);
    ASSERT_EQ(os_stat(c.c_str(), &st), 0);
    EXPECT_EQ(st.type, 2u);
    EXPECT_EQ(os_unlink(c.c_str()), 0);
    EXPECT_EQ(os_remove(b.c_str()), 0);

    std::string fifo = dir.file("fifo");
    EXPECT_EQ(os_mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(trim(run("stat -c %A " + shq(fifo))), "prw-------");
    EXPECT_EQ(os_remove_name(fifo.c_str(), true), 0);

    // os_remove_any removes an empty directory. os_file_exists then reports 2, its code for a
    // missing path.
    std::string d = dir.file("d");
    mkdir(d.c_str(), 0755);
    EXPECT_EQ(os_remove_any(d.c_str()), 0);
    EXPECT_EQ(os_file_exists(d.c_str()), 2);

    ASSERT_EQ(os_xattr_set(a.c_str(), "k", "v", 1), 0);
    // A zz name with an "X" field removes only the attribute and keeps the file. A name with a
    // single field removes the file itself.
    std::string zz = a + std::string("\0X\0k\0", 5);
    EXPECT_EQ(os_remove_zz(zz.c_str()), 0);
    EXPECT_EQ(os_xattr_get(a.c_str(), "k", nullptr, 0), -1);
    std::string sz = a + std::string("\0S\0k\0", 5);
    EXPECT_EQ(os_remove_name(sz.c_str(), false), -1);
    EXPECT_EQ(os_verr_get(errno), -37);
    // An empty zz name fails with -2.
    EXPECT_EQ(os_remove_zz(""), -1);
    EXPECT_EQ(os_verr_get(errno), -2);
    std::string one = a + std::string("\0", 1);
    EXPECT_EQ(os_remove_zz(one.c_str()), 0);
    EXPECT_EQ(os_file_exists(a.c_str()), 2);

    write_all(a, "0123456789");
    EXPECT_EQ(os_truncate(a.c_str(), 4), 0);
    EXPECT_EQ(read_all(a), "0123");
    EXPECT_EQ(os_chmod(a.c_str(), 0604), 0);
    EXPECT_EQ(trim(run("stat -c %a " + shq(a))), "604");
    EXPECT_EQ(os_chown(a.c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(os_lchown(a.c_str(), getuid(), getgid()), 0);
    // os_umask returns the previous mask, so setting it twice restores the original and yields
    // 027.
    uint32_t old = os_umask(027);
    EXPECT_EQ(os_umask(old), 027u);
    // Creating a hard link through os_create_hardlink_ex fails here with -37. The two noop helpers
    // return 0.
    EXPECT_EQ(os_create_hardlink_ex(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(os_verr_get(errno), -37);
    EXPECT_EQ(os_file_set_attr_noop(a.c_str(), 1), 0);
    EXPECT_EQ(os_file_flush_dir_noop(a.c_str()), 0);

    // Element 0 is applied as the access time and element 1 as the modification time, as the %X %Y
    // output shows. os_set_ltimes changes the link's own time.
    os_file_time times[2] = {{1400000000, 500}, {1300000000, 0}};
    ASSERT_EQ(os_set_times(a.c_str(), times), 0);
    EXPECT_EQ(trim(run("stat -c '%X %Y' " + shq(a))), "1400000000 1300000000");
    os_symlink("a", c.c_str());
    ASSERT_EQ(os_set_ltimes(c.c_str(), times), 0);
    EXPECT_EQ(trim(run("stat -c %Y " + shq(c))), "1300000000");
    // os_symlink_attr accepts a nullptr attribute set.
    ASSERT_EQ(os_symlink_attr("b", dir.file("l2").c_str(), nullptr), 0);
}

TEST(OsFileUtil, ExistsAndStatConversion) {
    file_temp_dir dir;
    std::string p = dir.file("f");
    write_all(p, "1");
    // os_file_exists returns 1 for a file, 0 for a directory and 2 for a missing path. It also
    // returns 2 for a path that continues below a regular file.
    EXPECT_EQ(os_file_exists(p.c_str()), 1);
    EXPECT_EQ(os_file_exists(dir.path().c_str()), 0);
    EXPECT_EQ(os_file_exists(dir.file("none").c_str()), 2);
    EXPECT_EQ(os_file_exists((p + "/below").c_str()), 2);

    os_file_stat st;
    // os_stat leaves reserved untouched, so the 77 written beforehand is still there.
    st.reserved = 77;
    ASSERT_EQ(os_stat(p.c_str(), &st), 0);
    EXPECT_EQ(+st.reserved, 77u);
    struct stat sys;
    // The conversion back to struct stat must match the system's own mode, inode and nanosecond
    // modification time.
    ASSERT_EQ(os_stat_to_sys(&st, &sys), 0);
    struct stat real;
    stat(p.c_str(), &real);
    EXPECT_EQ(sys.st_mode, real.st_mode);
    EXPECT_EQ(sys.st_ino, real.st_ino);
    EXPECT_EQ(sys.st_mtim.tv_nsec, real.st_mtim.tv_nsec);
    // With 0x800 in type, type 1 converts to a directory and type 2 to a regular file, both with
    // permissions 0775.
    st.type = 0x800 | 1;
    os_stat_to_sys(&st, &sys);
    EXPECT_EQ(sys.st_mode, 040775u);
    st.type = 0x800 | 2;
    os_stat_to_sys(&st, &sys);
    EXPECT_EQ(sys.st_mode, 0100775u);

    char out[4096];
    // The "/./" is resolved the same way Python's os.path.realpath resolves it. A path through a
    // missing directory yields an empty string.
    EXPECT_EQ(std::string(os_realpath((dir.path() + "/./f").c_str(), out)),
              py("import os;print(os.path.realpath('" + p + "'))"));
    EXPECT_STREQ(os_realpath(dir.file("none/x").c_str(), out), "");
}

TEST(OsFileUtil, ModeTextMatchesPython) {
    // The modes cover sockets, links, FIFOs and character and block devices, plus setuid, setgid
    // and sticky bits. Python's stat.filemode supplies the expected text.
    const uint32_t modes[] = {041777, 0104644, 0100755, 0120777, 020620,  060660,
                              010644, 0140755, 042755,  0102070, 0101001, 0100000};
    std::string list;
    for (uint32_t m : modes)
        list += (list.empty() ? "" : ",") + std::to_string(m);
    std::string ref = py("import stat;print(' '.join(stat.filemode(m) for m in [" + list + "]))");
    std::string mine;
    for (uint32_t m : modes) {
        os_file_stat st{};
        st.type = 2;
        st.mode = m;
        char out[16];
        mine += (mine.empty() ? "" : " ") + std::string(os_file_mode_str(&st, out, sizeof out));
    }
    EXPECT_EQ(mine, ref);
    os_file_stat d{};
    d.type = 1;
    d.mode = 040000 | 01777;
    char out[16];
    EXPECT_STREQ(os_file_mode_str(&d, out, sizeof out), "drwxrwxrwt");
    d.mode = 0100000 | 04644;
    // Setuid without owner execute shows as a capital S.
    EXPECT_STREQ(os_file_mode_str(&d, out, sizeof out), "-rwSr--r--");
    struct row {
        uint32_t attrs;
        const char *text;
    } rows[] = {{0, "---------"},          {0x20 | 0x1, "ar-------"},
                {0x10 | 0x2, "--h-d----"}, {0x4000 | 0x400, "------e-l"},
                {0xFFFFFFFF, "---------"}, {0x4 | 0x800 | 0x100, "---s-c-t-"}};
    for (const row &r : rows) {
        os_file_stat a{};
        a.type = 0x800 | 2;
        a.mode = r.attrs;
        EXPECT_STREQ(os_file_mode_str(&a, out, sizeof out), r.text) << r.attrs;
    }
}

TEST(OsFileUtil, FlagTexts) {
    char out[256];
    // Flag names are joined with "|" in bit order. 0x3FFFFF sets the 22 lowest bits and lists 22
    // names, while OS_O_EXCL adds no name.
    EXPECT_STREQ(os_file_flag_str(0x8081, out, sizeof out), "RO|POPEN|BDEV");
    EXPECT_STREQ(os_file_flag_str(0, out, sizeof out), "");
    EXPECT_STREQ(os_file_flag_str(OS_O_EXCL | OS_O_RW, out, sizeof out), "RW");
    EXPECT_STREQ(os_file_flag_str(0x3FFFFF, out, sizeof out),
                 "RO|WO|RW|CREAT|APPEND|TRUNC|DIRECT|POPEN|SHREAD|SHWRIT|SHDEL|SYNC|SEQUENTIAL|"
                 "RANDOM_RW|FORCE_SYNC|BDEV|BAK_VSS|SPARSE_W|FORCE_OPEN|NAME_ZZ_END|ARGS|"
                 "NAME_NO_FMT");
    log_capture cap;
    // Names match regardless of case and may be separated by ",", "." or "-". An unknown name
    // yields 0 and a log line. In the third call, readonly leaves OS_O_RO without OS_O_RW.
    EXPECT_EQ(os_sflag2pf("rw,sparse.Direct"), OS_O_RW | OS_O_SPARSE_W | OS_O_DIRECT);
    EXPECT_EQ(cap.count(), 0u);
    EXPECT_EQ(os_sflag2pf("foo"), 0u);
    EXPECT_TRUE(cap.any_contains("flags=[foo] not support"));
    EXPECT_EQ(os_sflag2pf("RW-readonly-sync-vss-bdev"),
              OS_O_RO | OS_O_SYNC | OS_O_BAK_VSS | OS_O_BDEV);
    const char *argv[] = {"ktbd", "-c", "my file.ini"};
    // An argument containing a space is wrapped in quotes, and every argument is followed by a
    // space.
    EXPECT_STREQ(os_args_to_cmdline(3, argv, out, sizeof out), "ktbd -c \"my file.ini\" ");
    char small[4];
    // "abcd" plus its NUL needs 5 bytes, more than the 4 available, so an empty string is returned
    // instead of a truncated copy.
    EXPECT_STREQ(os_strcpy_ret("abc", small, sizeof small), "abc");
    EXPECT_STREQ(os_strcpy_ret("abcd", small, sizeof small), "");
    // The access mask 0x40000000 or 0x00010000 counts as a write, but 0x80000000 does not.
    // Dispositions 1, 2, 4 and 5 count as writes by themselves, and 3 counts only with the
    // 0x04000000 option.
    EXPECT_TRUE(os_disp_is_write(0x40000000, 3, 0));
    EXPECT_TRUE(os_disp_is_write(0x00010000, 3, 0));
    EXPECT_FALSE(os_disp_is_write(0x80000000, 3, 0));
    for (uint32_t d : {1u, 2u, 4u, 5u})
        EXPECT_TRUE(os_disp_is_write(0, d, 0));
    EXPECT_TRUE(os_disp_is_write(0, 3, 0x04000000));
    // Each literal gains a trailing NUL, so "a\0" ends in two NULs. The code is 0 for a plain
    // name, 1 for S, 2 for A, 3 for X and -1 for an unknown letter.
    const char zz0[] = "a\0";
    const char zzs[] = "a\0S\0b\0";
    const char zza[] = "a\0A\0";
    const char zzx[] = "a\0X\0n\0";
    const char zzq[] = "a\0Q\0";
    EXPECT_EQ(os_file_zz_type(zz0), 0);
    EXPECT_EQ(os_file_zz_type(zzs), 1);
    EXPECT_EQ(os_file_zz_type(zza), 2);
    EXPECT_EQ(os_file_zz_type(zzx), 3);
    EXPECT_EQ(os_file_zz_type(zzq), -1);
}

TEST(OsFileUtil, SpaceChecks) {
    file_temp_dir dir;
    std::string p = dir.file("space");
    write_all(p, "abc");
    // A passing check leaves an existing file's content unchanged and creates a new file that did
    // not exist. A size of 2^60 fails and still leaves the content intact.
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 1 << 20), 0);
    EXPECT_EQ(read_all(p), "abc");
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 1), 0);
    EXPECT_EQ(os_file_save_space_check(dir.file("new").c_str(), 4096), 0);
    EXPECT_EQ(os_file_exists(dir.file("new").c_str()), 1);
    EXPECT_EQ(os_file_save_space_check(p.c_str(), 1LL << 60), -1);
    EXPECT_EQ(read_all(p), "abc");
    EXPECT_EQ(os_file_save_space_check(dir.file("no/dir").c_str(), 1), -1);

    char msg[4096] = "";
    // os_fs_space_check returns 1 when space is short and writes the directory, its free amount
    // and "not enough space" into msg.
    EXPECT_EQ(os_fs_space_check(p.c_str(), 1, msg), 0);
    EXPECT_EQ(os_fs_space_check(p.c_str(), 1LL << 60, msg), 1);
    EXPECT_NE(std::string(msg).find(dir.path() + " free=["), std::string::npos) << msg;
    EXPECT_NE(std::string(msg).find("] not enough space"), std::string::npos) << msg;
}

TEST(OsFileUtil, SparseTest) {
    file_temp_dir dir;
    std::string p = dir.file("probe");
    // The probe returns 1 and removes its own test file, so the directory is left empty.
    EXPECT_EQ(os_fs_sparse_test(p.c_str()), 1); // ext4 and tmpfs store holes
    EXPECT_TRUE(os_fs_sparse_ok(dir.path().c_str()));
    EXPECT_EQ(trim(run("ls -A " + shq(dir.path()))), ""); // the test file is gone
    // An existing 1 GiB file made by truncate also probes as 1. A probe in a missing directory
    // returns -1.
    run("truncate -s 1G " + shq(p));
    EXPECT_EQ(os_fs_sparse_test(p.c_str()), 1);
    EXPECT_EQ(os_fs_sparse_test(dir.file("no/dir/x").c_str()), -1);
}

namespace {

// Counts calls through the replacement open hook that DescriptorTable installs.
int g_opens = 0;
os_file *counting_open(const char *path, uint32_t flags) {
    g_opens++;
    return os_file_open(path, flags);
}

} // namespace

// pl_file_init places stdin, stdout and stderr in slots 0 to 2, so the first pl_open gets 3.
// pl_pwrit and pl_pread work at an offset without moving the position used by pl_read.
TEST(OsFileUtil, DescriptorTable) {
    file_temp_dir dir;
    ASSERT_EQ(pl_file_init(), 0);
    ASSERT_NE(g_pl_stdout, nullptr);
    EXPECT_EQ(pl_fd_of(g_pl_stdin), 0);
    EXPECT_EQ(pl_fd_of(g_pl_stdout), 1);
    EXPECT_EQ(pl_fd_of(g_pl_stderr), 2);
    std::string a = dir.file("a");
    int fd = pl_open(a.c_str(), OS_O_RW | OS_O_CREAT);
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(pl_write(fd, "hello", 5), 5);
    EXPECT_EQ(pl_seek(fd, 0, SEEK_SET), 0);
    char b[8] = {};
    EXPECT_EQ(pl_read(fd, b, 5), 5);
    EXPECT_STREQ(b, "hello");
    EXPECT_EQ(pl_pwrit(fd, "J", 1, 0), 1);
    EXPECT_EQ(pl_pread(fd, b, 2, 0), 2);
    EXPECT_EQ(std::string(b, 2), "Je");
    errno = 0;
    // Slot 99 is unused. Reading it fails, and errno maps to -4.
    EXPECT_EQ(pl_read(99, b, 1), -1);
    EXPECT_EQ(os_verr_get(errno), -4);
    EXPECT_EQ(pl_close(1000), -1);

    // Standard output in its own slot is left open; the slot becomes free.
    EXPECT_EQ(pl_close(1), 0);
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    // Slots are reused lowest first, so the slot freed from standard output is handed out again.
    int fd1 = pl_open(a.c_str(), OS_O_RO);
    EXPECT_EQ(fd1, 1);
    os_file *moved = pl_file_of(fd);
    EXPECT_EQ(pl_dup2(fd, 1), 1); // what 1 held is closed, 3 becomes free
    EXPECT_EQ(pl_file_of(1), moved);
    EXPECT_EQ(pl_file_of(fd), nullptr);
    // Slot 3 was emptied by the first pl_dup2, so a second pl_dup2 from it fails.
    EXPECT_EQ(pl_dup2(fd, 1), -1);

    // Twenty more files grow the table past its first 16 slots.
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) {
        int f = pl_open(a.c_str(), OS_O_RO);
        ASSERT_GE(f, 0);
        fds.push_back(f);
    }
    EXPECT_GE(fds.back(), 16);
    for (int f : fds)
        EXPECT_EQ(pl_close(f), 0);

    // The default operations are copied and only open is replaced. Passing nullptr later restores
    // g_pl_file_ops_default.
    static pl_file_ops counting = g_pl_file_ops_default;
    counting.open = counting_open;
    pl_file_set_ops(&counting);
    EXPECT_EQ(pl_file_get_ops(), &counting);
    int fr = pl_open(a.c_str(), OS_O_RO);
    EXPECT_EQ(g_opens, 1);
    ASSERT_GE(fr, 0);
    pl_file_set_ops(nullptr); // closes what the replacement opened
    EXPECT_EQ(pl_file_of(fr), nullptr);
    EXPECT_EQ(pl_file_get_ops(), &g_pl_file_ops_default);

    log_capture cap;
    os_file_stat st;
    // pl_stat in the default table logs "no imp!" and returns -1, while the other path operations
    // below succeed.
    EXPECT_EQ(pl_stat(a.c_str(), &st), -1);
    EXPECT_TRUE(cap.has_fmt("no imp!\n"));
    EXPECT_EQ(pl_mkdir(dir.file("m").c_str(), 0700), 0);
    EXPECT_EQ(pl_access(dir.file("m").c_str(), F_OK), 0);
    EXPECT_EQ(pl_rmdir(dir.file("m").c_str()), 0);
    EXPECT_EQ(pl_symlink("a", dir.file("s").c_str()), 0);
    EXPECT_EQ(pl_rename(dir.file("s").c_str(), dir.file("t").c_str()), 0);
    EXPECT_EQ(pl_unlink(dir.file("t").c_str()), 0);
    EXPECT_EQ(pl_link(a.c_str(), dir.file("h").c_str()), 0);
    EXPECT_EQ(pl_remove(dir.file("h").c_str()), 0);
    pl_file_restore_std();
    // After pl_file_exit, descriptor 0 is still open.
    EXPECT_EQ(pl_file_exit(), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}
