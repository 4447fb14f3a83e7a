// Blocking FIFO: producers append to a locked write list, the one consumer drains a read list.
#pragma once

#include <cstdint>

struct queue;

// Called when the queue itself discards an item (delete, clear, close).
typedef void (*queue_free_fn)(void *user, void *item);

struct queue_param {
    void *user;
    uint32_t max_size;   // 0 = unbounded
    bool not_alloc_node; // items are list nodes themselves: their first word is the link
    queue_free_fn free_cb;
};

queue *queue_alloc(const queue_param *param) noexcept;
// 0, -1 (full after the wait, or no memory for a node), or the wait's result (-2 time-out).
int queue_push_wait(queue *q, void *item, int32_t timeout_ms) noexcept;
int queue_push(queue *q, void *item) noexcept;
// Single consumer. NULL when nothing arrived within the limit (-1 waits without end).
void *queue_pop_wait(queue *q, int32_t timeout_ms) noexcept;
void *queue_pop(queue *q) noexcept;
uint32_t queue_size(queue *q) noexcept;
bool queue_isfull(queue *q) noexcept;
bool queue_empty(queue *q) noexcept;
// Consumer side only (it walks the consumer's read list). 0 when found, -1 otherwise.
int queue_del(queue *q, void *item) noexcept;
int queue_clear(queue *q) noexcept;
int queue_close(queue *q) noexcept;
// Wakes a consumer blocked in queue_pop_wait without adding an item (it returns NULL).
void queue_wake(queue *q) noexcept;
