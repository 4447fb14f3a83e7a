// The preloaded fault shim of the RAID tests (writeback_fail_shim.c: failed writeback, refused
// writes, slow refusals), built for a test, and the program started under it.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"

namespace raid_test {

// Builds the shim as the shared object so; a test failure (with the compiler's output) when
// it cannot.
inline bool build_fault_shim(const std::string &so) {
    int st = 0;
    const std::string out = test_util::run(
        "cc -shared -fPIC -O0 -o " + test_util::shq(so) + " " +
            test_util::shq(std::string(KTBD_SOURCE_DIR) + "/tests/libraid/writeback_fail_shim.c") +
            " -ldl 2>&1",
        &st);
    EXPECT_EQ(st, 0) << out;
    return st == 0;
}

// A file's path as the shim compares it (the real path of its descriptor).
inline std::string shim_path(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The program serving writable exports on port, its log in log; with env (the shim's
// NAME=value settings) it runs with the shim so preloaded.
inline std::unique_ptr<test_util::ktbd_child> start_under_shim(const std::string &so,
                                                               const std::vector<std::string> &env,
                                                               int port, const std::string &log) {
    std::vector<std::string> args;
    std::string bin = KTBD_BIN;
    if (!env.empty()) {
        const char *asan = getenv("ASAN_OPTIONS");
        // A sanitized program wants its runtime first; the shim comes before it here.
        args.push_back("LD_PRELOAD=" + so);
        args.insert(args.end(), env.begin(), env.end());
        args.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                       (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
        args.push_back(bin);
        bin = "/usr/bin/env";
    }
    for (const std::string &a : test_util::nbd_writable_args(port))
        args.push_back(a);
    auto k = std::make_unique<test_util::ktbd_child>(bin, args, log);
    EXPECT_TRUE(k->wait_port(port)) << test_util::read_all(log);
    return k;
}

} // namespace raid_test
