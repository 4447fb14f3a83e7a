// The scoped owners of the layer's allocator and the calls that turn a thrown exception into a
// failure value: what each frees, and what each gives back when the work throws.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "libpal/basic/nothrow.h"
#include "libpal/memory/mem_owner.h"

namespace {

int g_owner_frees = 0;

void owner_free(void *p) {
    g_owner_frees++;
    free(p);
}

// Counts the layer's frees while it lives; the plain hooks come back at its end.
struct owner_free_counter {
    owner_free_counter() { pl_malloc_init(malloc, realloc, owner_free); }
    ~owner_free_counter() { pl_malloc_init(malloc, realloc, free); }
};

int32_t owner_throws_if(bool doit) {
    if (doit) throw std::bad_alloc();
    return 7;
}

} // namespace

TEST(MemOwner, ReleasesThroughTheLayerOnEveryPathOut) {
    owner_free_counter fc;
    int before = g_owner_frees;
    {
        os_ptr<char> p(static_cast<char *>(os_malloc(16)));
        ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(g_owner_frees, before + 1);
    {
        os_align_ptr<uint8_t> a(static_cast<uint8_t *>(os_malloc_align(100, 4096)));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 4096, 0u);
    }
    EXPECT_EQ(g_owner_frees, before + 2); // the raw block under the aligned one
    os_ptr<char> kept(os_strdup("kept"));
    char *raw = kept.release();
    EXPECT_EQ(g_owner_frees, before + 2);
    os_free(raw);
    os_ptr<char> empty;
    empty.reset();
    EXPECT_EQ(g_owner_frees, before + 3);
}

TEST(Nothrow, GivesTheResultOrTheFailureValue) {
    EXPECT_EQ(nothrow_or(-1, [] { return owner_throws_if(false); }), 7);
    EXPECT_EQ(nothrow_or(-1, [] { return owner_throws_if(true); }), -1);
    EXPECT_EQ(nothrow_or(-1, []() -> int32_t { throw std::runtime_error("x"); }), -1);
    const char *def = "def";
    EXPECT_STREQ(nothrow_or(def, [] { return std::string(3, 'a').c_str() ? "ok" : ""; }), "ok");
    int handled = 0;
    EXPECT_EQ(nothrow_or_else([] { return owner_throws_if(true); },
                              [&] {
                                  handled++;
                                  return -8;
                              }),
              -8);
    EXPECT_EQ(handled, 1);
    bool ran = false;
    nothrow_or_else([&] { ran = owner_throws_if(false) == 7; }, [] {});
    EXPECT_TRUE(ran);
    static_assert(noexcept(nothrow_or(0, [] { return owner_throws_if(true); })));
    std::string grown;
    EXPECT_TRUE(nothrow_run([&] { grown.assign(4, 'x'); }));
    EXPECT_EQ(grown, "xxxx");
    EXPECT_FALSE(nothrow_run([] { owner_throws_if(true); }));
}
