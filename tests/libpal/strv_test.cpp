#include <gtest/gtest.h>

#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "libpal/basic/str_list.h"
#include "libpal/basic/strv.h"

namespace {

std::vector<std::string> to_vec(char *const *v) {
    std::vector<std::string> out;
    for (; v && *v; v++)
        out.emplace_back(*v);
    return out;
}

TEST(StrvTest, NewCountDupFree) {
    char **v = strv_new(3, 8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strv_count(v), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(v[i][7], 0);
    EXPECT_EQ(v[3], nullptr);
    strcpy(v[0], "one");
    strcpy(v[1], "two");
    char **d = strv_dup(v);
    EXPECT_EQ(to_vec(d), to_vec(v));
    EXPECT_NE(d[0], v[0]);
    strv_free(d);
    strv_free(v);
    strv_free(nullptr);
    EXPECT_EQ(strv_count(nullptr), -1);
    char **empty = strv_new(2, 0);
    EXPECT_EQ(strv_count(empty), 0);
    strv_free(empty);
}

TEST(StrvTest, SplitKeepsEmptyFields) {
    struct {
        const char *text, *seps;
        std::vector<std::string> want;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}}, {"a b;c", " ;", {"a", "b", "c"}}, {"", ",", {""}},
        {"x,", ",", {"x", ""}},        {"plain", ",", {"plain"}},
    };
    for (auto &c : cases) {
        char **v = strv_split(c.text, c.seps);
        EXPECT_EQ(to_vec(v), c.want) << c.text;
        EXPECT_EQ(strv_count(v), static_cast<int>(c.want.size()));
        strv_free(v);
    }
    EXPECT_EQ(strv_split(nullptr, ","), nullptr);
}

TEST(StrvTest, Find) {
    char **v = strv_split("a,b,c,b", ",");
    EXPECT_EQ(strv_find(v, "b"), 1);
    EXPECT_EQ(strv_find(v, "B"), -1);
    EXPECT_EQ(strv_find_n(v, 4, "c"), 2);
    EXPECT_EQ(strv_find_n(v, 2, "c"), -1);
    EXPECT_EQ(strv_find(nullptr, "a"), -1);
    strv_free(v);
}

TEST(StrvTest, BestPathPrefix) {
    const char *entries[] = {"/a", "/a/b"};
    int score = 0;
    EXPECT_STREQ(strv_best_path_prefix(const_cast<char **>(entries), 2, "/a/b/c", &score), "/a/b");
    EXPECT_EQ(score, 3);
    // The first of equal scores wins; one component is not enough.
    const char *same[] = {"/x/y", "/x/y"};
    EXPECT_EQ(strv_best_path_prefix(const_cast<char **>(same), 2, "/x/y", &score), same[0]);
    const char *root[] = {"/"};
    EXPECT_EQ(strv_best_path_prefix(const_cast<char **>(root), 1, "/a", &score), nullptr);
    EXPECT_EQ(score, 1);
    // An entry that leaves path's components is no prefix, whatever it shares.
    const char *mnt[] = {"/mnt/a", "/mnt/bc"};
    EXPECT_EQ(strv_best_path_prefix(const_cast<char **>(mnt), 2, "/mnt/b/c", &score), nullptr);
    const char *mnt2[] = {"/mnt/a", "/mnt"};
    EXPECT_STREQ(strv_best_path_prefix(const_cast<char **>(mnt2), 2, "/mnt/b/c", nullptr), "/mnt");
    const char *slash[] = {"/mnt/"};
    EXPECT_STREQ(strv_best_path_prefix(const_cast<char **>(slash), 1, "/mnt/b", &score), "/mnt/");
    EXPECT_EQ(score, 2);
    const char *longer[] = {"/a/b/c/d"};
    EXPECT_EQ(strv_best_path_prefix(const_cast<char **>(longer), 1, "/a/b", &score), nullptr);
}

TEST(StrvTest, CmpProc) {
    EXPECT_EQ(strv_cmp_proc(0)("A", "a") == 0, false);
    EXPECT_EQ(strv_cmp_proc(0x80)("A", "a"), 0);
}

std::vector<std::string> list_vec(const str_list *l) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l->count; i++)
        out.emplace_back(l->items[i]);
    EXPECT_EQ(l->items[l->count], nullptr);
    return out;
}

TEST(StrListTest, GrowsFromZeroCapacityTo64) {
    str_list *l = str_list_new(0, STR_LIST_COPY);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->items[0], nullptr);
    ASSERT_EQ(str_list_push(l, "first"), 0);
    EXPECT_EQ(l->capacity, 64u);
    for (uint32_t i = 1; i <= 64; i++)
        EXPECT_EQ(l->items[i], nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(str_list_push(l, std::to_string(i).c_str()), 0);
    EXPECT_EQ(l->count, 101u);
    EXPECT_EQ(l->capacity, 256u);
    EXPECT_EQ(l->items[101], nullptr);
    EXPECT_EQ(str_list_push(l, nullptr), -1);
    str_list_free(l);
}

TEST(StrListTest, UniqFreesOwnedDuplicates) {
    str_list *l = str_list_new(2, STR_LIST_COPY);
    for (const char *s : {"x", "x", "y"})
        str_list_push(l, s);
    EXPECT_EQ(str_list_uniq(l), 0);
    EXPECT_EQ(list_vec(l), (std::vector<std::string>{"x", "y"}));
    str_list_free(l); // ASan reports a leak if the dropped copy was not freed
}

TEST(StrListTest, SortByFlags) {
    str_list *l = str_list_new(4, STR_LIST_COPY | STR_LIST_ICASE);
    for (const char *s : {"b", "C", "a", "B"})
        str_list_push(l, s);
    str_list_sort(l);
    auto v = list_vec(l);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], "a");
    EXPECT_EQ(strcasecmp(v[1].c_str(), "b"), 0);
    EXPECT_EQ(v[3], "C");
    str_list_truncate(l, 1);
    EXPECT_EQ(list_vec(l), (std::vector<std::string>{"a"}));
    str_list_truncate(l, 5);
    str_list_free(l);

    // Borrowing list of records sorted through their first member.
    struct rec {
        const char *name;
    } r[] = {{"zeta"}, {"eta"}, {"beta"}};
    str_list *rl = str_list_new(1, STR_LIST_INDIRECT);
    for (auto &x : r)
        str_list_push(rl, reinterpret_cast<const char *>(&x));
    str_list_sort(rl);
    EXPECT_STREQ(reinterpret_cast<rec *>(rl->items[0])->name, "beta");
    EXPECT_STREQ(reinterpret_cast<rec *>(rl->items[2])->name, "zeta");
    str_list_free(rl);

    const char *pa = "p", *pb = "q";
    const char *lo = pa < pb ? pa : pb, *hi = pa < pb ? pb : pa;
    str_list *pl = str_list_new(1, STR_LIST_PTR_CMP);
    str_list_push(pl, hi);
    str_list_push(pl, lo);
    str_list_sort(pl);
    EXPECT_EQ(pl->items[0], lo);
    str_list_free(pl);
}

TEST(StrListTest, CmpProc) {
    EXPECT_EQ(str_list_cmp_proc(0, cmp_u64_asc, 1), cmp_u64_asc);
    const char *a = "a", *b = "b";
    EXPECT_LT(str_list_cmp_proc(0, nullptr, 0)(&a, &b), 0);
    EXPECT_GT(str_list_cmp_proc(0, nullptr, 1)(&a, &b), 0);
    EXPECT_GT(str_list_cmp_proc(STR_LIST_ICASE, nullptr, 1)(&a, &b), 0);
    EXPECT_EQ(str_list_cmp_proc(STR_LIST_PTR_CMP, nullptr, 0), cmp_ptr_p_asc);
    EXPECT_EQ(str_list_cmp_proc(STR_LIST_PTR_CMP, nullptr, 1), cmp_ptr_p_desc);
}

TEST(StrListTest, SplitWithStrsep) {
    str_list *l = str_list_split("a,,b;c", ",;");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->flags, STR_LIST_COPY);
    EXPECT_EQ(list_vec(l), (std::vector<std::string>{"a", "", "b", "c"}));
    str_list_free(l);
    l = str_list_split("", ",");
    EXPECT_EQ(list_vec(l), (std::vector<std::string>{""}));
    str_list_free(l);
}

} // namespace
