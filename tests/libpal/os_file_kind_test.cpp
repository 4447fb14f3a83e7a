/*
 * Exercises the file kinds that os_file_open picks by path: standard streams, the null, zero and
 * random devices, local files through their flag conversion and raw ops table, ranged writes, and
 * extended attributes, both through the os_xattr routines and as a file kind opened from a
 * NUL-separated path. Each test opens a record, drives it through the os_file_* calls and checks
 * the results against the system: descriptors through fcntl, file contents read back, and
 * attribute values read or set by Python. Stream handles are their descriptor plus one, and
 * several checks rely on this.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <algorithm>
#include <sys/wait.h>
#include <vector>

#include "file_test_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_local_file.h"
#include "libpal/os/posix/os_std_file.h"
#include "libpal/os/posix/os_xattr.h"

using file_test::file_temp_dir;
using file_test::log_capture;
using file_test::run;
using file_test::shq;
using file_test::trim;

namespace {

using test_util::py;

} // namespace

TEST(OsFileKind, StandardStreamsUseDescriptorsZeroToTwo) {
    // Each row gives a stream path, its expected handle (descriptor plus one, so stdin's
    // descriptor 0 gives 1) and whether the kind has a read slot; each of these three has exactly
    // one of read and writ.
    struct row {
        const char *path;
        os_fh handle;
        bool reads;
    } rows[] = {{"/dev/stdin", 1, true}, {"/dev/stdout", 2, false}, {"/dev/stderr", 3, false}};
    for (const row &r : rows) {
        os_file *f = os_file_open(r.path, OS_O_RW);
        ASSERT_NE(f, nullptr) << r.path;
        EXPECT_EQ(os_file_get_handle(f), r.handle);
        EXPECT_EQ(f->ops->read != nullptr, r.reads);
        EXPECT_EQ(f->ops->writ != nullptr, !r.reads);
        EXPECT_EQ(f->ops->readv, nullptr);
        os_file_info info;
        ASSERT_TRUE(os_file_get_info(f, &info));
        EXPECT_EQ(info.type, OS_FILE_TYPE_STD);
        EXPECT_EQ(info.block_size, 512u);
        // cls and errno start non-zero, so the check shows that the ioctl writes class 0 for a
        // stream even with EIO in errno.
        uint32_t cls = 7;
        errno = EIO;
        ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof cls));
        EXPECT_EQ(cls, 0u);
        // Setting times is not supported by the stream kind, so this ioctl fails.
        EXPECT_FALSE(os_file_ioctl(f, OS_FILE_SET_TIMES, nullptr, 0));
        EXPECT_TRUE(os_file_close(f)); // the descriptor stays open
        // Handle minus one is the descriptor. F_GETFD returning anything but -1 shows that close
        // left it open, which keeps the test process's own standard streams usable.
        EXPECT_NE(fcntl(static_cast<int>(r.handle) - 1, F_GETFD), -1);
    }
}

TEST(OsFileKind, StreamRedirectedToAFile) {
    file_temp_dir dir;
    std::string p = dir.file("out");
    // A child with its standard output on a file: the stream's size is that file's size.
    pid_t pid = fork();
    // Only the child redirects descriptor 1, so the parent's output stays intact; the child
    // reports all of its checks through its exit status.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // dup2 puts the file on descriptor 1, the descriptor behind the stdout kind's handle 2.
        dup2(fd, 1);
        os_file *f = os_file_open("/dev/stdout", OS_O_WO);
        int rc =
            f && os_file_write(f, "hello", 5) == 5 && os_file_size(f) == 5 && os_file_offset(f) == 5
                ? 0
                : 1;
        // _exit skips the atexit handlers and the flushing of stdio buffers inherited from the
        // parent, so the child cannot repeat buffered test output; status 0 means the write, size
        // and offset checks all held.
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Both a normal exit and status 0 are required, so a crash in the child fails the test here.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(file_test::read_all(p), "hello");
}

TEST(OsFileKind, NullZeroRandom) {
    log_capture cap;
    os_file *n = os_file_open("/dev/null", OS_O_RW);
    ASSERT_NE(n, nullptr);
    // The null kind accepts 100000 bytes in one call, and a positional write at any offset, and
    // discards both.
    std::vector<char> big(100000, 'x');
    EXPECT_EQ(os_file_write(n, big.data(), big.size()), 100000);
    EXPECT_EQ(os_file_pwrit(n, "a", 1, 12345), 1);
    // A null data pointer fails the argument check: -1 is returned and the failed expression is
    // logged, which is why the log capture is open.
    EXPECT_EQ(os_file_write(n, nullptr, 3), -1);
    EXPECT_TRUE(cap.any_contains("expr[file && data]: chk_assert failed"));
    EXPECT_TRUE(os_file_fsync(n));
    EXPECT_TRUE(os_file_ftruncate(n, 10));
    // Seeking to 100 still reports 0; the offset and size of the null kind stay 0 whatever is done
    // to it.
    EXPECT_EQ(os_file_seek(n, 100, SEEK_SET), 0);
    EXPECT_EQ(os_file_offset(n), 0);
    EXPECT_EQ(os_file_size(n), 0);
    os_file_info info;
    ASSERT_TRUE(os_file_get_info(n, &info));
    EXPECT_EQ(info.type, OS_FILE_TYPE_STD);
    EXPECT_EQ(+info.size, 0u);
    os_file_close(n);

    os_file *z = os_file_open("/dev/zero", OS_O_RO);
    ASSERT_NE(z, nullptr);
    std::vector<char> buf(5000, 'q');
    // The zero kind overwrites all 5000 'q' bytes with zeros; an offset such as 999 makes no
    // difference.
    EXPECT_EQ(os_file_pread(z, buf.data(), buf.size(), 999), 5000);
    for (char c : buf)
        ASSERT_EQ(c, 0);
    EXPECT_EQ(os_file_read(z, buf.data(), 0), 0);
    cap.clear();
    // The zero kind has no sync slot, so fsync fails with a logged check. The capture is cleared
    // first so that the message found is this one.
    EXPECT_FALSE(os_file_fsync(z));
    EXPECT_TRUE(cap.any_contains("expr[ctx->ops->sync]: chk_assert failed"));
    // The zero kind refuses writes with -1.
    EXPECT_EQ(os_file_write(z, "x", 1), -1);
    os_file_close(z);

    os_file *r = os_file_open("/dev/random", OS_O_RO);
    ASSERT_NE(r, nullptr);
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    EXPECT_EQ(os_file_read(r, a.data(), a.size()), 4096);
    // A positional read at 0 gives fresh random bytes instead of repeating the first read, so a
    // and b differ.
    EXPECT_EQ(os_file_pread(r, b.data(), b.size(), 0), 4096);
    EXPECT_NE(a, b);
    int zeros = 0;
    for (unsigned char c : a)
        zeros += c == 0;
    // Of 4096 uniformly random bytes about 16 (4096 / 256) are zero; under 100 rules out a buffer
    // left mostly at its zero fill.
    EXPECT_LT(zeros, 100);
    os_file_close(r);
}

TEST(OsFileKind, LocalInitFlags) {
    file_temp_dir dir;
    std::string p = dir.file("f");
    struct row {
        // Each row maps open flags to an expected access mode: no flags gives read only, RO wins
        // over RW, and WO wins over RW.
        uint32_t flags;
        int access;
    } rows[] = {{0, O_RDONLY},
                {OS_O_RO | OS_O_RW, O_RDONLY},
                {OS_O_WO, O_WRONLY},
                {OS_O_WO | OS_O_RW, O_WRONLY},
                {OS_O_RW, O_RDWR}};
    for (const row &r : rows) {
        int fl = os_file_flags_to_sys(r.flags);
        EXPECT_EQ(fl & O_ACCMODE, r.access) << r.flags;
        // Every conversion also sets O_NONBLOCK and O_CLOEXEC.
        EXPECT_TRUE(fl & O_NONBLOCK);
        EXPECT_TRUE(fl & O_CLOEXEC);
    }
    int all = os_file_flags_to_sys(OS_O_RW | OS_O_CREAT | OS_O_EXCL | OS_O_APPEND | OS_O_TRUNC |
                                   OS_O_SYNC | OS_O_DIRECT | OS_O_SHREAD);
    // Masking out the access mode and the two always-set bits leaves exactly the five creation and
    // write bits, so OS_O_DIRECT and OS_O_SHREAD add nothing.
    EXPECT_EQ(all & ~(O_ACCMODE | O_NONBLOCK | O_CLOEXEC),
              O_CREAT | O_EXCL | O_APPEND | O_TRUNC | O_SYNC);

    // os_local_file_init returns a handle, or 0 on failure with errno set. The raw ops table is
    // called directly here, without os_file_open.
    os_fh h = os_local_file_init(p.c_str(), OS_O_WO | OS_O_CREAT | OS_O_APPEND);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(g_os_file_local_ops.writ(h, "ab", 2), 2);
    EXPECT_EQ(g_os_file_local_ops.writ(h, "cd", 2), 2);
    // With OS_O_APPEND each write lands at the end: 2 + 2 bytes give size 4 and the content abcd.
    EXPECT_EQ(os_local_file_size(h), 4);
    EXPECT_TRUE(g_os_file_local_ops.exit(h));
    EXPECT_EQ(file_test::read_all(p), "abcd");
    // A missing file opened without OS_O_CREAT gives handle 0 and leaves ENOENT.
    EXPECT_EQ(os_local_file_init(dir.file("none").c_str(), OS_O_RO), 0u);
    EXPECT_EQ(errno, ENOENT);

    log_capture cap;
    // A null path fails the argument check and is logged.
    EXPECT_EQ(os_local_file_init(nullptr, OS_O_RO), 0u);
    EXPECT_TRUE(cap.any_contains("expr[path]: chk_assert failed"));
    // A null list with size 0 fails the readv argument check and returns -1.
    EXPECT_EQ(g_os_file_local_ops.readv(h, nullptr, 0), -1);
    EXPECT_TRUE(cap.any_contains("expr[file && list && size]: chk_assert failed"));
    // Handle 0 is the failure value, so the local ioctl rejects it and logs the check.
    EXPECT_FALSE(os_local_file_ioctl(0, OS_FILE_GET_INFO, nullptr, 0));
    EXPECT_TRUE(cap.any_contains("expr[file]: chk_assert failed"));
}

TEST(OsFileKind, WriteRangeWritesDataAndZeros) {
    file_temp_dir dir;
    std::string p = dir.file("r");
    file_test::write_all(p, std::string(8192, 'x'));
    os_file *f = os_file_open(p.c_str(), OS_O_RW);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(os_file_write_range(f, "abc", 10, 3));
    std::vector<char> zeros(4096, 0);
    // A range of 4096 zeros over bytes 4096..8191 replaces the old x bytes there.
    EXPECT_TRUE(os_file_write_range(f, zeros.data(), 4096, 4096));
    EXPECT_TRUE(os_file_write_range(f, zeros.data(), 8192, 100)); // extends the file
    // A zero-length range with no data succeeds and changes nothing.
    EXPECT_TRUE(os_file_write_range(f, nullptr, 0, 0));
    os_file_close(f);
    // Expected: 10 x, abc at 10..12, x up to byte 4095 (4096 - 13 of them), then 4096 + 100 zeros
    // from the last two ranges, 8292 bytes in all.
    std::string want =
        std::string(10, 'x') + "abc" + std::string(4096 - 13, 'x') + std::string(4096 + 100, '\0');
    EXPECT_EQ(file_test::read_all(p), want);
}

TEST(OsFileKind, XattrRoutinesMatchPython) {
    file_temp_dir dir;
    std::string p = dir.file("x");
    file_test::write_all(p, "");
    // os_xattr_set stores the name under the user. namespace, as the Python read of user.one
    // shows; 0 means success.
    ASSERT_EQ(os_xattr_set(p.c_str(), "one", "0123456789", 10), 0);
    ASSERT_EQ(os_xattr_set(p.c_str(), "two", "v", 1), 0);
    EXPECT_EQ(py("import os;print(os.getxattr('" + p + "','user.one').decode())"), "0123456789");
    // An attribute set from outside is seen by os_xattr_get under its short name.
    py("import os;os.setxattr('" + p + "','user.three',b'abc')");
    // A null buffer with size 0 asks for the value's size, 10 here.
    EXPECT_EQ(os_xattr_get(p.c_str(), "one", nullptr, 0), 10);
    char buf[16] = {};
    EXPECT_EQ(os_xattr_get(p.c_str(), "three", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    errno = 0;
    // A 4-byte buffer cannot hold the 10-byte value, so the call returns -1 with ERANGE instead of
    // a cut value.
    EXPECT_EQ(os_xattr_get(p.c_str(), "one", buf, 4), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(os_xattr_get(p.c_str(), "missing", buf, 4), -1);

    char names[256];
    // The list is a run of NUL-terminated names without the user. prefix, and n is the number of
    // bytes used.
    int32_t n = os_xattr_list(p.c_str(), names, sizeof names);
    ASSERT_GT(n, 0);
    std::vector<std::string> got;
    // Steps from name to name by each name's length plus its terminating NUL.
    for (int32_t i = 0; i < n; i += static_cast<int32_t>(strlen(names + i)) + 1)
        got.emplace_back(names + i);
    std::sort(got.begin(), got.end());
    // Python lists full names; keeping only the user. entries and cutting their 5-character prefix
    // gives the list os_xattr_list must match.
    std::string ref = py("import os;print(','.join(sorted(x[5:] for x in os.listxattr('" + p +
                         "') if x.startswith('user.'))))");
    std::string mine;
    for (auto &s : got)
        mine += (mine.empty() ? "" : ",") + s;
    EXPECT_EQ(mine, ref);
    // one, two and three, each with a NUL: 3 + 3 + 5 + 3 = 14 bytes.
    EXPECT_EQ(n, static_cast<int32_t>(strlen("one") + strlen("two") + strlen("three") + 3));
    // A size query may report more than n, so only a lower bound is checked.
    EXPECT_GE(os_xattr_list(p.c_str(), nullptr, 0), n);
    // The list does not fit in a 4-byte buffer, so -1 is returned; the namespace value 9 also
    // gives -1.
    EXPECT_EQ(os_xattr_list(p.c_str(), names, 4), -1);
    EXPECT_EQ(os_xattr_list_ns(p.c_str(), 9, names, sizeof names), -1);

    ASSERT_EQ(os_xattr_del(p.c_str(), "two"), 0);
    // Deleting two leaves one and three, checked under their full names through Python.
    EXPECT_EQ(py("import os;print(sorted(os.listxattr('" + p + "')))"),
              "['user.one', 'user.three']");
}

TEST(OsFileKind, XattrKindReadsInPieces) {
    file_temp_dir dir;
    std::string p = dir.file("x");
    file_test::write_all(p, "");
    ASSERT_EQ(os_xattr_set(p.c_str(), "ten", "0123456789", 10), 0);
    // The length 7 is needed because the literal holds NULs. The block is the path, X, the
    // attribute name ten, and a final NUL that ends the block OS_O_NAME_ZZ_END expects.
    std::string zz = p + std::string("\0X\0ten\0", 7);
    os_file *f = os_file_open(zz.c_str(), OS_O_RO | OS_O_NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    // The size of this kind is the attribute value's length.
    EXPECT_EQ(os_file_size(f), 10);
    char b[4];
    int32_t counts[4];
    std::string all;
    // Four reads of 4 bytes from a 10-byte value give 4, 4, 2 and then 0 at the end, as a regular
    // file would.
    for (int32_t &c : counts) {
        c = os_file_read(f, b, 4);
        if (c > 0) all.append(b, static_cast<size_t>(c));
    }
    EXPECT_EQ(counts[0], 4);
    EXPECT_EQ(counts[1], 4);
    EXPECT_EQ(counts[2], 2);
    EXPECT_EQ(counts[3], 0);
    EXPECT_EQ(all, "0123456789");
    EXPECT_EQ(os_file_offset(f), 10);
    // A positional read at 7 returns 789 whatever the current offset of 10.
    EXPECT_EQ(os_file_pread(f, b, 3, 7), 3);
    EXPECT_EQ(std::string(b, 3), "789");
    // Seek, sync and truncate are not supported by the attribute kind.
    EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), -1);
    EXPECT_FALSE(os_file_fsync(f));
    EXPECT_FALSE(os_file_ftruncate(f, 0));
    os_file_info info;
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(+info.size, 10u);
    EXPECT_EQ(+info.pos, 10u);
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_FALSE(os_file_ioctl(f, OS_FILE_SET_TIMES, nullptr, 0));
    EXPECT_TRUE(os_file_close(f));

    std::string missing = p + std::string("\0X\0nothere\0", 11);
    // Opening a missing attribute for reading fails and gives no record.
    EXPECT_EQ(os_file_open(missing.c_str(), OS_O_RO | OS_O_NAME_ZZ_END), nullptr);
}

TEST(OsFileKind, XattrKindWritesWholeValues) {
    file_temp_dir dir;
    std::string p = dir.file("new/file"); // the file (and its directory) are created
    std::string zz = p + std::string("\0X\0w\0", 5);
    os_file *f = os_file_open(zz.c_str(), OS_O_WO | OS_O_NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    // Writes build the value: an empty write returns 0, and a positional write at offset 0 starts
    // the value again, so the stored value ends as second.
    EXPECT_EQ(os_file_write(f, "first", 5), 5);
    EXPECT_EQ(os_file_write(f, "", 0), 0);
    EXPECT_EQ(os_file_pwrit(f, "second", 6, 0), 6);
    log_capture cap;
    // A positional write at any offset other than 0 fails with -1 and logs the message checked
    // below.
    EXPECT_EQ(os_file_pwrit(f, "x", 1, 1), -1);
    EXPECT_TRUE(cap.has_fmt("Must be written from scratch and completed in one go.\n"));
    // Opened for writing there is no value to read or size.
    char b[4];
    EXPECT_EQ(os_file_read(f, b, 4), -1);
    EXPECT_EQ(os_file_size(f), -1);
    os_file_info info;
    EXPECT_FALSE(os_file_get_info(f, &info));
    os_file_close(f);
    // After close, Python reads user.w as second, the last value written from offset 0.
    EXPECT_EQ(py("import os;print(os.getxattr('" + p + "','user.w').decode())"), "second");

    // A directory at the path cannot carry a written attribute through this kind.
    std::string dz = dir.path() + std::string("\0X\0w\0", 5);
    EXPECT_EQ(os_file_open(dz.c_str(), OS_O_WO | OS_O_NAME_ZZ_END), nullptr);
    // The failed open leaves EACCES in errno.
    EXPECT_EQ(errno, EACCES);
}
