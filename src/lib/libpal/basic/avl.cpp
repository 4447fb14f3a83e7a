// The AVL tree behind pl_map: insertion and removal with single and double rotations, lookups
// and ordered walks, nodes taken from a slab and string keys and values copied into a pool.

#include "libpal/basic/avl.h"

#include <cstring>
#include <iterator>

#include "liblog/log2.h"
#include "libpal/basic/cmp.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/os/pl_assert.h"

// key and value hold the stored forms: pool copies when the tree's string flags ask for them,
// otherwise the caller's pointers.
struct avl_node {
    const void *key;
    void *value;
    avl_node *link[2]; // 0 left, 1 right
    int32_t balance;   // height(right) - height(left): -1, 0 or 1
};

// insert raises count for each new node and remove lowers it for each match; avl_check compares it
// with a walk of the tree.
struct avl_tree {
    uint32_t flags;
    pl_map_cmp_fn cmp;
    pl_map_free_fn value_free;
    void *value_free_ctx;
    mem_slab_mgr *hslab;
    mem_pool_mgr *hpool;
    avl_node *root;
    uint64_t count;
};

namespace {

constexpr int LEFT = 0, RIGHT = 1;
// Gives the balance a node has when it leans toward side: left -1, right +1. So "balance +=
// side_sign(s)" records side s growing.
constexpr int32_t side_sign(int side) {
    return side == LEFT ? -1 : 1;
}

// Every ordering decision goes through here, so cmp_sign reduces the comparator's result before
// the tree looks at it.
int compare(const avl_tree *t, const void *a, const void *b) noexcept {
    return cmp_sign(t->cmp(a, b));
}

// The zeroed node starts as a leaf: both links null, balance 0.
avl_node *node_alloc(avl_tree *t) noexcept {
    avl_node *node = static_cast<avl_node *>(mem_slab_mgr_alloc0(t->hslab));
    chk_assert(node != NULL, nullptr);
    return node;
}

void release_value(avl_tree *t, void *value) noexcept {
    if (!value) return;
    // The value flags are checked in this order, so PL_MAP_VAL_STR overrides the others. With none
    // set, the value stays the caller's to free.
    if (t->flags & PL_MAP_VAL_STR)
        mem_pool_mgr_free(t->hpool, value);
    else if (t->flags & PL_MAP_VAL_FREE)
        os_free(value);
    else if (t->flags & PL_MAP_VAL_FREE_FN)
        if (t->value_free) t->value_free(t->value_free_ctx, value);
}

void release_key(avl_tree *t, const void *key) noexcept {
    // Keys are pool copies only under PL_MAP_KEY_STR, the one case in which make_copies duplicates
    // them.
    if (t->flags & PL_MAP_KEY_STR) mem_pool_mgr_free(t->hpool, const_cast<void *>(key));
}

// The stored forms of key and value (pool copies for string flags); false without memory.
bool make_copies(avl_tree *t, const void *key, void *value, bool copy_key, const void **kout,
                 void **vout) noexcept {
    *kout = key;
    *vout = value;
    if (copy_key && (t->flags & PL_MAP_KEY_STR)) {
        *kout = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(key));
        if (!*kout) return false;
    }
    if ((t->flags & PL_MAP_VAL_STR) && value) {
        *vout = mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(value));
        if (!*vout) {
            // *kout differs from key only when a copy was just made. That copy goes back to the
            // pool, so a failed call leaves nothing behind.
            if (*kout != key) mem_pool_mgr_free(t->hpool, const_cast<void *>(*kout));
            return false;
        }
    }
    return true;
}

// Rebalances n, whose side s is now two levels taller than the other; returns the new top.
avl_node *rotate(avl_node *n, int s) noexcept {
    // The child c on side s decides the case. If c leans the other way, a single rotation would
    // leave the subtree unbalanced, so c's inner child g is lifted over both. Example, s right: n
    // +2, c -1, g +1. Afterwards n gets -1 (g's shorter left subtree moved to n), c 0, g 0.
    const int o = 1 - s;
    const int32_t sg = side_sign(s);
    avl_node *c = n->link[s];
    if (c->balance == -sg) {
        // Double rotation: c's inner child g goes to the top.
        avl_node *g = c->link[o];
        n->link[s] = g->link[o];
        c->link[o] = g->link[s];
        g->link[o] = n;
        g->link[s] = c;
        n->balance = g->balance == sg ? -sg : 0;
        c->balance = g->balance == -sg ? sg : 0;
        g->balance = 0;
        return g;
    }
    // Single rotation, with cb as c's old balance. After an insertion cb equals sg and both nodes
    // end at 0. After a removal cb may be 0, leaving c at -sg and n at sg, and the subtree keeps
    // its height.
    const int32_t cb = c->balance;
    n->link[s] = c->link[o];
    c->link[o] = n;
    c->balance = cb - sg;
    n->balance = sg - cb;
    return c;
}

enum class set_result { added, replaced, failed };

// Returns true when the subtree at *slot grew by one level.
bool insert(avl_tree *t, avl_node **slot, const void *key, void *value, set_result *res) noexcept {
    // Recurses down to an empty slot, then fixes balances on the way back up. If the node or the
    // copies cannot be had, it fails without touching the tree.
    avl_node *n = *slot;
    if (!n) {
        avl_node *node = node_alloc(t);
        if (!node) {
            *res = set_result::failed;
            return false;
        }
        if (!make_copies(t, key, value, true, &node->key, &node->value)) {
            mem_slab_mgr_free(t->hslab, node);
            *res = set_result::failed;
            return false;
        }
        t->count++;
        *slot = node;
        *res = set_result::added;
        return true;
    }
    int c = compare(t, key, n->key);
    // A match replaces key and value in place. The new copies are made first, so a failure keeps
    // the old entry, and count is unchanged.
    if (c == 0) {
        const void *k;
        void *v;
        if (!make_copies(t, key, value, true, &k, &v)) {
            *res = set_result::failed;
            return false;
        }
        release_key(t, n->key);
        // Storing the same pointer again must not free it, or the node would hold freed memory.
        if (n->value != v) release_value(t, n->value);
        n->key = k;
        n->value = v;
        *res = set_result::replaced;
        return false;
    }
    const int s = c < 0 ? LEFT : RIGHT;
    const int32_t sg = side_sign(s);
    if (!insert(t, &n->link[s], key, value, res)) return false;
    // When n was balanced or leaning away from s, the growth is either absorbed (balance now 0,
    // height kept) or raises the height (balance now sg). Example: balance 0 and side s grew gives
    // balance sg, and the parent adjusts too.
    if (n->balance != sg) {
        n->balance += sg;
        return n->balance != 0;
    }
    *slot = rotate(n, s);
    return false;
}

// Side s of *slot shrank by one level; returns true when the whole subtree shrank.
bool shrink(avl_node **slot, int s) noexcept {
    // The node tips toward the other side o. From leaning s it becomes balanced and shorter
    // (true); from balanced it leans o and keeps its height (false). If it already leaned o, it
    // rotates toward o, and the subtree is shorter unless the rotation left a non-zero balance.
    avl_node *n = *slot;
    const int o = 1 - s;
    const int32_t og = side_sign(o);
    if (n->balance != og) {
        n->balance += og;
        return n->balance == 0;
    }
    *slot = rotate(n, o);
    return (*slot)->balance == 0;
}

// Unlinks the outermost node on side s of the subtree at *slot and returns it.
avl_node *detach_extreme(avl_node **slot, int s, bool *shrank) noexcept {
    avl_node *n = *slot;
    // Follows side s down. The node found has no s child, so its other child, possibly null, takes
    // its slot and that subtree is one level shorter.
    if (n->link[s]) {
        bool sh = false;
        avl_node *r = detach_extreme(&n->link[s], s, &sh);
        *shrank = sh && shrink(slot, s);
        return r;
    }
    *slot = n->link[1 - s];
    *shrank = true;
    return n;
}

// Returns true when the subtree at *slot shrank.
bool remove(avl_tree *t, avl_node **slot, const void *key, bool *found) noexcept {
    avl_node *n = *slot;
    if (!n) return false;
    int c = compare(t, key, n->key);
    if (c != 0) {
        const int s = c < 0 ? LEFT : RIGHT;
        return remove(t, &n->link[s], key, found) && shrink(slot, s);
    }
    *found = true;
    // Key and value are released while n still holds them, before the node leaves the tree.
    release_key(t, n->key);
    release_value(t, n->value);
    t->count--;
    // With at most one child, that child moves up and the subtree loses a level.
    if (!n->link[LEFT] || !n->link[RIGHT]) {
        *slot = n->link[LEFT] ? n->link[LEFT] : n->link[RIGHT];
        mem_slab_mgr_free(t->hslab, n);
        return true;
    }
    // The predecessor replaces a node leaning left or balanced, the successor one leaning right.
    const int s = n->balance <= 0 ? LEFT : RIGHT;
    bool sh = false;
    avl_node *r = detach_extreme(&n->link[s], 1 - s, &sh);
    // The links are read only after detach_extreme, which may have rewritten n->link[s]. r then
    // takes n's place with n's balance, and shrink reports whether the loss reaches above it.
    r->link[LEFT] = n->link[LEFT];
    r->link[RIGHT] = n->link[RIGHT];
    r->balance = n->balance;
    *slot = r;
    mem_slab_mgr_free(t->hslab, n);
    return sh && shrink(slot, s);
}

void free_values(avl_tree *t, avl_node *n) noexcept {
    if (!n) return;
    free_values(t, n->link[LEFT]);
    // Values are released in their own in-order pass, before free_nodes returns the nodes.
    release_value(t, n->value);
    free_values(t, n->link[RIGHT]);
}

void free_nodes(avl_tree *t, avl_node *n) noexcept {
    if (!n) return;
    free_nodes(t, n->link[LEFT]);
    free_nodes(t, n->link[RIGHT]);
    // Post-order, so a node's links are read before its memory goes back to the slab.
    mem_slab_mgr_free(t->hslab, n);
}

void iter_descend(pl_map_iter *it, avl_node *n) noexcept {
    // Pushes the chain from n toward the first key in the walk's direction (left for ascending),
    // stopping when the stack is full.
    const int d = it->dir ? RIGHT : LEFT;
    while (n && it->depth < static_cast<int32_t>(std::size(it->stack))) {
        it->stack[it->depth++] = n;
        n = n->link[d];
    }
}

void iter_current(pl_map_iter *it) noexcept {
    // An empty stack ends the walk; key and value then read null.
    if (it->depth == 0) {
        it->key = nullptr;
        it->value = nullptr;
        return;
    }
    const avl_node *n = static_cast<const avl_node *>(it->stack[it->depth - 1]);
    it->key = n->key;
    it->value = n->value;
}

// Height of the subtree, or -1 when a balance or the key order is wrong.
int check_node(const avl_tree *t, const avl_node *n, const avl_node **prev,
               uint64_t *count) noexcept {
    // An in-order walk: prev is the node visited last, so each key must be strictly greater than
    // it and a duplicate fails.
    if (!n) return 0;
    int hl = check_node(t, n->link[LEFT], prev, count);
    if (hl < 0) return -1;
    if (*prev && compare(t, (*prev)->key, n->key) >= 0) return -1;
    *prev = n;
    (*count)++;
    int hr = check_node(t, n->link[RIGHT], prev, count);
    if (hr < 0) return -1;
    // The stored balance must equal the measured height difference and lie in -1..1.
    if (n->balance != hr - hl || n->balance < -1 || n->balance > 1) return -1;
    return 1 + (hl > hr ? hl : hr);
}

// The soft-check report for checks that need cleanup before returning.
void soft_check_failed(const char *expr) noexcept {
    // Reports through chk_note_msg without returning, so the caller can undo what it built first.
    chk_note_msg(expr);
}

} // namespace

avl_tree *avl_new(const pl_map_opt *opt) noexcept {
    // Each later failure frees what was already made, in reverse order, before returning null.
    avl_tree *avl = static_cast<avl_tree *>(os_malloc0(sizeof(avl_tree)));
    chk_assert(avl != NULL, nullptr);
    avl->flags = opt->flags;
    // Without string keys the key words are compared as numbers.
    avl->cmp =
        opt->cmp ? opt->cmp
                 : ((avl->flags & (PL_MAP_KEY_STR | PL_MAP_KEY_BYTES)) ? cmp_str_asc : cmp_ptr_asc);
    avl->value_free = opt->value_free;
    avl->value_free_ctx = opt->value_free_ctx;
    avl->hslab = mem_slab_mgr_init(opt->slab_kind, opt->slab_arg, sizeof(avl_node));
    if (!avl->hslab) {
        soft_check_failed("avl->hslab != NULL");
        os_free(avl);
        return nullptr;
    }
    avl->hpool = mem_pool_mgr_init(opt->pool_kind);
    if (!avl->hpool) {
        soft_check_failed("avl->hpool != NULL");
        mem_slab_mgr_exit(avl->hslab);
        os_free(avl);
        return nullptr;
    }
    return avl;
}

void avl_free(avl_tree *t) noexcept {
    if (!t) return;
    // Values go first because releasing them reads each node; then the nodes, then the slab and
    // pool that held them.
    free_values(t, t->root);
    free_nodes(t, t->root);
    mem_slab_mgr_exit(t->hslab);
    mem_pool_mgr_exit(t->hpool);
    os_free(t);
}

bool avl_set(avl_tree *t, const void *key, void *value) noexcept {
    set_result res = set_result::failed;
    insert(t, &t->root, key, value, &res);
    return res == set_result::added;
}

avl_node *avl_find_node(avl_tree *t, const void *key) noexcept {
    // A plain binary search with the same three-way compare that insert uses.
    avl_node *n = t->root;
    while (n) {
        int c = compare(t, key, n->key);
        if (c == 0) return n;
        n = n->link[c < 0 ? LEFT : RIGHT];
    }
    return nullptr;
}

void *avl_get(avl_tree *t, const void *key, void *def) noexcept {
    avl_node *n = avl_find_node(t, key);
    // def comes back for a missing key, so when def is null a stored null value and a miss look
    // alike.
    return n ? n->value : def;
}

bool avl_del(avl_tree *t, const void *key) noexcept {
    bool found = false;
    remove(t, &t->root, key, &found);
    return found;
}

uint64_t avl_count(const avl_tree *t) noexcept {
    return t->count;
}

void avl_iter_begin(avl_tree *t, pl_map_iter *it, int dir) noexcept {
    it->depth = 0;
    it->dir = dir ? 1 : 0;
    it->pos = 0;
    iter_descend(it, t->root);
    iter_current(it);
}

void avl_iter_next(avl_tree *t, pl_map_iter *it) noexcept {
    if (it->depth == 0) {
        iter_current(it);
        return;
    }
    avl_node *n = static_cast<avl_node *>(it->stack[--it->depth]);
    // The popped node was current. Its far child and that child's near chain are pushed, giving
    // the next key. Example, ascending over 2 with children 1 and 3: begin pushes 2 then 1
    // (current 1); next pops 1 (current 2); next pops 2 and pushes 3 (current 3); next pops 3 and
    // empties the stack.
    iter_descend(it, n->link[it->dir ? LEFT : RIGHT]);
    iter_current(it);
}

bool avl_check(avl_tree *t) noexcept {
    const avl_node *prev = nullptr;
    uint64_t count = 0;
    // Also requires the walk's node count to equal t->count.
    return check_node(t, t->root, &prev, &count) >= 0 && count == t->count;
}
