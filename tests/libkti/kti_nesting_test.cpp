// Opens made inside opens, through the block layer in this process: a project that names
// itself through each kind of open is refused at the one depth bound, naming it and the
// outermost name; a chain at the bound opens and one past it is refused; and the deepest stack
// an allowed open takes, measured on a painted stack, fits the stack of a thread that opens
// for a client with room to spare.
#include <string>
#include <vector>

#include "common/nested_projects.h"
#include "common/stack_probe.h"
#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_thread_io.h"
#include "libblock/block.h"
#include "libnbd/cli_mgr.h"

using namespace test_util;

namespace {

// How a client opens: read-only, probed, non-blocking.
constexpr uint32_t kNestOpenFlags = OS_O_RO | OS_O_POPEN | OS_O_BDEV;

// NULL and the error text, or the open handle (closed here) and "".
std::string nest_open_error(const std::string &name) {
    verr_info e{};
    bd_dev *d = bd_open2s(name.c_str(), kNestOpenFlags, 0, &e);
    if (d) {
        bd_close(d);
        return "";
    }
    return verr_info_str(&e);
}

TEST(KtiNesting, TheBoundIsTheBlockLayers) {
    EXPECT_EQ(BD_OPEN_DEPTH_MAX, static_cast<uint32_t>(NESTED_DEPTH_BOUND));
}

TEST(KtiNesting, DeviceNamingItselfIsRefusedAtTheBound) {
    bd_init();
    for (const self_naming_kind &k : self_naming_kinds()) {
        SCOPED_TRACE(k.what);
        temp_dir dir("ktbd_kti_nest");
        const std::string top = plant_self_naming(dir.path(), k);
        const std::string err = nest_open_error(top);
        EXPECT_NE(err.find(nested_depth_refusal() + top + "]"), std::string::npos) << err;
    }
}

TEST(KtiNesting, ChainAtTheBoundOpensOnePastIsRefused) {
    bd_init();
    const struct {
        const char *what;
        std::string (*plant)(const std::string &dir, int n);
        int at_bound; // the longest chain that opens
    } chains[] = {
        {"write caches", plant_wcache_chain, NESTED_DEPTH_BOUND - 1},
        {"jbods over windows", plant_jbod_window_chain, (NESTED_DEPTH_BOUND - 1) / 2},
    };
    for (const auto &c : chains) {
        SCOPED_TRACE(c.what);
        temp_dir ok("ktbd_kti_nest"), past("ktbd_kti_nest");
        EXPECT_EQ(nest_open_error(c.plant(ok.path(), c.at_bound)), "");
        const std::string top = c.plant(past.path(), c.at_bound + 1);
        const std::string err = nest_open_error(top);
        EXPECT_NE(err.find(nested_depth_refusal() + top + "]"), std::string::npos) << err;
    }
}

// The stack of every open that reaches the bound, of each kind, is measured and stated; the
// thread that opens for a client has at least twice the deepest.
TEST(KtiNesting, DeepestOpenFitsTheClientThreadStack) {
    bd_init();
    size_t deepest = 0;
    auto measure = [&](const std::string &what, const std::string &name) {
        std::string err;
        const size_t used = stack_bytes_used([&] { err = nest_open_error(name); });
        printf("[ stack    ] %-44s %7zu bytes  %s\n", what.c_str(), used,
               err.empty() ? "opened" : "refused");
        RecordProperty(what, std::to_string(used));
        deepest = std::max(deepest, used);
        return used;
    };
    // What a thread takes before it runs anything (its descriptor and static TLS; under
    // ThreadSanitizer also the runtime's own thread state, for which the runtime enlarges every
    // thread's stack) is no part of an open's.
    const size_t start = stack_bytes_used([] {});
    printf("[ stack    ] %-44s %7zu bytes\n", "a thread that does nothing", start);
    for (const self_naming_kind &k : self_naming_kinds()) {
        temp_dir dir("ktbd_kti_nest");
        measure(k.what, plant_self_naming(dir.path(), k));
    }
    // One level's cost: a chain one shorter, against the one at the bound.
    temp_dir a("ktbd_kti_nest"), b("ktbd_kti_nest");
    const size_t below = measure("write caches, one below the bound",
                                 plant_wcache_chain(a.path(), NESTED_DEPTH_BOUND - 2));
    const size_t at =
        measure("write caches at the bound", plant_wcache_chain(b.path(), NESTED_DEPTH_BOUND - 1));
    printf("[ stack    ] one level of write cache: %zu bytes; deepest %zu of %u\n", at - below,
           deepest, NBD_CONN_STACK_SIZE);
    RecordProperty("level", std::to_string(at - below));
    ASSERT_GT(deepest, start);
    // The size is stated with the measurement it comes from, and keeps a clear margin over what
    // the open takes (twice it) beside the thread's start, which ThreadSanitizer adds itself.
    const size_t own_start = THREAD_SANITIZER ? 0 : start;
    EXPECT_GE(NBD_CONN_STACK_SIZE, own_start + 2 * (deepest - start));
}

} // namespace
