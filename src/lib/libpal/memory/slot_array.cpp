// The slot table: adding into the first empty slot or a grown table, removing by index or
// item, and lookups, under the table's mutex.

#include "libpal/memory/slot_array.h"

#include <cstdarg>
#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"

namespace {

constexpr int32_t kFirstCapacity = 16;

// Grows the slot table to n slots, the new ones empty; caller holds the mutex.
int grow(slot_array *a, int32_t n) noexcept {
    void **p = static_cast<void **>(os_realloc(a->items, (size_t)n * sizeof(void *)));
    if (!p) return -1;
    // Only the new tail is zeroed, so n must exceed the current capacity. From capacity 0 at init,
    // all 16 slots start empty.
    memset(p + a->capacity, 0, (size_t)(n - a->capacity) * sizeof(void *));
    // items and capacity change only after realloc succeeds, so a failure leaves the old table
    // intact.
    a->items = p;
    a->capacity = n;
    return 0;
}

int add_locked(slot_array *a, void *item, int32_t *out) noexcept {
    int32_t idx = -1;
    // Scans the whole capacity, not just extent, for the first hole. With 16 full slots the item
    // goes to slot 16 after the table grows to 32, and extent becomes 17.
    for (int32_t i = 0; i < a->capacity; i++) {
        if (!a->items[i]) {
            idx = i;
            break;
        }
    }
    if (idx < 0) {
        // Doubling past INT32_MAX would overflow int32_t, so the add fails before that.
        if (a->capacity > INT32_MAX / 2) return -1;
        idx = a->capacity;
        if (grow(a, a->capacity * 2) != 0) return -1;
    }
    a->items[idx] = item;
    if (a->extent < idx + 1) a->extent = idx + 1;
    if (out) *out = idx;
    return 0;
}

} // namespace

int slot_array_init(slot_array *a) noexcept {
    a->extent = 0;
    a->capacity = 0;
    a->items = nullptr;
    a->mx = nullptr;
    // lock_flag is read here, so the owner must set it before init. Without it, mx stays NULL and
    // every mutex_guard is given NULL.
    if (a->lock_flag && !(a->mx = mutex_malloc())) return -1;
    if (grow(a, kFirstCapacity) != 0) {
        mutex_free(a->mx);
        a->mx = nullptr;
        return -1;
    }
    return 0;
}

void slot_array_exit(slot_array *a) noexcept {
    os_free(a->items);
    a->items = nullptr;
    a->capacity = 0;
    a->extent = 0;
    mutex_free(a->mx);
    a->mx = nullptr;
}

int slot_array_add_idx(slot_array *a, void *item, int32_t *out) noexcept {
    // A NULL item would be an empty slot: nothing to add.
    if (!item) return -1;
    mutex_guard g(a->mx);
    // items is NULL after slot_array_exit or a failed init, so adds fail then.
    if (!a->items) return -1;
    return add_locked(a, item, out);
}

int slot_array_add(slot_array *a, void *item) noexcept {
    return slot_array_add_idx(a, item, nullptr);
}

int slot_array_add_list(slot_array *a, ...) noexcept {
    va_list ap;
    va_start(ap, a);
    int rc = 0;
    // The list must end with NULL. Items added before a failure stay in the table.
    for (void *item; (item = va_arg(ap, void *)) != nullptr;) {
        if (slot_array_add_idx(a, item, nullptr) != 0) {
            rc = -1;
            break;
        }
    }
    va_end(ap);
    return rc;
}

int slot_array_take(slot_array *a, int32_t index, void **out) noexcept {
    mutex_guard g(a->mx);
    // extent never shrinks, so an index below it may name an empty slot. Taking one returns 0 with
    // *out set to NULL.
    if (index < 0 || index >= a->extent) return -1;
    if (out) *out = a->items[index];
    a->items[index] = nullptr;
    return 0;
}

int slot_array_del(slot_array *a, int32_t index) noexcept {
    return slot_array_take(a, index, nullptr);
}

// Only the first matching slot is cleared, so an item added twice needs two removes.
int slot_array_remove(slot_array *a, void *item) noexcept {
    mutex_guard g(a->mx);
    for (int32_t i = 0; i < a->extent; i++) {
        if (a->items[i] == item) {
            a->items[i] = nullptr;
            return 0;
        }
    }
    return -1;
}

void *slot_array_get(slot_array *a, int32_t index) noexcept {
    mutex_guard g(a->mx);
    if (index < 0 || index >= a->extent) return nullptr;
    return a->items[index];
}

int slot_array_set(slot_array *a, int32_t index, void *item) noexcept {
    mutex_guard g(a->mx);
    if (index < 0 || index >= a->extent) return -1;
    // Setting NULL makes a hole that the next add can fill.
    a->items[index] = item;
    return 0;
}

// With a NULL item this returns the first hole below extent, or -1 if there is none.
int32_t slot_array_find(slot_array *a, void *item) noexcept {
    mutex_guard g(a->mx);
    for (int32_t i = 0; i < a->extent; i++) {
        if (a->items[i] == item) return i;
    }
    return -1;
}

int slot_array_reserve(slot_array *a, int32_t n) noexcept {
    mutex_guard g(a->mx);
    // Only growth is allowed: any n at or below the capacity is refused.
    if (n <= a->capacity) return -1;
    return grow(a, n);
}
