// The guarded pointer array: each call takes the array's mutex when it has one and runs the
// pointer array's operation on its head.

#include "libpal/basic/sync_array.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"

namespace {

// Holds the array's mutex (when it has one) and lends its head to the ptr_array operations,
// writing the head back when the operation is done.
class locked_view {
  public:
    // guard_ is declared before view_, so it is built before view_ copies the head. At destruction
    // the body writes the head back before guard_ is destroyed, because members are destroyed
    // after the body runs. With lock zero, mx_ is NULL.
    explicit locked_view(sync_array *a) noexcept
        : a_(a), mx_(a->lock ? a->mutex : nullptr),
          guard_(mx_), view_{a->items, a->count, a->capacity} {}
    ~locked_view() {
        a_->items = view_.items;
        a_->count = view_.count;
        a_->capacity = view_.capacity;
    }
    // Operations change view_ only, and those changes reach the sync_array when the view ends.
    ptr_array *operator->() noexcept { return &view_; }
    ptr_array *get() noexcept { return &view_; }

  private:
    sync_array *a_;
    mutex *mx_;
    mutex_guard guard_;
    ptr_array view_;
};

} // namespace

int sync_array_init_n(sync_array *a, uint32_t capacity) noexcept {
    // Capacity 0 picks 16, and capacities from UINT32_MAX / 2 up are refused. One extra zeroed
    // slot holds the NULL terminator.
    if (capacity == 0) capacity = 16;
    if (capacity >= UINT32_MAX / 2) return -1;
    void **items = static_cast<void **>(os_calloc(size_t{capacity} + 1, sizeof(void *)));
    if (!items) return -1;
    mutex *mx = nullptr;
    // The mutex is made only when the owner set lock before this call. If that fails, the slots
    // are freed and *a is left untouched.
    if (a->lock) {
        mx = mutex_malloc();
        if (!mx) {
            os_free(items);
            return -1;
        }
    }
    a->items = items;
    a->count = 0;
    a->capacity = capacity;
    a->mutex = mx;
    return 0;
}

int sync_array_init(sync_array *a) noexcept {
    return sync_array_init_n(a, 0);
}

int sync_array_exit(sync_array *a) noexcept {
    // Frees the slot array only, not the pointed-to items. lock and flags stay, so a later init
    // builds a fresh mutex when lock is set.
    os_free(a->items);
    a->items = nullptr;
    a->count = 0;
    a->capacity = 0;
    if (a->mutex) mutex_free(a->mutex);
    a->mutex = nullptr;
    return 0;
}

int sync_array_reset(sync_array *a) noexcept {
    // Reset starts over with an empty array of capacity 16.
    sync_array_exit(a);
    return sync_array_init(a);
}

int sync_array_push_idx(sync_array *a, void *item, uint32_t *out) noexcept {
    locked_view v(a);
    // With SYNC_ARRAY_UNIQUE, an item already present returns 0 without writing out.
    if ((a->flags & SYNC_ARRAY_UNIQUE) && ptr_array_find(v.get(), item) >= 0) return 0;
    if (ptr_array_push(v.get(), item) < 0) return -1;
    if (out) *out = v->count - 1;
    return 0;
}

int sync_array_push(sync_array *a, void *item) noexcept {
    return sync_array_push_idx(a, item, nullptr);
}

int sync_array_del_idx(sync_array *a, uint32_t index, void **out) noexcept {
    locked_view v(a);
    if (index >= v->count) return -1;
    // The item is read before the range is removed.
    if (out) *out = v->items[index];
    return ptr_array_del_range(v.get(), index, 1);
}

int sync_array_del(sync_array *a, uint32_t index) noexcept {
    return sync_array_del_idx(a, index, nullptr);
}

int sync_array_del_head(sync_array *a, int32_t n) noexcept {
    locked_view v(a);
    return ptr_array_del_range(v.get(), 0, n);
}

int sync_array_remove(sync_array *a, void *item) noexcept {
    locked_view v(a);
    return ptr_array_remove(v.get(), item);
}

void *sync_array_get(sync_array *a, uint32_t index) noexcept {
    locked_view v(a);
    return index < v->count ? v->items[index] : nullptr;
}

int sync_array_set(sync_array *a, uint32_t index, void *item) noexcept {
    locked_view v(a);
    if (index >= v->count) return -1;
    v->items[index] = item;
    return 0;
}

int sync_array_find(sync_array *a, void *item) noexcept {
    locked_view v(a);
    return ptr_array_find(v.get(), item);
}

int sync_array_reserve(sync_array *a, uint32_t n) noexcept {
    locked_view v(a);
    // Only growth is done: an n at or below the capacity gives -1.
    if (v->capacity >= n || n >= UINT32_MAX / 2) return -1;
    void **p = static_cast<void **>(os_realloc(v->items, (size_t{n} + 1) * sizeof(void *)));
    if (!p) return -1;
    // Zeroes from count through slot n. Example: count 3 and n 8 clear slots 3 to 8, six slots, so
    // items[count] stays NULL.
    memset(p + v->count, 0, (size_t{n} + 1 - v->count) * sizeof(void *));
    v->items = p;
    v->capacity = n;
    return 0;
}

void sync_array_clear(sync_array *a) noexcept {
    locked_view v(a);
    ptr_array_clear(v.get());
}
