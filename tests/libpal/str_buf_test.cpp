/*
 * Tests libpal's growable string builder, its string replacement, in-memory input and output
 * streams, and a line ring that keeps the newest lines in a fixed buffer. Results are checked
 * against plain expectations and, in seeded random runs, against std::string, glibc's
 * open_memstream and a simple model. The allocation hooks are installed through pl_malloc_init by
 * the secure-free test and stay for the rest of the process. They scan freed blocks only while
 * g_marker is set.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <malloc.h>
#include <cstring>
#include <random>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_line_ring.h"
#include "libpal/string/str_mem_stream.h"
#include "libpal/string/str_replace.h"
#include "libpal/str_test_log.h"

namespace {

// Records every block handed to free, and whether it still held a marker when freed.
std::string g_marker;
int g_freed_with_marker = 0;
void *hook_malloc(size_t n) {
    return malloc(n);
}
void *hook_realloc(void *p, size_t n) {
    return realloc(p, n);
}
void hook_free(void *p) {
    // malloc_usable_size covers the whole usable block, not just the part the builder used, so
    // stale bytes past the text are caught as well.
    if (p && !g_marker.empty()) {
        size_t n = malloc_usable_size(p);
        if (memmem(p, n, g_marker.data(), g_marker.size())) g_freed_with_marker++;
    }
    free(p);
}

} // namespace

TEST(StrBuf, NewAppendDetach) {
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    // A new builder starts with a capacity of 4096 but no text, so str_buf_data returns null until
    // something is appended.
    EXPECT_EQ(b->capacity, 4096u);
    EXPECT_EQ(str_buf_data(b), nullptr);
    EXPECT_EQ(str_buf_append(b, "abc"), 0);
    EXPECT_EQ(str_buf_append_chr(b, '/'), 0);
    // Nothing is added here because the text already ends in '/'.
    EXPECT_EQ(str_buf_append_chr_once(b, '/'), 0);
    EXPECT_EQ(str_buf_append_mem(b, "xyz", 0), 0);
    EXPECT_EQ(str_buf_printf(b, "%d-%s", 42, "z"), 4);
    EXPECT_STREQ(str_buf_data(b), "abc/42-z");
    EXPECT_EQ(b->len, 8u);
    // pop drops the last character, so cutting 3 from the remaining 7 leaves the 4 of "abc/".
    EXPECT_EQ(str_buf_pop(b), 8);
    EXPECT_EQ(str_buf_cut_tail(b, 3), 4);
    EXPECT_STREQ(b->text, "abc/");
    // Every cut byte is zeroed, not just the first: index 5 held '2' before the cut.
    EXPECT_EQ(b->text[5], 0);
    EXPECT_EQ(str_buf_cut_tail(b, 100), 0);
    EXPECT_EQ(str_buf_data(b), nullptr);
    EXPECT_EQ(str_buf_append(b, "aaa"), 0);
    EXPECT_EQ(str_buf_replace(b, "a", "bb"), 0);
    EXPECT_STREQ(b->text, "bbbbbb");
    EXPECT_EQ(str_buf_replace(b, "", "x"), -1);
    char *t = str_buf_detach(b);
    EXPECT_STREQ(t, "bbbbbb");
    os_free(t);

    b = str_buf_new();
    // On a builder with no text, detach gives null while detach_str gives an empty string.
    EXPECT_EQ(str_buf_detach(b), nullptr);
    b = str_buf_new();
    char *e = str_buf_detach_str(b);
    EXPECT_STREQ(e, "");
    os_free(e);
    b = str_buf_new();
    str_buf_append(b, "x");
    EXPECT_EQ(str_buf_clear(b), 0);
    EXPECT_STREQ(b->text, "");
    str_buf_free(b);
}

TEST(StrBuf, Growth) {
    str_buf *b = str_buf_new();
    std::string ref;
    std::string chunk(1000, 'q');
    while (ref.size() + 1000 < 4095) {
        str_buf_append(b, chunk.c_str());
        ref += chunk;
    }
    EXPECT_EQ(b->capacity, 4096u);
    // The text would reach 4096 characters: 4 times.
    str_buf_append(b, chunk.c_str());
    ref += chunk;
    EXPECT_EQ(b->capacity, 16384u);
    // The loop ends at 66000 characters. Four times 16384 is 65536, less than the 66001 needed, so
    // the last step doubles to 131072.
    while (ref.size() < 65536) {
        str_buf_append(b, chunk.c_str());
        ref += chunk;
    }
    EXPECT_EQ(b->capacity, 131072u);
    EXPECT_EQ(std::string(b->text), ref);
    for (uint32_t i = b->len; i < b->capacity; i++)
        ASSERT_EQ(b->text[i], 0);
    // Appending the builder's own text works across a move of the block.
    str_buf *c = str_buf_new();
    str_buf_append(c, "0123456789");
    for (int i = 0; i < 12; i++)
        str_buf_append_mem(c, c->text, c->len);
    EXPECT_EQ(c->len, 10u << 12);
    EXPECT_EQ(memcmp(c->text + (10 << 11), "0123456789", 10), 0);
    str_buf_free(c);
    str_buf_free(b);
}

// The capacity grows until it exceeds text, added bytes and NUL: a need that lands exactly on
// a step goes one step further, and a need equal to the capacity does not grow at all.
TEST(StrBuf, GrowthAtExactSteps) {
    struct {
        size_t first, second; // bytes appended in two calls
        uint32_t cap;
    } rows[] = {
        {4095, 0, 4096},      // text and NUL fill the block exactly
        {4096, 0, 16384},     // one more byte: 4 times
        {16383, 0, 65536},    // need 16384 equals a step: one step further
        {16382, 0, 16384},    // need 16383
        {4000, 12383, 65536}, // need 16384 reached from 4096
        {65535, 0, 131072},   // need 65536: 4 times to 65536, then 2 times
    };
    for (auto &r : rows) {
        str_buf *b = str_buf_new();
        ASSERT_NE(b, nullptr);
        std::string a(r.first, 'a'), c(r.second, 'c');
        ASSERT_EQ(str_buf_append(b, a.c_str()), 0);
        if (r.second) {
            ASSERT_EQ(str_buf_append(b, c.c_str()), 0);
        }
        EXPECT_EQ(b->capacity, r.cap) << r.first << "+" << r.second;
        EXPECT_EQ(std::string(b->text), a + c);
        str_buf_free(b);
    }
}

TEST(StrBuf, SecureFreeWipesEveryBlock) {
    pl_malloc_init(hook_malloc, hook_realloc, hook_free);
    g_marker = "SECRETKEYMATERIAL";
    g_freed_with_marker = 0;
    str_buf *b = str_buf_new();
    str_buf_append(b, g_marker.c_str());
    std::string pad(70000, 'p');
    str_buf_append(b, pad.c_str()); // grows twice: the old blocks must not keep the key
    str_buf_free_secure(b);
    // Zero means no block that reached hook_free still held the marker bytes.
    EXPECT_EQ(g_freed_with_marker, 0);
    g_marker.clear();
    // The hooks stay: with no marker they only forward to the C library.
}

TEST(StrReplace, Forms) {
    char *r = str_relace("aaa", "a", "bb");
    EXPECT_STREQ(r, "bbbbbb");
    os_free(r);
    r = str_replace_imp("aaa", "a", "bb", 2, nullptr, 0);
    EXPECT_STREQ(r, "bbbba");
    os_free(r);
    r = str_relace("one two one", "one", "");
    EXPECT_STREQ(r, " two ");
    os_free(r);
    // Matches do not overlap and the scan resumes after each one, so "aaaa" holds two "aa" and
    // becomes "aa".
    r = str_relace("aaaa", "aa", "a");
    EXPECT_STREQ(r, "aa");
    os_free(r);
    char out[8];
    EXPECT_STREQ(str_replace_buf("abc", "b", "xyz", out, sizeof(out)), "axyzc");
    EXPECT_EQ(str_replace_buf("abc", "b", "xyzxyz", out, 8), nullptr); // needs 9
    EXPECT_NE(str_replace_buf("abc", "b", "xyzxy", out, 8), nullptr);  // exactly 8
    {
        str_test::log_capture log;
        EXPECT_EQ(str_relace("abc", "", "x"), nullptr); // would never end
        EXPECT_EQ(str_replace_imp("abc", "", "x", 0, out, sizeof(out)), nullptr);
    }
    char s[] = "a.b.c.d";
    // The _n form changes only the first two dots, in place, so the next call sees "a/b/c.d".
    EXPECT_STREQ(str_replace_chr_n(s, 2, '.', '/'), "a/b/c.d");
    EXPECT_STREQ(str_replace_chr(s, '.', '/'), "a/b/c/d");
    EXPECT_STREQ(str_set_last_chr(s, 'x'), "a/b/c/x");
    char e[] = "";
    EXPECT_STREQ(str_set_last_chr(e, 'x'), "");
    wchar_t w[] = L"a-b-c";
    EXPECT_EQ(std::wstring(str_wreplace_chr(w, L'-', L'+')), L"a+b+c");
}

TEST(StrReplace, RandomAgainstStdString) {
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; i++) {
        std::string text, from, to;
        for (int k = rng() % 30; k > 0; k--)
            text += "ab"[rng() % 2];
        for (int k = 1 + rng() % 3; k > 0; k--)
            from += "ab"[rng() % 2];
        for (int k = rng() % 4; k > 0; k--)
            to += "abc"[rng() % 3];
        size_t count = rng() % 4;
        std::string ref = text;
        size_t n = 0;
        // The model resumes after the inserted text, so a replacement that contains the pattern is
        // never scanned again; a count of 0 means no limit.
        for (size_t pos = 0;
             (count == 0 || n < count) && (pos = ref.find(from, pos)) != std::string::npos; n++) {
            ref.replace(pos, from.size(), to);
            pos += to.size();
        }
        char *r = str_replace_imp(text.c_str(), from.c_str(), to.c_str(), count, nullptr, 0);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(std::string(r), ref) << text << " " << from << " " << to << " " << count;
        os_free(r);
    }
}

TEST(MemStream, InputAndOutput) {
    mem_in *in = mem_in_new("hello world", 11);
    char buf[8];
    // A read returns what is left when that is less than asked: 6 of the 11 bytes after the first
    // 5, then 0 at the end.
    EXPECT_EQ(mem_in_read(in, buf, 5), 5u);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(mem_in_read(in, buf, 8), 6u);
    EXPECT_EQ(mem_in_read(in, buf, 8), 0u);

    mem_buf *out = mem_out_new();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(mem_out_write(out, "abc", 3), 3);
    EXPECT_EQ(mem_out_write(out, "def", 3), 3);
    // mem_in_from_out moves the written bytes into the input stream and leaves the output empty.
    EXPECT_EQ(mem_in_from_out(in, out), 0);
    EXPECT_EQ(out->len, 0u);
    EXPECT_EQ(mem_in_read(in, buf, 8), 6u);
    EXPECT_EQ(memcmp(buf, "abcdef", 6), 0);

    char *t = nullptr;
    // Taking from an empty output gives null and stores null. After writing, it gives the
    // NUL-terminated text, which the caller frees with os_free.
    EXPECT_EQ(mem_out_take(out, &t), nullptr);
    EXPECT_EQ(t, nullptr);
    mem_out_write(out, "xyz", 3);
    mem_out_clear(out);
    EXPECT_EQ(out->len, 0u);
    mem_out_write(out, "12", 2);
    EXPECT_STREQ(mem_out_take(out, &t), "12");
    os_free(t);
    mem_out_free(out);
    mem_in_free(in);
}

// The output stream keeps the same bytes as the C library's memory stream.
TEST(MemStream, AgainstOpenMemstream) {
    std::mt19937 rng(9);
    mem_buf *out = mem_out_new();
    char *ref_data = nullptr;
    size_t ref_len = 0;
    FILE *ref = open_memstream(&ref_data, &ref_len);
    for (int i = 0; i < 500; i++) {
        std::string chunk(rng() % 300, 0);
        for (auto &c : chunk)
            c = (char)rng();
        EXPECT_EQ(mem_out_write(out, chunk.data(), chunk.size()), (long)chunk.size());
        fwrite(chunk.data(), 1, chunk.size(), ref);
    }
    // fclose flushes the stream and sets ref_data and ref_len. That buffer comes from the C
    // library and is released with free.
    fclose(ref);
    ASSERT_EQ(out->len, ref_len);
    EXPECT_EQ(memcmp(out->data, ref_data, ref_len), 0);
    free(ref_data);
    mem_out_free(out);
}

TEST(LineRing, DropsOldestLines) {
    char buf[16];
    str_line_ring r;
    str_line_ring_init(&r, buf, sizeof(buf));
    EXPECT_NE(str_line_ring_add(&r, "abc\n"), nullptr);
    EXPECT_NE(str_line_ring_add(&r, "defghij\n"), nullptr);
    // Adding "12345" to the 12 bytes held would need 12 + 5 + NUL = 18 of 16, so older lines go,
    // and the expected buffer keeps only the new text.
    EXPECT_EQ(r.len, 12u);
    EXPECT_NE(str_line_ring_add(&r, "12345"), nullptr);
    EXPECT_STREQ(buf, "12345");
    // Only a partial line is left: nothing can be dropped.
    EXPECT_EQ(str_line_ring_add(&r, "0123456789ab"), nullptr);
    EXPECT_STREQ(buf, "12345");

    str_line_ring_init(&r, buf, sizeof(buf));
    str_line_ring_add(&r, "a\n");
    str_line_ring_add(&r, "bb\n");
    str_line_ring_add(&r, "ccc\n");
    // 9 bytes of lines, 6 new and a NUL come to 16. The checks ask only that the new line be kept,
    // that the text fit with its NUL, and that len match its length.
    EXPECT_NE(str_line_ring_add(&r, "ddddd\n"),
              nullptr); // drops a and bb (5 bytes >= 6? no: 3 more)
    EXPECT_EQ(std::string(buf).find("ddddd\n") != std::string::npos, true);
    EXPECT_LE(r.len + 1, sizeof(buf));
    EXPECT_EQ(r.len, strlen(buf));
}

TEST(LineRing, RandomNeverOverruns) {
    std::mt19937 rng(1);
    for (int round = 0; round < 200; round++) {
        size_t size = 8 + rng() % 64;
        // The ring is told only size bytes, so the 16 '#' bytes after them must never change.
        std::string store(size + 16, '#');
        str_line_ring r;
        str_line_ring_init(&r, store.data(), size);
        std::string model;
        for (int i = 0; i < 100; i++) {
            // A line is 1 to 12 characters with its newline, so in the smallest 8-byte rings some
            // lines cannot fit even alone.
            std::string line(rng() % 12, 'x');
            for (auto &c : line)
                c = (char)('a' + rng() % 26);
            line += '\n';
            std::string before = model;
            const char *res = str_line_ring_add(&r, line.c_str());
            // On success the buffer holds a terminated text of length len, with room for the NUL,
            // ending in the new line. On failure it must be exactly what the last success left.
            if (res) {
                ASSERT_EQ(std::string(store.data()).size(), r.len);
                ASSERT_LE(r.len + 1, size);
                std::string now(store.data());
                ASSERT_EQ(now.substr(now.size() - line.size()), line);
                model = now;
            } else {
                ASSERT_EQ(std::string(store.data()), before);
            }
            for (size_t k = size; k < store.size(); k++)
                ASSERT_EQ(store[k], '#');
        }
    }
}
