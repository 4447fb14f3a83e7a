/*
 * Tests of the blob and blobmsg message code: a blob_buf is started with a root table, fields and
 * nests are appended, and the resulting bytes are compared with expected layouts or parsed back
 * against policies. Other tests feed hand-built or damaged bytes to the validation and the parse
 * walk. Others check how the buffer grows through its grow hook, what a refused growth leaves
 * behind, the 24-bit length limit, in-place strings, and plain numbered attributes with their
 * copies. The Blob fixture gives each of its tests a fresh root and releases it afterwards; the
 * other tests start and release their own buffers.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libktsd/blob/blobmsg.h"
#include "libpal/env/os_mem.h"

namespace {

// Copies blob_pad_len(head) bytes from the start of buf, so the result is the whole message only
// while head sits at buf, as NestedTableAndArray checks once its nests are closed.
std::vector<uint8_t> bytes_of(const blob_buf &b) {
    const uint8_t *p = static_cast<const uint8_t *>(b.buf);
    return std::vector<uint8_t>(p, p + blob_pad_len(b.head));
}

// SetUp starts every test with an empty root table, and TearDown releases the buffer, so tests on
// this fixture never call blob_buf_release themselves.
struct Blob : ::testing::Test {
    blob_buf b{};
    void SetUp() override { ASSERT_EQ(blob_buf_start(&b, BLOBMSG_TYPE_TABLE), 0); }
    void TearDown() override { blob_buf_release(&b); }
};

TEST_F(Blob, EmptyMessageIsFourBytes) {
    EXPECT_EQ(bytes_of(b), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x04}));
}

// Byte layouts of single fields, each appended to an empty root.
struct layout_case {
    const char *what;
    std::vector<uint8_t> expect;
    void (*add)(blob_buf *);
};

// Each case appends one field to an empty root and compares the bytes after the root's 4-byte
// header with the expected layout.
TEST_F(Blob, FieldLayouts) {
    const layout_case cases[] = {
        {"int64 fd=1",
         {0x85, 0, 0, 0x14, 0, 2, 'f', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         [](blob_buf *x) { ASSERT_EQ(blobmsg_add_i64(x, "fd", 1), 0); }},
        {"string a=xy",
         {0x84, 0, 0, 11, 0, 1, 'a', 0, 'x', 'y', 0, 0},
         [](blob_buf *x) { ASSERT_EQ(blobmsg_add_string(x, "a", "xy"), 0); }},
        {"empty name binary",
         {0x83, 0, 0, 9, 0, 0, 0, 0, 0x7f, 0, 0, 0},
         [](blob_buf *x) {
             uint8_t v = 0x7f;
             // A nullptr name gives the field an empty name.
             ASSERT_EQ(blobmsg_add(x, BLOBMSG_TYPE_BINARY, nullptr, &v, 1), 0);
         }},
        {"int32 len=-2",
         {0x86, 0, 0, 16, 0, 3, 'l', 'e', 'n', 0, 0, 0, 0xff, 0xff, 0xff, 0xfe},
         [](blob_buf *x) { ASSERT_EQ(blobmsg_add_i32(x, "len", -2), 0); }},
        {"printf s=42",
         {0x84, 0, 0, 11, 0, 1, 's', 0, '4', '2', 0, 0},
         [](blob_buf *x) { ASSERT_EQ(blobmsg_printf(x, "s", "%d", 42), 2); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Restarting drops the previous case's field, so every case starts from an empty root.
        ASSERT_EQ(blob_buf_start(&b, BLOBMSG_TYPE_TABLE), 0);
        c.add(&b);
        std::vector<uint8_t> all = bytes_of(b);
        // The root's length is its own 4-byte header plus the field's bytes, so the field is the
        // root's only content.
        ASSERT_EQ(blob_raw_len(b.head), 4 + c.expect.size());
        EXPECT_EQ(std::vector<uint8_t>(all.begin() + 4, all.end()), c.expect);
    }
}

TEST_F(Blob, NestedTableAndArray) {
    void *t = blobmsg_nest_open(&b, "t", false);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(blobmsg_add_i32(&b, "x", 7), 0);
    void *arr = blobmsg_nest_open(&b, "a", true);
    ASSERT_EQ(blobmsg_add_string(&b, nullptr, "p"), 0);
    ASSERT_EQ(blobmsg_add_string(&b, nullptr, "q"), 0);
    // Nests are closed innermost first: the array, then the table that holds it.
    blob_nest_end(&b, arr);
    blob_nest_end(&b, t);
    // Once every nest is closed, head is back at the start of the buffer.
    EXPECT_EQ(b.head, b.buf);
    // root 4 + t(4+4) + x(12) + a(4+4) + 2 strings of 12 each (empty name header 4)
    EXPECT_EQ(blob_raw_len(b.head), 4u + 8 + 12 + 8 + 24);
    blobmsg_policy pol[] = {{"t", BLOBMSG_TYPE_TABLE}};
    blob_attr *tb[1];
    ASSERT_EQ(blobmsg_parse(pol, 1, tb, blob_data(b.head), blob_len(b.head)), 0);
    ASSERT_NE(tb[0], nullptr);
    blobmsg_policy in[] = {{"x", BLOBMSG_TYPE_INT32}, {"a", BLOBMSG_TYPE_ARRAY}};
    blob_attr *it[2];
    // The table's members are parsed from its own data and length, not from the root's.
    ASSERT_EQ(blobmsg_parse(in, 2, it, blobmsg_data(tb[0]), blobmsg_data_len(tb[0])), 0);
    ASSERT_NE(it[0], nullptr);
    EXPECT_EQ(blobmsg_get_i32(it[0]), 7);
    ASSERT_NE(it[1], nullptr);
    // The check passes only if every element of the array has the given type: both elements are
    // strings, so INT32 fails.
    EXPECT_TRUE(blobmsg_list_valid(it[1], BLOBMSG_TYPE_STRING));
    EXPECT_FALSE(blobmsg_list_valid(it[1], BLOBMSG_TYPE_INT32));
    blobmsg_policy ap[] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_STRING}};
    blob_attr *at[2];
    // An array's elements have no names, so the policies use nullptr and match by position.
    ASSERT_EQ(blobmsg_parse_array(ap, 2, at, blobmsg_data(it[1]), blobmsg_data_len(it[1])), 0);
    EXPECT_STREQ(blobmsg_get_string(at[0]), "p");
    EXPECT_STREQ(blobmsg_get_string(at[1]), "q");
}

TEST_F(Blob, ParseMatchesTypeFirstAndKeepsFirstOccurrence) {
    ASSERT_EQ(blobmsg_add_i64(&b, "n", 5), 0);
    ASSERT_EQ(blobmsg_add_i32(&b, "k", 1), 0);
    ASSERT_EQ(blobmsg_add_i32(&b, "k", 2), 0);
    blobmsg_policy pol[] = {
        {"n", BLOBMSG_TYPE_INT32}, {"k", BLOBMSG_TYPE_INT32}, {"zz", BLOBMSG_TYPE_UNSPEC}};
    blob_attr *t[3];
    // "n" was added as int64 but its policy asks for INT32. "k" appears twice and "zz" is absent.
    ASSERT_EQ(blobmsg_parse(pol, 3, t, blob_data(b.head), blob_len(b.head)), 0);
    EXPECT_EQ(t[0], nullptr); // same name, other type
    ASSERT_NE(t[1], nullptr);
    EXPECT_EQ(blobmsg_get_i32(t[1]), 1);
    EXPECT_EQ(t[2], nullptr);
    // parse_all gives -1 here because the policies for "n" and "zz" found no field.
    EXPECT_EQ(blobmsg_parse_all(pol, 3, t, blob_data(b.head), blob_len(b.head)), -1);
}

// Hand-made single attributes and whether a named-field check accepts them.
TEST(BlobValid, Table) {
    // Each case is one hand-built attribute, checked with a name required.
    struct vcase {
        std::vector<uint8_t> attr;
        bool valid;
    } cases[] = {
        {{0x86, 0, 0, 11, 0, 1, 'v', 0, 1, 2, 3, 0}, false},             // int32 of 3 bytes
        {{0x86, 0, 0, 13, 0, 1, 'v', 0, 1, 2, 3, 4, 5, 0, 0, 0}, false}, // int32 of 5 bytes
        {{0x86, 0, 0, 12, 0, 1, 'v', 0, 1, 2, 3, 4}, true},
        {{0x84, 0, 0, 10, 0, 1, 'v', 0, 'a', 'b', 0, 0}, false}, // string without NUL
        {{0x83, 0, 0, 8, 0, 1, 'v', 0}, true},                   // empty binary
        {{0x89, 0, 0, 8, 0, 1, 'v', 0}, false},                  // type 9
        {{0x83, 0, 0, 8, 0, 4, 'v', 'v'}, false},                // name runs past the end
        {{0x83, 0, 0, 8, 0, 0, 0, 0}, false},                    // name required
        {{0x83, 0, 0, 5, 0, 0, 0, 0}, false},                    // below 6 bytes
        {{0x83, 0, 0, 9, 0, 2, 'a', 'b', 0, 0, 0, 0}, false},    // data would start past the end
    };
    for (const auto &c : cases) {
        const blob_attr *a = reinterpret_cast<const blob_attr *>(c.attr.data());
        EXPECT_EQ(blobmsg_attr_valid(a, true), c.valid) << (int)c.attr[3];
    }
}

TEST(BlobWalk, DamagedLengthsEndTheWalkQuietly) {
    // A good int32 field "a", then an attribute of length 0, then another good field.
    std::vector<uint8_t> msg = {0x86, 0, 0,    12, 0, 1,  'a', 0, 0,   0, 0, 9, 0x86, 0,
                                0,    0, 0x86, 0,  0, 12, 0,   1, 'b', 0, 0, 0, 0,    8};
    blobmsg_policy pol[] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_INT32}};
    blob_attr *t[2];
    // The walk stops at the zero-length attribute without failing, so "a" is found but "b", which
    // comes after it, is not.
    EXPECT_EQ(blobmsg_parse(pol, 2, t, msg.data(), (uint32_t)msg.size()), 0);
    EXPECT_NE(t[0], nullptr);
    EXPECT_EQ(t[1], nullptr);
    // A padded length larger than what is left ends the walk as well.
    std::vector<uint8_t> cut = {0x86, 0, 0, 12, 0, 1, 'a', 0, 0, 0};
    // Only 10 bytes are left for an attribute whose padded length is larger, so the walk ends
    // before "a" and t[0] stays null.
    EXPECT_EQ(blobmsg_parse(pol, 2, t, cut.data(), (uint32_t)cut.size()), 0);
    EXPECT_EQ(t[0], nullptr);
    // A matching name and type that fails validation is a damaged message.
    std::vector<uint8_t> bad = {0x86, 0, 0, 11, 0, 1, 'a', 0, 0, 0, 0, 0};
    // Here the name and type match, but the field fails validation, so the parse returns -1 rather
    // than just skipping it.
    EXPECT_EQ(blobmsg_parse(pol, 2, t, bad.data(), (uint32_t)bad.size()), -1);
}

TEST(BlobGrow, WholeStepsOf256) {
    blob_buf b{};
    ASSERT_EQ(blob_buf_start(&b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(b.buflen, 256); // lacking 4 bytes
    // Root 4 + an attribute of 4 + 248 bytes fills 256 exactly: no growth.
    ASSERT_NE(blob_attr_new(&b, BLOBMSG_TYPE_BINARY, 248), nullptr);
    EXPECT_EQ(b.buflen, 256);
    // Lacking 4 more bytes: one step; lacking 256: two steps.
    ASSERT_NE(blob_attr_new(&b, BLOBMSG_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(b.buflen, 512);
    // 260 bytes are used and this attribute needs 4 + 504 = 508 more, 768 in all. That is 256 more
    // than 512, and the buffer becomes 1024.
    ASSERT_NE(blob_attr_new(&b, BLOBMSG_TYPE_BINARY, 252 + 256 - 4), nullptr);
    EXPECT_EQ(b.buflen, 512 + 512);
    blob_buf_release(&b);
    // Releasing also resets buflen to zero.
    EXPECT_EQ(b.buflen, 0);
}

TEST(BlobGrow, RefusedGrowthKeepsTheMessage) {
    blob_buf b{};
    // A grow hook that returns false refuses every growth, so even the first start fails.
    b.grow = [](blob_buf *, int) { return false; };
    EXPECT_EQ(blob_buf_start(&b, BLOBMSG_TYPE_TABLE), -1);
    // With the hook cleared, the start succeeds again.
    b.grow = nullptr;
    ASSERT_EQ(blob_buf_start(&b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_i32(&b, "a", 1), 0);
    std::vector<uint8_t> before = bytes_of(b);
    b.grow = [](blob_buf *, int) { return false; };
    EXPECT_EQ(blobmsg_add(&b, BLOBMSG_TYPE_BINARY, "big", nullptr, 4096), -1);
    // The refused 4096-byte field leaves the earlier bytes exactly as they were.
    EXPECT_EQ(bytes_of(b), before);
    blob_buf_release(&b);
}

TEST(BlobLimits, LengthsBeyond24BitsAreRefused) {
    blob_buf b{};
    ASSERT_EQ(blob_buf_start(&b, BLOBMSG_TYPE_TABLE), 0);
    // 0x1000000 is one past the largest 24-bit length, so the reservation is refused and the root
    // keeps only its header.
    EXPECT_EQ(blobmsg_reserve_binary(&b, "data", 0x1000000), nullptr);
    EXPECT_EQ(blob_raw_len(b.head), 4u);
    void *d = nullptr;
    // Also hands back, through d, where the reserved data starts.
    blob_attr *a = blobmsg_reserve_binary_attr(&b, "data", 0xFFF000, &d);
    ASSERT_NE(a, nullptr);
    // The head would pass the 24-bit limit with one more field.
    EXPECT_EQ(blobmsg_reserve_binary(&b, "more", 0x1000), nullptr);
    // 0xFFFFF0 is larger than the 0xFFF000 bytes reserved, and the trim refuses it.
    EXPECT_EQ(blobmsg_trim_binary(&b, a, 0xFFFFF0), -1);
    EXPECT_EQ(blobmsg_trim_binary(&b, a, 3), 0);
    // The trimmed field is its 4-byte header, 8 bytes for the name "data", and 3 bytes of data.
    EXPECT_EQ(blob_raw_len(a), 4u + 8 + 3);
    // In the root the 15-byte field takes 16 bytes, padding included.
    EXPECT_EQ(blob_raw_len(b.head), 4u + 16);
    blob_buf_release(&b);
}

TEST_F(Blob, StringWrittenInPlace) {
    ASSERT_EQ(blobmsg_add_i32(&b, "a", 1), 0);
    char *p = blobmsg_string_reserve(&b, "s", 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(blob_raw_len(b.head), 4u + 12); // the reservation is not part of the message yet
    // Regrowing can move the reservation, so the returned pointer replaces p.
    p = blobmsg_string_regrow(&b, 4000);
    ASSERT_NE(p, nullptr);
    strcpy(p, "hello");
    blobmsg_string_commit(&b);
    // After the commit, the field holds "hello" as written instead of the 4000 bytes reserved: 16
    // bytes after the 12 of "a".
    EXPECT_EQ(blob_raw_len(b.head), 4u + 12 + 16);
    blobmsg_policy pol[] = {{"s", BLOBMSG_TYPE_STRING}};
    blob_attr *t[1];
    ASSERT_EQ(blobmsg_parse_all(pol, 1, t, blob_data(b.head), blob_len(b.head)), 0);
    EXPECT_STREQ(blobmsg_get_string(t[0]), "hello");
}

TEST_F(Blob, PlainAttributesAndCopies) {
    // The nest has id 1, and its plain attributes have ids 2, 3 and 9. The info table is indexed
    // by id, and 9 is past its 4 entries.
    void *c = blob_nest_begin(&b, 1);
    uint32_t v = 0x01020304;
    ASSERT_NE(blob_attr_put(&b, 2, &v, 4), nullptr);
    ASSERT_NE(blob_attr_put(&b, 3, "abc", 4), nullptr);
    ASSERT_NE(blob_attr_put(&b, 9, nullptr, 0), nullptr);
    blob_nest_end(&b, c);
    blob_attr *nest = static_cast<blob_attr *>(blob_data(b.head));
    blob_attr_info info[4] = {};
    info[2] = {BLOB_ATTR_INT32, 0, 0, nullptr};
    info[3] = {BLOB_ATTR_INT32, 0, 0, nullptr}; // 4 bytes: passes
    blob_attr *tb[4];
    // Two matches: ids 2 and 3 both hold 4 bytes, which pass as INT32.
    EXPECT_EQ(blob_attr_parse(nest, tb, info, 4), 2);
    EXPECT_NE(tb[2], nullptr);
    info[3] = {BLOB_ATTR_INT64, 0, 0, nullptr};
    // Asking for INT64 makes id 3's 4 bytes fail, which leaves one match.
    EXPECT_EQ(blob_attr_parse(nest, tb, info, 4), 1);
    EXPECT_EQ(tb[3], nullptr);
    blob_attr *dup = blob_attr_dup(nest);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(blob_attr_equal(dup, nest));
    EXPECT_FALSE(blob_attr_equal(dup, nullptr));
    EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
    // The copy from blob_attr_dup is freed here with os_free.
    os_free(dup);
    // Two bytes are refused, and so is a null source. A 4-byte source, the root's own header, is
    // accepted.
    EXPECT_EQ(blob_attr_put_raw(&b, "ab", 2), nullptr);
    EXPECT_EQ(blob_attr_put_raw(&b, nullptr, 8), nullptr);
    EXPECT_NE(blob_attr_put_raw(&b, b.buf, 4), nullptr);
}

} // namespace
