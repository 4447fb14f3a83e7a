// Intrusive doubly linked list: a list_head lives inside the user's record.
#pragma once

#include <cstddef>
#include <cstdint>

struct list_head {
    list_head *next;
    list_head *prev;
};

// An empty list is a head whose links point to itself.
inline void list_init(list_head *h) noexcept {
    h->next = h->prev = h;
}
inline bool list_empty(const list_head *h) noexcept {
    return h->next == h;
}

// Inserts node right after h (at the head of the list).
void list_add(list_head *h, list_head *node) noexcept;
// Inserts node right before h (at the tail of the list).
void list_add_tail(list_head *h, list_head *node) noexcept;
void list_add_before(list_head *h, list_head *node) noexcept;
// Unlinks node; its own links are left as they were.
void list_del(list_head *node) noexcept;
// Unlinks node and makes it self-linked.
void list_del_init(list_head *node) noexcept;
// Unlinks node from the non-empty list h (hard assertion on an empty list).
void list_del_from(list_head *h, list_head *node) noexcept;
// new_node takes old_node's place between old_node's neighbours.
void list_replace(list_head *old_node, list_head *new_node) noexcept;

// Entry <-> node conversion by the node's byte offset in the record.
inline void *list_entry(const list_head *node, size_t offset) noexcept {
    return reinterpret_cast<char *>(const_cast<list_head *>(node)) - offset;
}
inline list_head *list_entry_node(const void *entry, size_t offset) noexcept {
    return reinterpret_cast<list_head *>(const_cast<char *>(static_cast<const char *>(entry)) +
                                         offset);
}
// NULL when node is the head itself, else its entry.
inline void *list_entry_or_null(const list_head *h, const list_head *node, size_t offset) noexcept {
    return node == h ? nullptr : list_entry(node, offset);
}

// First or last entry, NULL on an empty list.
void *list_first_entry(const list_head *h, size_t offset) noexcept;
void *list_last_entry(const list_head *h, size_t offset) noexcept;
// Unlinks the first node and returns its entry; NULL on an empty list.
void *list_pop_entry(list_head *h, size_t offset) noexcept;

// Moves every node of h2 to the tail (or head) of h in order; h2 ends empty.
void list_splice_tail_init(list_head *h, list_head *h2) noexcept;
void list_splice_init(list_head *h, list_head *h2) noexcept;

// Checks every back link; h when sound. On a fault: with a name logs and stops the process,
// without one returns NULL.
list_head *list_check(list_head *h, const char *name) noexcept;
list_head *list_check2(list_head *h, const char *name) noexcept;

// Typed conveniences over the offset calls.
#define LIST_ENTRY(node, type, member)                                                             \
    (static_cast<type *>(list_entry((node), offsetof(type, member))))
#define LIST_FIRST_ENTRY(h, type, member)                                                          \
    (static_cast<type *>(list_first_entry((h), offsetof(type, member))))
#define LIST_LAST_ENTRY(h, type, member)                                                           \
    (static_cast<type *>(list_last_entry((h), offsetof(type, member))))
#define LIST_POP_ENTRY(h, type, member)                                                            \
    (static_cast<type *>(list_pop_entry((h), offsetof(type, member))))
// Walk that tolerates unlinking the current node.
#define LIST_FOR_EACH_SAFE(pos, tmp, h)                                                            \
    for (list_head *pos = (h)->next, *tmp = pos->next; pos != (h); pos = tmp, tmp = pos->next)
