// The string list: pushing (copied or borrowed), sorting, de-duplicating, and splitting a text
// into a list.

#include "libpal/basic/str_list.h"

#include <cstring>

#include "libpal/basic/ptr_array.h"
#include "libpal/basic/sort.h"
#include "libpal/env/os_mem.h"

// Capacities from UINT32_MAX / 2 up are refused, so the capacity + 1 slot count below stays far
// from overflow.
str_list *str_list_new(uint32_t capacity, int32_t flags) noexcept {
    if (capacity >= UINT32_MAX / 2) return nullptr;
    str_list *l = static_cast<str_list *>(os_malloc0(sizeof(str_list)));
    if (!l) return nullptr;
    // One slot beyond capacity holds the NULL terminator, and calloc zeroes every slot, so an
    // empty list already reads as NULL-terminated.
    l->items = static_cast<char **>(os_calloc(size_t{capacity} + 1, sizeof(char *)));
    if (!l->items) {
        os_free(l);
        return nullptr;
    }
    l->capacity = capacity;
    l->flags = flags;
    return l;
}

int str_list_push(str_list *l, const char *s) noexcept {
    // A NULL item would end the NULL-terminated view of the list early.
    if (!s) return -1;
    if (l->count >= l->capacity && pl_array_grow(&l->items, &l->capacity, sizeof(char *)) < 0)
        return -1;
    // With STR_LIST_COPY the list stores its own duplicate; otherwise it keeps the caller's
    // pointer, which must outlive the list. A failed duplicate leaves count unchanged.
    char *item = (l->flags & STR_LIST_COPY) ? os_strdup(s) : const_cast<char *>(s);
    if (!item) return -1;
    l->items[l->count++] = item;
    return 0;
}

void str_list_truncate(str_list *l, uint32_t start) noexcept {
    if (start >= l->count) return;
    // Only copied strings are freed, and every dropped slot is set to NULL, so items[start]
    // becomes the terminator.
    for (uint32_t i = start; i < l->count; i++) {
        if (l->flags & STR_LIST_COPY) os_free(l->items[i]);
        l->items[i] = nullptr;
    }
    l->count = start;
}

void str_list_free(str_list *l) noexcept {
    if (!l) return;
    str_list_truncate(l, 0);
    os_free(l->items);
    os_free(l);
}

void str_list_sort(str_list *l) noexcept {
    if (l->count > 1)
        pl_sort(l->items, l->count, sizeof(char *), str_list_cmp_proc(l->flags, nullptr, 0));
}

int str_list_uniq(str_list *l) noexcept {
    if (l->count > 1) {
        // pl_sort_uniq works on a sorted list, so str_list_sort normally comes first; the list is
        // then cut at the count kept.
        size_t kept = pl_sort_uniq(l->items, l->count, sizeof(char *),
                                   str_list_cmp_proc(l->flags, nullptr, 0));
        str_list_truncate(l, static_cast<uint32_t>(kept));
    }
    return 0;
}

str_list *str_list_split(const char *text, const char *seps) noexcept {
    if (!text) return nullptr;
    // strsep writes NULs into its input, so it works on a copy; the copying list duplicates each
    // field, which lets the copy be freed at the end.
    char *copy = os_strdup(text);
    if (!copy) return nullptr;
    str_list *l = str_list_new(16, STR_LIST_COPY);
    if (!l) {
        os_free(copy);
        return nullptr;
    }
    char *rest = copy, *field;
    // A NULL seps becomes "", which makes the whole text one field. Example: "a,,b" with ","
    // yields "a", "" and "b".
    while ((field = strsep(&rest, seps ? seps : "")) != nullptr) {
        if (str_list_push(l, field) < 0) {
            str_list_free(l);
            l = nullptr;
            break;
        }
    }
    os_free(copy);
    return l;
}

pl_cmp_fn str_list_cmp_proc(int32_t flags, pl_cmp_fn cmp, int desc) noexcept {
    // Precedence: a given comparator, then STR_LIST_PTR_CMP (the case and indirect flags are then
    // ignored), then STR_LIST_INDIRECT, then STR_LIST_ICASE.
    if (cmp) return cmp;
    if (flags & STR_LIST_PTR_CMP) return desc ? cmp_ptr_p_desc : cmp_ptr_p_asc;
    bool icase = flags & STR_LIST_ICASE;
    if (flags & STR_LIST_INDIRECT) {
        if (icase) return desc ? cmp_str_pp_icase_desc : cmp_str_pp_icase_asc;
        return desc ? cmp_str_pp_desc : cmp_str_pp_asc;
    }
    if (icase) return desc ? cmp_str_p_icase_desc : cmp_str_p_icase_asc;
    return desc ? cmp_str_p_desc : cmp_str_p_asc;
}
