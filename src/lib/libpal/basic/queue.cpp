// The blocking queue: producers append under the lock, the consumer swaps the write list for
// its read list and drains it without the lock, waits end on an event or a time limit.

#include "libpal/basic/queue.h"

#include <atomic>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/pl_assert.h"

namespace {

// Items of a not_alloc_node queue start with this link word.
struct qnode {
    // In a not_alloc_node queue the caller's item is itself the node, so only next is used there
    // and item is never read.
    qnode *next;
    void *item;
};

} // namespace

struct queue {
    queue_free_fn free_cb;
    void *user;
    qnode *write_head; // producers append here, under mx
    qnode *write_tail;
    qnode *read_head; // the consumer's own list
    uint32_t max_size;
    // Atomic so the size queries and the fast checks at the top of push and pop can read it
    // without mx.
    std::atomic<uint32_t> count;
    mutex mx;
    pcond *not_empty;
    pcond *not_full;
    // From queue_param: the items are the nodes themselves, so the queue neither allocates nor
    // frees them, nor calls free_cb on them.
    bool not_alloc_node;
    // Spent wrapper nodes: the consumer collects them without the lock and hands them back to
    // the free list when it next takes the lock, so steady traffic allocates no nodes.
    qnode *spent;
    // Recycled wrappers, handed out by push under mx before any new allocation.
    qnode *free_nodes;
};

namespace {

inline qnode *as_node(void *item) {
    return static_cast<qnode *>(item);
}

void free_chain(qnode *n) {
    while (n) {
        qnode *next = n->next;
        os_free(n);
        n = next;
    }
}

// Frees wrapper nodes and passes their items to free_cb when call_cb is set; for not_alloc_node
// queues it only walks the chain, since those nodes belong to the caller.
void release_nodes(queue *q, qnode *head, bool call_cb) {
    while (head) {
        qnode *next = head->next;
        void *item = q->not_alloc_node ? static_cast<void *>(head) : head->item;
        if (!q->not_alloc_node) {
            if (call_cb && q->free_cb) q->free_cb(q->user, item);
            os_free(head);
        }
        head = next;
    }
}

} // namespace

queue *queue_alloc(const queue_param *param) noexcept {
    auto *q = static_cast<queue *>(os_malloc0(sizeof(queue)));
    if (!q) return nullptr;
    // Placement new puts the atomic count and other members in a known state inside the os_malloc0
    // block; the matching explicit destructor runs before os_free.
    new (q) queue{};
    if (param) {
        q->user = param->user;
        q->max_size = param->max_size;
        q->not_alloc_node = param->not_alloc_node;
        q->free_cb = param->free_cb;
    }
    q->not_empty = pcond_new();
    q->not_full = pcond_new();
    // Any failed piece undoes the pieces created so far before the block is released.
    if (!q->not_empty || !q->not_full || mutex_init_in_place(&q->mx) != 0) {
        if (q->not_empty) pcond_free(q->not_empty);
        if (q->not_full) pcond_free(q->not_full);
        q->~queue();
        os_free(q);
        return nullptr;
    }
    return q;
}

int queue_push_wait(queue *hq, void *node, int32_t timeout_ms) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    pl_assert_msg(node != NULL, "node!=NULL");
    queue *q = hq;
    // Fast check without the lock; with a nonzero timeout it waits once on not_full and checks
    // again, failing with -1 if still full or with pcond_wait's negative result.
    if (q->max_size && q->count.load(std::memory_order_acquire) >= q->max_size) {
        if (timeout_ms != 0) {
            int r = pcond_wait(q->not_full, timeout_ms);
            if (r < 0) return r;
        }
        if (q->count.load(std::memory_order_acquire) >= q->max_size) return -1;
    }
    qnode *n;
    mutex_lock(&q->mx);
    // Checked again under the lock: producers that passed the unlocked check together must
    // not take the queue beyond its maximum.
    if (q->max_size && q->count.load(std::memory_order_acquire) >= q->max_size) {
        mutex_unlock(&q->mx);
        return -1;
    }
    // Caller-owned node: its link word is reset and it is appended as is.
    if (q->not_alloc_node) {
        n = as_node(node);
        n->next = nullptr;
    } else {
        // Reuses a wrapper from free_nodes before allocating one.
        n = q->free_nodes;
        if (n) {
            q->free_nodes = n->next;
        } else {
            n = static_cast<qnode *>(os_malloc(sizeof(qnode)));
            if (!n) {
                mutex_unlock(&q->mx);
                return -1;
            }
        }
        n->next = nullptr;
        n->item = node;
    }
    if (!q->write_head)
        q->write_head = n;
    else
        q->write_tail->next = n;
    q->write_tail = n;
    // Counted only after the node is linked, so a consumer that sees count above zero finds the
    // node once it takes mx.
    q->count.fetch_add(1, std::memory_order_acq_rel);
    mutex_unlock(&q->mx);
    pcond_signal(q->not_empty);
    return 0;
}

int queue_push(queue *hq, void *item) noexcept {
    return queue_push_wait(hq, item, 0);
}

void *queue_pop_wait(queue *hq, int32_t timeout_ms) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    queue *q = hq;
    // Empty at first: with no timeout it returns NULL at once, otherwise it waits once on
    // not_empty and gives NULL if still empty.
    if (q->count.load(std::memory_order_acquire) == 0) {
        if (timeout_ms == 0) return nullptr;
        if (pcond_wait(q->not_empty, timeout_ms) < 0) return nullptr;
        if (q->count.load(std::memory_order_acquire) == 0) return nullptr;
    }
    // When the consumer's own list is empty, the whole write list is taken in one step under mx,
    // so later pops need no lock until it drains; spent wrappers move to free_nodes in the same
    // hold.
    if (!q->read_head) {
        mutex_lock(&q->mx);
        q->read_head = q->write_head;
        q->write_head = q->write_tail = nullptr;
        if (q->spent) {
            qnode *last = q->spent;
            while (last->next)
                last = last->next;
            last->next = q->free_nodes;
            q->free_nodes = q->spent;
            q->spent = nullptr;
        }
        mutex_unlock(&q->mx);
        if (!q->read_head) return nullptr;
    }
    qnode *n = q->read_head;
    q->read_head = n->next;
    void *item;
    if (q->not_alloc_node) {
        item = n;
    } else {
        item = n->item;
        // The wrapper is kept on spent, touched only by pop, until the next locked refill moves it
        // to free_nodes.
        n->next = q->spent;
        q->spent = n;
    }
    q->count.fetch_sub(1, std::memory_order_acq_rel);
    // not_full is signalled only for bounded queues, the only ones whose producers wait.
    if (q->max_size) pcond_signal(q->not_full);
    return item;
}

void *queue_pop(queue *hq) noexcept {
    return queue_pop_wait(hq, 0);
}

uint32_t queue_size(queue *hq) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    return hq->count.load(std::memory_order_acquire);
}

bool queue_isfull(queue *hq) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    return hq->max_size && hq->count.load(std::memory_order_acquire) >= hq->max_size;
}

bool queue_empty(queue *hq) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    return hq->count.load(std::memory_order_acquire) == 0;
}

// Searches the write list, then the consumer's read list, for the first wrapper holding item; a
// match goes to free_cb and its wrapper is freed, and -1 means not found.
int queue_del(queue *hq, void *item) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    queue *ctx = hq;
    pl_assert_msg(!ctx->not_alloc_node, "ctx->not_alloc_node == FALSE");
    mutex_guard lk(&ctx->mx);
    qnode *prev = nullptr;
    for (qnode *n = ctx->write_head; n; prev = n, n = n->next) {
        if (n->item != item) continue;
        if (prev)
            prev->next = n->next;
        else
            ctx->write_head = n->next;
        // Removing the last node moves the tail back to prev, which is null when the list became
        // empty.
        if (ctx->write_tail == n) ctx->write_tail = prev;
        if (ctx->free_cb) ctx->free_cb(ctx->user, item);
        os_free(n);
        ctx->count.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    prev = nullptr;
    for (qnode *n = ctx->read_head; n; prev = n, n = n->next) {
        if (n->item != item) continue;
        if (prev)
            prev->next = n->next;
        else
            ctx->read_head = n->next;
        if (ctx->free_cb) ctx->free_cb(ctx->user, item);
        os_free(n);
        ctx->count.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    return -1;
}

// Queued items go to free_cb; wrappers on spent and free_nodes are kept for reuse.
int queue_clear(queue *hq) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    queue *q = hq;
    {
        mutex_guard lk(&q->mx);
        release_nodes(q, q->write_head, true);
        release_nodes(q, q->read_head, true);
        q->write_head = q->write_tail = q->read_head = nullptr;
        q->count.store(0, std::memory_order_release);
    }
    pcond_reset(q->not_empty);
    pcond_reset(q->not_full);
    return 0;
}

// Clears first so queued items reach free_cb, then frees the recycled wrappers, the mutex and both
// events; the queue cannot be used afterwards.
int queue_close(queue *hq) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    queue *q = hq;
    queue_clear(q);
    free_chain(q->spent);
    free_chain(q->free_nodes);
    mutex_destroy_in_place(&q->mx);
    pcond_free(q->not_empty);
    pcond_free(q->not_full);
    q->~queue();
    os_free(q);
    return 0;
}

// Signals not_empty without adding an item, so a pop waiting in queue_pop_wait returns; it then
// finds count zero and gives NULL.
void queue_wake(queue *hq) noexcept {
    pl_assert_msg(hq != NULL, "hq!=NULL");
    pcond_signal(hq->not_empty);
}

#undef ASSERT_TEXT
