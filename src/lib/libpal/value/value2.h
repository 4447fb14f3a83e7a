// Typed value: a kind and 8 bytes of data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// value2 kinds.
enum : int32_t {
    VALUE2_I32 = 8,
    VALUE2_U32 = 10,
    VALUE2_I64 = 12,
    VALUE2_U64 = 14,
    VALUE2_DOUBLE = 26,
    VALUE2_I32_STR = 22, // int32 held in the data, read and written as decimal text
    VALUE2_I32_PTR = 23, // pointer to an int32 elsewhere, read and written as decimal text
};

// Kinds 22 and 23 are shell settings read by other threads: they are accessed atomically.
struct value2 {
    int32_t val_type;
    union {
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
        std::atomic<int32_t> *pi32;
        uint8_t raw[8];
    } data;
};
static_assert(sizeof(value2) == 16, "value2 is a kind and 8 bytes of data");

// Constructors for static items.
constexpr value2 value2_i32_str(int32_t v) noexcept {
    value2 x{};
    x.val_type = VALUE2_I32_STR;
    x.data.i32 = v;
    return x;
}
constexpr value2 value2_i32_ptr(std::atomic<int32_t> *p) noexcept {
    value2 x{};
    x.val_type = VALUE2_I32_PTR;
    x.data.pi32 = p;
    return x;
}

// Kinds 22 and 23 only; a text that is not a decimal int32 fails and keeps the value.
int value2_set_str(value2 *value, const char *text) noexcept;
int value2_get_str(const value2 *value, char *buf, size_t size) noexcept;
uint64_t value2_get_u64(const value2 *value) noexcept;
int64_t value2_get_i64(const value2 *value) noexcept;
double value2_get_double(const value2 *value) noexcept;
// Negates in place: -2 when the value was negative before, 0 otherwise, -1 for other kinds.
int value2_minus(value2 *value) noexcept;
