/*
 * Tests packed reads and writes, chain jobs, write-then-read verification and pattern writing on
 * real files. A packed request is an 8-byte little-endian base, then entries of a signed 32-bit
 * offset from the base and a 32-bit length. Write entries also carry their data. A read answer is
 * a 4-byte count plus data per entry, and a write answer is one count per entry. Chain jobs queue
 * extents in read and write states, send small ones in batches through the packed callbacks, and
 * report progress, stops and errors through ctx callbacks. pwritex results are checked with
 * qemu-io.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/pwritex.h"

namespace {

using test_util::log_capture;
using test_util::py;
using test_util::read_all;
using test_util::shq;
using test_util::temp_dir;
using test_util::write_all;

// Adapters from the chain library's void-pointer file to os_file, so real files can back kIo and
// the fixture's callbacks.
int32_t f_pread(void *f, void *buf, uint32_t len, uint64_t off) {
    return os_file_pread(static_cast<os_file *>(f), buf, len, int64_t(off));
}
int32_t f_pwrite(void *f, const void *buf, uint32_t len, uint64_t off) {
    return os_file_pwrit(static_cast<os_file *>(f), buf, len, int64_t(off));
}
void f_vperror(void *f, verr_info *errp) {
    os_file_last_vperror(static_cast<os_file *>(f), errp);
}

const file_chain_io kIo{f_pread, f_pwrite, f_vperror};

// A deterministic byte pattern that changes with position, so data read from the wrong offset
// shows up in a compare.
std::string pattern_data(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 131 + i / 7) & 0xFF);
    return s;
}

// Appends v little-endian. put64 writes the low 32 bits first, giving a little-endian 64-bit
// value.
void put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; i++)
        s += char(v >> (8 * i));
}
void put64(std::string &s, uint64_t v) {
    put32(s, uint32_t(v));
    put32(s, uint32_t(v >> 32));
}

struct ext {
    int32_t off;
    uint32_t len;
};

// A negative offset is stored as its two's-complement uint32, so -50 becomes 0xFFFFFFCE and is
// read back as signed.
std::string read_request(uint64_t base, const std::vector<ext> &e) {
    std::string r;
    put64(r, base);
    for (auto &x : e) {
        put32(r, uint32_t(x.off));
        put32(r, x.len);
    }
    return r;
}

// The packed answer python builds with os.pread for the same extents.
std::string python_answer(const std::string &path, uint64_t base, const std::vector<ext> &e) {
    std::string list;
    for (auto &x : e)
        list += "(" + std::to_string(x.off) + "," + std::to_string(x.len) + "),";
    // Mirrors the packed read: each extent is read at base + offset and written as a little-endian
    // count followed by its bytes. The loop stops after the first short record. The answer is
    // printed as hex.
    std::string code = "import os,struct\nfd=os.open(" + shq(path) +
                       ",os.O_RDONLY)\nout=b''\n"
                       "for o,l in [" +
                       list +
                       "]:\n"
                       "  d=os.pread(fd,l," +
                       std::to_string(base) +
                       "+o)\n"
                       "  out+=struct.pack('<I',len(d))+d\n"
                       "  if len(d)<l: break\n"
                       "print(out.hex())";
    return py(code);
}

// Lowercase hex, to match Python's bytes.hex() output.
std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Opens read-write by default, because the write tests modify the file.
struct chain_open_file {
    os_file *f = nullptr;
    explicit chain_open_file(const std::string &path, uint32_t flags = OS_O_RW) {
        f = os_file_open(path.c_str(), flags);
    }
    ~chain_open_file() { os_file_close(f); }
};

TEST(FileChainPacked, ReadMatchesPython) {
    temp_dir d;
    std::string path = d.file("data");
    write_all(path, pattern_data(10000));
    chain_open_file f(path);
    ASSERT_NE(f.f, nullptr);
    struct {
        uint64_t base;
        std::vector<ext> e;
    } cases[] = {
        {0, {}},
        {100, {{0, 10}, {-50, 20}, {5000, 1}}},
        {9000, {{0, 100}, {900, 500}, {10, 10}}}, // end of file inside the second entry
        {20000, {{0, 4}}},                        // past the end: a zero count
    };
    // Case {0, {}} gives an empty answer. In the 9000 case the file ends at 10000: the first
    // extent reads 100 bytes, the second only 100 of its 500, and the third is never read. At base
    // 20000 the answer is a single zero count.
    for (auto &c : cases) {
        std::string req = read_request(c.base, c.e);
        std::vector<uint8_t> ans(4096);
        verr_info err{};
        int32_t n = file_chain_cpread_buf(f.f, &kIo, req.data(), uint32_t(req.size()), ans.data(),
                                          uint32_t(ans.size()), &err);
        ASSERT_GE(n, 0) << err.msg;
        EXPECT_EQ(hex(ans.data(), size_t(n)), python_answer(path, c.base, c.e)) << c.base;
    }
}

TEST(FileChainPacked, ShortReadStopsAfterItsRecord) {
    temp_dir d;
    std::string path = d.file("data");
    write_all(path, pattern_data(1000));
    chain_open_file f(path);
    // The file has 1000 bytes. Extent 1 reads [900, 950) in full. Extent 2 asks for [950, 1050)
    // and gets 50 bytes, so the third extent is skipped.
    std::string req = read_request(900, {{0, 50}, {50, 100}, {0, 10}});
    std::vector<uint8_t> ans(1024);
    int32_t n = file_chain_cpread_buf(f.f, &kIo, req.data(), uint32_t(req.size()), ans.data(),
                                      uint32_t(ans.size()), nullptr);
    // Two records: 50 bytes, then the 50 bytes left of the second entry.
    ASSERT_EQ(n, 4 + 50 + 4 + 50);
    uint32_t c2;
    // The second count starts after the first record: 4 + 50 = 54.
    memcpy(&c2, ans.data() + 54, 4);
    EXPECT_EQ(c2, 50u);
}

TEST(FileChainPacked, BadRequestsAndOverflow) {
    std::vector<uint8_t> ans(64);
    verr_info err{};
    std::string only_base = read_request(5, {});
    // A request that is only a base has no entries, so no file or io is touched and the answer is
    // empty.
    EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, only_base.data(), 8, ans.data(), 64, &err),
              0);
    {
        log_capture cap;
        // 4 bytes after the base are less than one 8-byte entry. The same message appears when len
        // itself is 4, shorter than the base.
        std::string r = only_base + "abcd";
        EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, r.data(), 12, ans.data(), 64, &err), -1);
        EXPECT_STREQ(err.msg, "invalid param lbs=4 <8");
        EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, r.data(), 4, ans.data(), 64, &err), -1);
        EXPECT_STREQ(err.msg, "invalid param lbs=4 <8");
        EXPECT_TRUE(cap.any_contains("lbs=4 <8"));
    }
    // Without io the counts equal the lengths; an answer that would overflow is refused, also
    // for a length that wraps a 32-bit sum.
    std::string r = read_request(0, {{0, 10}, {10, 20}});
    // Two records without io: 4 + 10 + 4 + 20 = 38.
    ASSERT_EQ(
        file_chain_cpread_buf(nullptr, nullptr, r.data(), uint32_t(r.size()), ans.data(), 64, &err),
        38);
    for (uint32_t big : {61u, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
        log_capture cap;
        // The first record takes 8 bytes. With big = 61 the second needs 4 + 61, making 73 > 64.
        // With 0xFFFFFFFC, the sum 8 + 4 + 0xFFFFFFFC wraps in 32 bits to 8, which would pass a
        // plain 32-bit check.
        r = read_request(0, {{0, 4}, {0, big}});
        EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, r.data(), uint32_t(r.size()), ans.data(),
                                        64, &err),
                  -1)
            << big;
        EXPECT_STREQ(err.msg, "Data may be incorrect");
    }
}

TEST(FileChainPacked, WriteThenReadBack) {
    temp_dir d;
    std::string path = d.file("data");
    write_all(path, std::string(4096, 'x'));
    chain_open_file f(path);
    std::string req;
    // Base 1000. "hello" goes to 1000, "abc" to 1000 - 1000 = 0, and "tail" to 1000 + 3096 = 4096,
    // which grows the 4096-byte file to 4100.
    put64(req, 1000);
    put32(req, 0);
    put32(req, 5);
    req += "hello";
    put32(req, uint32_t(-1000));
    put32(req, 3);
    req += "abc";
    put32(req, 3096);
    put32(req, 4);
    req += "tail";
    // The answer is one 4-byte count per entry, so three entries need exactly 12 bytes.
    std::vector<uint8_t> ans(12);
    verr_info err{};
    ASSERT_EQ(file_chain_cpwrite_buf(f.f, &kIo, req.data(), uint32_t(req.size()), ans.data(),
                                     uint32_t(ans.size()), &err),
              12)
        << err.msg;
    uint32_t counts[3];
    memcpy(counts, ans.data(), 12);
    EXPECT_EQ(counts[0], 5u);
    EXPECT_EQ(counts[1], 3u);
    EXPECT_EQ(counts[2], 4u);
    std::string back = py("import os\nfd=os.open(" + shq(path) +
                          ",os.O_RDONLY)\nprint(os.pread(fd,3,0)+os.pread(fd,5,1000)+"
                          "os.pread(fd,4,4096)+str(os.fstat(fd).st_size).encode())");
    EXPECT_EQ(back, "b'abchellotail4100'");
    // A count array that does not fit, and entry data that runs past the request.
    log_capture cap;
    // 8 bytes cannot hold three counts, so the call is refused.
    EXPECT_EQ(
        file_chain_cpwrite_buf(f.f, &kIo, req.data(), uint32_t(req.size()), ans.data(), 8, &err),
        -1);
    EXPECT_STREQ(err.msg, "Data may be incorrect");
    std::string bad;
    put64(bad, 0);
    put32(bad, 0);
    put32(bad, 1000); // claims 1000 data bytes, carries 4
    bad += "ABCD";
    EXPECT_EQ(
        file_chain_cpwrite_buf(f.f, &kIo, bad.data(), uint32_t(bad.size()), ans.data(), 12, &err),
        -1);
    // The bad entry would have put "ABCD" at offset 0. The first bytes are still "abc", so nothing
    // of it was written.
    EXPECT_EQ(read_all(path).substr(0, 3), "abc");
}

// A chain job over a file with packed-read and packed-write callbacks that count their calls.
struct chain_fixture {
    // Each fixture has a fresh 1 MiB pattern file, opened read-write, with plain pread and pwrite
    // set. rstate is created with 0 and wstate with 1; both are freed before the file is closed.
    temp_dir d;
    std::string path;
    os_file *f = nullptr;
    file_chain_ctx c{};
    int packed_calls = 0;
    std::vector<std::string> errors;

    chain_fixture() {
        path = d.file("data");
        write_all(path, pattern_data(1 << 20));
        f = os_file_open(path.c_str(), OS_O_RW);
        c.pread = f_pread;
        c.pwrite = f_pwrite;
        c.rstate = file_chain_state_new(0);
        c.wstate = file_chain_state_new(1);
    }
    ~chain_fixture() {
        file_chain_state_free(c.rstate);
        file_chain_state_free(c.wstate);
        os_file_close(f);
    }
};

// The packed callbacks receive only the file, so they reach the current fixture's counter and
// error list through this global. Each test sets it first.
chain_fixture *g_fx;

int32_t counted_cpread(void *file, const void *req, uint32_t len, void *ans, uint32_t size) {
    g_fx->packed_calls++;
    return file_chain_cpread_buf(file, &kIo, req, len, ans, size, nullptr);
}
int32_t counted_cpwrite(void *file, const void *req, uint32_t len, void *ans, uint32_t size) {
    g_fx->packed_calls++;
    return file_chain_cpwrite_buf(file, &kIo, req, len, ans, size, nullptr);
}
// Records the state's step name. It returns 0, and the runs below still return -1.
int32_t record_error(file_chain_ctx *, file_chain_state *s) {
    g_fx->errors.emplace_back(s->step);
    return 0;
}

TEST(FileChainRun, BatchedAndDirectReadsGiveTheFileBytes) {
    chain_fixture fx;
    g_fx = &fx;
    std::string data = pattern_data(1 << 20);
    // The offset -1000 from base 2000 reads at 1000. Each buffer is checked against
    // data.substr(2000 + off, len).
    std::vector<ext> list = {{0, 100}, {4000, 200}, {-1000, 100}, {10000, 9000}, {500, 1}};
    std::vector<std::vector<uint8_t>> bufs;
    for (auto &e : list)
        bufs.emplace_back(e.len);
    for (size_t i = 0; i < list.size(); i++)
        ASSERT_EQ(file_chain_state_add(fx.c.rstate, list[i].off, list[i].len, bufs[i].data()), 0);
    fx.c.flags = FILE_CHAIN_BATCH_READ;
    fx.c.rbatch_size = 400;
    fx.c.cpread = counted_cpread;
    uint64_t total = 0;
    // total is the sum of the extent lengths: 100 + 200 + 100 + 9000 + 1 = 9401.
    ASSERT_EQ(file_chain_pread2(fx.f, &fx.c, 2000, &total), 0);
    uint64_t want = 0;
    for (size_t i = 0; i < list.size(); i++) {
        want += list[i].len;
        EXPECT_EQ(std::string(bufs[i].begin(), bufs[i].end()),
                  data.substr(size_t(2000 + list[i].off), list[i].len))
            << i;
    }
    EXPECT_EQ(total, want);
    // 100 and 200 share a batch (the third 100 no longer fits), the third flushes before the direct
    // 9000, and the 1 goes out last.
    EXPECT_EQ(fx.packed_calls, 3);
    file_chain_buf_dump(&fx.c, 1);
}

TEST(FileChainRun, WritesThenReadBackAndDryRun) {
    chain_fixture fx;
    g_fx = &fx;
    std::vector<std::string> pieces = {"one", std::string(700, 'L'), "three", "4"};
    // With base 5 the pieces land at 5, 15, 805 and 0, which the substr checks below follow.
    int32_t offs[] = {0, 10, 800, -5};
    for (size_t i = 0; i < pieces.size(); i++)
        file_chain_state_add(fx.c.wstate, offs[i], uint32_t(pieces[i].size()), pieces[i].data());
    fx.c.flags = FILE_CHAIN_BATCH_WRITE;
    fx.c.wbatch_size = 64;
    fx.c.cpwrite = counted_cpwrite;
    uint64_t total = 0;
    // total adds the piece lengths: 3 + 700 + 5 + 1 = 709.
    ASSERT_EQ(file_chain_pwrite(fx.f, &fx.c, 5, &total), 0);
    EXPECT_EQ(total, 3u + 700 + 5 + 1);
    std::string back = read_all(fx.path);
    EXPECT_EQ(back.substr(0, 1), "4");
    EXPECT_EQ(back.substr(5, 3), "one");
    EXPECT_EQ(back.substr(15, 700), std::string(700, 'L'));
    EXPECT_EQ(back.substr(805, 5), "three");
    // The 700-byte piece is larger than the 64-byte batch. Two packed calls carry the three small
    // pieces.
    EXPECT_EQ(fx.packed_calls, 2);

    // Dry run: nothing moves, the counts equal the lengths.
    std::vector<uint8_t> buf(700, 0xEE);
    file_chain_state_add(fx.c.rstate, 0, 700, buf.data());
    fx.c.flags = FILE_CHAIN_DRY_RUN;
    // With no read callback set, a dry run still returns 0, and the buffer keeps its 0xEE fill.
    fx.c.pread = nullptr;
    ASSERT_EQ(file_chain_pread(fx.f, &fx.c, 0, &total), 0);
    EXPECT_EQ(total, 700u);
    EXPECT_EQ(buf[0], 0xEE);
}

TEST(FileChainRun, ProgressStopsAndErrorsNameTheStep) {
    chain_fixture fx;
    g_fx = &fx;
    std::vector<uint8_t> a(10), b(10);
    file_chain_state_add(fx.c.rstate, 0, 10, a.data());
    file_chain_state_add(fx.c.rstate, 10, 10, b.data());
    // After the first 10-byte extent, total reaches 10 and the callback returns 7. The run stops,
    // returns 0 and saves 7 in stop_result.
    fx.c.progress = [](file_chain_ctx *, file_chain_state *s) -> int32_t {
        return s->total >= 10 ? 7 : 0;
    };
    uint64_t total = 0;
    EXPECT_EQ(file_chain_pread(fx.f, &fx.c, 0, &total), 0);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(fx.c.stop_result, 7);

    fx.c.progress = nullptr;
    fx.c.error = record_error;
    // A direct read failure makes the run return -1, and record_error logs "pread". The two
    // batched failures below log "cpread".
    fx.c.pread = [](void *, void *, uint32_t, uint64_t) -> int32_t { return -5; };
    EXPECT_EQ(file_chain_pread(fx.f, &fx.c, 0, &total), -1);
    fx.c.flags = FILE_CHAIN_BATCH_READ;
    fx.c.rbatch_size = 100;
    fx.c.cpread = [](void *, const void *, uint32_t, void *, uint32_t) -> int32_t { return -5; };
    EXPECT_EQ(file_chain_pread(fx.f, &fx.c, 0, &total), -1);
    // An answer with more records than the batch has extents.
    fx.c.cpread = [](void *, const void *, uint32_t, void *ans, uint32_t) -> int32_t {
        // Twelve zero bytes parse as three zero-count records, more than the two extents in the
        // batch.
        memset(ans, 0, 12);
        return 12;
    };
    {
        log_capture cap;
        EXPECT_EQ(file_chain_pread(fx.f, &fx.c, 0, &total), -1);
        EXPECT_TRUE(cap.any_contains("error: Too much Data"));
    }
    // A record that claims more bytes than its extent holds.
    fx.c.cpread = [](void *, const void *, uint32_t, void *ans, uint32_t) -> int32_t {
        // The record claims 11 bytes for a 10-byte extent.
        uint32_t n = 11;
        memcpy(ans, &n, 4);
        return 4 + 11;
    };
    {
        log_capture cap;
        EXPECT_EQ(file_chain_pread(fx.f, &fx.c, 0, &total), -1);
        EXPECT_TRUE(cap.any_contains("error: Data may be incorrect or incomplete"));
    }
    std::vector<std::string> want = {"pread", "cpread", "cpread", "cpread"};
    EXPECT_EQ(fx.errors, want);
}

TEST(Pwritex, PatternRangesMatchQemuIo) {
    temp_dir d;
    std::string path = d.file("img");
    write_all(path, std::string(65536, '\0'));
    chain_open_file f(path);
    pwritex w{};
    // Sets the fill byte 0xA5 and a 4096-byte chunk. In pwritex_exec the first argument is the
    // length and the second the offset, as the qemu-io checks show.
    ASSERT_EQ(pwritex_init(&w, f.f, 0xA5, 4096), 0);
    EXPECT_EQ(pwritex_exec(&w, 0, 0), 0);
    EXPECT_EQ(pwritex_exec(&w, 10000, 1000), 10000);
    int st = -1;
    // read -P checks that each range holds only that byte: [1000, 11000) holds 0xa5, and [0, 1000)
    // and [11000, 65536) stay zero. 65536 - 11000 = 54536.
    std::string out = test_util::run("qemu-io -f raw -c 'read -P 0xa5 1000 10000' -c "
                                     "'read -P 0 0 1000' -c 'read -P 0 11000 54536' " +
                                         shq(path) + " 2>&1",
                                     &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;

    // Random data: every chunk new.
    ASSERT_EQ(pwritex_init(&w, f.f, PWRITEX_RANDOM, 4096), 0);
    // 8192 bytes at 16384 are two 4096-byte chunks, at 16384 and 20480. The two must differ.
    EXPECT_EQ(pwritex_exec(&w, 8192, 16384), 8192);
    std::string back = read_all(path);
    EXPECT_NE(back.substr(16384, 4096), back.substr(20480, 4096));

    // A buffer made larger with the same pattern is filled before it is written.
    EXPECT_EQ(pwritex_once(&w, f.f, 0x11, 100, 0), 100);
    // The first call sets the buffer to 100 bytes of 0x11. The second needs 8192 bytes, and all of
    // them must be 0x11.
    EXPECT_EQ(pwritex_once(&w, f.f, 0x11, 8192, 32768), 8192);
    back = read_all(path);
    EXPECT_EQ(back.substr(32768, 8192), std::string(8192, '\x11'));
    pwritex_exit(&w);
}

TEST(Pwritex, FailedWritesReportTheError) {
    pwritex w{};
    verr_info err{};
    w.errp = &err;
    // The write callback fails, so exec returns -1, and vperror fills errp with -38.
    w.pwrite = [](void *, const void *, uint32_t, uint64_t) -> int32_t { return -1; };
    w.vperror = [](void *, verr_info *e) { VERR_SET(e, -38, "denied"); };
    ASSERT_EQ(pwritex_init(&w, nullptr, 0, 512), 0);
    EXPECT_EQ(pwritex_exec(&w, 1000, 0), -1);
    EXPECT_EQ(err.code, -38);
    // A short write returns the bytes written so far.
    w.pwrite = [](void *, const void *, uint32_t len, uint64_t) -> int32_t {
        // With 512-byte chunks, the first write asks for 512 and gets 256. exec stops there and
        // returns 256 instead of retrying.
        return int32_t(len / 2);
    };
    EXPECT_EQ(pwritex_exec(&w, 1000, 0), 256);
    pwritex_exit(&w);
}

} // namespace

namespace {

TEST(FileChainRun, VerifyComparesWrittenWithReadBack) {
    chain_fixture fx;
    g_fx = &fx;
    std::string a = "abcdef", b = "XYZ";
    // The write extents are queued out of offset order, while the read extents below are in offset
    // order. Verify must still pair each written range with the read that covers the same bytes.
    file_chain_state_add(fx.c.wstate, 100, 3, b.data());
    file_chain_state_add(fx.c.wstate, 0, 6, a.data());
    ASSERT_EQ(file_chain_pwrite(fx.f, &fx.c, 0, nullptr), 0);
    std::vector<uint8_t> r1(6), r2(3);
    file_chain_state_add(fx.c.rstate, 0, 6, r1.data());
    file_chain_state_add(fx.c.rstate, 100, 3, r2.data());
    ASSERT_EQ(file_chain_pread(fx.f, &fx.c, 0, nullptr), 0);
    mem_diff *d = mem_diff_new(0, 100);
    // A mismatch is recorded in the diff object, not in the return value. After one read-back byte
    // is changed, verify still returns 0 and the diff holds one entry.
    EXPECT_EQ(file_chain_verify(&fx.c, d), 0);
    EXPECT_EQ(mem_diff_count(d), 0u);
    r2[1] = 'q';
    EXPECT_EQ(file_chain_verify(&fx.c, d), 0);
    EXPECT_EQ(mem_diff_count(d), 1u);
    EXPECT_EQ(mem_diff_get_status(d), MDIFF_RECORDED);
    mem_diff_free(d);
}

} // namespace
