// The slab and pool managers of the map containers: each is an operation record over an lbuf
// pool, allocating items from it and releasing them back.

#include "libpal/memory/mem_alloc_mgr.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/pl_assert.h"

namespace {

// Allocates a zeroed manager of kind 0 holding a fresh lbuf pool built from `param`; a failure
// is logged under the public caller's name.
template <typename Mgr>
Mgr *mgr_new(int32_t kind, const lbuf_param &param, const char *func) noexcept {
    if (kind != 0) pl_assert(0);
    auto *m = static_cast<Mgr *>(os_malloc0(sizeof(Mgr)));
    if (!m) return nullptr;
    m->pool = lbuf_init(&param);
    if (!m->pool) {
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, func, "lbuf_init failed\n");
        os_free(m);
        return nullptr;
    }
    m->kind = kind;
    return m;
}

} // namespace

mem_slab_mgr *mem_slab_mgr_init(int32_t kind, uintptr_t reserved, uint32_t item_size) noexcept {
    lbuf_param param{};
    param.item_size = item_size;
    auto *m = mgr_new<mem_slab_mgr>(kind, param, __func__);
    if (!m) return nullptr;
    m->item_size = item_size;
    m->alloc = lbuf_slab_malloc;
    m->free = lbuf_free;
    m->clear = lbuf_clear;
    m->exit = lbuf_exit;
    return m;
}

void *mem_slab_mgr_alloc(mem_slab_mgr *m) noexcept {
    return m->alloc(m->pool);
}

void *mem_slab_mgr_alloc0(mem_slab_mgr *m) noexcept {
    void *p = m->alloc(m->pool);
    if (p) memset(p, 0, m->item_size);
    return p;
}

void mem_slab_mgr_free(mem_slab_mgr *m, void *item) noexcept {
    if (m->free) m->free(m->pool, item);
}

void mem_slab_mgr_clear(mem_slab_mgr *m) noexcept {
    if (m->clear) m->clear(m->pool);
}

void mem_slab_mgr_exit(mem_slab_mgr *m) noexcept {
    if (!m) return;
    if (m->exit) m->exit(m->pool);
    os_free(m);
}

mem_pool_mgr *mem_pool_mgr_init(int32_t kind) noexcept {
    auto *m = mgr_new<mem_pool_mgr>(kind, lbuf_param{}, __func__);
    if (!m) return nullptr;
    m->malloc = lbuf_malloc;
    m->free = lbuf_free;
    m->clear = lbuf_clear;
    m->exit = lbuf_exit;
    return m;
}

void *mem_pool_mgr_malloc(mem_pool_mgr *m, size_t size) noexcept {
    return m->malloc(m->pool, size);
}

void mem_pool_mgr_free(mem_pool_mgr *m, void *item) noexcept {
    if (m->free) m->free(m->pool, item);
}

char *mem_pool_mgr_strdup(mem_pool_mgr *m, const char *s) noexcept {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(m->malloc(m->pool, n));
    if (p) memcpy(p, s, n);
    return p;
}

void mem_pool_mgr_clear(mem_pool_mgr *m) noexcept {
    if (m->clear) m->clear(m->pool);
}

void mem_pool_mgr_exit(mem_pool_mgr *m) noexcept {
    if (!m) return;
    if (m->exit) m->exit(m->pool);
    os_free(m);
}
