// Byte ranges over a device that is read and written in whole sectors: a partial head sector,
// the whole sectors of the middle moved straight between the device and the caller's buffer,
// and a partial tail sector. Partial sectors pass through one bounce sector; writes patch them
// by read-modify-write. A device whose size is not a multiple of its sector size has a short
// last sector: it is read and written up to the device's end and never beyond. The block
// layer, the RAID member I/O and the RAID byte ranges all split their requests here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// Which piece of a request a device call moves: a partial head or tail sector (a patch, read
// and written back through the bounce sector), the whole sectors of the middle, or the device's
// short last sector when the request covers all of it (also moved straight from and to the
// caller's buffer). Writes of middle and short_last carry only the caller's bytes, so they are
// the ones that must wait for another writer's patch of the same sector.
enum class span_step : uint8_t { head, middle, tail, short_last };

// Whether a write step moves whole sectors from the caller's buffer rather than a patch's
// write-back.
constexpr bool span_step_whole(span_step step) noexcept {
    return step == span_step::middle || step == span_step::short_last;
}

// A request: len bytes at byte off of a device of `sector`-byte sectors whose size is `end`
// bytes (SPAN_NO_END when the device has no short last sector to respect).
struct span_req {
    uint64_t off;
    uint32_t len;
    uint32_t sector;
    uint64_t end;
};

constexpr uint64_t SPAN_NO_END = UINT64_MAX;

// Bytes of each piece of a request.
struct span_parts {
    uint32_t head;   // caller bytes in the first, partial sector
    uint32_t middle; // caller bytes in whole sectors
    uint32_t tail;   // caller bytes in the last, partial sector
};

inline span_parts span_split(uint64_t off, uint32_t len, uint32_t sector) noexcept {
    const uint32_t into = static_cast<uint32_t>(off % sector);
    const uint32_t head = into ? std::min(len, sector - into) : 0;
    const uint32_t rest = len - head;
    return {head, rest - rest % sector, rest % sector};
}

namespace span_detail {

// Bytes to move for the partial sector at `at` whose first `used` bytes the request covers:
// the short last sector of the device when the request stays inside it, else a whole sector
// (a request beyond the device's end then fails in the device call, as any other would).
inline uint32_t sector_bytes(const span_req &r, uint64_t at, uint32_t used) noexcept {
    if (r.end <= at || r.end - at >= r.sector || r.end - at < used) return r.sector;
    return static_cast<uint32_t>(r.end - at);
}

} // namespace span_detail

// Reads a request into dst. read(step, at, buf, n, need) moves n bytes at device byte `at`
// into buf, of which the first `need` are used, and gives 0 or -1 (its failure recorded by
// the caller's callback); `at` is always a sector boundary. bounce holds one sector.
template <class Read> int span_read(const span_req &r, uint8_t *dst, uint8_t *bounce, Read &&read) {
    const span_parts parts = span_split(r.off, r.len, r.sector);
    const uint32_t into = static_cast<uint32_t>(r.off % r.sector);
    uint64_t at = r.off - into;
    if (parts.head) {
        const uint32_t n = span_detail::sector_bytes(r, at, into + parts.head);
        if (read(span_step::head, at, bounce, n, into + parts.head)) return -1;
        memcpy(dst, bounce + into, parts.head);
        dst += parts.head;
        at += r.sector;
    }
    if (parts.middle) {
        if (read(span_step::middle, at, dst, parts.middle, parts.middle)) return -1;
        dst += parts.middle;
        at += parts.middle;
    }
    if (parts.tail) {
        const uint32_t n = span_detail::sector_bytes(r, at, parts.tail);
        // A tail that runs to the device's end is the whole short sector: no bounce needed.
        if (n == parts.tail) return read(span_step::short_last, at, dst, n, n) ? -1 : 0;
        if (read(span_step::tail, at, bounce, n, parts.tail)) return -1;
        memcpy(dst, bounce, parts.tail);
    }
    return 0;
}

// Writes a request from src. read is as for span_read (it fetches the sectors to patch);
// write(step, at, buf, n) moves n bytes from buf to device byte `at` and gives 0 or -1; a step
// for which span_step_whole holds is a whole write the caller guards against patches.
// lock(at) returns a guard held while the sector at `at` is read, patched and written back:
// another writer of the same device must not write that sector in between.
template <class Read, class Write, class Lock>
int span_write(const span_req &r, const uint8_t *src, uint8_t *bounce, Read &&read, Write &&write,
               Lock &&lock) {
    const span_parts parts = span_split(r.off, r.len, r.sector);
    const uint32_t into = static_cast<uint32_t>(r.off % r.sector);
    uint64_t at = r.off - into;
    if (parts.head) {
        const uint32_t n = span_detail::sector_bytes(r, at, into + parts.head);
        [[maybe_unused]] auto guard = lock(at);
        if (read(span_step::head, at, bounce, n, n)) return -1;
        memcpy(bounce + into, src, parts.head);
        if (write(span_step::head, at, bounce, n)) return -1;
        src += parts.head;
        at += r.sector;
    }
    if (parts.middle) {
        if (write(span_step::middle, at, src, parts.middle)) return -1;
        src += parts.middle;
        at += parts.middle;
    }
    if (parts.tail) {
        const uint32_t n = span_detail::sector_bytes(r, at, parts.tail);
        if (n == parts.tail) return write(span_step::short_last, at, src, n) ? -1 : 0;
        [[maybe_unused]] auto guard = lock(at);
        if (read(span_step::tail, at, bounce, n, n)) return -1;
        memcpy(bounce, src, parts.tail);
        if (write(span_step::tail, at, bounce, n)) return -1;
    }
    return 0;
}

// The same for a device no other writer shares.
template <class Read, class Write>
int span_write(const span_req &r, const uint8_t *src, uint8_t *bounce, Read &&read, Write &&write) {
    return span_write(r, src, bounce, read, write, [](uint64_t) { return 0; });
}
