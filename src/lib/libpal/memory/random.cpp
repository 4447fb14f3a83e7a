// The fast generators: an xorshift word shared without a lock, a lagged generator, draws in a
// range, and random bytes, letters and hex text built on them.

#include "libpal/memory/random.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libpal/env/os_time.h"
#include "libpal/os/pl_assert.h"

namespace {

// Shared without a lock: concurrent callers may see repeated values, never torn ones.
std::atomic<uint32_t> g_state{2166136261u};

const char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kHex[] = "0123456789abcdef";
const char kPrintable[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                          "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

template <typename Draw> int64_t fill(void *buf, size_t len, Draw draw) noexcept {
    auto *p = static_cast<unsigned char *>(buf);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t v = draw();
        memcpy(p + i, &v, 4);
    }
    if (i < len) {
        uint32_t v = draw();
        for (size_t k = 0; i < len; i++, k++)
            p[i] = (unsigned char)(v >> (8 * k));
    }
    return (int64_t)len;
}

constexpr int kLagWords = 31;
std::atomic<uint32_t> g_lag[kLagWords];
std::atomic<uint32_t> g_lag_front{3};
std::atomic<uint32_t> g_lag_rear{0};

} // namespace

uint32_t random_next() noexcept {
    uint32_t x = g_state.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g_state.store(x, std::memory_order_relaxed);
    return x;
}

void random_seed(uint32_t seed) noexcept {
    // A zero state is xorshift's fixed point (every draw would be 0): seed 1 keeps the start value.
    uint32_t x = seed - 1;
    g_state.store(x ? x : 2166136261u, std::memory_order_relaxed);
}

int64_t memory_random(void *buf, size_t len) noexcept {
    chk_assert(buf, -1);
    return fill(buf, len, random_next);
}

int64_t memory_random_srand(void *buf, size_t len) noexcept {
    chk_assert(buf, -1);
    srand((unsigned)os_get_tick_ms());
    return fill(buf, len, random_u32);
}

uint32_t random_u32() noexcept {
    uint32_t hi = (uint32_t)rand();
    uint32_t lo = (uint32_t)rand();
    return (hi << 16) | (lo & 0xffffu);
}

uint32_t random_range(uint32_t lo, uint32_t hi) noexcept {
    if (lo >= hi) return lo;
    // Narrow ranges above 65535 are almost never hit by a whole draw; after a bounded number of
    // tries a reduced draw ends the loop.
    for (int tries = 0; tries < 4096; tries++) {
        uint32_t v = random_u32();
        if (v >= lo && v < hi) return v;
        v &= 0xffffu;
        if (v >= lo && v < hi) return v;
    }
    return lo + random_u32() % (hi - lo);
}

char *random_str_from(char *buf, const char *alphabet, size_t len) noexcept {
    if (!buf || !alphabet || len <= 1) return buf;
    size_t n = strlen(alphabet);
    if (n == 0) return buf;
    for (size_t i = 0; i + 1 < len; i++)
        buf[i] = alphabet[random_next() % n];
    buf[len - 1] = 0;
    return buf;
}

char *random_str_alnum(char *buf, size_t len) noexcept {
    return random_str_from(buf, kAlnum, len);
}
char *random_str_hex(char *buf, size_t len) noexcept {
    return random_str_from(buf, kHex, len);
}
char *random_str_printable(char *buf, size_t len) noexcept {
    return random_str_from(buf, kPrintable, len);
}

void random_lag_seed(uint32_t x, uint32_t hash) noexcept {
    uint64_t state = ((uint64_t)hash << 32) | x;
    for (int i = 0; i < kLagWords; i++) {
        state = state * 6364136223846793005ull + 1;
        g_lag[i].store((uint32_t)(state >> 32), std::memory_order_relaxed);
    }
    g_lag[0].store(g_lag[0].load(std::memory_order_relaxed) | 1u, std::memory_order_relaxed);
    g_lag_front.store(3, std::memory_order_relaxed);
    g_lag_rear.store(0, std::memory_order_relaxed);
}

uint32_t random_lag_next() noexcept {
    uint32_t f = g_lag_front.load(std::memory_order_relaxed) % kLagWords;
    uint32_t r = g_lag_rear.load(std::memory_order_relaxed) % kLagWords;
    uint32_t sum =
        g_lag[r].load(std::memory_order_relaxed) + g_lag[f].load(std::memory_order_relaxed);
    g_lag[r].store(sum, std::memory_order_relaxed);
    g_lag_front.store((f + 1) % kLagWords, std::memory_order_relaxed);
    g_lag_rear.store((r + 1) % kLagWords, std::memory_order_relaxed);
    return sum >> 1;
}
