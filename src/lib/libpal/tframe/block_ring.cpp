// The block ring: free blocks made on demand up to the limit, filled blocks handed over in
// order or given back in any order, waits that end on a stop flag.

#include "libpal/tframe/block_ring.h"

#include <chrono>
#include <new>

namespace {

// A null flag never stops a wait. The acquire load pairs with the release store the owner makes
// before calling wake(), so a waiter that sees the flag also sees what was written before it.
bool ring_stopped(const std::atomic<uint8_t> *stop) {
    return stop && stop->load(std::memory_order_acquire) != 0;
}

} // namespace

// A limit of 0 becomes 1, so that at least one block can always be made.
block_ring::block_ring(uint32_t block_size, uint32_t limit) noexcept
    : block_size_(block_size), limit_(limit ? limit : 1) {}

block_ring::~block_ring() = default;

// Recycled blocks come first, and only then are new ones made below the limit. Every successful
// return raises out_, which only give_back lowers. That count is what wait_all_back waits on.
ring_block *block_ring::take_free(const std::atomic<uint8_t> *stop) noexcept {
    std::unique_lock<std::mutex> lk(mx_);
    for (;;) {
        if (ring_stopped(stop)) return nullptr;
        if (!free_.empty()) {
            ring_block *b = free_.back();
            free_.pop_back();
            out_++;
            return b;
        }
        if (all_.size() < limit_) {
            auto *o = new (std::nothrow) block_owner;
            uint8_t *mem = o ? static_cast<uint8_t *>(os_malloc(block_size_)) : nullptr;
            if (mem) {
                o->mem.reset(mem);
                o->rec.data = mem;
                all_.emplace_back(o);
                out_++;
                return &o->rec;
            }
            delete o;
            // Without memory for another block, wait for one of those already made.
            if (all_.empty()) return nullptr;
            // Example: the limit is 6, three blocks exist and the allocation fails. The limit
            // drops to 3, so later calls wait for a given-back block instead of trying to allocate
            // again.
            limit_ = uint32_t(all_.size());
        }
        // put_filled, give_back and wake all notify. The loop then checks the stop flag before
        // anything else.
        cv_.wait(lk);
    }
}

void block_ring::put_filled(ring_block *b) noexcept {
    {
        std::lock_guard<std::mutex> lk(mx_);
        filled_.push_back(b);
    }
    cv_.notify_all();
}

ring_block *block_ring::take_filled(const std::atomic<uint8_t> *stop) noexcept {
    std::unique_lock<std::mutex> lk(mx_);
    // A stop only ends the wait while the queue is empty, so blocks already queued are still
    // handed out after stop is set.
    cv_.wait(lk, [&] { return !filled_.empty() || ring_stopped(stop); });
    if (filled_.empty()) return nullptr;
    ring_block *b = filled_.front();
    filled_.pop_front();
    return b;
}

void block_ring::give_back(ring_block *b) noexcept {
    {
        std::lock_guard<std::mutex> lk(mx_);
        free_.push_back(b);
        out_--;
    }
    cv_.notify_all();
}

bool block_ring::wait_all_back(int32_t timeout_ms, const std::atomic<uint8_t> *stop) noexcept {
    std::unique_lock<std::mutex> lk(mx_);
    auto done = [&] { return out_ == 0 || ring_stopped(stop); };
    if (timeout_ms < 0)
        cv_.wait(lk, done);
    else
        cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), done);
    // The result depends only on out_, so a stop that comes after every block is back still gives
    // true.
    return out_ == 0;
}

void block_ring::wake() noexcept {
    { std::lock_guard<std::mutex> lk(mx_); }
    cv_.notify_all();
}

// The lock is needed because take_free grows all_ under the same mutex.
uint32_t block_ring::made() noexcept {
    std::lock_guard<std::mutex> lk(mx_);
    return uint32_t(all_.size());
}
