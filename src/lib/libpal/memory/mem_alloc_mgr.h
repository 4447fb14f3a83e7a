// Thin allocation managers: an operation record in front of an lbuf, for the map containers.
#pragma once

#include <cstddef>
#include <cstdint>

// Only pointers to the pool are used here, so the forward declaration is enough.
struct lbuf;

// Fixed-size items.
struct mem_slab_mgr {
    int32_t kind; // only 0 exists
    // Created by the init function and ended through exit.
    lbuf *pool;
    // mem_slab_mgr_alloc0 zeroes this many bytes; the pool itself allocates this size.
    uint32_t item_size;
    void *(*alloc)(lbuf *lb);
    // free, clear and exit are checked for null before use; alloc is called without a check.
    void (*free)(lbuf *lb, void *item);
    void (*clear)(lbuf *lb);
    void (*exit)(lbuf *lb);
};

// Variable-size items.
struct mem_pool_mgr {
    // The init function asserts that it is 0.
    int32_t kind;
    lbuf *pool;
    void *(*malloc)(lbuf *lb, size_t size);
    void (*free)(lbuf *lb, void *item);
    void (*clear)(lbuf *lb);
    void (*exit)(lbuf *lb);
};

mem_slab_mgr *mem_slab_mgr_init(int32_t kind, uintptr_t reserved, uint32_t item_size) noexcept;
void *mem_slab_mgr_alloc(mem_slab_mgr *m) noexcept;
void *mem_slab_mgr_alloc0(mem_slab_mgr *m) noexcept;
void mem_slab_mgr_free(mem_slab_mgr *m, void *item) noexcept;
void mem_slab_mgr_clear(mem_slab_mgr *m) noexcept;
void mem_slab_mgr_exit(mem_slab_mgr *m) noexcept;

mem_pool_mgr *mem_pool_mgr_init(int32_t kind) noexcept;
void *mem_pool_mgr_malloc(mem_pool_mgr *m, size_t size) noexcept;
void mem_pool_mgr_free(mem_pool_mgr *m, void *item) noexcept;
// Copies including the terminating NUL; a NULL string gives NULL.
char *mem_pool_mgr_strdup(mem_pool_mgr *m, const char *s) noexcept;
void mem_pool_mgr_clear(mem_pool_mgr *m) noexcept;
// Ends the pool, then frees the manager; NULL is ignored.
void mem_pool_mgr_exit(mem_pool_mgr *m) noexcept;
