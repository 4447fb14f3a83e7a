// How much of its thread's stack a call takes at its deepest: the call runs on a thread of its
// own whose stack is painted with a pattern first, and every byte no longer holding the pattern
// was used (the thread's own descriptor at the top of the stack included).
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace test_util {

// Bytes of the stack fn took at its deepest; 0 when the thread could not run. The stack is
// large enough for any call a test makes, so that the probe never overflows it.
inline size_t stack_bytes_used(const std::function<void()> &fn, size_t stack_size = 64u << 20) {
    constexpr uint8_t kPaint = 0xA5;
    void *base = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return 0;
    memset(base, kPaint, stack_size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, base, stack_size);
    pthread_t t;
    auto start = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    const bool ran =
        pthread_create(&t, &attr, start, const_cast<std::function<void()> *>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    size_t used = 0;
    if (ran) {
        pthread_join(t, nullptr);
        const auto *p = static_cast<const uint8_t *>(base);
        size_t untouched = 0;
        while (untouched < stack_size && p[untouched] == kPaint)
            untouched++;
        used = stack_size - untouched;
    }
    munmap(base, stack_size);
    return used;
}

} // namespace test_util
