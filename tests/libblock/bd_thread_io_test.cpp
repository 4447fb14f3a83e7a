// What an open and the reads of a thread carry: an open made inside another one takes that
// open's user word (the abort record of whoever asked for it) unless it names its own, one made
// under a detached scope takes none, and a read of a device opened without write access is
// known to the thread while it runs, at any depth. Opens nest at most BD_OPEN_DEPTH_MAX deep and
// one open makes at most BD_OPEN_TOTAL_MAX in all, each refused past its bound naming it and the
// outermost name; every open made inside an open asks the abort record before it starts; and
// the client settings are read once for an outermost open and every open inside it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_dev.h"
#include "libblock/bd_thread_io.h"
#include "libblock/block.h"
#include "common/test_util.h"
#include "libktcli/client/kt_conf.h"
#include "libnet/net_chan.h"
#include "libpal/os/os_file.h"

namespace {

constexpr char kScheme[] = "nesting://";
// Abort records that never ask to stop: opens made inside an open ask them.
net_abort g_outer_rec{}, g_own_rec{};
const uintptr_t kOuterUser = reinterpret_cast<uintptr_t>(&g_outer_rec);
const uintptr_t kOwnUser = reinterpret_cast<uintptr_t>(&g_own_rec);

// What the driver saw: the user word of each open (by the name's rest), the strings as they
// reached it, and whether a read of an unwritable device was in progress during each read.
struct seen_record {
    std::vector<std::pair<std::string, uintptr_t>> opens;
    std::vector<std::string> strings;
    std::vector<bool> reads;
};
seen_record &seen() {
    static seen_record s;
    return s;
}

// "nesting://outer-<inner>": opens "nesting://<inner>" inside its own open (with bd_open);
// "nesting://own-<inner>": the same with a user word of its own; "nesting://detached-<inner>":
// under a detached scope; "nesting://reader-<inner>": keeps the inner device (opened read-only)
// and reads it from its own reads; "nesting://chain-<inner>": fails with the inner open's
// error when it fails; "nesting://fanN-<inner>": opens the inner device N times, one after the
// other, and fails as a chain does; "nesting://settings-<inner>": first changes the client
// settings' read_timeout to 77 (a file read again would now say so). Anything else opens
// nothing.
struct nest {
    bd_dev *inner = nullptr;
};

// Where "settings-" writes; empty when no test set one up.
std::string &settings_file() {
    static std::string f;
    return f;
}

int probe(const char *str, uint32_t, void *) {
    return strncmp(str, kScheme, sizeof kScheme - 1) == 0 ? 0 : 1;
}

void *open_nest(const char *str, bdrv_open_args *a) {
    std::string rest(str + sizeof kScheme - 1);
    rest = rest.substr(0, rest.find('?'));
    seen().opens.emplace_back(rest, a->user_arg);
    seen().strings.emplace_back(str);
    auto *n = new nest;
    const auto dash = rest.find('-');
    if (dash != std::string::npos) {
        const std::string how = rest.substr(0, dash);
        const std::string inner = kScheme + rest.substr(dash + 1);
        verr_info e{};
        if (how == "chain" || how.rfind("fan", 0) == 0 || how == "settings") {
            if (how == "settings")
                test_util::write_all(settings_file(), "[conf]\nread_timeout=77\n");
            const int times = how == "chain" || how == "settings" ? 1 : std::stoi(how.substr(3));
            for (int i = 0; i < times; i++) {
                bd_dev *d = bd_open2(inner.c_str(), OS_O_RO, &e);
                if (!d) {
                    verr_info_copy(&a->dev->errp, &e);
                    delete n;
                    return nullptr;
                }
                bd_close(d);
            }
        } else if (how == "outer") {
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

namespace {

// "nesting://chain-chain-...-leaf" with n opens in all.
std::string nest_chain(int n) {
    std::string s = kScheme;
    for (int i = 1; i < n; i++)
        s += "chain-";
    return s + "leaf";
}

std::string nest_open_error(const std::string &name, uintptr_t user = 0) {
    verr_info e{};
    bd_dev *d = bd_open2s(name.c_str(), OS_O_RO, user, &e);
    if (d) bd_close(d);
    return d ? "" : verr_info_str(&e);
}

} // namespace

TEST(BdThreadIo, OpensNestUpToTheDepthBound) {
    register_nesting();
    const int bound = static_cast<int>(BD_OPEN_DEPTH_MAX);
    EXPECT_EQ(nest_open_error(nest_chain(bound)), "");
    const std::string past = nest_chain(bound + 1);
    const std::string err = nest_open_error(past);
    EXPECT_NE(
        err.find("opens nested more than " + std::to_string(bound) + " deep under [" + past + "]"),
        std::string::npos)
        << err;
    // The count starts afresh with the next outermost open.
    EXPECT_EQ(nest_open_error(nest_chain(bound)), "");
}

TEST(BdThreadIo, OneOpenMakesAtMostTheTotalBound) {
    register_nesting();
    // 1 + 31 + 31 x 31 = 993 opens, and 1 + 33 + 33 x 33 = 1123.
    static_assert(BD_OPEN_TOTAL_MAX == 1024);
    EXPECT_EQ(nest_open_error("nesting://fan31-fan31-leaf"), "");
    const std::string err = nest_open_error("nesting://fan33-fan33-leaf");
    EXPECT_NE(err.find("more than 1024 opens under [nesting://fan33-fan33-leaf]"),
              std::string::npos)
        << err;
    EXPECT_EQ(nest_open_error("nesting://fan31-fan31-leaf"), "");
}

// Each open made inside an open asks the abort record before it starts: once it asks to stop,
// the next one is refused as stopped, however the opens above it go on.
TEST(BdThreadIo, OpensInsideAnOpenAskTheAbortRecordFirst) {
    register_nesting();
    struct asked {
        int calls = 0;
        int stop_at = 0; // the call that asks to stop
    };
    for (int stop_at : {1, 2, 3}) {
        SCOPED_TRACE(stop_at);
        asked a{0, stop_at};
        net_abort rec{};
        rec.user = reinterpret_cast<uintptr_t>(&a);
        rec.callback = [](uintptr_t user, int32_t) {
            auto *p = reinterpret_cast<asked *>(user);
            return ++p->calls >= p->stop_at;
        };
        seen() = {};
        const std::string name = "nesting://fan2-chain-leaf";
        const std::string err = nest_open_error(name, reinterpret_cast<uintptr_t>(&rec));
        EXPECT_NE(err.find("opens under [" + name + "] stopped"), std::string::npos) << err;
        // Asked once before each open inside: the one it refused was never made.
        EXPECT_EQ(a.calls, stop_at);
        EXPECT_EQ(seen().opens.size(), static_cast<size_t>(stop_at));
    }
    // A record that never asks to stop lets every open through: 1 + 2 x (1 + 1).
    net_abort quiet{};
    seen() = {};
    EXPECT_EQ(nest_open_error("nesting://fan2-chain-leaf", reinterpret_cast<uintptr_t>(&quiet)),
              "");
    EXPECT_EQ(seen().opens.size(), 5u);
}

// The settings' time limits are read once for the outermost open: a change of the file while
// its inner opens run reaches none of them, and the next outermost open reads it afresh.
TEST(BdThreadIo, SettingsAreReadOncePerOutermostOpen) {
    register_nesting();
    test_util::temp_dir dir("ktbd_thread_io");
    settings_file() = dir.file("kt_client.ini");
    test_util::write_all(settings_file(), "[conf]\nread_timeout=33\n");
    kt_conf_env_reset();
    kt_set_conf_env(dir.path().c_str());
    seen() = {};
    EXPECT_EQ(nest_open_error("nesting://settings-chain-leaf"), "");
    EXPECT_EQ(nest_open_error("nesting://leaf"), "");
    kt_conf_env_reset();
    settings_file().clear();
    ASSERT_EQ(seen().strings.size(), 4u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_NE(seen().strings[i].find("read_timeout=33"), std::string::npos)
            << seen().strings[i];
    EXPECT_NE(seen().strings[3].find("read_timeout=77"), std::string::npos) << seen().strings[3];
}

namespace {

// What an open keeps: a number, and the record of its release.
std::vector<int> g_released;

void release_number(void *what) noexcept {
    g_released.push_back(*static_cast<int *>(what));
    delete static_cast<int *>(what);
}

bool same_number(const void *what, const void *arg) noexcept {
    return *static_cast<const int *>(what) == *static_cast<const int *>(arg);
}

void keep_number(int n) {
    bd_open_keep(new int(n), release_number);
}

bool kept_number(int n) {
    return bd_open_kept(same_number, &n) != nullptr;
}

} // namespace

// What an open keeps is seen by every open inside it; it is kept by the outermost open that
// holds nothing yet, else by the innermost in place of what that held, and released when the
// open that holds it ends; outside an open it is released at once.
TEST(BdThreadIo, WhatAnOpenKeepsIsSeenInsideItUntilItEnds) {
    g_released.clear();
    keep_number(0);
    EXPECT_EQ(g_released, std::vector<int>{0});
    {
        bd_open_nest outer("outer");
        {
            bd_open_nest inner("inner");
            keep_number(1); // the outer open has room: it holds it
            keep_number(2); // the inner one holds this
            EXPECT_TRUE(kept_number(1));
            EXPECT_TRUE(kept_number(2));
            {
                bd_open_nest third("third");
                keep_number(3);
                keep_number(4); // every open holds one: the innermost's is replaced
                EXPECT_EQ(g_released, (std::vector<int>{0, 3}));
                EXPECT_TRUE(kept_number(1) && kept_number(2) && kept_number(4));
                EXPECT_FALSE(kept_number(3));
            }
            EXPECT_EQ(g_released, (std::vector<int>{0, 3, 4}));
        }
        EXPECT_EQ(g_released, (std::vector<int>{0, 3, 4, 2}));
        EXPECT_TRUE(kept_number(1));
        EXPECT_FALSE(kept_number(2));
    }
    EXPECT_EQ(g_released, (std::vector<int>{0, 3, 4, 2, 1}));
    EXPECT_FALSE(kept_number(1));
}
