// Internal to the comparator files: reading operands and ordering them.
#pragma once

#include <cstdint>
#include <cstring>

namespace cmp_operand {

// -1, 0 or 1 as a is below, equal to or above b.
template <class T> inline int order(T a, T b) noexcept {
    return (a > b) - (a < b);
}

// A value carried in the pointer word itself.
template <class T> inline T val(const void *p) noexcept {
    return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}

// A value stored at the address p (elements need not be aligned).
template <class T> inline T at(const void *p) noexcept {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

} // namespace cmp_operand
