/*
 * Checks the intrusive doubly linked list, where list_head sits inside item and the item is
 * recovered with LIST_ENTRY or with the byte offset OFF. A seeded random test applies each
 * operation to the list and to a std::list model, then after every step compares forward and
 * backward walks, the link checks and emptiness. Other tests cover the entry accessors on empty
 * and full lists, replace, delete and splice, and list_check spotting broken back links: it
 * returns NULL when given no name and ends the process when given one.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <list>
#include <random>
#include <vector>

#include "libpal/basic/list.h"

namespace {

struct item {
    int value;
    list_head node;
};

// Byte offset of the node inside item, passed to the functions that take an offset rather than a
// type.
constexpr size_t OFF = offsetof(item, node);

// Walks from head->next until it comes back to the head, which is a sentinel with no item.
std::vector<int> values(list_head *h) {
    std::vector<int> out;
    for (list_head *n = h->next; n != h; n = n->next)
        out.push_back(LIST_ENTRY(n, item, node)->value);
    return out;
}

// Follows prev links and inserts at the front, so the result matches values only if every back
// link is right.
std::vector<int> values_backward(list_head *h) {
    std::vector<int> out;
    for (list_head *n = h->prev; n != h; n = n->prev)
        out.insert(out.begin(), LIST_ENTRY(n, item, node)->value);
    return out;
}

TEST(ListTest, RandomOperationsMatchStdList) {
    std::mt19937 rng(3);
    // At most 3000 steps add an item, so 4000 slots mean next never runs past the vector.
    std::vector<item> pool(4000);
    size_t next = 0;
    list_head h, h2;
    list_init(&h);
    list_init(&h2);
    std::list<int> ref, ref2;
    for (int step = 0; step < 3000; step++) {
        // Cases 0-1 add at the front, 2-3 at the back, 4 pops the front, 5 deletes the last, 6
        // adds to h2, and 7 splices h2 into h.
        switch (rng() % 8) {
        case 0:
        case 1: {
            item *it = &pool[next];
            it->value = static_cast<int>(next++);
            // list_add puts the node right after the head, which is the front, matching
            // push_front.
            list_add(&h, &it->node);
            ref.push_front(it->value);
            break;
        }
        case 2:
        case 3: {
            item *it = &pool[next];
            it->value = static_cast<int>(next++);
            // Both calls are expected to append at the back when given the head.
            if (rng() % 2)
                list_add_tail(&h, &it->node);
            else
                list_add_before(&h, &it->node);
            ref.push_back(it->value);
            break;
        }
        case 4: {
            // Popping an empty list returns NULL, checked against an empty model.
            auto *it = static_cast<item *>(list_pop_entry(&h, OFF));
            if (ref.empty()) {
                ASSERT_EQ(it, nullptr);
            } else {
                ASSERT_EQ(it->value, ref.front());
                ref.pop_front();
            }
            break;
        }
        case 5:
            if (!ref.empty()) {
                // Remove the last entry through list_del_init.
                auto *it = LIST_LAST_ENTRY(&h, item, node);
                ASSERT_EQ(it->value, ref.back());
                list_del_init(&it->node);
                // After list_del_init the removed node reads as an empty list.
                EXPECT_TRUE(list_empty(&it->node));
                ref.pop_back();
            }
            break;
        case 6: {
            item *it = &pool[next];
            it->value = static_cast<int>(next++);
            list_add_tail(&h2, &it->node);
            ref2.push_back(it->value);
            break;
        }
        default:
            if (rng() % 2) {
                // The tail splice appends h2 after h and the plain splice puts it in front; both
                // leave h2 empty.
                list_splice_tail_init(&h, &h2);
                ref.splice(ref.end(), ref2);
            } else {
                list_splice_init(&h, &h2);
                ref.splice(ref.begin(), ref2);
            }
            ASSERT_TRUE(list_empty(&h2));
            break;
        }
        ASSERT_EQ(values(&h), std::vector<int>(ref.begin(), ref.end()));
        ASSERT_EQ(values_backward(&h), std::vector<int>(ref.begin(), ref.end()));
        // Each check returns its head when all links agree.
        ASSERT_EQ(list_check(&h, "test"), &h);
        ASSERT_EQ(list_check2(&h2, "test2"), &h2);
        ASSERT_EQ(list_empty(&h), ref.empty());
    }
}

TEST(ListTest, EntriesAndReplace) {
    list_head h;
    list_init(&h);
    // Every accessor returns NULL on an empty list.
    EXPECT_EQ(list_first_entry(&h, OFF), nullptr);
    EXPECT_EQ(list_last_entry(&h, OFF), nullptr);
    EXPECT_EQ(list_pop_entry(&h, OFF), nullptr);
    item a{1, {}}, b{2, {}}, c{3, {}};
    list_add_tail(&h, &a.node);
    list_add_tail(&h, &b.node);
    EXPECT_EQ(LIST_FIRST_ENTRY(&h, item, node), &a);
    EXPECT_EQ(list_last_entry(&h, OFF), &b);
    EXPECT_EQ(list_entry_node(&a, OFF), &a.node);
    // Passing the head itself as the node gives NULL, not a bogus item.
    EXPECT_EQ(list_entry_or_null(&h, &h, OFF), nullptr);
    EXPECT_EQ(list_entry_or_null(&h, &b.node, OFF), &b);
    // c takes a's place, so the list reads 3, 2 in both directions.
    list_replace(&a.node, &c.node);
    EXPECT_EQ(values(&h), (std::vector<int>{3, 2}));
    EXPECT_EQ(values_backward(&h), (std::vector<int>{3, 2}));
    list_del_from(&h, &b.node);
    EXPECT_EQ(values(&h), (std::vector<int>{3}));
    list_del(&c.node);
    EXPECT_TRUE(list_empty(&h));
    // An empty second list leaves the first unchanged.
    list_head e;
    list_init(&e);
    list_add(&h, &a.node);
    // Splicing the empty e either way leaves h as {1}.
    list_splice_tail_init(&h, &e);
    list_splice_init(&h, &e);
    EXPECT_EQ(values(&h), (std::vector<int>{1}));
    int n = 0;
    // Deleting pos inside the body is allowed; one pass runs for the single item.
    LIST_FOR_EACH_SAFE(pos, tmp, &h) {
        list_del(pos);
        n++;
    }
    EXPECT_EQ(n, 1);
}

TEST(ListTest, CheckFindsABrokenBackLink) {
    list_head h;
    list_init(&h);
    item a{1, {}}, b{2, {}};
    list_add_tail(&h, &a.node);
    list_add_tail(&h, &b.node);
    EXPECT_EQ(list_check(&h, nullptr), &h);
    // b now points back at the head instead of a; with no name list_check returns NULL instead of
    // stopping.
    b.node.prev = &h; // corrupt
    EXPECT_EQ(list_check(&h, nullptr), nullptr);
    EXPECT_EQ(list_check2(&h, nullptr), nullptr);
    b.node.prev = &a.node;
    // The forward links are right again, but the head's prev skips b.
    h.prev = &a.node; // the head's back link is wrong
    EXPECT_EQ(list_check(&h, nullptr), nullptr);
    h.prev = &b.node;
    EXPECT_EQ(list_check(&h, nullptr), &h);
}

TEST(ListDeathTest, CheckWithNameStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    list_head h;
    list_init(&h);
    item a{1, {}};
    list_add_tail(&h, &a.node);
    // A node pointing back at itself; with a name, list_check ends the process.
    a.node.prev = &a.node;
    EXPECT_DEATH(list_check(&h, "pool"), "");
}

} // namespace
