// The intrusive list's calls: adding, removing and splicing nodes, with checks that a node's
// neighbours point back at it.

#include "libpal/basic/list.h"

#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"

namespace {

// Every node sits in a circular ring that passes through the list head, so inserting, removing and
// splicing rewrite only the links of the neighbours involved, and no call needs a special case for
// the ends. The head acts as a sentinel: an empty list is a head pointing to itself, and an entry
// is reached from its node by subtracting the member's offset. check_imp walks forward from the
// head comparing each back link with the node just left.
void link_between(list_head *node, list_head *prev, list_head *next) noexcept {
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

// Moves the nodes of non-empty h2 between prev and next.
void splice_between(list_head *h2, list_head *prev, list_head *next) noexcept {
    // Joins h2's first and last nodes to prev and next; h2's own links still point at the moved
    // nodes, so callers reset it with list_init.
    list_head *first = h2->next, *last = h2->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

list_head *check_imp(list_head *h, const char *name) noexcept {
    uint32_t pos = 0;
    list_head *prev = h;
    // pos counts nodes from 1, for the log message.
    for (list_head *n = h->next; n != h; prev = n, n = n->next) {
        pos++;
        if (n->prev != prev) {
            if (!name) return nullptr;
            log_err("pal", "%s: prev corrupt in node %p (%u) of %p\n", name, static_cast<void *>(n),
                    pos, static_cast<void *>(h));
            pl_assert_crash();
        }
    }
    // After the loop prev is the last node, so this checks the head's back link that closes the
    // ring.
    if (h->prev != prev) {
        if (!name) return nullptr;
        log_err("pal", "%s: prev corrupt in node %p (%u) of %p\n", name, static_cast<void *>(h), 0u,
                static_cast<void *>(h));
        pl_assert_crash();
    }
    return h;
}

} // namespace

void list_add(list_head *h, list_head *node) noexcept {
    link_between(node, h, h->next);
}
void list_add_tail(list_head *h, list_head *node) noexcept {
    link_between(node, h->prev, h);
}
void list_add_before(list_head *h, list_head *node) noexcept {
    link_between(node, h->prev, h);
}

void list_del(list_head *node) noexcept {
    // The neighbours are joined around node, but node's links still point into the list;
    // list_del_init resets them when the node will be tested or reused.
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

void list_del_init(list_head *node) noexcept {
    list_del(node);
    list_init(node);
}

void list_del_from(list_head *h, list_head *node) noexcept {
    pl_assert(!list_empty(h));
    list_del(node);
}

// old_node's own links are left unchanged.
void list_replace(list_head *old_node, list_head *new_node) noexcept {
    new_node->next = old_node->next;
    new_node->next->prev = new_node;
    new_node->prev = old_node->prev;
    new_node->prev->next = new_node;
}

void *list_first_entry(const list_head *h, size_t offset) noexcept {
    return list_empty(h) ? nullptr : list_entry(h->next, offset);
}

void *list_last_entry(const list_head *h, size_t offset) noexcept {
    return list_empty(h) ? nullptr : list_entry(h->prev, offset);
}

void *list_pop_entry(list_head *h, size_t offset) noexcept {
    if (list_empty(h)) return nullptr;
    // The popped node keeps its old links, as with list_del.
    list_head *n = h->next;
    list_del(n);
    return list_entry(n, offset);
}

void list_splice_tail_init(list_head *h, list_head *h2) noexcept {
    if (list_empty(h2)) return;
    splice_between(h2, h->prev, h);
    list_init(h2);
}

void list_splice_init(list_head *h, list_head *h2) noexcept {
    if (list_empty(h2)) return;
    splice_between(h2, h, h->next);
    list_init(h2);
}

list_head *list_check(list_head *h, const char *name) noexcept {
    return check_imp(h, name);
}
list_head *list_check2(list_head *h, const char *name) noexcept {
    return check_imp(h, name);
}
