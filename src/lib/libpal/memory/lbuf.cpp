// The item pool: items allocated with a header linking them into the pool's list, init and
// free callbacks, and a walk under the pool's mutex that may free the current item.

#include "libpal/memory/lbuf.h"

#include <cstring>
#include <new>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/os/pl_assert.h"

namespace {

// Every item is one allocation: this header, then the user area (kept max_align_t aligned).
struct alignas(alignof(max_align_t)) item_hdr {
    // Links the item into lb->head, the pool's list of live items.
    list_head link;
    // The size the caller asked for; lbuf_realloc uses it to decide whether to grow and how many
    // bytes to copy.
    size_t size;
};

// The header sits directly before the user area, so this works only for pointers returned by this
// pool's allocators.
item_hdr *hdr_of(const void *item) noexcept {
    return const_cast<item_hdr *>(static_cast<const item_hdr *>(item) - 1);
}

void *user_of(item_hdr *h) noexcept {
    return h + 1;
}

item_hdr *hdr_of_link(list_head *l) noexcept {
    return static_cast<item_hdr *>(list_entry(l, offsetof(item_hdr, link)));
}

// The thread between lbuf_lock and lbuf_unlock already owns the mutex.
bool held_by_me(const lbuf *lb) noexcept {
    return lb->held.load(std::memory_order_acquire) == os_get_tid();
}

class pool_guard {
  public:
    // When the calling thread already holds the pool through lbuf_lock, the guard is given a null
    // mutex instead of lb->mx, so lb->mx is not locked a second time.
    explicit pool_guard(lbuf *lb) noexcept : mx_(held_by_me(lb) ? nullptr : lb->mx) {
        mutex_lock(mx_);
    }
    ~pool_guard() { mutex_unlock(mx_); }
    pool_guard(const pool_guard &) = delete;
    pool_guard &operator=(const pool_guard &) = delete;

  private:
    mutex *mx_;
};

// init_cb runs on the new user area before the lock is taken; only linking the item and the count
// change run under the guard. A size near SIZE_MAX that would overflow with the header is refused.
void *item_new(lbuf *lb, size_t size, bool zero) noexcept {
    size_t total;
    if (__builtin_add_overflow(size, sizeof(item_hdr), &total)) {
        log_err("pal", "size=%zu error: alloc too big\n", size);
        return nullptr;
    }
    auto *h = static_cast<item_hdr *>(zero ? os_malloc0(total) : os_malloc(total));
    if (!h) return nullptr;
    h->size = size;
    void *item = user_of(h);
    if (lb->init_cb) lb->init_cb(item, lb->user);
    pool_guard g(lb);
    list_add_tail(&lb->head, &h->link);
    lb->count++;
    return item;
}

// Adapter with the allocator signature that os_vasprintf_imp expects; the pool travels as the user
// word.
void *pool_alloc(void *user, size_t size) {
    return lbuf_malloc(static_cast<lbuf *>(user), size);
}

} // namespace

// The zeroed block gives null callbacks, a null name and item_size 0 when param is NULL, so slab
// allocations on such a pool are refused.
lbuf *lbuf_init(const lbuf_param *param) noexcept {
    auto *lb = static_cast<lbuf *>(os_malloc0(sizeof(lbuf)));
    if (!lb) return nullptr;
    new (&lb->held) std::atomic<uint32_t>(0);
    list_init(&lb->head);
    lb->mx = mutex_malloc();
    if (!lb->mx) {
        os_free(lb);
        return nullptr;
    }
    if (param) {
        // A failed name copy undoes the mutex and the record before returning NULL.
        if (param->name && !(lb->name = os_strdup(param->name))) {
            mutex_free(lb->mx);
            os_free(lb);
            return nullptr;
        }
        lb->user = param->user;
        lb->item_size = param->item_size;
        lb->init_cb = param->init_cb;
        lb->free_cb = param->free_cb;
    }
    return lb;
}

void lbuf_exit(lbuf *lb) noexcept {
    if (!lb) return;
    lbuf_clear(lb);
    mutex_free(lb->mx);
    os_free(lb->name);
    os_free(lb);
}

void lbuf_clear(lbuf *lb) noexcept {
    if (!lb) return;
    // The safe loop is needed because each node is freed while walking. free_cb runs before the
    // memory goes, and no lock is taken here.
    LIST_FOR_EACH_SAFE(l, tmp, &lb->head) {
        item_hdr *h = hdr_of_link(l);
        if (lb->free_cb) lb->free_cb(user_of(h), lb->user);
        os_free(h);
    }
    list_init(&lb->head);
    lb->count = 0;
}

void *lbuf_malloc(lbuf *lb, size_t size) noexcept {
    if (!lb) return nullptr;
    return item_new(lb, size, false);
}

void *lbuf_malloc0(lbuf *lb, size_t size) noexcept {
    if (!lb) return nullptr;
    return item_new(lb, size, true);
}

// Needs a pool created with a nonzero item_size; every item gets exactly that size.
void *lbuf_slab_malloc(lbuf *lb) noexcept {
    lbuf *B = lb;
    chk_assert(B != NULL, nullptr);
    chk_assert(B->item_size != 0, nullptr);
    return item_new(lb, lb->item_size, false);
}

void *lbuf_slab_malloc0(lbuf *lb) noexcept {
    lbuf *B = lb;
    chk_assert(B != NULL, nullptr);
    chk_assert(B->item_size != 0, nullptr);
    return item_new(lb, lb->item_size, true);
}

// free_cb runs outside the lock. The item is unlinked under the guard, and its memory is released
// only after the guard ends.
void lbuf_free(lbuf *lb, void *item) noexcept {
    if (!lb || !item) return;
    item_hdr *h = hdr_of(item);
    if (lb->free_cb) lb->free_cb(item, lb->user);
    {
        pool_guard g(lb);
        list_del(&h->link);
        lb->count--;
    }
    os_free(h);
}

uint64_t lbuf_count(lbuf *lb) noexcept {
    if (!lb) return 0;
    pool_guard g(lb);
    return lb->count;
}

// The holder is recorded after the mutex is acquired, so this thread's later pool_guard calls see
// it as the owner.
void lbuf_lock(lbuf *lb) noexcept {
    if (!lb) return;
    mutex_lock(lb->mx);
    lb->held.store(os_get_tid(), std::memory_order_release);
}

void lbuf_unlock(lbuf *lb) noexcept {
    if (!lb) return;
    // Cleared before the mutex is released, so held never names a thread that has already let go.
    lb->held.store(0, std::memory_order_release);
    mutex_unlock(lb->mx);
}

// Takes no lock; a walk that must not race with other threads runs between lbuf_lock and
// lbuf_unlock.
void lbuf_iter_init(lbuf *lb, lbuf_iter *it) noexcept {
    it->head = &lb->head;
    it->next = lb->head.next;
}

void *lbuf_iter_next(lbuf_iter *iter) noexcept {
    pl_assert(iter != NULL);
    if (iter->next == iter->head) return nullptr;
    list_head *cur = iter->next;
    // The iterator moves past the current node before returning it, so freeing the returned item
    // leaves the walk intact.
    iter->next = cur->next;
    return user_of(hdr_of_link(cur));
}

bool lbuf_has(lbuf *lb, const void *item) noexcept {
    if (!lb || !item) return false;
    pool_guard g(lb);
    // Linear scan comparing user pointers, so the cost grows with the pool size.
    for (list_head *l = lb->head.next; l != &lb->head; l = l->next) {
        if (user_of(hdr_of_link(l)) == item) return true;
    }
    return false;
}

// Example: with a 32-byte item, a request for 16 returns the same pointer; a request for 64
// returns a new item with the first 32 bytes copied. The new item gets init_cb, the old one
// free_cb, and the new item moves to the list's tail.
void *lbuf_realloc(lbuf *lb, void *item, size_t size) noexcept {
    if (!lb) return nullptr;
    if (!item) return lbuf_malloc(lb, size);
    item_hdr *h = hdr_of(item);
    if (h->size >= size) {
        // Size 0 always lands here and frees the item, returning NULL.
        if (size == 0) {
            lbuf_free(lb, item);
            return nullptr;
        }
        return item;
    }
    void *n = lbuf_malloc(lb, size);
    if (!n) return nullptr;
    memcpy(n, item, h->size);
    lbuf_free(lb, item);
    return n;
}

char *lbuf_strdup(lbuf *lb, const char *s) noexcept {
    if (!s) return nullptr;
    return lbuf_strndup(lb, s, strlen(s));
}

char *lbuf_strndup(lbuf *lb, const char *s, size_t n) noexcept {
    if (!s) return nullptr;
    // strnlen stops at n, so s need not be NUL-terminated within n bytes; the copy is always
    // terminated.
    size_t len = strnlen(s, n);
    auto *p = static_cast<char *>(lbuf_malloc(lb, len + 1));
    if (!p) return nullptr;
    memcpy(p, s, len);
    p[len] = 0;
    return p;
}

int lbuf_vasprintf(lbuf *lb, char **out, const char *fmt, va_list ap) noexcept {
    if (!lb) {
        *out = nullptr;
        return -1;
    }
    // Allocations the formatter makes through pool_alloc become pool items, released by lbuf_free
    // or lbuf_clear.
    return os_vasprintf_imp(out, fmt, ap, pool_alloc, lb);
}

char *lbuf_asprintf(lbuf *lb, const char *fmt, ...) noexcept {
    char *out = nullptr;
    va_list ap;
    va_start(ap, fmt);
    lbuf_vasprintf(lb, &out, fmt, ap);
    va_end(ap);
    return out;
}
