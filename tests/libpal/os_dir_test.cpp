/*
 * Tests the POSIX directory helpers: building directory chains (also from racing threads), reading
 * and resolving links, and listing directories with patterns and flags. The listing checks compare
 * against Python's os.listdir and look at each entry's type bits, link target, size, extended
 * attributes and digest. Further tests cover seek and tell in a listing, single-entry lookups,
 * pruning old files by pattern, and resolving a path against a base directory. list_names and
 * joined turn a listing into one sorted, comma-joined string. Each test works in its own
 * file_temp_dir.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_test_util.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_xattr.h"

using file_test::file_temp_dir;
using file_test::log_capture;
using file_test::run;
using file_test::shq;
using file_test::trim;
using file_test::write_all;

namespace {

using test_util::py;

// Opens, reads until os_readdir returns null, closes, then sorts, so readdir order does not
// matter. A failed open yields an empty list. The listing includes "." and "..".
std::vector<std::string> list_names(const std::string &path, const char *pattern, uint32_t flags) {
    std::vector<std::string> names;
    os_dir *d = os_dir_open2(path.c_str(), pattern, flags);
    if (!d) return names;
    while (os_dir_entry *e = os_readdir(d))
        names.emplace_back(e->name);
    os_dir_close(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Puts a comma only between names, so one name has none and an empty vector gives "".
std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (auto &s : v)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

} // namespace

TEST(OsDir, MakeDirectoryChains) {
    file_temp_dir dir;
    std::string a = dir.file("a");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    // The backslash counts as a separator, as the check on a/b/c shows. The trailing slash is
    // accepted.
    std::string abc = a + "/b\\c/";
    ASSERT_EQ(os_mkdirs(abc.c_str()), 0);
    EXPECT_EQ(os_is_dir((a + "/b/c").c_str()), 1);
    // Intermediate directories come out with mode 755.
    EXPECT_EQ(trim(run("stat -c %a " + shq(a + "/b"))), "755");
    // Running the same chain again succeeds because every part already exists.
    EXPECT_EQ(os_mkdirs(abc.c_str()), 0); // already there

    std::string f = dir.file("file");
    write_all(f, "x");
    errno = 0;
    // A regular file in the middle of the chain stops it with ENOTDIR. os_is_dir gives 1 for a
    // directory, 0 for another kind of file and -1 for a missing path.
    EXPECT_EQ(os_mkdirs((f + "/b/c").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(os_is_dir(f.c_str()), 0);
    EXPECT_EQ(os_is_dir(dir.file("none").c_str()), -1);

    // Only the part before the last slash is created, so "file.txt" stays absent. A path without a
    // slash fails with -1.
    EXPECT_EQ(os_mkdirs_parent((dir.path() + "/p/q/file.txt").c_str()), 0);
    EXPECT_EQ(os_is_dir(dir.file("p/q").c_str()), 1);
    EXPECT_EQ(os_mkdirs_parent("noslash"), -1);

    EXPECT_EQ(os_mkdir_ex(f.c_str(), 0755, -1, -1), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_mkdir(dir.file("m").c_str(), 0711), 0);
    EXPECT_EQ(trim(run("stat -c %a " + shq(dir.file("m")))), "711");
    // Asking for a directory that already exists returns 0.
    EXPECT_EQ(os_mkdir_0755(dir.file("m").c_str()), 0);
    EXPECT_EQ(os_mkdir_ex(dir.file("o").c_str(), 0700, getuid(), getgid()), 0);
    EXPECT_EQ(os_rmdir(dir.file("o").c_str()), 0);
    EXPECT_EQ(os_file_rmdir(dir.file("m").c_str()), 0);
    // After os_file_rmdir has removed m, os_create_rmdir on that path returns -1.
    EXPECT_EQ(os_create_rmdir(dir.file("m").c_str()), -1);
}

// Eight threads race to build the same four-level chain. Each must report 0, so losing the race to
// create a level has to count as success. Results start at -2 so that a thread which never stored
// its result fails the check. Each of the 20 rounds uses a fresh root.
TEST(OsDir, ConcurrentChainsAllSucceed) {
    file_temp_dir dir;
    for (int round = 0; round < 20; round++) {
        std::string path = dir.file("r" + std::to_string(round) + "/x/y/z");
        std::vector<std::thread> threads;
        std::vector<int> results(8, -2);
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] { results[t] = os_mkdirs(path.c_str()); });
        for (auto &t : threads)
            t.join();
        for (int r : results)
            ASSERT_EQ(r, 0);
    }
}

TEST(OsDir, LinksAndTargets) {
    file_temp_dir dir;
    write_all(dir.file("target"), "t");
    symlink("target", dir.file("rel").c_str());
    symlink("/etc/hostname", dir.file("abs").c_str());
    char out[4096];
    // Returns the length of the target and null-terminates it. With a 4-byte buffer the target is
    // cut to 3 characters plus the terminator, and 3 is returned.
    EXPECT_EQ(os_readlink(dir.file("rel").c_str(), out, sizeof out), 6);
    EXPECT_STREQ(out, "target");
    char small[4];
    EXPECT_EQ(os_readlink(dir.file("rel").c_str(), small, sizeof small), 3);
    EXPECT_STREQ(small, "tar");
    // A relative target is joined to the link's own directory, while an absolute target is
    // returned as it is.
    EXPECT_EQ(os_readlink_abs(dir.file("rel").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir.file("target"));
    EXPECT_EQ(os_readlink_abs(dir.file("abs").c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "/etc/hostname");
    // A path that is not a link resolves to itself, and a missing path gives -1.
    EXPECT_EQ(os_resolve_link(dir.file("target").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir.file("target"));
    EXPECT_EQ(os_resolve_link(dir.file("none").c_str(), out, sizeof out), -1);
}

TEST(OsDir, ListingMatchesPython) {
    file_temp_dir dir;
    for (const char *n : {"a.log", "b.txt", "c.dat", "d.log"})
        write_all(dir.file(n), n);
    mkdir(dir.file("sub").c_str(), 0755);
    mkdir(dir.file("sub/inner").c_str(), 0755);
    mkdir(dir.file("leaf").c_str(), 0755);
    symlink("b.txt", dir.file("lnk").c_str());
    symlink("missing", dir.file("dangling").c_str());
    // truncate makes a 1 GiB file with no data written, which the listing later flags as sparse.
    run("truncate -s 1G " + shq(dir.file("sparse")));
    mkfifo(dir.file("fifo").c_str(), 0600);

    // os.listdir leaves out "." and "..", but os_readdir returns them, so the reference adds them
    // before sorting.
    std::string ref =
        py("import os;print(','.join(sorted(['.','..']+os.listdir('" + dir.path() + "'))))");
    EXPECT_EQ(joined(list_names(dir.path(), nullptr, 0)), ref);
    // The pattern holds alternatives separated by "|"; c.dat matches none of them.
    EXPECT_EQ(joined(list_names(dir.path(), "*.log|*.txt", 0)), "a.log,b.txt,d.log");
    EXPECT_EQ(joined(list_names(dir.path(), ".*", 0)), ".,..");
    // DIRS_ONLY keeps real directories and drops links. FILES_ONLY keeps everything else,
    // including links, the dangling link, the fifo and the sparse file.
    EXPECT_EQ(joined(list_names(dir.path(), nullptr, OS_DIR_DIRS_ONLY)), ".,..,leaf,sub");
    EXPECT_EQ(joined(list_names(dir.path(), nullptr, OS_DIR_FILES_ONLY)),
              "a.log,b.txt,c.dat,d.log,dangling,fifo,lnk,sparse");

    os_dir *d = os_dir_open2(dir.path().c_str(), nullptr, OS_DIR_SUBDIR_MARK | OS_DIR_LINK_ABS);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(os_dir_get_path(d)), dir.path());
    int seen = 0;
    while (os_dir_entry *e = os_readdir(d)) {
        std::string n = e->name;
        uint32_t t = e->stat.type;
        if (n == "sub") {
            // sub gets HAS_SUBDIR because it holds the directory inner; leaf is empty and gets
            // only the directory bit.
            EXPECT_EQ(t, OS_DIRENT_DIR | OS_DIRENT_HAS_SUBDIR);
            seen++;
        } else if (n == "leaf") {
            EXPECT_EQ(t, OS_DIRENT_DIR);
            seen++;
        } else if (n == "lnk") {
            EXPECT_EQ(t, OS_DIRENT_FILE | OS_DIRENT_LINK);
            // With LINK_ABS, the relative target b.txt comes back as a full path.
            EXPECT_EQ(std::string(e->link), dir.file("b.txt"));
            seen++;
        } else if (n == "dangling") {
            EXPECT_EQ(t, OS_DIRENT_FILE | OS_DIRENT_LINK);
            seen++;
        } else if (n == "sparse") {
            EXPECT_EQ(t, OS_DIRENT_FILE | OS_DIRENT_SPARSE);
            // The unary plus hands EXPECT_EQ a plain value rather than the field itself. The size
            // is the 1 GiB length, not the space used on disk.
            EXPECT_EQ(+e->stat.size, 1ull << 30);
            seen++;
        } else if (n == "fifo") {
            EXPECT_EQ(t, OS_DIRENT_OTHER);
            seen++;
        } else if (n == "a.log") {
            EXPECT_EQ(t, OS_DIRENT_FILE);
            EXPECT_EQ(+e->stat.size, 5u);
            // No xattr text is given without OS_DIR_XATTR.
            EXPECT_EQ(e->xattr, nullptr);
            seen++;
        }
    }
    // Seven names are checked, so each of them must have appeared exactly once.
    EXPECT_EQ(seen, 7);
    os_dir_close(d);
    // Opening a missing path or a regular file fails with null.
    EXPECT_EQ(os_dir_open(dir.file("none").c_str()), nullptr);
    EXPECT_EQ(os_dir_open(dir.file("a.log").c_str()), nullptr);
}

TEST(OsDir, ListingThroughALink) {
    file_temp_dir dir;
    mkdir(dir.file("real").c_str(), 0755);
    write_all(dir.file("real/inside"), "");
    symlink("real", dir.file("via").c_str());
    os_dir *d = os_dir_open_pattern(dir.file("via").c_str(), "in*");
    ASSERT_NE(d, nullptr);
    // Opening through the link reports the real directory's path. The "in*" pattern filters out
    // "." and "..", leaving one entry.
    EXPECT_EQ(std::string(os_dir_get_path(d)), dir.file("real"));
    os_dir_entry *e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "inside");
    EXPECT_EQ(os_readdir(d), nullptr);
    os_dir_close(d);
}

TEST(OsDir, MountPointsAreMarked) {
    os_dir *d = os_dir_open2("/", nullptr, OS_DIR_MOUNT_MARK | OS_DIR_DIRS_ONLY);
    ASSERT_NE(d, nullptr);
    bool proc_marked = false;
    while (os_dir_entry *e = os_readdir(d)) {
        if (strcmp(e->name, "proc") == 0) {
            // With MOUNT_MARK, the mount point /proc is expected to carry the link bit with "." as
            // its link.
            proc_marked = (e->stat.type & OS_DIRENT_LINK) && strcmp(e->link, ".") == 0;
        }
    }
    os_dir_close(d);
    EXPECT_TRUE(proc_marked);
}

TEST(OsDir, AttributesAndDigests) {
    file_temp_dir dir;
    std::string f = dir.file("f");
    write_all(f, "123456789");
    // Sets one 9-byte value and one empty value so that both lengths appear in the text form.
    ASSERT_EQ(os_xattr_set(f.c_str(), "k1", "123456789", 9), 0);
    ASSERT_EQ(os_xattr_set(f.c_str(), "k2", "", 0), 0);
    write_all(dir.file("big"), std::string(5000, 'b'));
    write_all(dir.file("none"), "");

    os_dir *d = os_dir_open2(dir.path().c_str(), "f", OS_DIR_XATTR);
    ASSERT_NE(d, nullptr);
    os_dir_entry *e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->xattr, nullptr);
    // Each attribute appears as a line of name, X and value length, separated by tabs.
    std::string text = e->xattr;
    EXPECT_NE(text.find("k1\tX\t9\n"), std::string::npos) << text;
    EXPECT_NE(text.find("k2\tX\t0\n"), std::string::npos) << text;
    os_dir_close(d);

    // CRC32C of "123456789" is the published check value e3069283.
    d = os_dir_open3(dir.path().c_str(), nullptr, "crc32c", 1024, OS_DIR_DIGEST);
    ASSERT_NE(d, nullptr);
    int seen = 0;
    // Under a 1024-byte limit, f gets its digest and its attribute line gains the digest as a
    // fourth field. big, at 5000 bytes, and the empty none get an empty digest and no xattr.
    while ((e = os_readdir(d))) {
        if (strcmp(e->name, "f") == 0) {
            EXPECT_STREQ(e->digest, "e3069283");
            ASSERT_NE(e->xattr, nullptr);
            EXPECT_NE(std::string(e->xattr).find("k1\tX\t9\te3069283\n"), std::string::npos);
            seen++;
        } else if (strcmp(e->name, "big") == 0 || strcmp(e->name, "none") == 0) {
            EXPECT_STREQ(e->digest, "");
            EXPECT_EQ(e->xattr, nullptr);
            seen++;
        }
    }
    EXPECT_EQ(seen, 3);
    os_dir_close(d);
    log_capture cap;
    // An unknown algorithm name makes the open fail, and the name is logged.
    EXPECT_EQ(os_dir_open3(dir.path().c_str(), nullptr, "nope", 1, OS_DIR_DIGEST), nullptr);
    EXPECT_TRUE(cap.any_contains("invalid algo=[nope]"));
}

TEST(OsDir, SeekAndTell) {
    file_temp_dir dir;
    for (int i = 0; i < 10; i++)
        write_all(dir.file("f" + std::to_string(i)), "");
    os_dir *d = os_dir_open(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> order;
    while (os_dir_entry *e = os_readdir(d))
        order.emplace_back(e->name);
    // 12 is the ten files plus "." and "..". After a full read, tell equals that count.
    ASSERT_EQ(order.size(), 12u);
    EXPECT_EQ(os_dir_tell(d), 12u);
    // A seek position indexes the same read order, so seeking to 5 makes the next readdir return
    // order[5].
    ASSERT_EQ(os_dir_seek(d, 5), 0);
    EXPECT_EQ(os_dir_tell(d), 5u);
    os_dir_entry *e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(order[5], e->name);
    ASSERT_EQ(os_dir_seek(d, 9), 0);
    e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(order[9], e->name);
    EXPECT_EQ(os_dir_seek(d, 10), 0);
    os_dir_close(d);
}

TEST(OsDir, SingleEntries) {
    file_temp_dir dir;
    mkdir(dir.file("d").c_str(), 0755);
    mkdir(dir.file("d/s").c_str(), 0755);
    symlink("d", dir.file("l").c_str());
    os_dir_entry e{};
    // The trailing slash is dropped, so the name is just "d". Its subdirectory s adds HAS_SUBDIR.
    ASSERT_EQ(os_ldirent((dir.file("d") + "/").c_str(), OS_DIR_SUBDIR_MARK, &e), 0);
    EXPECT_STREQ(e.name, "d");
    EXPECT_EQ(e.stat.type, 1u | OS_DIRENT_HAS_SUBDIR);
    ASSERT_EQ(os_ldirent(dir.file("l").c_str(), OS_DIR_LINK_ABS, &e), 0);
    EXPECT_EQ(e.stat.type, 0x102u);
    // LINK_ABS gives the link l its target as a full path.
    EXPECT_EQ(std::string(e.link), dir.file("d"));
    // The root keeps "/" as its name, since it has no last component.
    ASSERT_EQ(os_ldirent("/", 0, &e), 0);
    EXPECT_STREQ(e.name, "/");
    EXPECT_EQ(os_ldirent(dir.file("none").c_str(), 0, &e), -1);

    // The return is 1 with a subdirectory, 0 without one and -1 for a missing path.
    EXPECT_EQ(os_dir_has_subdir(dir.file("d").c_str()), 1);
    EXPECT_EQ(os_dir_has_subdir(dir.file("d/s").c_str()), 0);
    EXPECT_EQ(os_dir_has_subdir(dir.file("none").c_str()), -1);
}

TEST(OsDir, RemoveOldKeepsTheNewest) {
    file_temp_dir dir;
    for (int i = 1; i <= 5; i++)
        write_all(dir.file("log" + std::to_string(i)), "x");
    write_all(dir.file("other"), "x");
    mkdir(dir.file("log0").c_str(), 0755);
    // With five files matching log* and a keep count of 3, log1 and log2 are removed and log3 to
    // log5 stay. The directory log0 is left in place, and other does not match the pattern.
    ASSERT_EQ(os_dir_remove_old(dir.path().c_str(), "log*", 3), 0);
    EXPECT_EQ(joined(list_names(dir.path(), nullptr, OS_DIR_FILES_ONLY)), "log3,log4,log5,other");
    EXPECT_EQ(os_is_dir(dir.file("log0").c_str()), 1);
    EXPECT_EQ(os_dir_remove_old(dir.file("none").c_str(), "*", 1), -1);
}

TEST(OsDir, PathAgainstABase) {
    file_temp_dir dir;
    write_all(dir.file("f"), "");
    char out[4096];
    // The result is the directory that the second path names against the base, ending in a slash.
    // ".." of "/" stays "/", "/a/b" with ".." gives "/a/", and an absolute path ignores the base
    // with its backslash turned into a slash.
    EXPECT_EQ(os_path_dir_of(out, sizeof out, dir.path().c_str(), "."), 0);
    EXPECT_EQ(std::string(out), dir.path() + "/");
    EXPECT_EQ(os_path_dir_of(out, sizeof out, "/", ".."), 0);
    EXPECT_STREQ(out, "/");
    EXPECT_EQ(os_path_dir_of(out, sizeof out, "/a/b", ".."), 0);
    EXPECT_STREQ(out, "/a/");
    EXPECT_EQ(os_path_dir_of(out, sizeof out, "/base", "/abs\\dir"), 0);
    EXPECT_STREQ(out, "/abs/dir/");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // With base "." and the existing file f, the file's directory comes back as "./". A missing
    // name gives -1, and os_verr_get turns the errno into -103.
    EXPECT_EQ(os_path_dir_of(out, sizeof out, ".", "f"), 0);
    EXPECT_STREQ(out, "./");
    EXPECT_EQ(os_path_dir_of(out, sizeof out, ".", "missing"), -1);
    EXPECT_EQ(os_verr_get(errno), -103);
    ASSERT_EQ(chdir("/"), 0);

    // os_realpath_in must leave the working directory as it found it, so the cwd is compared
    // before and after. A missing base yields an empty string.
    char cwd_before[4096];
    ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
    EXPECT_EQ(std::string(os_realpath_in(dir.path().c_str(), "f", out)),
              py("import os;print(os.path.realpath('" + dir.file("f") + "'))"));
    char cwd_after[4096];
    ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
    EXPECT_STREQ(cwd_before, cwd_after);
    EXPECT_STREQ(os_realpath_in(dir.file("none").c_str(), "f", out), "");
}
