/*
 * Tests the generic os_file layer: how os_file_open resolves path forms and chooses a kind;
 * positional, vector and sparse writes; timeouts, info, stat, times, locks and close behaviour;
 * disposition and raw flag conversion; error classes; and per-handle stream writers. A recording
 * kind, reached through a registered probe, lets a test see exactly which ops the layer calls and
 * with what offsets and lengths. Its calls and reported size live in globals that SetUp resets
 * before each test. Other tests use real files in a temporary directory and compare the results
 * with Python, stat, cmp or blockdev.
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
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"

using file_test::file_temp_dir;
using file_test::log_capture;
using file_test::run;
using file_test::shq;
using file_test::trim;

namespace {

// A recording kind reached through a probe for paths beginning "rec:"; every other path the
// probe only notes.
struct call {
    // One recorded op: its name, an offset (for truncate, the new length), a length, and for
    // timeouts the value passed.
    std::string what;
    int64_t off;
    uint64_t len;
    int32_t value;
};
// Every recorded op in call order; cleared by SetUp and by tests between phases.
std::vector<call> g_calls;
// The last path given to the finder or to rec_init. The finder writes it for every path, so a test
// can see how a path was resolved even when another kind opens it or the open fails.
std::string g_last_path;
// The flags rec_init received, checked by the raw open test.
uint32_t g_last_flags;
// The size the rec kind reports; writes, ranges and truncate move it as they would a file's size.
int64_t g_rec_size;

// rec_init never fails and always returns handle 1, which the other rec ops ignore.
os_fh rec_init(const char *path, uint32_t flags) {
    g_last_path = path;
    g_last_flags = flags;
    return 1;
}
bool rec_exit(os_fh) {
    g_calls.push_back({"exit", 0, 0, 0});
    return true;
}
uint32_t g_rec_max_write; // when set, pwrit writes at most this much (0 x: nothing)
int32_t rec_pwrit(os_fh, const void *, uint32_t len, int64_t off) {
    g_calls.push_back({"pwrit", off, len, 0});
    // Example: with a limit of 30000, a 100000-byte write returns 30000; a limit of 1 returns 0, a
    // write that makes no progress.
    if (g_rec_max_write && len > g_rec_max_write) len = g_rec_max_write == 1 ? 0 : g_rec_max_write;
    // The size grows to the furthest byte written and never shrinks here.
    if (off + len > g_rec_size) g_rec_size = off + len;
    return static_cast<int32_t>(len);
}
int32_t rec_writ(os_fh, const void *, uint32_t len) {
    g_calls.push_back({"writ", 0, len, 0});
    return static_cast<int32_t>(len);
}
bool g_rec_sync_ok = true;
bool rec_sync(os_fh) {
    g_calls.push_back({"sync", 0, 0, 0});
    // A failed sync leaves EIO in errno so that close can report it.
    if (!g_rec_sync_ok) errno = EIO;
    return g_rec_sync_ok;
}
bool rec_truncate(os_fh, int64_t len) {
    g_calls.push_back({"truncate", len, 0, 0});
    g_rec_size = len;
    return true;
}
int64_t rec_size(os_fh) {
    return g_rec_size;
}
int64_t rec_offset(os_fh) {
    return 0;
}
bool rec_ioctl(os_fh, uint32_t code, void *buf, uint32_t len) {
    // Reports sparse support, which the sparse tests on rec paths depend on.
    if (code == OS_FILE_SPARSE_SUPPORT) return true;
    // A zero run arrives as a range: it is recorded with its offset and length and extends the
    // size as a write would.
    if (code == OS_FILE_WRITE_RANGE) {
        auto *r = static_cast<os_file_range *>(buf);
        g_calls.push_back({"range", r->offset, r->length, 0});
        if (r->offset + static_cast<int64_t>(r->length) > g_rec_size)
            g_rec_size = r->offset + static_cast<int64_t>(r->length);
        return true;
    }
    // Timeout calls record the int32 value and the buffer length they were given.
    if (code == OS_FILE_SET_READ_TIMEOUT || code == OS_FILE_SET_WRITE_TIMEOUT) {
        g_calls.push_back({code == OS_FILE_SET_READ_TIMEOUT ? "rto" : "wto", 0, len,
                           *static_cast<int32_t *>(buf)});
        return true;
    }
    if (code == OS_FILE_GET_INFO) {
        // Clears the whole record, then sets a 4096-byte block size, which os_file_get_block_size
        // later reports.
        memset(buf, 0, len);
        static_cast<os_file_info *>(buf)->block_size = 4096;
        return true;
    }
    // Every other code is unsupported.
    return false;
}

// No read, readv, pread or init_raw slot is filled: the rec kind is only written, synced,
// truncated and queried.
os_file_ops g_rec_ops = {
    .name = "rec",
    .init = rec_init,
    .exit = rec_exit,
    .writ = rec_writ,
    .pwrit = rec_pwrit,
    .sync = rec_sync,
    .truncate = rec_truncate,
    .offset = rec_offset,
    .size = rec_size,
    .ioctl = rec_ioctl,
};

// Notes every path, and returns the rec ops only for paths that start with rec:, so all other
// paths go on to the other kinds.
os_file_ops *rec_find(const char *path) {
    g_last_path = path;
    return strncmp(path, "rec:", 4) == 0 ? &g_rec_ops : nullptr;
}

os_file_probe g_rec_probe = {"rec", rec_find};

class OsFile : public ::testing::Test {
  protected:
    // The probe table is process-wide and registration takes one of a limited number of slots, so
    // the static flag makes sure the probe is registered only once per process.
    static void SetUpTestSuite() {
        static bool registered = false;
        if (!registered) {
            ASSERT_EQ(os_file_register_probe(&g_rec_probe), 0);
        }
        registered = true;
    }
    // Resets all recording state, so each test starts with no calls, size 0, a working sync and no
    // write limit.
    void SetUp() override {
        g_calls.clear();
        g_rec_size = 0;
        g_rec_sync_ok = true;
        g_rec_max_write = 0;
        ASSERT_FALSE(dir.path().empty());
    }
    file_temp_dir dir;
};

using test_util::py;

} // namespace

TEST_F(OsFile, FlagsZeroOpensReadOnly) {
    std::string p = dir.file("a");
    file_test::write_all(p, "hello");
    // Flags 0 open the local file kind read only, so the write fails with EBADF while the read
    // gets all 5 bytes.
    os_file *f = os_file_open(p.c_str(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(os_file_write(f, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_TRUE(os_file_close(f));
}

TEST_F(OsFile, KindChoiceByDevicePrefix) {
    struct row {
        const char *path;
        const char *kind; // NULL: the open fails as a missing local file
    } rows[] = {
        {"/DEV/zero", "zero"},     {"/dev/zero", "zero"},     {"\\dev\\null", "null"},
        {"/dev/random", "random"}, {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
        {"/dev/stdin", "stdin"},   {"/dev/Zero", nullptr},    {"/dev/file", nullptr},
        {"/dev/zeros", nullptr},
    };
    // The /dev/ prefix matches in any case and with backslashes, but the device name must match
    // exactly: /dev/Zero and /dev/zeros go on to the local kind and fail as missing files.
    for (const row &r : rows) {
        // errno is cleared so that an ENOENT can only come from this open.
        errno = 0;
        os_file *f = os_file_open(r.path, OS_O_RO);
        if (r.kind) {
            ASSERT_NE(f, nullptr) << r.path;
            EXPECT_STREQ(f->ops->name, r.kind) << r.path;
            os_file_close(f);
        } else {
            EXPECT_EQ(f, nullptr) << r.path;
            EXPECT_EQ(errno, ENOENT) << r.path;
        }
    }
    // "/dev/file" goes to the local kind with that very path.
    os_file_open("/dev/file", OS_O_RO);
    EXPECT_EQ(g_last_path, "/dev/file");
}

TEST_F(OsFile, PathForms) {
    // Each row gives the path as passed in, extra open flags, and the path the probe must see.
    struct row {
        const char *in;
        uint32_t flags;
        const char *resolved;
    } rows[] = {
        {"  \"rec:/a//b\\c\"  ", 0, "rec:/a/b/c"},
        {"\"rec:x\"", OS_O_NAME_NO_FMT, "\"rec:x\""},
        {"file:\\\\rec:y", OS_O_NAME_NO_FMT, "rec:y"},
        {"file://\\?\\rec:z", OS_O_NAME_NO_FMT, "rec:z"},
    };
    // Without OS_O_NAME_NO_FMT, surrounding spaces and quotes are stripped, doubled slashes are
    // collapsed and backslashes become slashes. With the flag the quotes stay, but the file:
    // prefixes in the last two rows are still removed.
    for (const row &r : rows) {
        g_last_path.clear();
        os_file *f = os_file_open(r.in, OS_O_RO | r.flags);
        EXPECT_EQ(g_last_path, r.resolved) << r.in;
        if (f) {
            // The record's name is the resolved path, not the input.
            EXPECT_STREQ(os_file_get_name(f), r.resolved);
            os_file_close(f);
        }
    }
    g_last_path.clear();
    // This path is rewritten to /dev/pmem before the probes see it, and the open then fails.
    EXPECT_EQ(os_file_open("\\\\.\\PhysicalMemory", OS_O_RO), nullptr);
    EXPECT_EQ(g_last_path, "/dev/pmem");

    log_capture cap;
    // A 5000-character path is refused before any probe is asked, so g_last_path stays empty; the
    // capture collects anything logged.
    std::string longp(5000, 'a');
    g_last_path.clear();
    EXPECT_EQ(os_file_open(longp.c_str(), OS_O_RO), nullptr);
    EXPECT_TRUE(g_last_path.empty());
}

TEST_F(OsFile, NulSeparatedForms) {
    // Blocks whose middle item is S or A are refused with one error code, and an empty block or a
    // four-item block with another.
    const char s_form[] = "f\0S\0a\0";
    errno = 0;
    EXPECT_EQ(os_file_open(s_form, OS_O_RO | OS_O_NAME_ZZ_END), nullptr);
    EXPECT_EQ(os_verr_get(errno), -37);
    const char a_form[] = "f\0A\0";
    EXPECT_EQ(os_file_open(a_form, OS_O_RO | OS_O_NAME_ZZ_END), nullptr);
    EXPECT_EQ(os_verr_get(errno), -37);
    const char none[] = "\0";
    EXPECT_EQ(os_file_open(none, OS_O_RO | OS_O_NAME_ZZ_END), nullptr);
    EXPECT_EQ(os_verr_get(errno), -2);
    const char four[] = "a\0X\0b\0c\0";
    EXPECT_EQ(os_file_open(four, OS_O_RO | OS_O_NAME_ZZ_END), nullptr);
    EXPECT_EQ(os_verr_get(errno), -2);

    // One item is an ordinary open.
    std::string p = dir.file("one");
    file_test::write_all(p, "1");
    // A single item followed by its final NUL is an ordinary path.
    std::string zz = p + std::string("\0", 1);
    os_file *f = os_file_open(zz.c_str(), OS_O_RO | OS_O_NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    os_file_close(f);

    // "X" opens the attribute kind; the name keeps the whole block with its final NUL.
    std::string xz = p + std::string("\0X\0k\0", 5);
    f = os_file_open(xz.c_str(), OS_O_WO | OS_O_NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "xattr");
    // Comparing xz.size() + 1 bytes includes the NUL that c_str adds, so the stored name must hold
    // the full block with both trailing NULs.
    EXPECT_EQ(memcmp(f->name, xz.c_str(), xz.size() + 1), 0);
    EXPECT_EQ(os_file_write(f, "val", 3), 3);
    os_file_close(f);
    EXPECT_EQ(py("import os;print(os.getxattr('" + p + "','user.k').decode())"), "val");
}

TEST_F(OsFile, OpenErrorsFillTheRecord) {
    verr_info e{};
    // os_file_open2s fills the error record as well as errno: the code is os_verr_get of the
    // errno, and the message is non-empty.
    EXPECT_EQ(os_file_open2s(dir.file("missing").c_str(), OS_O_RO, &e), nullptr);
    EXPECT_EQ(e.code, os_verr_get(ENOENT));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STRNE(e.msg, "");
    // The same code is kept as the layer's last error.
    EXPECT_EQ(os_file_last_verr(), os_verr_get(ENOENT));
}

TEST_F(OsFile, CreateExclusiveAndEveryOpenIsCloseOnExec) {
    std::string p = dir.file("c");
    os_file *f = os_file_open(p.c_str(), OS_O_RW | OS_O_CREAT | OS_O_EXCL);
    ASSERT_NE(f, nullptr);
    // The local kind opens close-on-exec, and its handle is the descriptor plus one.
    int fd = os_file_get_fd(f);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(os_file_get_handle(f), static_cast<os_fh>(fd + 1));
    os_file_close(f);
    // stat reports mode 644 for the new file.
    EXPECT_EQ(trim(run("stat -c %a " + shq(p))), "644");
    // OS_O_EXCL refuses the existing file with EEXIST.
    EXPECT_EQ(os_file_open(p.c_str(), OS_O_RW | OS_O_CREAT | OS_O_EXCL), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(OsFile, PositionalAndVectorIo) {
    std::string p = dir.file("io");
    os_file *f = os_file_open(p.c_str(), OS_O_RW | OS_O_CREAT);
    ASSERT_NE(f, nullptr);
    // world is written at 6 first, leaving a gap, then hello and its space at 0; the file reads
    // hello world, 11 bytes.
    EXPECT_EQ(os_file_pwrit(f, "world", 5, 6), 5);
    EXPECT_EQ(os_file_pwrit(f, "hello ", 6, 0), 6);
    // Positional calls leave the offset at 0.
    EXPECT_EQ(os_file_offset(f), 0);
    char a[3], b[4];
    os_iovec v[2] = {{a, 3}, {b, 4}};
    // Reading 3 + 4 bytes from offset 2 gives llo and then a space followed by wor.
    EXPECT_EQ(os_file_preadv(f, v, 2, 2), 7);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "llo wor");
    EXPECT_EQ(os_file_offset(f), 0);
    char x[] = "AB", y[] = "CD";
    os_iovec w[2] = {{x, 2}, {y, 2}};
    // ABCD at 11 makes the size 15, which the seek to the end returns.
    EXPECT_EQ(os_file_pwritv(f, w, 2, 11), 4);
    EXPECT_EQ(os_file_seek(f, 0, SEEK_END), 15);
    // writv writes at the current offset of 15, making 19 bytes; the readv from 0 then sees all of
    // them.
    EXPECT_EQ(os_file_writv(f, w, 2), 4);
    EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), 0);
    char c[19] = {};
    os_iovec r[1] = {{c, 19}};
    EXPECT_EQ(os_file_readv(f, r, 1), 19);
    EXPECT_EQ(std::string(c, 19), "hello worldABCDABCD");
    EXPECT_EQ(os_file_size(f), 19);
    // Truncating to 5 leaves hello; fsync2 reports success as 0.
    EXPECT_TRUE(os_file_ftruncate(f, 5));
    EXPECT_TRUE(os_file_fsync(f));
    EXPECT_EQ(os_file_fsync2(f), 0);
    EXPECT_EQ(os_file_size(f), 5);
    os_file_close(f);
    EXPECT_EQ(file_test::read_all(p), "hello");
}

TEST_F(OsFile, SparseWriteSplitsDataAndZeroRuns) {
    os_file *f = os_file_open("rec:sparse", OS_O_RW | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse, 1);
    std::vector<char> buf(200 * 1024, 'd');
    // Bytes 65536..131071 of the 204800-byte buffer are zero, so the buffer is data, a zero run,
    // then data.
    memset(buf.data() + 65536, 0, 65536);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), buf.size(), 4096), static_cast<int32_t>(buf.size()));
    // Expected: the first 65536 data bytes written at 4096, the zero run sent as a range at 69632
    // with length 65536, and the remaining 204800 - 131072 = 73728 bytes written at 135168.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].what, "pwrit");
    EXPECT_EQ(g_calls[0].off, 4096);
    EXPECT_EQ(g_calls[0].len, 65536u);
    EXPECT_EQ(g_calls[1].what, "range");
    EXPECT_EQ(g_calls[1].off, 4096 + 65536);
    EXPECT_EQ(g_calls[1].len, 65536u);
    EXPECT_EQ(g_calls[2].what, "pwrit");
    EXPECT_EQ(g_calls[2].off, 4096 + 131072);
    EXPECT_EQ(g_calls[2].len, buf.size() - 131072);
    // sparse_end is the end of the furthest write: 4096 + 204800 = 208896.
    EXPECT_EQ(f->sparse_end, static_cast<int64_t>(4096 + buf.size()));

    log_capture cap;
    // A negative offset is refused in sparse mode and logged.
    EXPECT_EQ(os_file_pwrit(f, buf.data(), 10, -1), -1);
    EXPECT_TRUE(cap.has_fmt("sparse off=-1 not support!\n"));
    g_calls.clear();
    // Sequential writes in sparse mode are the data path: traced, never logged as errors.
    cap.clear();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(os_file_write(f, "x", 1), 1);
    for (const auto &m : cap.messages())
        EXPECT_EQ(m.flags & LOG2_LEVEL_MASK, 8u) << m.text;
    os_file_close(f);
    // The size already reaches the sparse end: the close syncs and never truncates.
    ASSERT_GE(g_calls.size(), 3u);
    // The last call is exit, so the sync is second to last.
    EXPECT_EQ(g_calls[g_calls.size() - 2].what, "sync");
    for (const call &c : g_calls)
        EXPECT_NE(c.what, "truncate");
}

TEST_F(OsFile, SparseFileGetsHolesAndKeepsItsData) {
    std::string p = dir.file("sparse");
    os_file *f = os_file_open(p.c_str(), OS_O_RW | OS_O_CREAT | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse, 1);
    // Four 64 KiB pieces: a, two zero pieces, then b; the zero pieces are the candidates for a
    // hole.
    std::vector<char> buf(4 * 65536, 0);
    memset(buf.data(), 'a', 65536);
    memset(buf.data() + 3 * 65536, 'b', 65536);
    ASSERT_EQ(os_file_pwrit(f, buf.data(), buf.size(), 0), static_cast<int32_t>(buf.size()));
    // Zeros past the end extend the file without data.
    std::vector<char> zeros(2 * 65536, 0);
    // Zeros written at the end (offset 262144) grow the size to 6 * 65536 = 393216.
    ASSERT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), buf.size()),
              static_cast<int32_t>(zeros.size()));
    EXPECT_EQ(os_file_size(f), static_cast<int64_t>(buf.size() + zeros.size()));

    // A second handle writes beyond; closing the first must not cut that data off.
    os_file *g = os_file_open(p.c_str(), OS_O_RW);
    ASSERT_NE(g, nullptr);
    // g writes at 1 MiB, past f's sparse end of 393216.
    ASSERT_EQ(os_file_pwrit(g, "tail", 4, 1 << 20), 4);
    os_file_close(g);
    // f's close does not shrink the file to its own sparse end: the size stays 1048576 + 4 =
    // 1048580.
    EXPECT_TRUE(os_file_close(f));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (1 << 20) + 4);

    // The reference holds the written bytes, zeros up to 1 MiB, then tail; a cmp status of 0 means
    // every byte matches.
    std::vector<char> expect(static_cast<size_t>(st.st_size), 0);
    memcpy(expect.data(), buf.data(), buf.size());
    memcpy(expect.data() + (1 << 20), "tail", 4);
    std::string ref = dir.file("ref");
    file_test::write_all(ref, std::string(expect.data(), expect.size()));
    int status = -1;
    run("cmp " + shq(p) + " " + shq(ref), &status);
    EXPECT_EQ(status, 0);
    // The zero piece in the middle is a hole where the file system punches one.
    std::string hole =
        py("import os;fd=os.open('" + p + "',os.O_RDONLY);print(os.lseek(fd,0,os.SEEK_HOLE))");
    // The hole offset is checked only where os_fs_sparse_ok says the directory's file system
    // supports holes; the first hole starts right after the 65536 bytes of a.
    if (os_fs_sparse_ok(dir.path().c_str())) {
        EXPECT_EQ(hole, "65536");
    }
}

TEST_F(OsFile, SparseZerosOverOldDataReadBackAsZeros) {
    // Old content everywhere, then a sparse write at an unaligned offset whose middle piece is
    // zero: the zeros must replace the old bytes, hole or not.
    std::string p = dir.file("over");
    file_test::write_all(p, std::string(5 * 65536, 'o'));
    os_file *f = os_file_open(p.c_str(), OS_O_RW | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse, 1);
    // A buffer of 196708 bytes: b for 65536, zeros for 65536, then c for 65636, written at offset
    // 1000 so the pieces do not line up with 65536 boundaries in the file.
    std::vector<char> buf(3 * 65536 + 100, 0);
    memset(buf.data(), 'b', 65536);
    memset(buf.data() + 2 * 65536, 'c', 65536 + 100);
    const int64_t off = 1000;
    ASSERT_EQ(os_file_pwrit(f, buf.data(), buf.size(), off), static_cast<int32_t>(buf.size()));
    // A zero tail reaching past the end grows the file to its last byte.
    std::vector<char> zeros(65536 + 7, 0);
    // zoff is 10 bytes past the end of the 327680-byte file; 65543 zeros there make the file
    // 393233 bytes long, including the gap.
    const int64_t zoff = 5 * 65536 + 10;
    ASSERT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), zoff),
              static_cast<int32_t>(zeros.size()));
    EXPECT_TRUE(os_file_close(f));
    std::string ref = dir.file("over.ref");
    // Python builds the expected bytes: o everywhere, then b, zeros and c from offset 1000, then
    // zeros out to zoff plus the zero write's length.
    py("d=bytearray(b'o'*(5*65536));d[1000:1000+65536]=b'b'*65536;"
       "d[1000+65536:1000+2*65536]=bytes(65536);d[1000+2*65536:1000+3*65536+100]=b'c'*65636;"
       "d+=bytes(" +
       std::to_string(zoff + static_cast<int64_t>(zeros.size())) + "-len(d));open('" + ref +
       "','wb').write(d)");
    int status = -1;
    run("cmp " + shq(p) + " " + shq(ref), &status);
    EXPECT_EQ(status, 0);
}

TEST_F(OsFile, SparseDataRunsSurviveShortWrites) {
    os_file *f = os_file_open("rec:short", OS_O_RW | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(100000, 'd');
    // The rec kind writes at most 30000 bytes per call, so the layer must keep writing after short
    // writes.
    g_rec_max_write = 30000;
    EXPECT_EQ(os_file_pwrit(f, buf.data(), buf.size(), 7), 100000);
    // 100000 bytes from offset 7 take calls at 7, 30007, 60007 and 90007; the last one writes the
    // 10000 bytes left.
    ASSERT_EQ(g_calls.size(), 4u);
    for (size_t i = 0; i < g_calls.size(); i++)
        EXPECT_EQ(g_calls[i].off, static_cast<int64_t>(7 + 30000 * i));
    // sparse_end is 7 + 100000.
    EXPECT_EQ(f->sparse_end, 100007);
    // A kind that makes no progress fails the write instead of spinning.
    g_rec_max_write = 1;
    g_calls.clear();
    errno = 0;
    // A write that returns 0 fails the call with EIO after a single attempt.
    EXPECT_EQ(os_file_pwrit(f, buf.data(), 10, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(g_calls.size(), 1u);
    g_rec_max_write = 0;
    os_file_close(f);
}

TEST_F(OsFile, SparseCloseExtendsOnlyAndReportsAFailedSync) {
    os_file *f = os_file_open("rec:close", OS_O_RW | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    char data[10] = "abcdefghi";
    // Ten bytes at 100 put the sparse end at 110.
    ASSERT_EQ(os_file_pwrit(f, data, sizeof data, 100), 10);
    // A kind whose size lags behind what was written is extended, never cut.
    g_rec_size = 50;
    g_calls.clear();
    // Close first extends the lagging size of 50 to the sparse end of 110 with a truncate call.
    EXPECT_TRUE(os_file_close(f));
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls[0].what, "truncate");
    EXPECT_EQ(g_calls[0].off, 110);

    f = os_file_open("rec:close", OS_O_RW | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    // A failed sync makes close return false, leave EIO in errno and log the close error.
    g_rec_sync_ok = false;
    log_capture cap;
    EXPECT_FALSE(os_file_close(f));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(cap.has_fmt("close [%s] error: "));
}

TEST_F(OsFile, SparseTruncateMovesTheEnd) {
    std::string p = dir.file("resize");
    os_file *f = os_file_open(p.c_str(), OS_O_RW | OS_O_CREAT | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    // Six bytes at 100, then a truncate to 65536, which moves the sparse end to the new length.
    ASSERT_EQ(os_file_pwrit(f, "abcdef", 6, 100), 6);
    ASSERT_TRUE(os_file_ftruncate(f, 1 << 16));
    EXPECT_EQ(f->sparse_end, 1 << 16);
    os_file_close(f);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 16);

    f = os_file_open(p.c_str(), OS_O_RW | OS_O_SPARSE_W);
    ASSERT_NE(f, nullptr);
    // A reopened file starts its sparse end at the file's size.
    EXPECT_EQ(f->sparse_end, 1 << 16);
    os_iovec v[1] = {{const_cast<char *>("xyz"), 3}};
    log_capture cap;
    // Three bytes ending at 131072 move the sparse end to 131072.
    ASSERT_EQ(os_file_pwritv(f, v, 1, (1 << 17) - 3), 3);
    EXPECT_EQ(f->sparse_end, 1 << 17);
    ASSERT_EQ(os_file_seek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(os_file_writv(f, v, 1), 3);
    for (const auto &m : cap.messages())
        EXPECT_EQ(m.flags & LOG2_LEVEL_MASK, 8u) << m.text; // traced only
    // After a truncate to 50, close leaves the size at 50, below the earlier sparse end of 131072.
    ASSERT_TRUE(os_file_ftruncate(f, 50));
    os_file_close(f);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50);
}

TEST_F(OsFile, TimeoutsAreBounded) {
    os_file *f = os_file_open("rec:t", OS_O_RO);
    ASSERT_NE(f, nullptr);
    log_capture cap;
    // 500 ms is below the 1 s minimum and is raised to 1000; 700000 ms is above the 600 s maximum
    // and lowered to 600000. Both calls still succeed and log the change.
    EXPECT_TRUE(os_file_set_read_timeout(f, 500));
    EXPECT_TRUE(cap.any_contains("timeout=0s fix=1s error: too short"));
    EXPECT_TRUE(os_file_set_write_timeout(f, 700000));
    EXPECT_TRUE(cap.any_contains("timeout=700s fix=600s error: too long"));
    EXPECT_TRUE(os_file_set_read_timeout(f, 5000));
    // Each timeout reaches the kind's ioctl as a 4-byte int32 in milliseconds; 5000 passes
    // unchanged.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].what, "rto");
    EXPECT_EQ(g_calls[0].value, 1000);
    EXPECT_EQ(g_calls[0].len, 4u);
    EXPECT_EQ(g_calls[1].what, "wto");
    EXPECT_EQ(g_calls[1].value, 600000);
    EXPECT_EQ(g_calls[2].value, 5000);
    // The block size comes from the rec kind's GET_INFO reply.
    EXPECT_EQ(os_file_get_block_size(f), 4096);
    os_file_close(f);
}

TEST_F(OsFile, EmptySlotsAreSoftChecks) {
    log_capture cap;
    // A null record makes ioctl fail without logging anything.
    EXPECT_FALSE(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0));
    EXPECT_EQ(cap.count(), 0u);
    os_file *f = os_file_open("/dev/null", OS_O_RW);
    ASSERT_NE(f, nullptr);
    char buf[4];
    // The null kind has no read or preadv slot, so both fail with a logged check, while its writ
    // still works.
    EXPECT_EQ(os_file_read(f, buf, 4), -1);
    EXPECT_TRUE(cap.any_contains("expr[read]: chk_assert failed"));
    EXPECT_EQ(os_file_preadv(f, nullptr, 0, 0), -1);
    EXPECT_TRUE(cap.any_contains("expr[ctx->ops->preadv]: chk_assert failed"));
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    os_file_close(f);
}

TEST_F(OsFile, InfoOfFilesAndDirectories) {
    std::string p = dir.file("info");
    file_test::write_all(p, std::string(10000, 'x'));
    os_file *f = os_file_open(p.c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    char b[100];
    // Reading 100 bytes moves the position that get_info reports.
    ASSERT_EQ(os_file_read(f, b, 100), 100);
    os_file_info info;
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(+info.size, 10000u);
    EXPECT_EQ(+info.pos, 100u);
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_STREQ(info.desc, "");
    // os_file_get_info2 reports success as 0.
    EXPECT_EQ(os_file_get_info2(f, &info), 0);
    EXPECT_EQ(os_file_offset(f), 100); // the probing reads do not move the position
    uint32_t cls = 9;
    errno = EIO;
    // For a local file with EIO in errno the error class is 1, where the stream kind gave 0.
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof cls));
    EXPECT_EQ(cls, 1u);
    log_capture cap;
    // The local kind does not provide sparse ranges and logs this, yet it still reports sparse
    // capability.
    EXPECT_FALSE(os_file_get_sparse_ranges(f, nullptr, 0));
    EXPECT_TRUE(cap.has_fmt("OS_FILE_GET_SPARSE_RANGES not imp!\n"));
    EXPECT_TRUE(os_file_is_sparse_capable(f));
    errno = 0;
    // The unknown ioctl code 99 fails with EPERM.
    EXPECT_FALSE(os_file_ioctl(f, 99, nullptr, 0));
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(os_file_ioctl_10(f, 1, 2));
    os_file_close(f);

    // A directory opens read only and reports the directory type.
    f = os_file_open(dir.path().c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, OS_FILE_TYPE_DIR);
    EXPECT_EQ(info.block_size, 512u);
    os_file_close(f);
}

TEST_F(OsFile, StatRecordMatchesPython) {
    std::string p = dir.file("st");
    file_test::write_all(p, "12345");
    os_file *f = os_file_open(p.c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    os_file_stat st;
    ASSERT_TRUE(os_file_get_stat(f, &st));
    os_file_close(f);
    // Python's stat of the same file must match the record field by field, with mtime joined into
    // nanoseconds.
    std::string ref = py("import os;s=os.stat('" + p +
                         "');print(s.st_mode,s.st_size,s.st_ino,s.st_nlink,s.st_mtime_ns)");
    char mine[200];
    snprintf(mine, sizeof mine, "%u %llu %llu %llu %lld", st.mode,
             static_cast<unsigned long long>(st.size), static_cast<unsigned long long>(st.ino),
             static_cast<unsigned long long>(st.nlink),
             static_cast<long long>(st.mtime.sec * 1000000000LL + st.mtime.nsec));
    EXPECT_EQ(ref, mine);
    // The record's type is 2 for this regular file.
    EXPECT_EQ(st.type, 2u);
}

TEST_F(OsFile, SetTimesModeAndOwner) {
    std::string p = dir.file("t");
    file_test::write_all(p, "x");
    os_file *f = os_file_open(p.c_str(), OS_O_RW);
    ASSERT_NE(f, nullptr);
    std::string before = py("import os;s=os.stat('" + p + "');print(s.st_atime_ns,s.st_mtime_ns)");
    os_file_times t{};
    ASSERT_TRUE(os_file_set_times(f, &t)); // both 0: nothing changes
    EXPECT_EQ(py("import os;s=os.stat('" + p + "');print(s.st_atime_ns,s.st_mtime_ns)"), before);
    // Setting only mtime, to 1000000000 s and 5 ns, leaves atime as it was: the new line is the
    // old atime followed by 1000000000000000005.
    t.mtime = {1000000000, 5};
    ASSERT_TRUE(os_file_set_times(f, &t));
    std::string after = py("import os;s=os.stat('" + p + "');print(s.st_atime_ns,s.st_mtime_ns)");
    EXPECT_EQ(after, before.substr(0, before.find(' ')) + " 1000000000000000005");
    // chmod 0640 shows as -rw-r----- in stat's output.
    ASSERT_TRUE(os_file_chmod(f, 0640));
    EXPECT_EQ(trim(run("stat -c %A " + shq(p))), "-rw-r-----");
    // chown to the process's own user and group succeeds.
    ASSERT_TRUE(os_file_chown(f, getuid(), getgid()));
    os_file_close(f);
}

TEST_F(OsFile, RangeLockSeenByAnotherProcess) {
    std::string p = dir.file("lock");
    file_test::write_all(p, std::string(200, 'l'));
    os_file *f = os_file_open(p.c_str(), OS_O_RW);
    ASSERT_NE(f, nullptr);
    // The record {2, 0, 100} takes a lock that another process sees: the Python probe's
    // non-blocking exclusive lockf over 50 bytes at 0 fails and prints busy.
    os_file_lock_range r{2, 0, 100};
    ASSERT_TRUE(os_file_range_lock(f, &r));
    std::string probe = "import fcntl,sys\nf=open('" + p +
                        "','r+')\ntry:\n fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB,50,0)\n "
                        "print('got')\nexcept OSError:\n print('busy')";
    EXPECT_EQ(py(probe), "busy");
    // Unlocking the same range lets the probe get the lock.
    os_file_lock_range u{OS_FILE_LOCK_RANGE_UNLOCK, 0, 100};
    ASSERT_TRUE(os_file_range_lock(f, &u));
    EXPECT_EQ(py(probe), "got");
    os_file_close(f);
}

TEST_F(OsFile, SizeProbingDoesNotConsumeStreams) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "data", 4), 4);
    // Opening the read end through /proc/self/fd gives a pipe that the local kind must size
    // without reading from it.
    std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    os_file *f = os_file_open(path.c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    // A pipe reports size 0, and after the size and info calls the read still gets all 4 bytes.
    EXPECT_EQ(os_file_size(f), 0);
    os_file_info info;
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.block_size, 512u);
    char b[8] = {};
    EXPECT_EQ(os_file_read(f, b, sizeof b), 4);
    EXPECT_STREQ(b, "data");
    os_file_close(f);
    close(fds[0]);
    close(fds[1]);

    std::string e = dir.file("empty");
    file_test::write_all(e, "");
    f = os_file_open(e.c_str(), OS_O_RO);
    ASSERT_NE(f, nullptr);
    // An empty regular file reports size 0.
    EXPECT_EQ(os_file_size(f), 0);
    os_file_close(f);

    // A regular file whose size the system reports as 0 is sized by reading.
    f = os_file_open("/proc/self/maps", OS_O_RO);
    ASSERT_NE(f, nullptr);
    // Only a non-negative size is checked, since the content of maps varies.
    EXPECT_GE(os_file_size(f), 0);
    os_file_close(f);
}

TEST_F(OsFile, DeleteOnCloseAndCloseErrors) {
    std::string p = dir.file("gone");
    os_file *f = os_file_open(p.c_str(), OS_O_WO | OS_O_CREAT);
    ASSERT_NE(f, nullptr);
    // With delete on close set, os_file_close2 returns 0 and the file is gone.
    os_file_set_delete_on_close(f, true);
    EXPECT_EQ(os_file_close2(f), 0);
    EXPECT_NE(access(p.c_str(), F_OK), 0);

    f = os_file_open(dir.file("bad").c_str(), OS_O_WO | OS_O_CREAT);
    ASSERT_NE(f, nullptr);
    close(os_file_get_fd(f)); // the descriptor is gone under the record
    log_capture cap;
    // Close fails and logs the file's path.
    EXPECT_FALSE(os_file_close(f));
    EXPECT_TRUE(cap.any_contains("close [" + dir.file("bad") + "] error: "));
}

TEST_F(OsFile, DispositionAndRawOpens) {
    std::string p = dir.file("disp");
    // The two access bits used by the rows below; each row maps access bits and a disposition
    // number to open flags.
    const uint32_t rd = 0x80000000u, wr = 0x40000000u;
    // rd with 3 gives read only; rd|wr with 1 gives exclusive create; wr with 2 gives create with
    // truncate; 0x20000000 with 4 gives read only with create; no access bits with 5 give only
    // truncate.
    EXPECT_EQ(os_file_disp_to_flags(rd, 3), OS_O_RO);
    EXPECT_EQ(os_file_disp_to_flags(rd | wr, 1), OS_O_RW | OS_O_CREAT | OS_O_EXCL);
    EXPECT_EQ(os_file_disp_to_flags(wr, 2), OS_O_WO | OS_O_CREAT | OS_O_TRUNC);
    EXPECT_EQ(os_file_disp_to_flags(0x20000000u, 4), OS_O_RO | OS_O_CREAT);
    EXPECT_EQ(os_file_disp_to_flags(0, 5), OS_O_TRUNC);
    // Disposition 1 creates exclusively, so the second open fails with EEXIST; disposition 2 then
    // truncates the 3 bytes away.
    os_file *f = os_file_open_disp(p.c_str(), rd | wr, 0, nullptr, 1, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    // This disposition open has sparse off.
    EXPECT_EQ(f->sparse, 0);
    os_file_close(f);
    EXPECT_EQ(os_file_open_disp(p.c_str(), rd | wr, 0, nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    f = os_file_open_disp(p.c_str(), wr, 0, nullptr, 2, 0);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
    EXPECT_EQ(file_test::read_all(p), "");

    // Raw open flags convert bit for bit: RDWR, CREAT, EXCL and CLOEXEC give the matching system
    // bits.
    EXPECT_EQ(os_pflags_to_sys(OS_PO_RDWR | OS_PO_CREAT | OS_PO_EXCL | OS_PO_CLOEXEC),
              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
    // Each listed flag value must come back unchanged after conversion to system flags and back.
    for (uint32_t pf :
         {0x1u, 0x2u, 0x4u | 0x1u, 0x8u, 0x10u, 0x40u, 0x80u, 0x100u, 0x200u, 0x800u, 0x1000u})
        EXPECT_EQ(os_sys_to_pflags(os_pflags_to_sys(pf)), pf) << pf;
    std::string q = dir.file("raw");
    // os_file_open_raw passes the mode 0600 through and still sets close-on-exec.
    f = os_file_open_raw(q.c_str(), OS_PO_WRONLY | OS_PO_CREAT | OS_PO_EXCL, 0600);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(os_file_get_fd(f), F_GETFD) & FD_CLOEXEC);
    os_file_close(f);
    EXPECT_EQ(trim(run("stat -c %a " + shq(q))), "600");
    // A kind without init_raw gets converted open flags with POPEN.
    f = os_file_open_raw("rec:raw", OS_PO_RDWR | OS_PO_CREAT | OS_PO_SYNC, 0);
    ASSERT_NE(f, nullptr);
    // The rec kind receives RW, CREAT and SYNC converted from the raw flags, plus OS_O_POPEN.
    EXPECT_EQ(g_last_flags, OS_O_RW | OS_O_CREAT | OS_O_SYNC | OS_O_POPEN);
    os_file_close(f);
}

TEST_F(OsFile, ErrorClasses) {
    struct row {
        int32_t kind, code;
        uint32_t cls;
    } rows[] = {{1, 0, 0}, {1, 2, 2},     {1, 55, 2},  {1, 23, 1},     {1, 1117, 1}, {1, 5, 3},
                {0, 0, 0}, {0, ENXIO, 2}, {0, EIO, 1}, {0, EACCES, 3}, {2, EIO, 1}};
    // Each row gives a kind, a code and the class os_file_err_class must return for them.
    for (const row &r : rows)
        EXPECT_EQ(os_file_err_class(r.kind, r.code), r.cls) << r.kind << " " << r.code;
}

TEST_F(OsFile, StdProcsOnlyForStreams) {
    log_capture cap;
    os_file *f = os_file_open("/dev/zero", OS_O_RO);
    ASSERT_NE(f, nullptr);
    // The zero kind is not a stream, so setting its handle or procs is refused and logged.
    EXPECT_FALSE(os_file_set_std_fd_proc(f, 1, nullptr, nullptr));
    EXPECT_TRUE(cap.any_contains("error: only support stdin|stdout|stderr"));
    os_file_close(f);
    f = os_file_open("/dev/stderr", OS_O_WO);
    ASSERT_NE(f, nullptr);
    // With null procs only the handle changes; handle 3 is descriptor 2.
    EXPECT_TRUE(os_file_set_std_fd_proc(f, 3, nullptr, nullptr));
    EXPECT_EQ(os_file_get_handle(f), 3u);
    os_file_close(f);
}

namespace {
std::string g_own_written;
// Collects what a replaced writer receives and reports the whole length as written.
int32_t own_writ(os_fh, const void *buf, uint32_t len) {
    g_own_written.append(static_cast<const char *>(buf), len);
    return static_cast<int32_t>(len);
}
} // namespace

// A replaced writer belongs to its handle: the shared table and the other handles of the kind
// keep theirs.
TEST_F(OsFile, StdProcOverrideIsPerHandle) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    os_file *mine = os_file_open("/dev/stdout", OS_O_WO);
    os_file *other = os_file_open("/dev/stdout", OS_O_WO);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(other, nullptr);
    g_own_written.clear();
    // mine gets own_writ as its writer; own_writ ignores the handle value.
    ASSERT_TRUE(os_file_set_std_fd_proc(mine, 1, nullptr, own_writ));
    // The other handle writes to the pipe (handles are descriptor + 1) with the table's writer.
    ASSERT_TRUE(os_file_set_std_fd_proc(other, static_cast<os_fh>(fds[1] + 1), nullptr, nullptr));
    EXPECT_EQ(os_file_write(mine, "mine", 4), 4);
    EXPECT_EQ(os_file_write(other, "other", 5), 5);
    EXPECT_EQ(g_own_written, "mine");
    char got[16] = {};
    // Only other's 5 bytes are in the pipe.
    EXPECT_EQ(read(fds[0], got, sizeof got), 5);
    EXPECT_STREQ(got, "other");
    // The shared ops table still holds the original writer.
    EXPECT_NE(mine->ops->writ, &own_writ);
    os_file_close(mine);
    os_file_close(other);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(OsFile, ProbeSlotsRunOut) {
    // Zeroed probes with no finder. They stay registered after the test, so they are static.
    static os_file_probe extra[4] = {};
    int ok = 0;
    for (auto &p : extra)
        if (os_file_register_probe(&p) == 0) ok++;
    EXPECT_EQ(ok, 3); // one slot was taken by the recording probe
    // Probes without a finder are passed over.
    os_file *f = os_file_open("/dev/zero", OS_O_RO);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
}

TEST_F(OsFile, BlockDeviceSectorSize) {
    // Attaching a loop device needs root.
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    std::string img = dir.file("disk.img");
    int status = -1;
    run("truncate -s 8M " + shq(img), &status);
    ASSERT_EQ(status, 0);
    std::string dev =
        trim(run("losetup --find --show --sector-size 4096 " + shq(img) + " 2>/dev/null", &status));
    if (status != 0 || dev.empty()) GTEST_SKIP() << "loop devices are not available here";
    os_file *f = os_file_open(dev.c_str(), OS_O_RO);
    if (f) {
        os_file_info info;
        EXPECT_TRUE(os_file_get_info(f, &info));
        EXPECT_EQ(info.type, OS_FILE_TYPE_BLK);
        // The block size and size must match blockdev's sector size and byte size; 8 << 20 is
        // 8388608.
        EXPECT_EQ(std::to_string(info.block_size), trim(run("blockdev --getss " + dev)));
        EXPECT_EQ(std::to_string(os_file_size(f)), trim(run("blockdev --getsize64 " + dev)));
        EXPECT_EQ(+info.size, static_cast<uint64_t>(8 << 20));
        os_file_close(f);
    }
    // The device is detached before the final assert, because ASSERT returns early and a failed
    // open would otherwise leave it attached.
    run("losetup -d " + dev);
    ASSERT_NE(f, nullptr);
}
