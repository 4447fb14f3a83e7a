// Jobs over a handle: packed extent reads and writes (ioctls 18 and 19), the jobs_pattern writer
// (27 and 20) and byte counting, each on real files and inside volume windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"

namespace {

using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

std::string jobs_pattern(size_t n) {
    // The i/1000 term shifts the bytes every thousand. Offsets 256 apart, whose i*29 parts are
    // equal, then differ as soon as they fall in different thousands, so a read from a wrong
    // offset shows up.
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 29 + i / 1000) & 0xFF);
    return s;
}

struct jobs_opened {
    bd_dev *d = nullptr;
    verr_info err{};
    jobs_opened(const std::string &s, uint32_t flags) { d = bd_open2(s.c_str(), flags, &err); }
    ~jobs_opened() {
        if (d) bd_close(d);
    }
};

template <typename T> void put(std::string &s, T v) {
    // Appends the raw bytes of v in host byte order, to build packed extent requests field by
    // field.
    s.append(reinterpret_cast<const char *>(&v), sizeof v);
}

TEST(BdJobs, PackedExtentReadAndWrite) {
    temp_dir t;
    const std::string path = t.file("c");
    const std::string data = jobs_pattern(20000);
    write_all(path, data);
    jobs_opened h(path, OS_O_RW);
    ASSERT_NE(h.d, nullptr);
    std::string req;
    // The request is an int64 base followed by (int32 offset, uint32 length) pairs relative to
    // that base. The second extent, 5000 past base 1000, reads file bytes 6000 to 6006.
    put<int64_t>(req, 1000);
    put<int32_t>(req, 0);
    put<uint32_t>(req, 10);
    put<int32_t>(req, 5000);
    put<uint32_t>(req, 7);
    std::vector<char> ans(64);
    int32_t used = bd_chain_pread(h.d, req.data(), (uint32_t)req.size(), ans.data(), 64);
    // The answer holds, for each extent, a uint32 count followed by that many bytes. That gives
    // 4+10+4+7 = 25, and the second count sits at byte 14.
    ASSERT_EQ(used, 4 + 10 + 4 + 7);
    uint32_t c1, c2;
    memcpy(&c1, ans.data(), 4);
    memcpy(&c2, ans.data() + 14, 4);
    EXPECT_EQ(c1, 10u);
    EXPECT_EQ(c2, 7u);
    EXPECT_EQ(std::string(ans.data() + 4, 10), data.substr(1000, 10));
    EXPECT_EQ(std::string(ans.data() + 18, 7), data.substr(6000, 7));
    std::string wreq;
    // A write extent carries its data inline after its length. The reply has one uint32 count per
    // extent, so 4 bytes are used here.
    put<int64_t>(wreq, 100);
    put<int32_t>(wreq, 0);
    put<uint32_t>(wreq, 3);
    wreq += "XYZ";
    uint32_t counts[4];
    ASSERT_EQ(bd_chain_pwrite(h.d, wreq.data(), (uint32_t)wreq.size(), counts, sizeof counts), 4);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(read_all(path).substr(100, 3), "XYZ");
    // Too short a request.
    EXPECT_EQ(bd_chain_pread(h.d, req.data(), 4, ans.data(), 64), -1);
}

TEST(BdJobs, PackedExtentsRefusedInAWindowAndOnReadOnlyHandles) {
    temp_dir t;
    const std::string path = t.file("w");
    write_all(path, jobs_pattern(20000));
    std::string req;
    put<int64_t>(req, 0);
    put<int32_t>(req, 0);
    put<uint32_t>(req, 4);
    req += "abcd";
    uint32_t counts[2];
    // Packed extents are in device terms. A handle opened with a window, and a read-only handle,
    // both refuse them with access denied and leave the file as it was.
    jobs_opened win(path + "?sector_offset=4", OS_O_RW);
    ASSERT_NE(win.d, nullptr);
    EXPECT_EQ(bd_chain_pwrite(win.d, req.data(), (uint32_t)req.size(), counts, sizeof counts), -1);
    EXPECT_EQ(bd_get_last_errno(win.d), BD_ERR_ACCESS_DENIED);
    jobs_opened ro(path, OS_O_RO);
    ASSERT_NE(ro.d, nullptr);
    EXPECT_EQ(bd_chain_pwrite(ro.d, req.data(), (uint32_t)req.size(), counts, sizeof counts), -1);
    EXPECT_EQ(bd_get_last_errno(ro.d), BD_ERR_ACCESS_DENIED);
    EXPECT_EQ(read_all(path), jobs_pattern(20000));
}

TEST(BdJobs, PatternWriterStaysInsideTheVolume) {
    temp_dir t;
    const std::string path = t.file("p");
    write_all(path, jobs_pattern(65536));
    // The writer fills with 0xAB in 4096-byte blocks. Volume offset 100 is file byte 8292, which
    // the expected content below rebuilds.
    jobs_opened h(path + "?sector_offset=16", OS_O_RW); // window from byte 8192
    ASSERT_NE(h.d, nullptr);
    ASSERT_EQ(bd_pwritex_init(h.d, 0xAB, 4096), 0);
    ASSERT_EQ(bd_pwritex(h.d, 0, 10000, 100), 10000);
    EXPECT_EQ(bd_pwritex(h.d, 0, 10, -1), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_INVALID_PARAM);
    std::string want = jobs_pattern(65536);
    want.replace(8192 + 100, 10000, std::string(10000, '\xAB'));
    EXPECT_EQ(read_all(path), want);
    jobs_opened ro(path, OS_O_RO);
    ASSERT_NE(ro.d, nullptr);
    // Initialising the writer is allowed on a read-only handle; only the write itself is refused.
    ASSERT_EQ(bd_pwritex_init(ro.d, 1, 512), 0);
    EXPECT_EQ(bd_pwritex(ro.d, 0, 512, 0), -1);
    EXPECT_EQ(bd_get_last_errno(ro.d), BD_ERR_ACCESS_DENIED);
    EXPECT_EQ(read_all(path), want);
}

TEST(BdJobs, ByteCountsOfAVolumeMatchPython) {
    temp_dir t;
    const std::string path = t.file("b");
    write_all(path, jobs_pattern(300000));
    // The count covers volume bytes 1000 to 200999, which are file bytes 52200 to 252199. The text
    // is 256 hex counts joined by commas, checked against Python reading the same slice.
    jobs_opened h(path + "?sector_offset=100", OS_O_RO); // window from byte 51200
    ASSERT_NE(h.d, nullptr);
    bd_bcount_param p{};
    p.block_size = 65536;
    p.local = 1;
    ASSERT_EQ(bd_bcount_open(h.d, &p), 0) << bd_get_last_error_str(h.d);
    std::vector<char> text(4096);
    ASSERT_EQ(bd_count_cal(h.d, 1000, 200000, text.data(), (uint32_t)text.size()), 0)
        << bd_get_last_error_str(h.d);
    std::string want =
        test_util::py("d = open('" + path +
                      "', 'rb').read()[51200 + 1000:51200 + 1000 + 200000]\n"
                      "print(','.join('%x' % d.count(bytes([i])) for i in range(256)))");
    EXPECT_EQ(std::string(text.data()), want);
    // A negative offset is refused.
    EXPECT_EQ(bd_count_cal(h.d, -1, 10, text.data(), (uint32_t)text.size()), -1);
}

TEST(BdJobs, HashOfARangeMatchesPython) {
    temp_dir t;
    write_all(t.file("h"), jobs_pattern(4096));
    jobs_opened h(t.file("h"), OS_O_RO);
    ASSERT_NE(h.d, nullptr);
    bd_hash_param p{};
    p.alg_mask = 0x1; // md5
    p.local = 1;
    ASSERT_EQ(bd_hash_open(h.d, &p), 0) << bd_get_last_error_str(h.d);
    std::vector<char> ctx(BD_HASH_CTX_SIZE);
    ASSERT_EQ(bd_hash_cal(h.d, 0, 4096, ctx.data(), (uint32_t)ctx.size()), 0);
    uint8_t digest[16];
    ASSERT_EQ(bd_hash_get_digest(h.d, 0x1, digest, sizeof digest), 0);
    std::string want = test_util::py("import hashlib\nprint(hashlib.md5(open('" + t.file("h") +
                                     "', 'rb').read()).hexdigest())");
    char got[33];
    // Each snprintf writes two hex digits and a terminator that the next one overwrites. got[33]
    // holds 32 digits plus the final terminator.
    for (int i = 0; i < 16; i++)
        snprintf(got + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(got), want);
}

} // namespace
