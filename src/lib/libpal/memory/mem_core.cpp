// Page size and physical memory read at start, byte fill tests and replacement, packed field
// access in either byte order, and several pieces allocated as one block.

#include "libpal/memory/mem_core.h"

#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"

// These defaults stay in force until mem_init runs, and also when sysconf gives no page size; 4096
// and 12 agree, since 2^12 = 4096.
int32_t mem_pagesize = 4096;
int32_t mem_page_shift = 12;
uint64_t mem_phys_size = 0;

int mem_init() noexcept {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0) {
        ps = 4096;
        log_warn("pal", "mem_pagesize get failed fix=4096");
    }
    mem_pagesize = (int32_t)ps;
    int32_t shift = 0;
    // Counts the halvings down to 1, so 4096 gives 12 and 16384 gives 14; a size that is not a
    // power of two would get the floor of its log2.
    for (long v = ps; v > 1; v /= 2)
        shift++;
    mem_page_shift = shift;
    log_verb("pal", "pagesize=%d\n", mem_pagesize);
    long pages = sysconf(_SC_PHYS_PAGES);
    // Stays 0 when the page count is unavailable, so readers must treat 0 as unknown.
    mem_phys_size = pages > 0 ? (uint64_t)pages * (uint64_t)ps : 0;
    return 0;
}

int mem_is_fill(const void *buf, int value, size_t len) noexcept {
    if (len == 0) return 1;
    const auto *p = static_cast<const unsigned char *>(buf);
    // Once the first byte matches value, the successor comparison below proves that every byte
    // matches it; for len 1 memcmp compares 0 bytes and reports equal.
    if (p[0] != (unsigned char)value) return 0;
    // Every byte equals its successor exactly when all equal the first one.
    return memcmp(p, p + 1, len - 1) == 0 ? 1 : 0;
}

size_t mem_replace_byte(void *buf, size_t len, int from, int to) noexcept {
    auto *p = static_cast<unsigned char *>(buf);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        // from and to are compared and stored as unsigned char, so -1 and 255 name the same byte.
        if (p[i] == (unsigned char)from) {
            p[i] = (unsigned char)to;
            n++;
        }
    }
    return n;
}

namespace {

template <typename T> T load(int swap, const void *buf, size_t offset) noexcept {
    T v;
    // memcpy reads the bytes whatever the alignment of buf + offset; with swap set they are
    // reversed, so bytes 12 34 read as 0x3412 on a little-endian host become 0x1234.
    memcpy(&v, static_cast<const char *>(buf) + offset, sizeof v);
    if (swap) {
        if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    return v;
}

template <typename T> T store(int swap, void *buf, size_t offset, T value) noexcept {
    T v = value;
    if (swap == 1) {
        if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    memcpy(static_cast<char *>(buf) + offset, &v, sizeof v);
    // Returns the caller's value in host order, not the possibly swapped bytes that were written.
    return value;
}

} // namespace

uint16_t mem_get_u16(int swap, const void *buf, size_t offset) noexcept {
    return load<uint16_t>(swap, buf, offset);
}
uint32_t mem_get_u32(int swap, const void *buf, size_t offset) noexcept {
    return load<uint32_t>(swap, buf, offset);
}
uint64_t mem_get_u64(int swap, const void *buf, size_t offset) noexcept {
    return load<uint64_t>(swap, buf, offset);
}
uint16_t mem_set_u16(int swap, void *buf, size_t offset, uint16_t value) noexcept {
    return store<uint16_t>(swap, buf, offset, value);
}
uint32_t mem_set_u32(int swap, void *buf, size_t offset, uint32_t value) noexcept {
    return store<uint32_t>(swap, buf, offset, value);
}
uint64_t mem_set_u64(int swap, void *buf, size_t offset, uint64_t value) noexcept {
    return store<uint64_t>(swap, buf, offset, value);
}

void *mem_calloc_multi_imp(size_t size0, mem_multi_piece *pieces, size_t count) noexcept {
    // Each piece starts on a max_align_t boundary so callers may keep any type in it.
    constexpr size_t align = alignof(max_align_t);
    auto round_up = [](size_t v, size_t *out) {
        // Rounds v up to a multiple of align, so with an alignment of 16, 10 becomes 16 and 32
        // stays 32; false when the addition wraps.
        if (__builtin_add_overflow(v, align - 1, out)) return false;
        *out &= ~(align - 1);
        return true;
    };
    size_t total = 0;
    bool ok = round_up(size0, &total);
    // This first pass only sizes the block: the rounded size0 plus each rounded piece, stopping at
    // the first overflow; with alignment 16, size0 10 and pieces of 5 and 20 give 16 + 16 + 32 =
    // 64.
    for (size_t i = 0; ok && i < count; i++) {
        size_t piece;
        ok = round_up(pieces[i].size, &piece) && !__builtin_add_overflow(total, piece, &total);
    }
    // A zero total still asks for 1 byte, so that a non-NULL block marks success.
    char *block = ok ? static_cast<char *>(os_malloc0(total ? total : 1)) : nullptr;
    if (!block) {
        if (!ok) log_err("pal", "size overflow\n");
        // Every out is set to NULL on failure, so callers may test any single pointer.
        for (size_t i = 0; i < count; i++)
            pieces[i].store(pieces[i].out, nullptr);
        return nullptr;
    }
    size_t off = 0;
    // Repeats the rounding of the first pass, which cannot overflow now; in the example the two
    // pieces start at offsets 16 and 32.
    round_up(size0, &off);
    for (size_t i = 0; i < count; i++) {
        pieces[i].store(pieces[i].out, block + off);
        size_t piece;
        round_up(pieces[i].size, &piece);
        off += piece;
    }
    return block;
}

char *mem_strs_pack(size_t *out_size, ...) noexcept {
    size_t total = 0;
    va_list ap;
    va_start(ap, out_size);
    // Two passes over the arguments: this one sums the lengths with their NULs ("a" and "bc" give
    // 2 + 3 = 5), and the second copies, after va_start restarts the list.
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;)
        total += strlen(s) + 1;
    va_end(ap);
    // An empty list still yields a 1-byte block whose byte is left unset, while *out_size reports
    // 0.
    char *block = static_cast<char *>(os_malloc(total ? total : 1));
    if (!block) return nullptr;
    char *p = block;
    va_start(ap, out_size);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        size_t n = strlen(s) + 1;
        memcpy(p, s, n);
        p += n;
    }
    va_end(ap);
    if (out_size) *out_size = total;
    return block;
}
