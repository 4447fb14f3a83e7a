/*
 * Checks the ktfile buffered file layer against the raw bytes on disk, C stdio's fgets, and a
 * Python rewrite of each file, then covers modes, seeking, write-through, flushing, the memory,
 * string, temp and command drivers, code-page reading, reopening, and the standard streams. A
 * global environment calls ktfile_init once before any test and ktfile_exit after all of them, so
 * every handle the tests open lives inside that window. Each test gets a fresh temporary directory
 * from the fixture, and put, path and slurp create and read files in it. The helpers read_all,
 * split_lines and stdio_lines build the expected and actual sequences that the table test
 * compares.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/ktfile.h"

namespace {

// Brackets the whole run with ktfile_init and ktfile_exit, so the layer is set up once and not per
// test.
class KtEnv : public ::testing::Environment {
  public:
    void SetUp() override { ktfile_init(); }
    void TearDown() override { ktfile_exit(); }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new KtEnv);

// Gives each test its own temporary directory, which TearDown removes.
class Ktfile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ktfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The path is inside single quotes so the shell treats it as one word.
    void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string put(const std::string &name, const std::string &data) const {
        std::string p = path(name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it, so the bytes are on disk before the path is returned.
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }

    static std::string slurp(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
};

// Everything a handle gives through ktread in one go.
std::string read_all(ktfile *f) {
    std::string out;
    char buf[1000];
    size_t n;
    // Stops at the first zero count, whether from end of file or an error. Callers check kteof or
    // kterror separately.
    while ((n = ktread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// Splits after each '\n' and keeps it on the line. A last piece with no newline is kept as is, and
// an empty string gives no lines. Example: "a\nb" becomes {"a\n", "b"}.
std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        size_t end = nl == std::string::npos ? s.size() : nl + 1;
        lines.push_back(s.substr(start, end - start));
        start = end;
    }
    return lines;
}

// fgets lines with the line-end rule of ktgets: "\r\n" -> "\n", a trailing lone "\r" removed.
std::vector<std::string> stdio_lines(const std::string &p, int n) {
    std::vector<std::string> lines;
    FILE *f = fopen(p.c_str(), "rb");
    std::vector<char> buf((size_t)n);
    // fgets stores at most n-1 bytes plus the terminator, so with n = 5 a longer line comes back
    // in pieces of up to 4 bytes.
    while (fgets(buf.data(), n, f)) {
        std::string l(buf.data());
        // Example: "x\r\n" becomes "x\n", and a piece ending "d\r" becomes "d".
        if (l.size() >= 2 && l.compare(l.size() - 2, 2, "\r\n") == 0) {
            l.replace(l.size() - 2, 2, "\n");
        } else if (!l.empty() && l.back() == '\r') {
            l.pop_back();
        }
        lines.push_back(l);
    }
    fclose(f);
    return lines;
}

struct file_case {
    const char *name;
    std::string data;
};

// Each case is one file's contents. The big case has 40000 lines, ending in "\r\n" when i % 3 is
// nonzero and in "\n" otherwise, so both endings are mixed across many buffer refills.
std::vector<file_case> file_table() {
    std::string big;
    for (int i = 0; i < 40000; i++)
        big += "line " + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
    return {
        {"plain", "one\ntwo\nthree\n"},
        {"crlf", "one\r\ntwo\r\n"},
        {"lone_cr", "a\rb\rc\nd\r"},
        {"bom", "\xEF\xBB\xBF"
                "bom line\r\nnext"},
        {"bom_only", "\xEF\xBB\xBF"},
        {"half_bom", "\xEF\xBB"},
        {"empty", ""},
        {"cr_only", "\r"},
        {"no_eol", "no newline at end"},
        {"blank_lines", "\n\n\r\n\n"},
        {"big", big},
    };
}

} // namespace

// Binary reads match C stdio; text reads match Python's io with the byte-order mark taken off
// and carriage returns dropped.
TEST_F(Ktfile, TableAgainstStdioAndPython) {
    for (const file_case &c : file_table()) {
        SCOPED_TRACE(c.name);
        std::string p = put(c.name, c.data);
        ktfile *f = ktopen(p.c_str(), "rb", 0);
        ASSERT_NE(f, nullptr);
        // Binary mode must return exactly the bytes on disk.
        EXPECT_EQ(read_all(f), slurp(p));
        // read_all runs until a zero count, so the end-of-file flag must now be set.
        EXPECT_EQ(kteof(f), 1);
        EXPECT_EQ(ktclose(f), 0);

        std::string exp = path(std::string(c.name) + ".exp");
        // Builds the expected text mode result by stripping a leading UTF-8 byte-order mark and
        // every '\r'. Example: "a\rb\rc\nd\r" becomes "abc\nd".
        std::string cmd =
            "/usr/bin/python3 -c \"import codecs,sys; d=open(sys.argv[1],'rb').read(); "
            "d=d[3:] if d.startswith(codecs.BOM_UTF8) else d; "
            "open(sys.argv[2],'wb').write(d.replace(b'\\r', b''))\" '" +
            p + "' '" + exp + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string text = slurp(exp);
        f = ktopen(p.c_str(), "r", 0);
        ASSERT_NE(f, nullptr);
        std::string got = read_all(f);
        EXPECT_EQ(got, text);
        // Text mode must drop every carriage return, not only those before '\n'.
        EXPECT_EQ(got.find('\r'), std::string::npos);
        ktclose(f);

        // Text lines through ktgets and ktgetline.
        std::vector<std::string> want = split_lines(text);
        f = ktopen(p.c_str(), "r", 0);
        std::vector<std::string> lines;
        char buf[4096];
        // 4096 bytes hold any line in the table, so each ktgets call returns one whole line.
        while (ktgets(buf, sizeof buf, f))
            lines.push_back(buf);
        EXPECT_EQ(lines, want);
        ktclose(f);
        f = ktopen(p.c_str(), "r", 0);
        lines.clear();
        char *line = nullptr;
        size_t cap = 0;
        int64_t n;
        // ktgetline returns the line length and -1 at the end. The one buffer is reused and grown
        // across calls and freed once afterwards.
        while ((n = ktgetline(&line, &cap, f)) >= 0)
            lines.emplace_back(line, (size_t)n);
        os_free(line);
        EXPECT_EQ(lines, want);
        ktclose(f);

        // Binary lines against fgets, with a short buffer too.
        for (int size : {4096, 5}) {
            f = ktopen(p.c_str(), "rb", 0);
            lines.clear();
            std::vector<char> b((size_t)size);
            while (ktgets(b.data(), size, f))
                lines.push_back(b.data());
            EXPECT_EQ(lines, stdio_lines(p, size)) << size;
            ktclose(f);
        }
    }
}

TEST_F(Ktfile, ByteOrderMarkOnlyOnSeekableFiles) {
    std::string p = put("bom", "\xEF\xBB\xBFxyz");
    ktfile *f = ktopen(p.c_str(), "r", 0);
    ASSERT_NE(f, nullptr);
    // Text mode skips the mark, so the first character is 'x'. Binary mode keeps the first mark
    // byte.
    EXPECT_EQ(ktgetc(f), 'x');
    ktclose(f);
    f = ktopen(p.c_str(), "rb", 0);
    EXPECT_EQ(ktgetc(f), 0xEF);
    ktclose(f);
    // A pipe is not probed: nothing is lost and the open does not wait for input.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Opened before anything is written to the pipe, so a probe at open time would wait here.
    f = ktopen_fd_handle((uintptr_t)fds[0] + 1, "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(write(fds[1], "\xEF\xBB\xBFxyz", 6), 6);
    close(fds[1]);
    // On a pipe the mark bytes come through unchanged, even in text mode.
    EXPECT_EQ(read_all(f), "\xEF\xBB\xBFxyz");
    ktclose(f);
}

TEST_F(Ktfile, ModesAndShare) {
    std::string p = put("m", "abc");
    errno = 0;
    EXPECT_EQ(ktopen(p.c_str(), "x", 0), nullptr);
    // os_verr_get turns errno into the layer's error code. An unknown mode letter and share value
    // 200 give the same code.
    EXPECT_EQ(os_verr_get(errno), -2);
    EXPECT_EQ(ktopen(p.c_str(), "r", 200), nullptr);
    EXPECT_EQ(os_verr_get(errno), -2);
    for (int share : {0, 16, 32, 48, 64, 128}) {
        ktfile *f = ktopen(p.c_str(), "r", share);
        ASSERT_NE(f, nullptr) << share;
        ktclose(f);
    }
    ktfile *f = ktopen(p.c_str(), "r+", 0);
    ASSERT_NE(f, nullptr);
    // "r+" sets neither the read-only nor the write-only flag.
    EXPECT_EQ(f->flags & (KTF_RDONLY | KTF_WRONLY), 0u);
    EXPECT_EQ(ktgetc(f), 'a');
    // A seek between the read and the write. Whence 0 counts from the start, so the 'X' replaces
    // the second byte.
    EXPECT_EQ(ktseek(f, 1, 0), 0);
    EXPECT_EQ(ktputc('X', f), 'X');
    EXPECT_EQ(ktclose(f), 0);
    EXPECT_EQ(slurp(p), "aXc");
    EXPECT_EQ(ktopen(path("missing").c_str(), "r", 0), nullptr);
    EXPECT_EQ(os_verr_get(errno), -102);
}

TEST_F(Ktfile, PutsAddsOneNewline) {
    std::string p = path("puts");
    ktfile *f = ktopen(p.c_str(), "w", 0);
    ASSERT_NE(f, nullptr);
    // ktputs adds '\n' only when the text doesn't already end with one: "x\n" stays as is, "x"
    // gains one, and "" writes a lone newline.
    EXPECT_EQ(ktputs("x\n", f), 0);
    // Writes are buffered, so this flush is needed before the file shows "x\n".
    ktflush(f);
    EXPECT_EQ(slurp(p), "x\n");
    EXPECT_EQ(ktputs("x", f), 0);
    EXPECT_EQ(ktputs("", f), 0);
    // ktprintf returns the number of characters written: "42-y" is 4.
    EXPECT_EQ(ktprintf(f, "%d-%s", 42, "y"), 4);
    EXPECT_EQ(ktclose(f), 0);
    EXPECT_EQ(slurp(p), "x\nx\n\n42-y");
}

TEST_F(Ktfile, SeekTellAndUngetc) {
    std::string data;
    for (int i = 0; i < 1000; i++)
        data += (char)('a' + i % 26);
    std::string p = put("seek", data);
    ktfile *f = ktopen(p.c_str(), "rb", 0);
    char buf[100];
    ASSERT_EQ(ktread(buf, 1, 10, f), 10u);
    EXPECT_EQ(kttell(f), 10);
    EXPECT_EQ(ktungetc('Z', f), 'Z');
    // Pushing back a byte moves the position back one, from 10 to 9, and the next read returns it.
    EXPECT_EQ(kttell(f), 9);
    EXPECT_EQ(ktgetc(f), 'Z');
    EXPECT_EQ(ktseek(f, 0, 0), 0);
    ASSERT_EQ(ktread(buf, 1, 5, f), 5u);
    EXPECT_EQ(std::string(buf, 5), data.substr(0, 5));
    // Whence 1 is relative: 5 + 100 gives 105. Whence 2 counts from the end, so -3 leaves the last
    // three bytes.
    EXPECT_EQ(ktseek(f, 100, 1), 0);
    EXPECT_EQ(kttell(f), 105);
    // The cast matches ktgetc, which returns bytes as 0-255.
    EXPECT_EQ(ktgetc(f), (unsigned char)data[105]);
    EXPECT_EQ(ktseek(f, -3, 2), 0);
    EXPECT_EQ(read_all(f), data.substr(997));
    EXPECT_EQ(kteof(f), 1);
    EXPECT_EQ(ktrewind(f), 0);
    // Rewinding clears the end-of-file flag.
    EXPECT_EQ(kteof(f), 0);
    int64_t pos = -1;
    EXPECT_EQ(ktgetpos(f, &pos), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(ktsize(f), 1000);
    // An unknown whence value is refused with -1.
    EXPECT_EQ(ktseek(f, 0, 7), -1);
    ktclose(f);
}

TEST_F(Ktfile, WriteThenReadBack) {
    std::string p = path("rw");
    ktfile *f = ktopen(p.c_str(), "w+", 0);
    ASSERT_NE(f, nullptr);
    std::string big(600000, 'q');
    big[599999] = 'E';
    EXPECT_EQ(ktwrite("head", 1, 4, f), 4u);
    // 600 items of 1000 bytes each, so the write count is items, not bytes.
    EXPECT_EQ(ktwrite(big.data(), 1000, 600, f), 600u); // larger than the buffer: written through
    EXPECT_EQ(kttell(f), 600004);
    EXPECT_EQ(ktseek(f, 0, 0), 0);
    char head[5] = {};
    EXPECT_EQ(ktread(head, 4, 1, f), 1u);
    EXPECT_STREQ(head, "head");
    EXPECT_EQ(read_all(f), big);
    ktclose(f);
    EXPECT_EQ(slurp(p).size(), 600004u);

    // Append mode: writes land at the end.
    f = ktopen(p.c_str(), "a", 0);
    // Append mode opens at the current end, and ktputs' added newline makes the five bytes that
    // move it to 600009.
    EXPECT_EQ(kttell(f), 600004);
    ktputs("tail", f);
    EXPECT_EQ(kttell(f), 600009);
    ktclose(f);
    std::string all = slurp(p);
    EXPECT_EQ(all.substr(all.size() - 5), "tail\n");
}

TEST_F(Ktfile, ErrorsOnWrongDirection) {
    std::string p = put("dir", "abc");
    ktfile *f = ktopen(p.c_str(), "r", 0);
    // Writing to a read-only handle writes nothing and sets the error flag until ktclearerr.
    EXPECT_EQ(ktwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(kterror(f), 1);
    ktclearerr(f);
    EXPECT_EQ(kterror(f), 0);
    ktclose(f);
    f = ktopen(p.c_str(), "w", 0);
    // Reading from a write-only handle returns -1 and sets the error flag.
    EXPECT_EQ(ktgetc(f), -1);
    EXPECT_EQ(kterror(f), 1);
    ktclose(f);
}

TEST_F(Ktfile, FlushMarkWritesThroughLines) {
    std::string p = path("mark");
    ktfile *f = ktopen(p.c_str(), "w", 0);
    // After the flush character is set, every write goes to the file up to its last '\n'.
    // "a\nb\nc" leaves "c" buffered, 'd' joins it, and the next '\n' writes out "cd\n".
    EXPECT_EQ(ktfile_set_flush_char(f, '\n'), -1);
    EXPECT_EQ(ktwrite("a\nb\nc", 1, 5, f), 5u);
    EXPECT_EQ(slurp(p), "a\nb\n");
    EXPECT_EQ(ktputc('d', f), 'd');
    EXPECT_EQ(slurp(p), "a\nb\n");
    EXPECT_EQ(ktputc('\n', f), '\n');
    EXPECT_EQ(slurp(p), "a\nb\ncd\n");
    ktclose(f);
}

TEST_F(Ktfile, FlushAllWritesEveryHandle) {
    std::string p1 = path("f1"), p2 = path("f2");
    ktfile *a = ktopen(p1.c_str(), "w", 0);
    ktfile *b = ktopen(p2.c_str(), "w", 0);
    ktputs("one", a);
    ktputs("two", b);
    EXPECT_EQ(slurp(p1), "");
    // A null handle flushes every open handle. Before it, both writes sat in buffers, so p1 was
    // empty.
    EXPECT_EQ(ktflush(nullptr), 0);
    EXPECT_EQ(slurp(p1), "one\n");
    EXPECT_EQ(slurp(p2), "two\n");
    ktclose(a);
    ktclose(b);
}

TEST_F(Ktfile, MemoryDriver) {
    errno = 0;
    // An empty name through the memory driver fails.
    EXPECT_EQ(ktopen_by_id(KTFILE_DRV_MEM, "", "r"), nullptr);
    EXPECT_EQ(os_verr_get(errno), -38);
    ktfile *f = ktopen_mem();
    ASSERT_NE(f, nullptr);
    // Seeking past the end and then writing fills the gap with zero bytes, so the size becomes 10
    // + 5 = 15.
    EXPECT_EQ(ktseek(f, 10, 0), 0);
    EXPECT_EQ(ktwrite("12345", 1, 5, f), 5u);
    EXPECT_EQ(ktsize(f), 15);
    auto *mb = static_cast<mem_buf *>(f->drv_handle);
    ASSERT_EQ(mb->len, 15u);
    EXPECT_EQ(std::string(mb->data, 15), std::string(10, '\0') + "12345");
    // The buffer keeps a zero byte just past len.
    EXPECT_EQ(mb->data[15], 0);
    // From position 15, -20 would land before the start and is refused.
    EXPECT_EQ(ktseek(f, -20, 1), -1);
    EXPECT_EQ(ktgetc(f), -1); // no reading from a memory file
    ktclose(f);
}

TEST_F(Ktfile, StringTmpAndCommandDrivers) {
    const char *text = "hello\r\nworld";
    ktfile *f = ktopen_str(text);
    ASSERT_NE(f, nullptr);
    char buf[64];
    // The string driver turns "\r\n" into "\n" when read, but ktsize reports the 12 source bytes.
    EXPECT_STREQ(ktgets(buf, sizeof buf, f), "hello\n");
    EXPECT_STREQ(ktgets(buf, sizeof buf, f), "world");
    EXPECT_EQ(ktgets(buf, sizeof buf, f), nullptr);
    EXPECT_EQ(ktsize(f), 12);
    ktclose(f);

    f = ktopen_tmp();
    ASSERT_NE(f, nullptr);
    // A temp file is read back after seeking to 0.
    ktprintf(f, "tmp %d\n", 7);
    EXPECT_EQ(ktseek(f, 0, 0), 0);
    EXPECT_STREQ(ktgets(buf, sizeof buf, f), "tmp 7\n");
    ktclose(f);

    f = ktopen_cmd("printf 'a\\nb\\n'", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "a\nb\n");
    EXPECT_EQ(ktsize(f), 4);
    ktclose(f);
    // The command driver captures standard error as well as standard output.
    f = ktopen_cmd("echo only-err 1>&2", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "only-err\n");
    ktclose(f);
}

TEST_F(Ktfile, GetlineGrowsForLongLines) {
    std::string longline(10000, 'L');
    std::string p = put("long", longline + "\nshort\n");
    ktfile *f = ktopen(p.c_str(), "r", 0);
    char *line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(ktgetline(&line, &cap, f), 10001);
    EXPECT_EQ(std::string(line), longline + "\n");
    // The 10001 characters plus the terminator need at least 10002 bytes.
    EXPECT_GE(cap, 10002u);
    EXPECT_EQ(ktgetline(&line, &cap, f), 6);
    EXPECT_STREQ(line, "short\n");
    EXPECT_EQ(ktgetline(&line, &cap, f), -1);
    os_free(line);
    ktclose(f);
}

TEST_F(Ktfile, CodePageToUtf8) {
    std::string p = put("cp", "caf\xE9\n");
    std::string url = p + "?cp=1252";
    // The "?cp=1252" suffix is taken off the path and sets code_page, and the file itself opens.
    ktfile *f = ktopen(url.c_str(), "r", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code_page, 1252);
    char buf[64];
    // ktgets_to_utf8 converts the line from that code page to UTF-8 as it reads.
    ASSERT_NE(ktgets_to_utf8(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "caf\xC3\xA9\n");
    ktclose(f);
}

TEST_F(Ktfile, ReopenMovesTheHandle) {
    std::string p1 = put("r1", "first"), p2 = put("r2", "second");
    ktfile *f = ktopen(p1.c_str(), "r", 0);
    EXPECT_EQ(ktgetc(f), 'f');
    // Reopening returns the same pointer, and it now reads the second file.
    ASSERT_EQ(ktreopen(p2.c_str(), "r", f), f);
    EXPECT_EQ(read_all(f), "second");
    ktfile *w = ktreopen(path("r3").c_str(), "w", f);
    ASSERT_EQ(w, f);
    ktputs("third", f);
    EXPECT_EQ(ktflush(nullptr), 0);
    EXPECT_EQ(slurp(path("r3")), "third\n");
    EXPECT_EQ(ktreopen(path("nodir/x").c_str(), "r", f), nullptr); // closes the old handle
}

TEST_F(Ktfile, RelativeAndOddPaths) {
    put("rel.txt", "relative");
    put("with space.txt", "spaced");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The directory is restored before any ASSERT, which returns from the test and would otherwise
    // leave the process inside the temp directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ktfile *f = ktopen("rel.txt", "r", 0);
    ktfile *g = ktopen("./with space.txt", "r", 0);
    EXPECT_EQ(chdir(cwd), 0);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(read_all(f), "relative");
    EXPECT_EQ(read_all(g), "spaced");
    ktclose(f);
    ktclose(g);
}

TEST_F(Ktfile, StandardHandlesExist) {
    ASSERT_NE(kt_stdin, nullptr);
    ASSERT_NE(kt_stdout, nullptr);
    ASSERT_NE(kt_stderr, nullptr);
    // The standard handles exist after ktfile_init, and stdin is read-only.
    EXPECT_EQ(kt_stdin->flags & KTF_RDONLY, (uint32_t)KTF_RDONLY);
    EXPECT_EQ(ktfile_init_std_env(), 0);
    EXPECT_NE(ktfileno(kt_stdout), 0u);
    // An unknown driver id gives nullptr.
    EXPECT_EQ(ktfile_drv_by_id(9), nullptr);
    EXPECT_NE(ktfile_drv_by_id(KTFILE_DRV_CMD), nullptr);
}

// A buffered standard stream follows its descriptor and never keeps a file the descriptor table
// has closed: it goes back to its standard file, and has none once the table has ended, until
// the standard handles are set up again.
TEST_F(Ktfile, StandardStreamLeavesClosedFiles) {
    ASSERT_EQ(pl_file_init(), 0);
    ASSERT_NE(g_pl_stdout, nullptr);
    EXPECT_EQ(ktfileno(kt_stdout), os_file_get_handle(g_pl_stdout));
    // Closing descriptor 1 frees its slot, so the next pl_open takes slot 1, and kt_stdout then
    // follows that file.
    ASSERT_EQ(pl_close(1), 0); // standard output stays open, its slot is free
    int fd = pl_open(path("out").c_str(), OS_O_RW | OS_O_CREAT);
    ASSERT_EQ(fd, 1);
    EXPECT_EQ(ktfileno(kt_stdout), os_file_get_handle(pl_file_of(1)));
    EXPECT_EQ(ktputs("to the file", kt_stdout), 0);
    EXPECT_EQ(ktflush(kt_stdout), 0);
    EXPECT_EQ(slurp(path("out")), "to the file\n");
    ASSERT_EQ(pl_close(1), 0);
    // Once slot 1 is closed again, kt_stdout falls back to the standard output file.
    EXPECT_EQ(ktfileno(kt_stdout), os_file_get_handle(g_pl_stdout));

    // Moved away from descriptor 1 and closed there.
    fd = pl_open(path("out").c_str(), OS_O_RW);
    ASSERT_EQ(fd, 1);
    int other = pl_open(path("other").c_str(), OS_O_RW | OS_O_CREAT);
    ASSERT_GT(other, 1);
    // After descriptor 1 is copied to another slot and that copy is closed, kt_stdout again
    // reports the standard output handle.
    EXPECT_EQ(pl_dup2(1, other), other);
    EXPECT_EQ(pl_close(other), 0);
    EXPECT_EQ(ktfileno(kt_stdout), os_file_get_handle(g_pl_stdout));

    // Standard output itself, moved to another slot, is not closed there (a fresh table first).
    ASSERT_EQ(pl_file_init(), 0);
    int spare = pl_open(path("other").c_str(), OS_O_RW);
    // A fresh table has 0-2 taken by the standard files, so the first open lands on 3.
    ASSERT_EQ(spare, 3);
    os_file *out = g_pl_stdout;
    EXPECT_EQ(pl_dup2(1, spare), spare);
    EXPECT_EQ(pl_close(spare), 0);
    EXPECT_EQ(g_pl_stdout, out);
    EXPECT_EQ(ktfileno(kt_stdout), os_file_get_handle(out));

    EXPECT_EQ(pl_file_exit(), 0);
    // Once the table has ended, kt_stdout has no file: its handle is 0 and a flush fails with -1.
    EXPECT_EQ(ktfileno(kt_stdout), 0u);
    ktputs("nowhere", kt_stdout);
    EXPECT_EQ(ktflush(kt_stdout), -1);
    // Setting up the standard environment again gives kt_stdout a handle, and pl_file_init binds
    // all three streams back to their standard files.
    EXPECT_EQ(ktfile_init_std_env(), 0);
    EXPECT_NE(ktfileno(kt_stdout), 0u);
    ASSERT_EQ(pl_file_init(), 0);
    EXPECT_EQ(ktfileno(kt_stdout), os_file_get_handle(g_pl_stdout));
    EXPECT_EQ(ktfileno(kt_stderr), os_file_get_handle(g_pl_stderr));
    EXPECT_EQ(ktfileno(kt_stdin), os_file_get_handle(g_pl_stdin));
}

// Writers share one handle while another thread flushes every handle and others open and close
// their own: lines stay whole and no handle is used after it was freed (run under TSan too).
TEST_F(Ktfile, ConcurrentWritersFlushAndClose) {
    std::string p = path("shared");
    ktfile *shared = ktopen(p.c_str(), "w", 0);
    ASSERT_NE(shared, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    // Three writers of 2000 lines each, 6000 lines in all, share one handle.
    for (int t = 0; t < 3; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++)
                ktprintf(shared, "writer %d line %d\n", t, i);
        });
    }
    // Keeps flushing every handle until stop is set, so the flushes overlap both the writers and
    // the opens and closes.
    ts.emplace_back([&] {
        while (!stop)
            ktflush(nullptr);
    });
    // Opens and closes its own handles 200 times over four names while the flush-all loop walks
    // the handle set.
    ts.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
            ktfile *own = ktopen(path("own" + std::to_string(i % 4)).c_str(), "w", 0);
            if (!own) continue;
            ktputs("x", own);
            ktclose(own);
        }
    });
    for (size_t i = 0; i < 3; i++)
        ts[i].join();
    // The writers (0-2) and the opener (4) are joined first, and only then is the flusher (3)
    // stopped, so it ran for their whole lifetime.
    ts[4].join();
    stop = true;
    ts[3].join();
    EXPECT_EQ(ktclose(shared), 0);
    std::vector<std::string> lines = split_lines(slurp(p));
    EXPECT_EQ(lines.size(), 6000u);
    for (const std::string &l : lines)
        ASSERT_EQ(l.rfind("writer ", 0), 0u) << l;
}
