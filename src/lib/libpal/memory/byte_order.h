// Fixed-width integers in little- and big-endian byte order at any address: the one set of
// load and store helpers for on-disk and wire records.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace byte_order_detail {

// Swaps bytes only when the requested order differs from the host's. if constexpr picks the
// builtin of the matching width, and a 1-byte type comes back unchanged.
template <typename T> inline T swap_if(T v, std::endian order) noexcept {
    if (order == std::endian::native) return v;
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(v));
    return v;
}

// memcpy reads at any alignment without breaking aliasing rules. For example, bytes 12 34 read
// with load_be16 give 0x1234 on any host.
template <typename T> inline T load(const void *p, std::endian order) noexcept {
    T v;
    memcpy(&v, p, sizeof v);
    return swap_if(v, order);
}

// The value is swapped first and then copied, so memory ends up in the requested order:
// store_le32(p, 0x11223344) writes 44 33 22 11.
template <typename T> inline void store(void *p, T v, std::endian order) noexcept {
    v = swap_if(v, order);
    memcpy(p, &v, sizeof v);
}

} // namespace byte_order_detail

// Each wrapper fixes the width and the order, so callers never pass std::endian themselves.
inline uint16_t load_le16(const void *p) noexcept {
    return byte_order_detail::load<uint16_t>(p, std::endian::little);
}
inline uint32_t load_le32(const void *p) noexcept {
    return byte_order_detail::load<uint32_t>(p, std::endian::little);
}
inline uint64_t load_le64(const void *p) noexcept {
    return byte_order_detail::load<uint64_t>(p, std::endian::little);
}
inline uint16_t load_be16(const void *p) noexcept {
    return byte_order_detail::load<uint16_t>(p, std::endian::big);
}
inline uint32_t load_be32(const void *p) noexcept {
    return byte_order_detail::load<uint32_t>(p, std::endian::big);
}
inline uint64_t load_be64(const void *p) noexcept {
    return byte_order_detail::load<uint64_t>(p, std::endian::big);
}

inline void store_le16(void *p, uint16_t v) noexcept {
    byte_order_detail::store(p, v, std::endian::little);
}
inline void store_le32(void *p, uint32_t v) noexcept {
    byte_order_detail::store(p, v, std::endian::little);
}
inline void store_le64(void *p, uint64_t v) noexcept {
    byte_order_detail::store(p, v, std::endian::little);
}
inline void store_be16(void *p, uint16_t v) noexcept {
    byte_order_detail::store(p, v, std::endian::big);
}
inline void store_be32(void *p, uint32_t v) noexcept {
    byte_order_detail::store(p, v, std::endian::big);
}
inline void store_be64(void *p, uint64_t v) noexcept {
    byte_order_detail::store(p, v, std::endian::big);
}

// The same in the byte order a flag names (big-endian when big is true), for records whose
// header or flags say which order the rest is in.
inline uint16_t load16_order(const void *p, bool big) noexcept {
    // The flag picks one of the two fixed-order loads at run time. For bytes 01 00, big gives
    // 0x0100 and little gives 0x0001.
    return big ? load_be16(p) : load_le16(p);
}
inline uint32_t load32_order(const void *p, bool big) noexcept {
    return big ? load_be32(p) : load_le32(p);
}
inline uint64_t load64_order(const void *p, bool big) noexcept {
    return big ? load_be64(p) : load_le64(p);
}
inline void store16_order(void *p, uint16_t v, bool big) noexcept {
    // Both arms of the conditional operator are void calls, so the expression only chooses which
    // store runs.
    big ? store_be16(p, v) : store_le16(p, v);
}
inline void store32_order(void *p, uint32_t v, bool big) noexcept {
    big ? store_be32(p, v) : store_le32(p, v);
}
inline void store64_order(void *p, uint64_t v, bool big) noexcept {
    big ? store_be64(p, v) : store_le64(p, v);
}
