// The growable arrays: one set of templates (grow, push, insert, delete, sort, find) shared by
// the pointer array and its typed twins, whose public calls forward to them.

#include "libpal/basic/ptr_array.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "libpal/basic/cmp2.h"
#include "libpal/basic/sort.h"
#include "libpal/env/os_mem.h"

namespace {

// Element type of an array family, taken from its items pointer: void * for ptr_array, uint16_t
// for u16_array.
template <class A> using elem_t = std::remove_pointer_t<decltype(A::items)>;

// The value-type number of each family (its comparator rows).
template <class A> constexpr int32_t val_type_of() {
    if constexpr (std::is_same_v<A, i8_array>) return CMP_VT_I8_P;
    if constexpr (std::is_same_v<A, int_array>) return CMP_VT_I32_P;
    if constexpr (std::is_same_v<A, u16_array>) return CMP_VT_U16_P;
    if constexpr (std::is_same_v<A, u32_array>) return CMP_VT_U32_P;
    if constexpr (std::is_same_v<A, u64_array>) return CMP_VT_U64_P;
    // Any family not listed, ptr_array included, uses the pointer rows, which compare addresses as
    // unsigned numbers.
    return CMP_VT_PTR_P;
}

// Keys travel to the find comparators as a pointer-sized word.
template <class T> const void *as_key(T v) noexcept {
    // Signed values are sign-extended and unsigned ones zero-extended, so int8_t -1 becomes an
    // all-ones word while uint16_t 65535 stays 65535.
    if constexpr (std::is_pointer_v<T>)
        return v;
    else if constexpr (std::is_signed_v<T>)
        return reinterpret_cast<const void *>(static_cast<intptr_t>(v));
    else
        return reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
}

// Largest capacity whose block (capacity + 1 slots) still has a 32-bit slot count.
constexpr uint32_t max_capacity = UINT32_MAX / 2 - 1;

// Allocates capacity + 1 zeroed slots so items[count] is zero from the start; e.g. capacity 0
// becomes 8 and a block of 9 elements.
template <class A> A *arr_new(uint32_t capacity) noexcept {
    using T = elem_t<A>;
    if (capacity == 0) capacity = 8;
    // Rejects a capacity whose slot count would pass the 32-bit bound that arr_grow also keeps.
    if (capacity > max_capacity) return nullptr;
    A *a = static_cast<A *>(os_malloc0(sizeof(A)));
    if (!a) return nullptr;
    a->items = static_cast<T *>(os_calloc(size_t{capacity} + 1, sizeof(T)));
    if (!a->items) {
        os_free(a);
        return nullptr;
    }
    a->capacity = capacity;
    return a;
}

template <class A> int arr_grow(A *a) noexcept {
    using T = elem_t<A>;
    // Doubles the capacity, e.g. 8 to 16; a zero capacity starts at 8.
    uint32_t cap = a->capacity ? a->capacity * 2 : 8;
    // Refuses growth once doubling would pass max_capacity, so cap + 1 still fits 32 bits; the
    // count test catches a cap that came out below the current count.
    if (a->capacity > max_capacity / 2 || cap < a->count) return -1;
    T *p = static_cast<T *>(os_realloc(a->items, (size_t{cap} + 1) * sizeof(T)));
    // On failure items and capacity are left as they were, so the array stays usable.
    if (!p) return -1;
    // Zeroes from count to the new end, spare slot included, keeping every slot past count zero;
    // e.g. count 8 and cap 16 clear slots 8 to 16, nine elements.
    memset(static_cast<void *>(p + a->count), 0, (size_t{cap} + 1 - a->count) * sizeof(T));
    a->items = p;
    a->capacity = cap;
    return 0;
}

template <class A> int arr_push(A *a, elem_t<A> item) noexcept {
    // Growth happens only when count reaches capacity, so a push never writes the spare slot at
    // items[capacity].
    if (a->count >= a->capacity && arr_grow(a) < 0) return -1;
    a->items[a->count++] = item;
    return 0;
}

template <class A> int arr_insert(A *a, uint32_t index, elem_t<A> item) noexcept {
    // index equal to count appends; a larger index fails before any growth.
    if (index > a->count) return -1;
    if (a->count >= a->capacity && arr_grow(a) < 0) return -1;
    // Shifts the tail one slot right; since count < capacity here, the last moved element lands at
    // most in slot capacity - 1 and the spare slot stays zero.
    memmove(static_cast<void *>(a->items + index + 1), a->items + index,
            (a->count - index) * sizeof(elem_t<A>));
    a->items[index] = item;
    a->count++;
    return 0;
}

template <class A> int arr_del_range(A *a, uint32_t start, int32_t n) noexcept {
    using T = elem_t<A>;
    // An empty array succeeds for any start, before the range test.
    if (a->count == 0) return 0;
    if (start >= a->count) return -1;
    uint32_t left = a->count - start;
    // A negative n or one longer than the tail removes through the end; e.g. count 10, start 7 and
    // n 5 remove 3.
    uint32_t m = (n < 0 || static_cast<uint32_t>(n) > left) ? left : static_cast<uint32_t>(n);
    memmove(static_cast<void *>(a->items + start), a->items + start + m, (left - m) * sizeof(T));
    a->count -= m;
    // Clears the vacated tail slots so items[count] and beyond stay zero.
    memset(static_cast<void *>(a->items + a->count), 0, m * sizeof(T));
    return 0;
}

template <class A> int arr_del(A *a, int32_t index) noexcept {
    if (a->count == 0) return 0;
    // -1 means the last element; any other negative index fails.
    if (index == -1) index = static_cast<int32_t>(a->count - 1);
    if (index < 0 || static_cast<uint32_t>(index) >= a->count) return -1;
    return arr_del_range(a, static_cast<uint32_t>(index), 1);
}

// Linear scan by ==; the first match wins.
template <class A> int arr_find(const A *a, elem_t<A> item) noexcept {
    for (uint32_t i = 0; i < a->count; i++)
        if (a->items[i] == item) return static_cast<int>(i);
    return -1;
}

// Removes only the first equal item and reports where it was, or -1 with the array unchanged.
template <class A> int arr_remove(A *a, elem_t<A> item) noexcept {
    int i = arr_find(a, item);
    if (i >= 0) arr_del_range(a, static_cast<uint32_t>(i), 1);
    return i;
}

template <class A> int arr_count_of(const A *a, elem_t<A> item) noexcept {
    int n = 0;
    for (uint32_t i = 0; i < a->count; i++)
        if (a->items[i] == item) n++;
    return n;
}

template <class A> void arr_free(A *a) noexcept {
    if (!a) return;
    os_free(a->items);
    os_free(a);
}

template <class A> void arr_clear(A *a) noexcept {
    // Only the used slots are cleared, since the rest are already zero; the block and capacity are
    // kept for reuse.
    if (a->items) memset(static_cast<void *>(a->items), 0, a->count * sizeof(elem_t<A>));
    a->count = 0;
}

template <class A> void arr_sort(A *a, int desc) noexcept {
    // The family's comparator, ascending or descending by desc; when cmp_val_get_proc gives none,
    // the array is left as it is.
    pl_cmp_fn cmp = cmp_val_get_proc(val_type_of<A>(), desc);
    if (cmp) pl_sort(a->items, a->count, sizeof(elem_t<A>), cmp);
}

template <class A> int arr_sort_order(const A *a) noexcept {
    pl_cmp_fn cmp = cmp_val_get_proc(val_type_of<A>(), 0);
    // 0 (unsorted) when no comparator exists for the family.
    return cmp ? pl_sort_order(a->items, a->count, sizeof(elem_t<A>), cmp) : 0;
}

template <class A> void arr_reverse(A *a) noexcept {
    // Swaps from both ends toward the middle; i + 1 < j stops at the centre, so an odd middle
    // element stays and empty or single-element arrays are untouched.
    for (uint32_t i = 0, j = a->count; i + 1 < j; i++, j--)
        std::swap(a->items[i], a->items[j - 1]);
}

template <class A> void arr_dedup(A *a) noexcept {
    if (a->count < 2) return;
    uint32_t kept = 1;
    // Removes only adjacent duplicates, keeping the first of each run, so an unsorted array can
    // keep repeats; e.g. 1,1,2,1 becomes 1,2,1.
    for (uint32_t r = 1; r < a->count; r++)
        if (a->items[r] != a->items[kept - 1]) a->items[kept++] = a->items[r];
    // Zeroes the freed tail slots to keep the zero tail.
    memset(static_cast<void *>(a->items + kept), 0, (a->count - kept) * sizeof(elem_t<A>));
    a->count = kept;
}

template <class A> int arr_bsearch(const A *a, elem_t<A> key) noexcept {
    // Expects an array sorted ascending by the same family comparators; the key travels as a word
    // through as_key.
    pl_key_cmp_fn cmp = cmp2_val_get_find_proc(val_type_of<A>());
    if (!cmp) return -1;
    return static_cast<int>(pl_bsearch(as_key(key), a->items, a->count, sizeof(elem_t<A>), cmp));
}

template <class A> int arr_get(const A *a, uint32_t index, elem_t<A> *out) noexcept {
    if (index >= a->count) return -1;
    *out = a->items[index];
    return 0;
}

} // namespace

// Each family's public calls forward to the shared templates above.
#define PL_ARRAY_DEFINE(A, T)                                                                      \
    A *A##_new(uint32_t capacity) noexcept {                                                       \
        return arr_new<A>(capacity);                                                               \
    }                                                                                              \
    int A##_push(A *a, T item) noexcept {                                                          \
        return arr_push(a, item);                                                                  \
    }                                                                                              \
    int A##_insert(A *a, uint32_t index, T item) noexcept {                                        \
        return arr_insert(a, index, item);                                                         \
    }                                                                                              \
    int A##_del(A *a, int32_t index) noexcept {                                                    \
        return arr_del(a, index);                                                                  \
    }                                                                                              \
    int A##_del_range(A *a, uint32_t start, int32_t n) noexcept {                                  \
        return arr_del_range(a, start, n);                                                         \
    }                                                                                              \
    int A##_remove(A *a, T item) noexcept {                                                        \
        return arr_remove(a, item);                                                                \
    }                                                                                              \
    int A##_find(const A *a, T item) noexcept {                                                    \
        return arr_find(a, item);                                                                  \
    }                                                                                              \
    int A##_count_of(const A *a, T item) noexcept {                                                \
        return arr_count_of(a, item);                                                              \
    }                                                                                              \
    void A##_free(A *a) noexcept {                                                                 \
        arr_free(a);                                                                               \
    }                                                                                              \
    void A##_clear(A *a) noexcept {                                                                \
        arr_clear(a);                                                                              \
    }                                                                                              \
    void A##_sort(A *a, int desc) noexcept {                                                       \
        arr_sort(a, desc);                                                                         \
    }                                                                                              \
    int A##_sort_order(const A *a) noexcept {                                                      \
        return arr_sort_order(a);                                                                  \
    }                                                                                              \
    void A##_reverse(A *a) noexcept {                                                              \
        arr_reverse(a);                                                                            \
    }                                                                                              \
    void A##_dedup(A *a) noexcept {                                                                \
        arr_dedup(a);                                                                              \
    }                                                                                              \
    int A##_bsearch(const A *a, T key) noexcept {                                                  \
        return arr_bsearch(a, key);                                                                \
    }                                                                                              \
    int A##_get(const A *a, uint32_t index, T *out) noexcept {                                     \
        return arr_get(a, index, out);                                                             \
    }

// ptr_array_new ... ptr_array_get and the same sixteen calls for each typed array.
PL_ARRAY_DEFINE(ptr_array, void *)
PL_ARRAY_DEFINE(i8_array, int8_t)
PL_ARRAY_DEFINE(int_array, int32_t)
PL_ARRAY_DEFINE(u16_array, uint16_t)
PL_ARRAY_DEFINE(u32_array, uint32_t)
PL_ARRAY_DEFINE(u64_array, uint64_t)

#undef PL_ARRAY_DEFINE

void ptr_array_sort_fn(ptr_array *a, pl_cmp_fn cmp) noexcept {
    // A null comparator leaves the array in its order.
    if (cmp) pl_sort(a->items, a->count, sizeof(void *), cmp);
}

int pl_int_find(const int32_t *arr, int count, int32_t value) noexcept {
    for (int i = 0; i < count; i++)
        if (arr[i] == value) return i;
    return -1;
}

// pblock is read and written with memcpy, so it can point at the storage of any object pointer
// type without casting it to void **.
int pl_array_grow(void *pblock, uint32_t *capacity, size_t elem_size) noexcept {
    uint64_t old = *capacity;
    uint64_t cap = old ? old : 16;
    // E.g. 0 becomes 16, then 64; 100000 becomes 200000.
    cap = cap < 65536 ? cap * 4 : cap * 2;
    // Keeps the result below UINT32_MAX so it fits the uint32_t capacity; a zero element size is
    // refused.
    if (cap >= UINT32_MAX || elem_size == 0) return -1;
    size_t bytes;
    // cap + 1 slots, the extra one kept zero; a byte count that overflows size_t fails.
    if (__builtin_mul_overflow(cap + 1, elem_size, &bytes)) return -1;
    void *block;
    memcpy(&block, pblock, sizeof block);
    char *p = static_cast<char *>(os_realloc(block, bytes));
    if (!p) return -1;
    // The spare slot after the capacity keeps items[count] zero for NULL-terminated users.
    memset(p + old * elem_size, 0, bytes - old * elem_size);
    // The caller's pointer and capacity change only after the reallocation succeeded.
    memcpy(pblock, &p, sizeof p);
    *capacity = static_cast<uint32_t>(cap);
    return 0;
}
