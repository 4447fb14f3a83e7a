// Running code as it runs once the open it serves has ended (its client gone, its deadline
// passed, the stop): on a thread of its own, inside a wake span whose owner says it has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/os/posix/os_wake.h"

namespace test_util {

// Runs fn inside such a span, once the wake thread has told the span so (it asks a span only
// after it has lasted a step: waited for, with a generous limit).
template <class Fn> void run_in_ended_span(Fn fn) {
    struct owner {
        std::atomic<bool> ended{true};
        os_wake_ask ask{
            [](uintptr_t u) noexcept { return reinterpret_cast<owner *>(u)->ended.load(); }, 0};
    } o;
    o.ask.user = reinterpret_cast<uintptr_t>(&o);
    std::async(std::launch::async, [&] {
        os_wake_span span(&o.ask);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!os_wake_ended() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        ASSERT_TRUE(os_wake_ended());
        fn();
    }).get();
}

} // namespace test_util
