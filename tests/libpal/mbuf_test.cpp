/*
 * Tests two fixed-block buffers over one region. mbuf2 cuts the region into whole blocks and hands
 * them out in index order until none are left, and mbuf2_reset starts over from the first. mbuf is
 * a block queue: each write copies up to one block into the next free block, each read returns the
 * oldest block and its byte count, and a block written short keeps its length in short_len.
 * Drained mbuf blocks are not reused until mbuf_reset, and the wait variants take a timeout; a
 * writer and a reader thread pass 2000 numbered blocks through them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"

TEST(Mbuf2, HandsOutBlocksInOrder) {
    // Block sizes 1 and 0 are refused.
    EXPECT_EQ(mbuf2_init(2, 1), nullptr);
    EXPECT_EQ(mbuf2_init(100, 0), nullptr);
    // max_idx is the count of whole blocks: 100 / 30 = 3, and the last 10 bytes go unused.
    mbuf2 *m = mbuf2_init(100, 30); // 3 whole blocks, a region of 4
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->max_idx, 3u);
    uint8_t *prev = nullptr;
    for (uint32_t i = 0; i < 3; i++) {
        mbuf2_block *b = mbuf2_get_block(m);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->idx, i);
        // Block i starts at region + i * 30.
        EXPECT_EQ(b->addr, m->region + i * 30);
        if (prev) {
            EXPECT_EQ(static_cast<uint8_t *>(b->addr) - prev, 30);
        }
        prev = static_cast<uint8_t *>(b->addr);
        memset(b->addr, (int)i, 30);
    }
    // A fourth request finds no block left.
    EXPECT_EQ(mbuf2_get_block(m), nullptr);
    mbuf2_reset(m);
    mbuf2_block *b = mbuf2_get_block(m);
    ASSERT_NE(b, nullptr);
    // After reset the first block handed out is the region's start again.
    EXPECT_EQ(b->addr, m->region);
    mbuf2_exit(m);
}

TEST(Mbuf, WriteReadShortBlockAndChecks) {
    EXPECT_EQ(mbuf_init(2, 1), nullptr);
    EXPECT_EQ(mbuf_init(10, 0), nullptr);
    // A 10-byte region cannot hold one 16-byte block.
    EXPECT_EQ(mbuf_init(10, 16), nullptr); // fewer bytes than one block
    mbuf *m = mbuf_init(64, 16);
    ASSERT_NE(m, nullptr);
    // 64 / 16 = 4 blocks.
    EXPECT_EQ(m->count, 4u);
    char buf[16];
    // A NULL source, a zero length, or a length over the block size (17 > 16) is refused with -1.
    EXPECT_EQ(mbuf_write(m, nullptr, 4), -1);
    EXPECT_EQ(mbuf_write(m, "x", 0), -1);
    EXPECT_EQ(mbuf_write(m, "01234567890123456", 17), -1);
    // A read buffer smaller than a block (15) is refused; reading an empty queue with timeout 0
    // returns 0.
    EXPECT_EQ(mbuf_read_wait(m, buf, 15, 0), -1);
    EXPECT_EQ(mbuf_read_wait(m, nullptr, 16, 0), -1);
    EXPECT_EQ(mbuf_read_wait(m, buf, 16, 0), 0);
    ASSERT_EQ(mbuf_write(m, "0123456789abcdef", 16), 0);
    ASSERT_EQ(mbuf_write(m, "tail", 4), 0);
    // The 4-byte write fills only part of a block, which records its length so the read returns 4.
    EXPECT_EQ(m->short_len, 4u);
    EXPECT_EQ(mbuf_read_wait(m, buf, 16, 0), 16);
    EXPECT_EQ(std::string(buf, 16), "0123456789abcdef");
    EXPECT_EQ(mbuf_read_wait(m, buf, 16, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(mbuf_exit(m), 0);
    // Exit returns 0, and -1 for NULL.
    EXPECT_EQ(mbuf_exit(nullptr), -1);
}

// Drained blocks are not reused before a reset: writes stop at the end of the region instead of
// running past it.
TEST(Mbuf, WritePositionStaysInsideRegion) {
    // 48 / 16 = 3 blocks; three write-then-read cycles use each once.
    mbuf *m = mbuf_init(48, 16);
    ASSERT_NE(m, nullptr);
    char buf[16];
    for (int cycle = 0; cycle < 3; cycle++) {
        ASSERT_EQ(mbuf_write(m, "abcdefghijklmnop", 16), 0);
        ASSERT_EQ(mbuf_read_wait(m, buf, 16, 0), 16);
    }
    EXPECT_EQ(m->used, 0u);
    // used is back to 0 but no block is free: both writes fail, the waiting one after its timeout.
    EXPECT_EQ(mbuf_write(m, "abcdefghijklmnop", 16), -1);
    EXPECT_EQ(mbuf_write_wait(m, "abcdefghijklmnop", 16, 10), -1);
    // Reset makes the blocks writable again.
    mbuf_reset(m);
    EXPECT_EQ(mbuf_write(m, "abcdefghijklmnop", 16), 0);
    EXPECT_EQ(mbuf_read_wait(m, buf, 16, 0), 16);
    mbuf_exit(m);
}

TEST(Mbuf, FullQueueWaitsForReader) {
    // 32 / 16 = 2 blocks; two short writes fill both, so the third fails at once and with a zero
    // timeout.
    mbuf *m = mbuf_init(32, 16);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mbuf_write(m, "aaaa", 4), 0);
    ASSERT_EQ(mbuf_write(m, "bbbb", 4), 0);
    EXPECT_EQ(mbuf_write(m, "cccc", 4), -1);
    EXPECT_EQ(mbuf_write_wait(m, "cccc", 4, 0), -1);
    mbuf_exit(m);
}

TEST(Mbuf, WriterAndReaderThreads) {
    constexpr int kBlocks = 2000;
    // The region holds exactly 2000 blocks of 32 bytes, enough for every block since none are
    // reused before a reset.
    mbuf *m = mbuf_init((size_t)kBlocks * 32, 32);
    ASSERT_NE(m, nullptr);
    std::thread writer([&] {
        for (int i = 0; i < kBlocks; i++) {
            char b[32];
            int len = snprintf(b, sizeof b, "block-%d", i);
            // Retry until the write gets in within its 100 timeout.
            while (mbuf_write_wait(m, b, (uint32_t)len, 100) != 0) {
            }
        }
    });
    char buf[32];
    for (int i = 0; i < kBlocks; i++) {
        int64_t n;
        // A read returns 0 on timeout; retry until the next block arrives.
        while ((n = mbuf_read_wait(m, buf, sizeof buf, 100)) == 0) {
        }
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, (size_t)n), "block-" + std::to_string(i));
    }
    writer.join();
    // read_count counts the blocks read.
    EXPECT_EQ(m->read_count, (uint32_t)kBlocks);
    mbuf_exit(m);
}
