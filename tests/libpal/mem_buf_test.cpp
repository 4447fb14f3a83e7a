/*
 * Checks the growable byte buffer mem_buf and the helpers in mem_core and mem_str. After each
 * append, mem_buf keeps cap a multiple of 4096 and greater than len, so data[len] holds a zero;
 * growth doubles the needed size and rounds up to 4096, within an optional maximum, and oversized
 * requests fail without changing the buffer. The other tests cover mem_init's page facts, fill
 * checks, byte replacement, byte-order reads and writes compared with output from Python's struct
 * module, one zeroed allocation split into aligned pieces, string packing, and bounded copies that
 * fail or cut the last piece.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/memory/mem_core.h"
#include "libpal/memory/mem_str.h"

namespace {

using test_util::run;

} // namespace

TEST(MemBuf, AppendGrowsByDoublingIn4096Steps) {
    // A size of 0 still reserves 4096 bytes.
    mem_buf *b = mem_buf_new(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->cap, 4096u);
    std::string data(5000, 'a');
    ASSERT_EQ(mem_buf_append(b, data.data(), data.size()), 0);
    // The 5001 includes the byte for the terminating zero written at data[5000].
    EXPECT_EQ(b->cap, 12288u); // 2 x 5001 rounded up to 4096
    EXPECT_EQ(b->len, 5000u);
    EXPECT_EQ(b->data[5000], 0);
    mem_buf_free(b);
    // Freeing NULL does nothing.
    mem_buf_free(nullptr);
}

TEST(MemBuf, ZeroedRecordReservesOnFirstAppend) {
    mem_buf b;
    // A zeroed record has no storage yet; the first append reserves 4096.
    mem_buf_zero(&b);
    ASSERT_EQ(mem_buf_append(&b, "abc", 3), 0);
    EXPECT_EQ(b.cap, 4096u);
    EXPECT_STREQ(b.data, "abc");
    // Clear keeps the capacity and sets len and data[0] to zero.
    mem_buf_clear(&b);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.data[0], 0);
    EXPECT_EQ(b.cap, 4096u);
    // Exit releases the storage and zeroes data and cap.
    mem_buf_exit(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.cap, 0u);
    // Still usable after exit.
    ASSERT_EQ(mem_buf_append(&b, "x", 1), 0);
    EXPECT_STREQ(b.data, "x");
    mem_buf_exit(&b);
}

TEST(MemBuf, RandomAppendsMatchString) {
    std::mt19937 rng(7);
    mem_buf b;
    // The requested 100 rounds up to 4096.
    ASSERT_EQ(mem_buf_init(&b, 100), 0);
    EXPECT_EQ(b.cap, 4096u);
    std::string model;
    for (int i = 0; i < 300; i++) {
        // Piece sizes run from 0 to 2999 bytes, empty pieces included.
        size_t n = rng() % 3000;
        std::string piece(n, (char)('a' + rng() % 26));
        ASSERT_EQ(mem_buf_append(&b, piece.data(), piece.size()), 0);
        model += piece;
        ASSERT_EQ(b.len, model.size());
        ASSERT_EQ(b.cap % 4096, 0u);
        ASSERT_GT(b.cap, b.len);
        ASSERT_EQ(b.data[b.len], 0);
    }
    EXPECT_EQ(std::string(b.data, b.len), model);
    mem_buf_exit(&b);
}

TEST(MemBuf, MaximumIsEnforced) {
    mem_buf b;
    // Under a maximum of 8192, a request of 8191 fits and one of 8192 is refused.
    ASSERT_EQ(mem_buf_init_max(&b, 0, 8192), 0);
    EXPECT_EQ(mem_buf_realloc(&b, 8191), 0);
    EXPECT_EQ(b.cap, 8192u);
    EXPECT_EQ(mem_buf_realloc(&b, 8192), -1);
    // An append that fits under the maximum succeeds even though doubling would not.
    std::string data(5000, 'z');
    ASSERT_EQ(mem_buf_append(&b, data.data(), data.size()), 0);
    // 5000 + 3000 = 8000 still fits; 500 more would make 8500, so that append fails and len stays
    // 8000.
    ASSERT_EQ(mem_buf_append(&b, data.data(), 3000), 0);
    EXPECT_EQ(b.len, 8000u);
    EXPECT_EQ(mem_buf_append(&b, data.data(), 500), -1);
    EXPECT_EQ(b.len, 8000u);
    mem_buf_exit(&b);
    // An initial size of 10000 above the 8192 maximum fails.
    EXPECT_EQ(mem_buf_init_max(&b, 10000, 8192), -1);
    mem_buf_exit(&b);
}

TEST(MemBuf, HugeSizesFailCleanly) {
    mem_buf b;
    ASSERT_EQ(mem_buf_init(&b, 0), 0);
    // Requests near SIZE_MAX fail with -1, and the contents stay "ab".
    EXPECT_EQ(mem_buf_realloc(&b, SIZE_MAX - 10), -1);
    ASSERT_EQ(mem_buf_append(&b, "ab", 2), 0);
    EXPECT_EQ(mem_buf_append(&b, "ab", SIZE_MAX - 1), -1);
    EXPECT_STREQ(b.data, "ab");
    EXPECT_EQ(mem_buf_set_len(&b, 10000), 0);
    EXPECT_EQ(b.len, 10000u);
    // 10000 rounded up to a 4096 multiple is 12288; doubling would have given 20480.
    EXPECT_EQ(b.cap, 12288u);
    mem_buf_exit(&b);
}

TEST(Memory, InitReadsPageFacts) {
    ASSERT_EQ(mem_init(), 0);
    EXPECT_EQ(mem_pagesize, (int32_t)sysconf(_SC_PAGESIZE));
    // mem_page_shift is the base-2 log of the page size, and mem_phys_size is the physical page
    // count times the page size.
    EXPECT_EQ(1 << mem_page_shift, mem_pagesize);
    EXPECT_EQ(mem_phys_size, (uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)mem_pagesize);
}

TEST(Memory, IsFill) {
    std::vector<unsigned char> buf(4096, 0);
    EXPECT_EQ(mem_is_fill(buf.data(), 0, buf.size()), 1);
    EXPECT_EQ(mem_is_fill(buf.data(), 1, buf.size()), 0);
    // A length of 0 counts as filled for any byte value.
    EXPECT_EQ(mem_is_fill(buf.data(), 7, 0), 1);
    // A single changed byte is found at the first, second, middle and last positions.
    for (size_t pos : {0ul, 1ul, 2047ul, 4095ul}) {
        buf[pos] = 1;
        EXPECT_EQ(mem_is_fill(buf.data(), 0, buf.size()), 0) << pos;
        buf[pos] = 0;
    }
    std::vector<unsigned char> ff(33, 0xff);
    EXPECT_EQ(mem_is_fill(ff.data(), 0xff, ff.size()), 1);
}

TEST(Memory, ReplaceByte) {
    char s[] = "a.b.c..";
    // The return value counts the 4 replaced bytes; a second run finds none.
    EXPECT_EQ(mem_replace_byte(s, 7, '.', '/'), 4u);
    EXPECT_STREQ(s, "a/b/c//");
    EXPECT_EQ(mem_replace_byte(s, 7, '.', '/'), 0u);
}

// The byte-order accessors against Python's struct module.
TEST(Memory, ByteOrderMatchesPythonStruct) {
    // '<xHIQ' writes one pad byte and then 2-, 4- and 8-byte little-endian values at offsets 1, 3
    // and 7; '>HIQ' adds the same values big-endian at 15, 17 and 21, 29 bytes in all.
    std::string hex =
        run("/usr/bin/python3 -c \"import struct,sys;sys.stdout.write((struct.pack('<xHIQ', "
            "0x1234, 0x89abcdef, 0x0102030405060708) + struct.pack('>HIQ', 0x1234, "
            "0x89abcdef, 0x0102030405060708)).hex())\"");
    ASSERT_EQ(hex.size(), 2u * 29);
    unsigned char py[29];
    for (size_t i = 0; i < 29; i++)
        py[i] = (unsigned char)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    // A swap of 0 matches Python's little-endian layout and a non-zero swap its big-endian one, so
    // the test expects a little-endian host.
    EXPECT_EQ(mem_get_u16(0, py, 1), 0x1234);
    EXPECT_EQ(mem_get_u32(0, py, 3), 0x89abcdefu);
    EXPECT_EQ(mem_get_u64(0, py, 7), 0x0102030405060708ull);
    EXPECT_EQ(mem_get_u16(1, py, 15), 0x1234);
    EXPECT_EQ(mem_get_u32(2, py, 17), 0x89abcdefu); // any non-zero swaps on read
    EXPECT_EQ(mem_get_u64(1, py, 21), 0x0102030405060708ull);

    unsigned char ours[29] = {};
    // Each setter returns the value it wrote.
    EXPECT_EQ(mem_set_u16(0, ours, 1, 0x1234), 0x1234);
    mem_set_u32(0, ours, 3, 0x89abcdefu);
    mem_set_u64(0, ours, 7, 0x0102030405060708ull);
    mem_set_u16(1, ours, 15, 0x1234);
    mem_set_u32(1, ours, 17, 0x89abcdefu);
    mem_set_u64(1, ours, 21, 0x0102030405060708ull);
    // Written at the same offsets with the same swaps, the bytes equal Python's, and byte 0 stays
    // zero like the pad.
    EXPECT_EQ(memcmp(ours, py, 29), 0);
    // Only swap == 1 swaps on write.
    mem_set_u32(2, ours, 0, 0x11223344u);
    EXPECT_EQ(mem_get_u32(0, ours, 0), 0x11223344u);
}

TEST(Memory, CallocMultiAlignsPieces) {
    char *a = nullptr;
    uint64_t *b = nullptr;
    long double *c = nullptr;
    // The first argument reserves 3 bytes at p, then each (pointer, size) pair up to the NULL gets
    // a zeroed piece, in order, aligned for any scalar type and inside one block that os_free(p)
    // releases.
    void *p = mem_calloc_multi(3, &a, 5, &b, 3 * sizeof(uint64_t), &c, sizeof(long double), NULL);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    const uintptr_t al = alignof(max_align_t);
    EXPECT_EQ((uintptr_t)p % al, 0u);
    EXPECT_EQ((uintptr_t)a % al, 0u);
    EXPECT_EQ((uintptr_t)b % al, 0u);
    EXPECT_EQ((uintptr_t)c % al, 0u);
    EXPECT_TRUE((char *)p < a && a < (char *)b && (char *)b < (char *)c);
    EXPECT_GE(a - (char *)p, 3);
    EXPECT_GE((char *)b - a, 5);
    EXPECT_EQ(mem_is_fill(p, 0, (size_t)((char *)c - (char *)p) + sizeof(long double)), 1);
    b[2] = 42;
    *c = 1.5L;
    os_free(p);

    a = (char *)1;
    b = (uint64_t *)1;
    // SIZE_MAX - 4 cannot be allocated; NULL is returned and both out pointers, set to 1
    // beforehand, are reset to NULL.
    EXPECT_EQ(mem_calloc_multi(8, &a, SIZE_MAX - 4, &b, 8, nullptr), nullptr);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

TEST(Memory, StrsPack) {
    size_t n = 0;
    // Each string is followed by a zero: 2 + 1 + 0 + 1 + 3 + 1 = 8 bytes, and n receives that
    // total.
    char *p = mem_strs_pack(&n, "ab", "", "cde", NULL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(memcmp(p, "ab\0\0cde\0", 8), 0);
    os_free(p);
    // A NULL length pointer is accepted.
    p = mem_strs_pack(nullptr, "x", NULL);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "x");
    os_free(p);
}

TEST(MemStr, AddStr) {
    char buf[8];
    // Copying 8 bytes into room for 8 returns 8; 5 bytes into room for 4 fails.
    EXPECT_EQ(mem_add_str(8, buf, "12345678", 8), 8);
    EXPECT_EQ(mem_add_str(4, buf, "12345678", 5), -1);
    // With terminators, "abc" and "de" need 4 + 3 = 7 bytes; "abcd" and "def" would need 9 > 8, so
    // -1.
    EXPECT_EQ(mem_add_strz_list(buf, 8, "abc", "de", NULL), 7);
    EXPECT_EQ(memcmp(buf, "abc\0de\0", 7), 0);
    EXPECT_EQ(mem_add_strz_list(buf, 8, "abcd", "def", NULL), -1);
    mem_piece pieces[] = {{"ab", 2}, {"cdef", 4}};
    // Pieces are copied without terminators: 2 + 4 = 6, which does not fit in 5.
    EXPECT_EQ(mem_add_pieces(buf, 8, pieces, 2), 6);
    EXPECT_EQ(memcmp(buf, "abcdef", 6), 0);
    EXPECT_EQ(mem_add_pieces(buf, 5, pieces, 2), -1);
}

TEST(MemStr, AddStrsCutsTheLastOne) {
    unsigned char buf[8];
    memset(buf, 0xaa, sizeof buf);
    // "abcdef" takes 7 bytes, leaving one for "xyz", which is cut to just its zero; the 8 bytes
    // are all filled.
    EXPECT_EQ(mem_add_strs(buf, 8, "abcdef", "xyz", NULL), 8);
    EXPECT_EQ(memcmp(buf, "abcdef\0\0", 8), 0);
    memset(buf, 0xaa, sizeof buf);
    EXPECT_EQ(mem_add_strs(buf, 8, "ab", "xyzuvw", "q", NULL), 8);
    // "xyzuvw" is cut to "xyzu" plus a zero at the last byte, and "q" is dropped.
    EXPECT_EQ(memcmp(buf, "ab\0xyzu\0", 8), 0);
    EXPECT_EQ(mem_add_strs(buf, 8, "ab", NULL), 3);
    mem_piece pieces[] = {{"abcd", 4}, {"efgh", 4}, {"ij", 2}};
    memset(buf, 0xaa, sizeof buf);
    // When the pieces overflow, the copy stops one byte short and ends in a zero; when they fit
    // exactly (4 + 4 = 8), no zero is added.
    EXPECT_EQ(mem_add_bufs(buf, 6, pieces, 3), 6);
    EXPECT_EQ(memcmp(buf, "abcde\0", 6), 0);
    EXPECT_EQ(mem_add_bufs(buf, 8, pieces, 2), 8);
    EXPECT_EQ(memcmp(buf, "abcdefgh", 8), 0);
}
