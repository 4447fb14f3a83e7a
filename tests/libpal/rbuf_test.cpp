/*
 * Exercises a ring of fixed-size slots, each holding a length prefix and up to BlockSize minus
 * that prefix of payload. Writes into a full ring overwrite the oldest block and count it as
 * dropped in the stats. Readers take one block, raw prefixed records (walked later with
 * rbuf_rec_iter), concatenated payloads, or a callback per block; rbuf_alloc_lock and rbuf_unlock
 * fill a slot in place. A deque model and a writer/reader thread pair check order, drops and byte
 * totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/rbuf.h"

namespace {

// Letters start at 'a' + i and wrap through the alphabet, so blocks differ by index: block(1, 3)
// is "bcd".
std::string block(int i, size_t len) {
    std::string s(len, 'a');
    for (size_t k = 0; k < len; k++)
        s[k] = (char)('a' + (i + k) % 26);
    return s;
}

// The callback passed to rbuf_read_each gets no user pointer, so collected payloads go to this
// global, which each test clears before use.
std::vector<std::string> g_each;
void collect(const void *p, uint32_t len) {
    g_each.emplace_back(static_cast<const char *>(p), len);
}

} // namespace

TEST(Rbuf, InitSizes) {
    // A payload of 3 needs a 2-byte prefix, making BlockSize 5 (slot size including the prefix),
    // and 10 / 5 gives 2 slots.
    rbuf *r = rbuf_init(10, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->MaxQueueSize, 2u);
    EXPECT_EQ(r->BlockSize, 5u);
    EXPECT_EQ(r->bs_byte, 2);
    EXPECT_EQ(rbuf_exit(r), 0);
    // Fewer than two slots, or a total below one slot, is refused; a 2-byte block size is refused
    // as well.
    EXPECT_EQ(rbuf_init(9, 3), nullptr); // 9 / 5 = 1 slot
    EXPECT_EQ(rbuf_init(2, 3), nullptr);
    EXPECT_EQ(rbuf_init(100, 2), nullptr);
    EXPECT_EQ(rbuf_exit(nullptr), -1);
    // A 65536-byte payload needs a 4-byte prefix (bs4 set), so each slot is 65540 bytes and 3 fit.
    r = rbuf_init(3 * 65540, 65536);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->bs_byte, 4);
    EXPECT_EQ(r->bs4, 1);
    EXPECT_EQ(r->MaxQueueSize, 3u);
    rbuf_exit(r);
}

TEST(Rbuf, FullRingDropsTheOldestBlock) {
    // A payload of 10 plus a 2-byte prefix makes 12-byte slots, so 48 bytes hold 4.
    rbuf *r = rbuf_init(4 * 12, 10);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->MaxQueueSize, 4u);
    for (int i = 1; i <= 5; i++) {
        std::string b = block(i, (size_t)i + 2);
        ASSERT_EQ(rbuf_write(r, b.data(), (uint32_t)b.size()), 0);
    }
    // Payloads of 3 to 7 bytes: the fifth write overwrites the 3-byte first block, giving one
    // dropped block and 3 dropped bytes, while pending counts only the 22 payload bytes still
    // held.
    EXPECT_TRUE(rbuf_is_full(r));
    EXPECT_TRUE(rbuf_has_drops(r));
    EXPECT_EQ(rbuf_get_drop_count(r), 1u);
    rbuf_stat st;
    ASSERT_EQ(rbuf_get_stat(r, &st), 0);
    EXPECT_EQ(st.blocks_dropped, 1u);
    EXPECT_EQ(st.bytes_dropped, 3u);
    EXPECT_EQ(st.blocks_in, 5u);
    EXPECT_EQ(st.bytes_in, 3u + 4 + 5 + 6 + 7);
    EXPECT_EQ(rbuf_pending(r), 4 + 5 + 6 + 7);
    char buf[10];
    for (int i = 2; i <= 5; i++) {
        int64_t n = rbuf_read(r, buf, sizeof buf);
        ASSERT_EQ(n, i + 2);
        EXPECT_EQ(std::string(buf, (size_t)n), block(i, (size_t)i + 2));
    }
    EXPECT_EQ(rbuf_read(r, buf, sizeof buf), 0);
    EXPECT_TRUE(rbuf_is_empty(r));
    EXPECT_EQ(rbuf_pending(r), 0);
    ASSERT_EQ(rbuf_get_stat(r, &st), 0);
    EXPECT_EQ(st.bytes_out, 4u + 5 + 6 + 7);
    // At least 4, because the final empty read may also be counted.
    EXPECT_GE(st.read_calls, 4u);
    // Clearing also resets the statistics, not just the data.
    rbuf_clear(r);
    ASSERT_EQ(rbuf_get_stat(r, &st), 0);
    EXPECT_EQ(st.bytes_in + st.blocks_dropped + st.read_calls, 0u);
    rbuf_exit(r);
}

TEST(Rbuf, ReadBlocksKeepsPrefixes) {
    // 100 / (8 + 2) gives ten 10-byte slots.
    rbuf *r = rbuf_init(100, 8);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(rbuf_write(r, "abc", 3), 0);
    ASSERT_EQ(rbuf_write(r, "defgh", 5), 0);
    char buf[64];
    // Room must hold at least one whole slot (10 bytes); with exactly one slot, one record is
    // copied: a little-endian 2-byte length, then the payload.
    EXPECT_EQ(rbuf_read_blocks(r, buf, 9), -1); // below one slot
    EXPECT_EQ(rbuf_read_blocks(r, buf, 10), 5); // exactly one slot: one record
    EXPECT_EQ(memcmp(buf,
                     "\x03\x00"
                     "abc",
                     5),
              0);
    ASSERT_EQ(rbuf_write(r, "ij", 2), 0);
    // Two records remain: 2 + 5 and 2 + 2 bytes.
    int64_t n = rbuf_read_blocks(r, buf, sizeof buf);
    EXPECT_EQ(n, 7 + 4);
    rbuf_rec_iter it;
    rbuf_rec_iter_init(&it, buf, (size_t)n);
    uint32_t len = 0;
    const void *p = rbuf_rec_next(&it, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((const char *)p, len), "defgh");
    p = rbuf_rec_next(&it, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((const char *)p, len), "ij");
    EXPECT_EQ(rbuf_rec_next(&it, &len), nullptr);
    // A truncated record is not returned.
    rbuf_rec_iter_init(&it, buf, 5);
    EXPECT_EQ(rbuf_rec_next(&it, &len), nullptr);
    rbuf_exit(r);
}

TEST(Rbuf, PayloadsEachAndChecks) {
    rbuf *r = rbuf_init(100, 8);
    ASSERT_NE(r, nullptr);
    char buf[64];
    // Writes reject a null pointer, zero length or a payload above 8 bytes; reads need room for
    // one whole block and return 0 when nothing is waiting.
    EXPECT_EQ(rbuf_write(r, nullptr, 3), -1);
    EXPECT_EQ(rbuf_write(r, "123456789", 9), -1); // above the block size
    EXPECT_EQ(rbuf_write(r, "x", 0), -1);
    EXPECT_EQ(rbuf_read(r, buf, 7), -1); // room below one block
    EXPECT_EQ(rbuf_read(r, nullptr, 64), -1);
    EXPECT_EQ(rbuf_read(r, buf, 8), 0); // nothing waiting
    for (const char *s : {"one", "two", "three"})
        ASSERT_EQ(rbuf_write(r, s, (uint32_t)strlen(s)), 0);
    // Payloads are taken while the room left holds a whole block (8 bytes).
    EXPECT_EQ(rbuf_read_payloads(r, buf, 12), 6);
    EXPECT_EQ(std::string(buf, 6), "onetwo");
    ASSERT_EQ(rbuf_write(r, "four", 4), 0);
    g_each.clear();
    // rbuf_read_each drains every remaining block in order through the callback.
    EXPECT_EQ(rbuf_read_each(r, collect), 0);
    ASSERT_EQ(g_each.size(), 2u);
    EXPECT_EQ(g_each[0], "three");
    EXPECT_EQ(g_each[1], "four");
    EXPECT_EQ(rbuf_pending(r), 0);
    rbuf_exit(r);
}

TEST(Rbuf, AllocLockFillsInPlace) {
    rbuf *r = rbuf_init(64, 16);
    ASSERT_NE(r, nullptr);
    // Sizes above the 16-byte payload or of zero get no slot.
    EXPECT_EQ(rbuf_alloc_lock(r, 17), nullptr);
    EXPECT_EQ(rbuf_alloc_lock(r, 0), nullptr);
    // The slot stays locked until rbuf_unlock, and only then is it counted as pending.
    char *p = static_cast<char *>(rbuf_alloc_lock(r, 5));
    ASSERT_NE(p, nullptr);
    memcpy(p, "hello", 5);
    rbuf_unlock(r);
    EXPECT_EQ(rbuf_pending(r), 5);
    char buf[16];
    // Data is already waiting, so the wait returns it at once.
    EXPECT_EQ(rbuf_read_wait(r, buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    rbuf_exit(r);
}

// Random writes and reads against a deque model that drops from the front.
TEST(Rbuf, RandomOperationsMatchModel) {
    std::mt19937 rng(11);
    // Block 32 plus a 2-byte prefix makes 34-byte slots, so there are 7 slots, the same capacity
    // as the model.
    rbuf *r = rbuf_init(7 * 34, 32);
    ASSERT_NE(r, nullptr);
    std::deque<std::string> model;
    uint64_t dropped = 0;
    char buf[256];
    for (int i = 0; i < 5000; i++) {
        int op = (int)(rng() % 4);
        if (op < 2) {
            std::string b = block(i, 1 + rng() % 32);
            ASSERT_EQ(rbuf_write(r, b.data(), (uint32_t)b.size()), 0);
            // A write into a full ring drops the oldest block, so the model pops its front and the
            // expected drop count grows.
            if (model.size() == 7) {
                model.pop_front();
                dropped++;
            }
            model.push_back(b);
        } else if (op == 2) {
            int64_t n = rbuf_read(r, buf, 32);
            if (model.empty()) {
                ASSERT_EQ(n, 0);
            } else {
                ASSERT_EQ(std::string(buf, (size_t)n), model.front());
                model.pop_front();
            }
        } else {
            // Room is always at least one 34-byte slot, and records are taken while a whole slot
            // still fits in what is left.
            size_t room = 34 + rng() % 200;
            int64_t n = rbuf_read_blocks(r, buf, room);
            std::string expect;
            while (!model.empty() && room - expect.size() >= 34) {
                const std::string &f = model.front();
                // A record is the little-endian 2-byte length, whose high byte is 0 since payloads
                // are at most 32, followed by the payload.
                expect += (char)f.size();
                expect += (char)0;
                expect += f;
                model.pop_front();
            }
            ASSERT_EQ(std::string(buf, (size_t)std::max<int64_t>(n, 0)), expect);
        }
        ASSERT_EQ(rbuf_get_drop_count(r), dropped);
    }
    rbuf_exit(r);
}

// One writer, one reader: every block arrives once, in order, or is counted as dropped.
TEST(Rbuf, WriterAndReaderThreads) {
    // Sixteen 66-byte slots for payloads of up to 64 bytes.
    rbuf *r = rbuf_init(16 * 66, 64);
    ASSERT_NE(r, nullptr);
    constexpr int kBlocks = 20000;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
        for (int i = 0; i < kBlocks; i++) {
            char b[64];
            // Each payload is the 8-digit index, a '-' and i % 40 fill letters, so its length is 9
            // + i % 40.
            int len = snprintf(b, sizeof b, "%08d-", i);
            memset(b + len, 'a' + i % 26, (size_t)(i % 40));
            // Waiting writes may still time out when the reader is slow; count what went in.
            int rc = i % 2 ? rbuf_write(r, b, (uint32_t)(len + i % 40))
                           : rbuf_write_wait(r, b, (uint32_t)(len + i % 40), 100);
            if (rc == 0) written++;
        }
        done = true;
    });
    int last = -1;
    uint64_t got = 0;
    char buf[64];
    while (true) {
        // Strictly rising indices prove order and no duplicates; the loop ends only once the
        // writer has finished and the ring is empty.
        int64_t n = rbuf_read_wait(r, buf, sizeof buf, 10);
        if (n > 0) {
            int i = atoi(buf);
            ASSERT_GT(i, last);
            ASSERT_EQ(n, 9 + i % 40);
            last = i;
            got++;
        } else if (done && rbuf_is_empty(r)) {
            break;
        }
    }
    writer.join();
    rbuf_stat st;
    ASSERT_EQ(rbuf_get_stat(r, &st), 0);
    EXPECT_EQ(st.blocks_in, written.load());
    EXPECT_GT(written.load(), (uint64_t)kBlocks / 2);
    // Every accepted block was either read or dropped, and the byte totals balance the same way.
    EXPECT_EQ(got + st.blocks_dropped, st.blocks_in);
    EXPECT_EQ(st.bytes_out + st.bytes_dropped, st.bytes_in);
    EXPECT_EQ(rbuf_pending(r), 0);
    rbuf_exit(r);
}
