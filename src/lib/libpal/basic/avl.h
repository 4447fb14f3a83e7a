// AVL tree behind pl_map: nodes from a slab, copied strings from a pool.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map.h"

struct avl_tree;
struct avl_node;

avl_tree *avl_new(const pl_map_opt *opt) noexcept;
void avl_free(avl_tree *t) noexcept;
// true when a node was added (false when the key existed and was replaced, or without memory).
bool avl_set(avl_tree *t, const void *key, void *value) noexcept;
void *avl_get(avl_tree *t, const void *key, void *def) noexcept;
avl_node *avl_find_node(avl_tree *t, const void *key) noexcept;
bool avl_del(avl_tree *t, const void *key) noexcept; // true when found
uint64_t avl_count(const avl_tree *t) noexcept;
// dir 0 ascending, non-zero descending.
void avl_iter_begin(avl_tree *t, pl_map_iter *it, int dir) noexcept;
void avl_iter_next(avl_tree *t, pl_map_iter *it) noexcept;
// Balances match subtree heights, in-order keys strictly increase, node count matches.
bool avl_check(avl_tree *t) noexcept;
