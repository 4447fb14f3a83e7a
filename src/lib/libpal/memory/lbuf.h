// Mutex-guarded pool of items with init and free callbacks, a 64-bit count and a walk that may
// free the item it stands on.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/list.h"

struct mutex;

// Item user area, pool user word.
typedef void (*lbuf_item_cb)(void *item, void *user);

struct lbuf {
    list_head head; // items in creation order
    char *name;     // own copy, may be NULL
    void *user;
    uint32_t item_size; // 0 for pools of variable-size items
    lbuf_item_cb init_cb;
    lbuf_item_cb free_cb;
    uint64_t count;
    mutex *mx;
    // Thread id of the holder between lbuf_lock and lbuf_unlock (0: not held). Only that thread's
    // lbuf_free skips the mutex; any other thread waits for it.
    std::atomic<uint32_t> held;
};

struct lbuf_param {
    const char *name;
    lbuf_item_cb init_cb;
    lbuf_item_cb free_cb;
    void *user;
    uint32_t item_size;
};

struct lbuf_iter {
    list_head *next;
    list_head *head;
};

lbuf *lbuf_init(const lbuf_param *param) noexcept;
void lbuf_exit(lbuf *lb) noexcept;
// Frees every item; for the owner when no other thread uses the pool.
void lbuf_clear(lbuf *lb) noexcept;
void *lbuf_malloc(lbuf *lb, size_t size) noexcept;
void *lbuf_malloc0(lbuf *lb, size_t size) noexcept;
void *lbuf_slab_malloc(lbuf *lb) noexcept;
void *lbuf_slab_malloc0(lbuf *lb) noexcept;
void lbuf_free(lbuf *lb, void *item) noexcept;
uint64_t lbuf_count(lbuf *lb) noexcept;
void lbuf_lock(lbuf *lb) noexcept;
void lbuf_unlock(lbuf *lb) noexcept;
void lbuf_iter_init(lbuf *lb, lbuf_iter *it) noexcept;
// The current item (NULL at the end); the iterator has already moved on, so the caller may free
// the item. A walk that frees items runs between lbuf_lock and lbuf_unlock.
void *lbuf_iter_next(lbuf_iter *it) noexcept;
bool lbuf_has(lbuf *lb, const void *item) noexcept;
void *lbuf_realloc(lbuf *lb, void *item, size_t size) noexcept;
char *lbuf_strdup(lbuf *lb, const char *s) noexcept;
char *lbuf_strndup(lbuf *lb, const char *s, size_t n) noexcept;
char *lbuf_asprintf(lbuf *lb, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
int lbuf_vasprintf(lbuf *lb, char **out, const char *fmt, va_list ap) noexcept;
