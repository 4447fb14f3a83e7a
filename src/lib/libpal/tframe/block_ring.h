// Bounded set of equal blocks handed between a reader and its consumers (a thread taking them in
// order, or pool tasks returning them in any order). Blocks are made on demand up to the limit
// and recycled, so memory stays bounded whatever the range length.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "libpal/env/os_mem.h"

struct ring_block {
    uint8_t *data;
    uint32_t len; // bytes filled
    uint32_t idx; // block index inside the caller's range
    uint64_t off;
    void *owner;
};

class block_ring {
  public:
    block_ring(uint32_t block_size, uint32_t limit) noexcept;
    ~block_ring();
    block_ring(const block_ring &) = delete;
    block_ring &operator=(const block_ring &) = delete;

    // A free block, waiting for one when all are out; NULL when none can be made (no block
    // exists yet and memory ran out) or when stop is set.
    ring_block *take_free(const std::atomic<uint8_t> *stop) noexcept;
    // Queues a filled block for the in-order consumer.
    void put_filled(ring_block *b) noexcept;
    // The next filled block in order; NULL when stop is set.
    ring_block *take_filled(const std::atomic<uint8_t> *stop) noexcept;
    // Hands a block back after use.
    void give_back(ring_block *b) noexcept;
    // Waits until every block is back: true, or false when the limit ran out (-1: no limit)
    // or stop is set.
    bool wait_all_back(int32_t timeout_ms, const std::atomic<uint8_t> *stop) noexcept;
    // Wakes every waiter so that it reads its stop flag.
    void wake() noexcept;
    uint32_t block_size() const noexcept { return block_size_; }
    uint32_t made() noexcept;

  private:
    struct block_owner {
        ring_block rec{};
        std::unique_ptr<uint8_t, os_free_deleter> mem;
    };
    uint32_t block_size_;
    uint32_t limit_;
    uint32_t out_ = 0; // blocks taken and not given back
    std::mutex mx_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<block_owner>> all_;
    std::vector<ring_block *> free_;
    std::deque<ring_block *> filled_;
};
