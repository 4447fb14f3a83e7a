#include "libpal/basic/ptr_array.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "libpal/basic/cmp2.h"
#include "libpal/basic/sort.h"
#include "libpal/env/os_mem.h"

namespace {

template <class A> using elem_t = std::remove_pointer_t<decltype(A::items)>;

// The value-type number of each family (its comparator rows).
template <class A> constexpr int32_t val_type_of() {
    if constexpr (std::is_same_v<A, i8_array>) return CMP_VT_I8_P;
    if constexpr (std::is_same_v<A, int_array>) return CMP_VT_I32_P;
    if constexpr (std::is_same_v<A, u16_array>) return CMP_VT_U16_P;
    if constexpr (std::is_same_v<A, u32_array>) return CMP_VT_U32_P;
    if constexpr (std::is_same_v<A, u64_array>) return CMP_VT_U64_P;
    return CMP_VT_PTR_P;
}

// Keys travel to the find comparators as a pointer-sized word.
template <class T> const void *as_key(T v) noexcept {
    if constexpr (std::is_pointer_v<T>)
        return v;
    else if constexpr (std::is_signed_v<T>)
        return reinterpret_cast<const void *>(static_cast<intptr_t>(v));
    else
        return reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
}

// Largest capacity whose block (capacity + 1 slots) still has a 32-bit slot count.
constexpr uint32_t max_capacity = UINT32_MAX / 2 - 1;

template <class A> A *arr_new(uint32_t capacity) noexcept {
    using T = elem_t<A>;
    if (capacity == 0) capacity = 8;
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
    uint32_t cap = a->capacity ? a->capacity * 2 : 8;
    if (a->capacity > max_capacity / 2 || cap < a->count) return -1;
    T *p = static_cast<T *>(os_realloc(a->items, (size_t{cap} + 1) * sizeof(T)));
    if (!p) return -1;
    memset(static_cast<void *>(p + a->count), 0, (size_t{cap} + 1 - a->count) * sizeof(T));
    a->items = p;
    a->capacity = cap;
    return 0;
}

template <class A> int arr_push(A *a, elem_t<A> item) noexcept {
    if (a->count >= a->capacity && arr_grow(a) < 0) return -1;
    a->items[a->count++] = item;
    return 0;
}

template <class A> int arr_insert(A *a, uint32_t index, elem_t<A> item) noexcept {
    if (index > a->count) return -1;
    if (a->count >= a->capacity && arr_grow(a) < 0) return -1;
    memmove(static_cast<void *>(a->items + index + 1), a->items + index,
            (a->count - index) * sizeof(elem_t<A>));
    a->items[index] = item;
    a->count++;
    return 0;
}

template <class A> int arr_del_range(A *a, uint32_t start, int32_t n) noexcept {
    using T = elem_t<A>;
    if (a->count == 0) return 0;
    if (start >= a->count) return -1;
    uint32_t left = a->count - start;
    uint32_t m = (n < 0 || static_cast<uint32_t>(n) > left) ? left : static_cast<uint32_t>(n);
    memmove(static_cast<void *>(a->items + start), a->items + start + m, (left - m) * sizeof(T));
    a->count -= m;
    memset(static_cast<void *>(a->items + a->count), 0, m * sizeof(T));
    return 0;
}

template <class A> int arr_del(A *a, int32_t index) noexcept {
    if (a->count == 0) return 0;
    if (index == -1) index = static_cast<int32_t>(a->count - 1);
    if (index < 0 || static_cast<uint32_t>(index) >= a->count) return -1;
    return arr_del_range(a, static_cast<uint32_t>(index), 1);
}

template <class A> int arr_find(const A *a, elem_t<A> item) noexcept {
    for (uint32_t i = 0; i < a->count; i++)
        if (a->items[i] == item) return static_cast<int>(i);
    return -1;
}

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
    if (a->items) memset(static_cast<void *>(a->items), 0, a->count * sizeof(elem_t<A>));
    a->count = 0;
}

template <class A> void arr_sort(A *a, int desc) noexcept {
    pl_cmp_fn cmp = cmp_val_get_proc(val_type_of<A>(), desc);
    if (cmp) pl_sort(a->items, a->count, sizeof(elem_t<A>), cmp);
}

template <class A> int arr_sort_order(const A *a) noexcept {
    pl_cmp_fn cmp = cmp_val_get_proc(val_type_of<A>(), 0);
    return cmp ? pl_sort_order(a->items, a->count, sizeof(elem_t<A>), cmp) : 0;
}

template <class A> void arr_reverse(A *a) noexcept {
    for (uint32_t i = 0, j = a->count; i + 1 < j; i++, j--)
        std::swap(a->items[i], a->items[j - 1]);
}

template <class A> void arr_dedup(A *a) noexcept {
    if (a->count < 2) return;
    uint32_t kept = 1;
    for (uint32_t r = 1; r < a->count; r++)
        if (a->items[r] != a->items[kept - 1]) a->items[kept++] = a->items[r];
    memset(static_cast<void *>(a->items + kept), 0, (a->count - kept) * sizeof(elem_t<A>));
    a->count = kept;
}

template <class A> int arr_bsearch(const A *a, elem_t<A> key) noexcept {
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

ptr_array *ptr_array_new(uint32_t capacity) noexcept {
    return arr_new<ptr_array>(capacity);
}
int ptr_array_push(ptr_array *a, void *item) noexcept {
    return arr_push(a, item);
}
int ptr_array_insert(ptr_array *a, uint32_t index, void *item) noexcept {
    return arr_insert(a, index, item);
}
int ptr_array_del(ptr_array *a, int32_t index) noexcept {
    return arr_del(a, index);
}
int ptr_array_del_range(ptr_array *a, uint32_t start, int32_t n) noexcept {
    return arr_del_range(a, start, n);
}
int ptr_array_remove(ptr_array *a, void *item) noexcept {
    return arr_remove(a, item);
}
int ptr_array_find(const ptr_array *a, void *item) noexcept {
    return arr_find(a, item);
}
int ptr_array_count_of(const ptr_array *a, void *item) noexcept {
    return arr_count_of(a, item);
}
void ptr_array_free(ptr_array *a) noexcept {
    arr_free(a);
}
void ptr_array_clear(ptr_array *a) noexcept {
    arr_clear(a);
}
void ptr_array_sort(ptr_array *a, int desc) noexcept {
    arr_sort(a, desc);
}
int ptr_array_sort_order(const ptr_array *a) noexcept {
    return arr_sort_order(a);
}
void ptr_array_reverse(ptr_array *a) noexcept {
    arr_reverse(a);
}
void ptr_array_dedup(ptr_array *a) noexcept {
    arr_dedup(a);
}
int ptr_array_bsearch(const ptr_array *a, void *key) noexcept {
    return arr_bsearch(a, key);
}
int ptr_array_get(const ptr_array *a, uint32_t index, void **out) noexcept {
    return arr_get(a, index, out);
}

i8_array *i8_array_new(uint32_t capacity) noexcept {
    return arr_new<i8_array>(capacity);
}
int i8_array_push(i8_array *a, int8_t item) noexcept {
    return arr_push(a, item);
}
int i8_array_insert(i8_array *a, uint32_t index, int8_t item) noexcept {
    return arr_insert(a, index, item);
}
int i8_array_del(i8_array *a, int32_t index) noexcept {
    return arr_del(a, index);
}
int i8_array_del_range(i8_array *a, uint32_t start, int32_t n) noexcept {
    return arr_del_range(a, start, n);
}
int i8_array_remove(i8_array *a, int8_t item) noexcept {
    return arr_remove(a, item);
}
int i8_array_find(const i8_array *a, int8_t item) noexcept {
    return arr_find(a, item);
}
int i8_array_count_of(const i8_array *a, int8_t item) noexcept {
    return arr_count_of(a, item);
}
void i8_array_free(i8_array *a) noexcept {
    arr_free(a);
}
void i8_array_clear(i8_array *a) noexcept {
    arr_clear(a);
}
void i8_array_sort(i8_array *a, int desc) noexcept {
    arr_sort(a, desc);
}
int i8_array_sort_order(const i8_array *a) noexcept {
    return arr_sort_order(a);
}
void i8_array_reverse(i8_array *a) noexcept {
    arr_reverse(a);
}
void i8_array_dedup(i8_array *a) noexcept {
    arr_dedup(a);
}
int i8_array_bsearch(const i8_array *a, int8_t key) noexcept {
    return arr_bsearch(a, key);
}
int i8_array_get(const i8_array *a, uint32_t index, int8_t *out) noexcept {
    return arr_get(a, index, out);
}

int_array *int_array_new(uint32_t capacity) noexcept {
    return arr_new<int_array>(capacity);
}
int int_array_push(int_array *a, int32_t item) noexcept {
    return arr_push(a, item);
}
int int_array_insert(int_array *a, uint32_t index, int32_t item) noexcept {
    return arr_insert(a, index, item);
}
int int_array_del(int_array *a, int32_t index) noexcept {
    return arr_del(a, index);
}
int int_array_del_range(int_array *a, uint32_t start, int32_t n) noexcept {
    return arr_del_range(a, start, n);
}
int int_array_remove(int_array *a, int32_t item) noexcept {
    return arr_remove(a, item);
}
int int_array_find(const int_array *a, int32_t item) noexcept {
    return arr_find(a, item);
}
int int_array_count_of(const int_array *a, int32_t item) noexcept {
    return arr_count_of(a, item);
}
void int_array_free(int_array *a) noexcept {
    arr_free(a);
}
void int_array_clear(int_array *a) noexcept {
    arr_clear(a);
}
void int_array_sort(int_array *a, int desc) noexcept {
    arr_sort(a, desc);
}
int int_array_sort_order(const int_array *a) noexcept {
    return arr_sort_order(a);
}
void int_array_reverse(int_array *a) noexcept {
    arr_reverse(a);
}
void int_array_dedup(int_array *a) noexcept {
    arr_dedup(a);
}
int int_array_bsearch(const int_array *a, int32_t key) noexcept {
    return arr_bsearch(a, key);
}
int int_array_get(const int_array *a, uint32_t index, int32_t *out) noexcept {
    return arr_get(a, index, out);
}

u16_array *u16_array_new(uint32_t capacity) noexcept {
    return arr_new<u16_array>(capacity);
}
int u16_array_push(u16_array *a, uint16_t item) noexcept {
    return arr_push(a, item);
}
int u16_array_insert(u16_array *a, uint32_t index, uint16_t item) noexcept {
    return arr_insert(a, index, item);
}
int u16_array_del(u16_array *a, int32_t index) noexcept {
    return arr_del(a, index);
}
int u16_array_del_range(u16_array *a, uint32_t start, int32_t n) noexcept {
    return arr_del_range(a, start, n);
}
int u16_array_remove(u16_array *a, uint16_t item) noexcept {
    return arr_remove(a, item);
}
int u16_array_find(const u16_array *a, uint16_t item) noexcept {
    return arr_find(a, item);
}
int u16_array_count_of(const u16_array *a, uint16_t item) noexcept {
    return arr_count_of(a, item);
}
void u16_array_free(u16_array *a) noexcept {
    arr_free(a);
}
void u16_array_clear(u16_array *a) noexcept {
    arr_clear(a);
}
void u16_array_sort(u16_array *a, int desc) noexcept {
    arr_sort(a, desc);
}
int u16_array_sort_order(const u16_array *a) noexcept {
    return arr_sort_order(a);
}
void u16_array_reverse(u16_array *a) noexcept {
    arr_reverse(a);
}
void u16_array_dedup(u16_array *a) noexcept {
    arr_dedup(a);
}
int u16_array_bsearch(const u16_array *a, uint16_t key) noexcept {
    return arr_bsearch(a, key);
}
int u16_array_get(const u16_array *a, uint32_t index, uint16_t *out) noexcept {
    return arr_get(a, index, out);
}

u32_array *u32_array_new(uint32_t capacity) noexcept {
    return arr_new<u32_array>(capacity);
}
int u32_array_push(u32_array *a, uint32_t item) noexcept {
    return arr_push(a, item);
}
int u32_array_insert(u32_array *a, uint32_t index, uint32_t item) noexcept {
    return arr_insert(a, index, item);
}
int u32_array_del(u32_array *a, int32_t index) noexcept {
    return arr_del(a, index);
}
int u32_array_del_range(u32_array *a, uint32_t start, int32_t n) noexcept {
    return arr_del_range(a, start, n);
}
int u32_array_remove(u32_array *a, uint32_t item) noexcept {
    return arr_remove(a, item);
}
int u32_array_find(const u32_array *a, uint32_t item) noexcept {
    return arr_find(a, item);
}
int u32_array_count_of(const u32_array *a, uint32_t item) noexcept {
    return arr_count_of(a, item);
}
void u32_array_free(u32_array *a) noexcept {
    arr_free(a);
}
void u32_array_clear(u32_array *a) noexcept {
    arr_clear(a);
}
void u32_array_sort(u32_array *a, int desc) noexcept {
    arr_sort(a, desc);
}
int u32_array_sort_order(const u32_array *a) noexcept {
    return arr_sort_order(a);
}
void u32_array_reverse(u32_array *a) noexcept {
    arr_reverse(a);
}
void u32_array_dedup(u32_array *a) noexcept {
    arr_dedup(a);
}
int u32_array_bsearch(const u32_array *a, uint32_t key) noexcept {
    return arr_bsearch(a, key);
}
int u32_array_get(const u32_array *a, uint32_t index, uint32_t *out) noexcept {
    return arr_get(a, index, out);
}

u64_array *u64_array_new(uint32_t capacity) noexcept {
    return arr_new<u64_array>(capacity);
}
int u64_array_push(u64_array *a, uint64_t item) noexcept {
    return arr_push(a, item);
}
int u64_array_insert(u64_array *a, uint32_t index, uint64_t item) noexcept {
    return arr_insert(a, index, item);
}
int u64_array_del(u64_array *a, int32_t index) noexcept {
    return arr_del(a, index);
}
int u64_array_del_range(u64_array *a, uint32_t start, int32_t n) noexcept {
    return arr_del_range(a, start, n);
}
int u64_array_remove(u64_array *a, uint64_t item) noexcept {
    return arr_remove(a, item);
}
int u64_array_find(const u64_array *a, uint64_t item) noexcept {
    return arr_find(a, item);
}
int u64_array_count_of(const u64_array *a, uint64_t item) noexcept {
    return arr_count_of(a, item);
}
void u64_array_free(u64_array *a) noexcept {
    arr_free(a);
}
void u64_array_clear(u64_array *a) noexcept {
    arr_clear(a);
}
void u64_array_sort(u64_array *a, int desc) noexcept {
    arr_sort(a, desc);
}
int u64_array_sort_order(const u64_array *a) noexcept {
    return arr_sort_order(a);
}
void u64_array_reverse(u64_array *a) noexcept {
    arr_reverse(a);
}
void u64_array_dedup(u64_array *a) noexcept {
    arr_dedup(a);
}
int u64_array_bsearch(const u64_array *a, uint64_t key) noexcept {
    return arr_bsearch(a, key);
}
int u64_array_get(const u64_array *a, uint32_t index, uint64_t *out) noexcept {
    return arr_get(a, index, out);
}

void ptr_array_sort_fn(ptr_array *a, pl_cmp_fn cmp) noexcept {
    if (cmp) pl_sort(a->items, a->count, sizeof(void *), cmp);
}

int pl_int_find(const int32_t *arr, int count, int32_t value) noexcept {
    for (int i = 0; i < count; i++)
        if (arr[i] == value) return i;
    return -1;
}

int pl_array_grow(void *pblock, uint32_t *capacity, size_t elem_size) noexcept {
    uint64_t old = *capacity;
    uint64_t cap = old ? old : 16;
    cap = cap < 65536 ? cap * 4 : cap * 2;
    if (cap >= UINT32_MAX || elem_size == 0) return -1;
    size_t bytes;
    if (__builtin_mul_overflow(cap + 1, elem_size, &bytes)) return -1;
    void *block;
    memcpy(&block, pblock, sizeof block);
    char *p = static_cast<char *>(os_realloc(block, bytes));
    if (!p) return -1;
    // The spare slot after the capacity keeps items[count] zero for NULL-terminated users.
    memset(p + old * elem_size, 0, bytes - old * elem_size);
    memcpy(pblock, &p, sizeof p);
    *capacity = static_cast<uint32_t>(cap);
    return 0;
}
