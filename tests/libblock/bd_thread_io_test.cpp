// What an open and the reads of a thread carry: an open made inside another one takes that
// open's user word (the abort record of whoever asked for it) unless it names its own, one made
// under a detached scope takes none, and a read of a device opened without write access is
// known to the thread while it runs, at any depth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_dev.h"
#include "libblock/bd_thread_io.h"
#include "libblock/block.h"
#include "libpal/os/os_file.h"

namespace {

constexpr char kScheme[] = "nesting://";
constexpr uintptr_t kOuterUser = 0x1234, kOwnUser = 0x99;

// What the driver saw: the user word of each open (by the name's rest), and whether a read of an
// unwritable device was in progress during each read.
struct seen_record {
    std::vector<std::pair<std::string, uintptr_t>> opens;
    std::vector<bool> reads;
};
seen_record &seen() {
    static seen_record s;
    return s;
}

// "nesting://outer-<inner>": opens "nesting://<inner>" inside its own open (with bd_open);
// "nesting://own-<inner>": the same with a user word of its own; "nesting://detached-<inner>":
// under a detached scope; "nesting://reader-<inner>": keeps the inner device (opened read-only)
// and reads it from its own reads. Anything else opens nothing.
struct nest {
    bd_dev *inner = nullptr;
};

int probe(const char *str, uint32_t, void *) {
    return strncmp(str, kScheme, sizeof kScheme - 1) == 0 ? 0 : 1;
}

void *open_nest(const char *str, bdrv_open_args *a) {
    std::string rest(str + sizeof kScheme - 1);
    rest = rest.substr(0, rest.find('?'));
    seen().opens.emplace_back(rest, a->user_arg);
    auto *n = new nest;
    const auto dash = rest.find('-');
    if (dash != std::string::npos) {
        const std::string how = rest.substr(0, dash);
        const std::string inner = kScheme + rest.substr(dash + 1);
        verr_info e{};
        if (how == "outer") {
            bd_close(bd_open(inner.c_str(), OS_O_RO, nullptr));
        } else if (how == "own") {
            bd_close(bd_open2s(inner.c_str(), OS_O_RO, kOwnUser, &e));
        } else if (how == "detached") {
            bd_open_user_scope detached(0);
            bd_close(bd_open2(inner.c_str(), OS_O_RO, &e));
        } else if (how == "reader") {
            n->inner = bd_open2(inner.c_str(), OS_O_RO, &e);
        }
    }
    a->dev->size = 1 << 20;
    return n;
}

int close_nest(void *p) {
    auto *n = static_cast<nest *>(p);
    if (n->inner) bd_close(n->inner);
    delete n;
    return 0;
}

int32_t read_nest(bd_dev *, void *p, int64_t off, void *buf, uint32_t len) {
    seen().reads.push_back(bd_reading_unwritable());
    auto *n = static_cast<nest *>(p);
    if (n->inner) return bd_pread(n->inner, buf, len, off);
    memset(buf, 0, len);
    return static_cast<int32_t>(len);
}

int32_t write_nest(bd_dev *, void *, int64_t, const void *, uint32_t len) {
    return static_cast<int32_t>(len);
}

int64_t size_nest(bd_dev *, void *) {
    return 1 << 20;
}

int ioctl_nest(bd_dev *dev, void *, uint32_t code, void *arg, uint32_t len) {
    if (code == BD_IOCTL_DEV_INFO && len >= sizeof(bd_dev_info)) {
        auto *i = static_cast<bd_dev_info *>(arg);
        *i = bd_dev_info{};
        i->kind = BD_KIND_FILE;
        i->size = 1 << 20;
        return 0;
    }
    VERR_SET(&dev->errp, BD_ERR_NOT_SUPPORTED, "Not supported.");
    return -1;
}

void register_nesting() {
    static bdrv d{BDRV_TYPE_PLUGIN, nullptr,    "nesting", nullptr, 0,          probe,
                  open_nest,        close_nest, read_nest, nullptr, write_nest, nullptr,
                  size_nest,        ioctl_nest};
    bd_init();
    bd_add_plugin_drv(&d); // listed once however often it is added
}

// The user word each open saw, by its name.
uintptr_t user_of(const std::string &name) {
    for (const auto &o : seen().opens)
        if (o.first == name) return o.second;
    ADD_FAILURE() << name << " was not opened";
    return ~uintptr_t{0};
}

} // namespace

TEST(BdThreadIo, OpensInsideAnOpenTakeItsUserWord) {
    register_nesting();
    const struct {
        const char *name; // opened with kOuterUser, or with none
        bool with_user;
        const char *inner;    // the open made inside it
        uintptr_t inner_user; // the user word that open saw
    } cases[] = {
        {"outer-a", true, "a", kOuterUser},       // inherited, however it was opened
        {"outer-outer-b", true, "b", kOuterUser}, // at any depth
        {"own-c", true, "c", kOwnUser},           // its own word wins
        {"detached-d", true, "d", 0},             // a detached scope keeps nothing
        {"outer-e", false, "e", 0},               // nothing to inherit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seen() = {};
        verr_info e{};
        bd_dev *d = bd_open2s((std::string(kScheme) + c.name).c_str(), OS_O_RO,
                              c.with_user ? kOuterUser : 0, &e);
        ASSERT_NE(d, nullptr) << verr_info_str(&e);
        EXPECT_EQ(user_of(c.name), c.with_user ? kOuterUser : 0);
        EXPECT_EQ(user_of(c.inner), c.inner_user);
        // The word lasts for the open's span only.
        EXPECT_EQ(bd_open_user_current(), 0u);
        bd_close(d);
    }
}

TEST(BdThreadIo, ReadsOfUnwritableDevicesAreKnownWhileTheyRun) {
    register_nesting();
    char buf[512];
    const struct {
        const char *name;
        uint32_t flags;
        std::vector<bool> reads; // what each driver read saw, outer first
    } cases[] = {
        {"plain", OS_O_RO, {true}},
        {"plain", OS_O_RW, {false}},
        // A writable device whose reads read a device opened read-only (a cache's raw device).
        {"reader-raw", OS_O_RW, {false, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.flags == OS_O_RW ? " read-write" : " read-only"));
        seen() = {};
        verr_info e{};
        bd_dev *d = bd_open2((std::string(kScheme) + c.name).c_str(), c.flags, &e);
        ASSERT_NE(d, nullptr) << verr_info_str(&e);
        EXPECT_EQ(bd_pread(d, buf, sizeof buf, 0), (int32_t)sizeof buf);
        EXPECT_EQ(seen().reads, c.reads);
        EXPECT_FALSE(bd_reading_unwritable());
        bd_close(d);
    }
}
