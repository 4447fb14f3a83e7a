// Partition tables of a fuzzed disk image in memory: reading never touches a byte outside the
// device, always ends, and either fails with an empty list or gives 1 to PART_MAX_ENTRIES
// volumes (a GPT may list none); reading the same image twice gives the same list. A GPT list
// comes only from a table whose header and entry-array CRC32s (zlib's, computed here) check out
// and whose header lies at its own LBA: the entries listed are those of a good primary or backup
// table that lie inside its usable area and cover no header or entry array of a copy that checks
// out (at LBA 1, the last LBA or the alternate LBA), so no listed partition covers a table. An
// MBR lists no partition (primary or logical) over the MBR or an extended table of its chain,
// and no logical one outside its extended partition or past the device; an MBR whose partitions
// are all left out lists none. Behind a protective MBR the whole disk is never served. DVH,
// Amiga and Apple tables count in their own blocks: read with 512- and 4096-byte sectors into
// the same scheme, they give the same windows in bytes. An MBR that lists a partition, or a good
// GPT, is read before an Amiga or Apple table.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

#include "fuzz/fuzz_util.h"
#include "libpal/env/os_mem.h"
#include "libpart/part.h"

namespace {

// The image's first bytes are followed by zeros up to the declared device size.
struct fuzz_dev {
    const uint8_t *data;
    size_t size;
    uint64_t dev_size;
};

int32_t fuzz_read(void *user, void *buf, uint32_t len, uint64_t off) {
    auto *d = static_cast<fuzz_dev *>(user);
    if (off > d->dev_size || len > d->dev_size - off) abort(); // a read outside the device
    memset(buf, 0, len);
    if (off < d->size) memcpy(buf, d->data + off, (size_t)std::min<uint64_t>(len, d->size - off));
    return (int32_t)len;
}

struct snapshot {
    int32_t rc;
    uint32_t scheme, count;
    std::vector<part_entry> entries;
    std::vector<std::pair<uint64_t, uint64_t>> bytes; // each volume's window in bytes
};

snapshot read_once(fuzz_dev *d, uint32_t sector, bool whole) {
    part_source src{fuzz_read, d, d->dev_size, sector, whole, nullptr};
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    snapshot s{libpart_get_source(&src, &l, err), l.scheme, l.count, {}};
    if (s.rc != 0) {
        if (l.count != 0 || l.entries != nullptr) abort();
        if (strnlen(err, sizeof err) == sizeof err) abort();
        return s;
    }
    if ((l.count < 1 && l.scheme != PART_SCHEME_GPT && l.scheme != PART_SCHEME_MBR) ||
        l.count > PART_MAX_ENTRIES || l.scheme > PART_SCHEME_DVH)
        abort();
    if (strcmp(l.scheme_name, libpart_scheme_name(l.scheme)) != 0) abort();
    for (uint32_t i = 0; i < l.count; i++) {
        if (strnlen(l.entries[i]->name, PART_NAME_SIZE) == PART_NAME_SIZE) abort();
        s.entries.push_back(*l.entries[i]);
        part_vol v;
        if (libpart_list_vol(&l, (int32_t)i + 1, &v, err) == 0)
            s.bytes.push_back({v.start, v.size});
    }
    part_vol v;
    if (libpart_list_vol(&l, 0, &v, err) != -1 ||
        libpart_list_vol(&l, (int32_t)l.count + 1, &v, err) != -1)
        abort();
    libpart_free(&l);
    if (l.count != 0) abort();
    return s;
}

// The bytes of the device at off (zeros past the input).
std::vector<uint8_t> dev_bytes(const fuzz_dev *d, uint64_t off, uint64_t len) {
    std::vector<uint8_t> b(len);
    if (off < d->size)
        memcpy(b.data(), d->data + off, (size_t)std::min<uint64_t>(len, d->size - off));
    return b;
}

uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const uint8_t *p) {
    return le32(p) | (uint64_t)le32(p + 4) << 32;
}

// GPT sectors first..last.
struct lba_span {
    uint64_t first, last;
    bool overlaps(const lba_span &o) const { return first <= o.last && o.first <= last; }
};

// A GPT copy whose header (at its own LBA) and array pass their checks, with a usable area
// between LBA 1 and the last LBA.
struct gpt_copy {
    lba_span usable;
    uint64_t alt;
    std::vector<lba_span> tables;  // its header and its array
    std::vector<lba_span> entries; // in use, in table order
};

// The copy whose header lies at GPT sector lba with GPT sectors of sector << k; false when
// there is none that checks out.
bool good_gpt(const fuzz_dev *d, uint32_t sector, uint32_t k, uint64_t lba, gpt_copy *out) {
    uint64_t gs = (uint64_t)sector << k, hoff, n = d->dev_size / gs;
    if (lba < 1 || lba >= n || __builtin_mul_overflow(lba, gs, &hoff)) return false;
    std::vector<uint8_t> h = dev_bytes(d, hoff, sector);
    if (memcmp(h.data(), "EFI PART", 8) != 0) return false;
    uint32_t hsize = le32(&h[12]), want = le32(&h[16]);
    if (hsize < 92 || hsize > sector) return false;
    memset(&h[16], 0, 4);
    if ((uint32_t)crc32(0, h.data(), hsize) != want) return false;
    uint64_t alba = le64(&h[72]), aoff;
    uint32_t count = le32(&h[80]), esize = le32(&h[84]);
    if (esize < 128 || esize > 4096 || (esize & (esize - 1))) return false;
    uint64_t bytes = (uint64_t)count * esize;
    if (bytes > PART_GPT_ARRAY_MAX || __builtin_mul_overflow(alba, gs, &aoff) ||
        aoff > d->dev_size || bytes > d->dev_size - aoff)
        return false;
    std::vector<uint8_t> a = dev_bytes(d, aoff, bytes);
    if ((uint32_t)crc32(0, a.data(), (uInt)bytes) != le32(&h[88])) return false;
    if (le64(&h[24]) != lba) return false;
    out->usable = {le64(&h[40]), le64(&h[48])};
    if (out->usable.first > out->usable.last || out->usable.first < 2 || out->usable.last >= n - 1)
        return false;
    out->alt = le64(&h[32]);
    out->tables = {{lba, lba}};
    if (bytes) out->tables.push_back({alba, alba + (bytes + gs - 1) / gs - 1});
    static const uint8_t zero[16] = {};
    out->entries.clear();
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = a.data() + (size_t)i * esize;
        if (memcmp(e, zero, 16) != 0) out->entries.push_back({le64(e + 32), le64(e + 40)});
    }
    return true;
}

// True when the listed entries are those of a good primary (LBA 1) or backup (last LBA) GPT
// that lie inside its usable area and cover no header or array of a copy that checks out at
// LBA 1, the last LBA or the copy's alternate LBA.
bool from_good_gpt(const fuzz_dev *d, uint32_t sector, const snapshot &s) {
    std::vector<std::pair<uint64_t, uint64_t>> listed, want;
    for (const part_entry &e : s.entries)
        listed.push_back({e.start, e.size});
    for (uint32_t k = 0; k <= PART_GPT_MAX_SHIFT; k++) {
        uint64_t n = d->dev_size / ((uint64_t)sector << k);
        gpt_copy t, other;
        for (uint64_t lba : {(uint64_t)1, n ? n - 1 : 0}) {
            if (!good_gpt(d, sector, k, lba, &t)) continue;
            std::vector<lba_span> tables = t.tables;
            for (uint64_t at : {(uint64_t)1, n - 1, t.alt})
                if (at != lba && good_gpt(d, sector, k, at, &other))
                    tables.insert(tables.end(), other.tables.begin(), other.tables.end());
            want.clear();
            for (const lba_span &e : t.entries) {
                if (want.size() == PART_MAX_ENTRIES) break;
                if (e.last < e.first || e.first < t.usable.first || e.last > t.usable.last)
                    continue;
                if (std::any_of(tables.begin(), tables.end(),
                                [&](const lba_span &x) { return x.overlaps(e); }))
                    continue;
                want.push_back({e.first << k, (e.last - e.first + 1) << k});
            }
            if (want == listed) return true;
        }
    }
    return false;
}

// The MBR's extended tables as the walk reads them (from each extended entry, once each, at most
// PART_EXT_MAX_READS reads, the MBR's sector 0 included), each with the extended partition it
// belongs to, [first, end).
struct ext_table {
    uint64_t sector, first, end;
};

// False when the walk stops: a table past the device or without its signature ends it whole.
bool walk_ext(const fuzz_dev *d, uint32_t sector, uint64_t at, uint64_t base, uint64_t first,
              uint64_t end, std::vector<ext_table> &seen, uint32_t &reads) {
    if (reads >= PART_EXT_MAX_READS) return true;
    reads++;
    for (const ext_table &t : seen)
        if (t.sector == at) return true;
    if (at > d->dev_size / sector || (at + 1) * sector > d->dev_size) return false;
    std::vector<uint8_t> b = dev_bytes(d, at * sector, sector);
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    seen.push_back({at, first, end});
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = &b[446 + 16 * i];
        if (e[4] != 0x05 && e[4] != 0x0F && e[4] != 0x85) continue;
        uint64_t next = base + le32(e + 8);
        if (at == 0) {
            first = next;
            end = next + le32(e + 12);
        }
        if (!walk_ext(d, sector, next, at == 0 ? next : base, first, end, seen, reads))
            return false;
    }
    return true;
}

// No partition listed covers the MBR or an extended table the walk reads, no logical one
// leaves its extended partition or the device, and each table gives its partitions once; the
// primary partitions that cover no table come first.
void check_mbr(const fuzz_dev *d, uint32_t sector, const snapshot &s) {
    std::vector<uint8_t> b = dev_bytes(d, 0, sector);
    std::vector<ext_table> seen;
    uint32_t reads = 0;
    walk_ext(d, sector, 0, 0, 0, 0, seen, reads);
    auto covers_table = [&](uint64_t start, uint64_t size) {
        return std::any_of(seen.begin(), seen.end(), [&](const ext_table &t) {
            return t.sector >= start && t.sector - start < size;
        });
    };
    size_t primaries = 0;
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = &b[446 + 16 * i];
        if (e[4] == 0 || e[4] == 0x05 || e[4] == 0x0F || e[4] == 0x85) continue;
        if (covers_table(le32(e + 8), le32(e + 12))) continue;
        if (primaries >= s.entries.size() || s.entries[primaries].start != le32(e + 8) ||
            s.entries[primaries].size != le32(e + 12))
            fuzz::fail("a primary partition that covers no table is not listed in its place",
                       std::to_string(i));
        primaries++;
    }
    for (const part_entry &e : s.entries)
        if (covers_table(e.start, e.size))
            fuzz::fail("a partition listed over the MBR or an extended table",
                       std::to_string(e.start));
    uint64_t sectors = d->dev_size / sector;
    // Each table is read once: at most four logical partitions from each.
    if (s.entries.size() > primaries + 4 * (seen.size() - 1))
        fuzz::fail("more logical partitions listed than the extended tables hold",
                   std::to_string(s.entries.size()));
    for (size_t i = primaries; i < s.entries.size(); i++) {
        const part_entry &e = s.entries[i];
        if (e.start + e.size > sectors)
            fuzz::fail("a logical partition listed past the device", std::to_string(e.start));
        if (!std::any_of(seen.begin(), seen.end(), [&](const ext_table &t) {
                return t.sector != 0 && e.start >= t.first && e.start + e.size <= t.end;
            }))
            fuzz::fail("a logical partition listed outside every extended partition",
                       std::to_string(e.start));
    }
}

// Whether the MBR reader alone finds an MBR that lists a partition, or a good GPT.
bool live_mbr(fuzz_dev *d, uint32_t sector) {
    std::vector<uint8_t> buf(sector);
    std::vector<part_entry *> entries;
    part_work w{};
    w.read = fuzz_read;
    w.user = d;
    w.dev_size = d->dev_size;
    w.sector_bytes = sector;
    w.sector_shift = (uint32_t)__builtin_ctz(sector);
    w.sector = buf.data();
    w.entries = &entries;
    w.unit = sector;
    w.last_ext_sector = ~0ull;
    int32_t rc = dos_get_parts(&w);
    bool live = (rc == PART_OK || rc == PART_NOT_FOUND) &&
                (!entries.empty() || w.scheme == PART_SCHEME_GPT);
    for (part_entry *e : entries)
        os_free(e);
    return live;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    if (size < 4) return 0;
    // Byte 0: sector size and memory-disk flag; bytes 1-3: extra device size in 64 KiB steps.
    uint32_t sector = (data[0] & 1) ? 4096 : 512;
    bool whole = (data[0] & 2) != 0;
    uint64_t extra = ((uint64_t)data[1] | (uint64_t)data[2] << 8 | (uint64_t)(data[3] & 0x3F) << 16)
                     << 16;
    fuzz_dev d{data + 4, size - 4, (size - 4) + extra};
    snapshot a = read_once(&d, sector, whole);
    snapshot b = read_once(&d, sector, whole);
    if (a.rc != b.rc || a.scheme != b.scheme || a.count != b.count) abort();
    for (size_t i = 0; i < a.entries.size(); i++)
        if (memcmp(&a.entries[i], &b.entries[i], sizeof(part_entry)) != 0) abort();
    if (a.rc == 0 && a.scheme == PART_SCHEME_VOLUME &&
        (a.count != 1 || a.entries[0].start != 0 || a.entries[0].size != d.dev_size / sector))
        abort();
    if (a.rc == 0 && a.scheme == PART_SCHEME_GPT && !from_good_gpt(&d, sector, a))
        fuzz::fail("a GPT list that no table with good CRCs holds", std::to_string(a.count));
    if (a.rc == 0 && a.scheme == PART_SCHEME_MBR) check_mbr(&d, sector, a);
    // An MBR that lists a partition, or a good GPT, comes before Amiga and Apple tables.
    if (a.rc == 0 && (a.scheme == PART_SCHEME_AMIGA || a.scheme == PART_SCHEME_APPLE) &&
        live_mbr(&d, sector))
        fuzz::fail("an Amiga or Apple table read before a live MBR", std::to_string(a.scheme));
    // The tables that count in their own blocks lie at the same bytes at the other sector size.
    if (a.rc == 0 && (a.scheme == PART_SCHEME_DVH || a.scheme == PART_SCHEME_AMIGA ||
                      a.scheme == PART_SCHEME_APPLE)) {
        snapshot o = read_once(&d, sector == 512 ? 4096 : 512, whole);
        if (o.rc == 0 && o.scheme == a.scheme && o.bytes != a.bytes)
            fuzz::fail("a table's windows move with the sector size", std::to_string(a.scheme));
    }
    // Behind a protective MBR the whole disk is never served: a good GPT that lists nothing
    // has no partition, and a damaged one is refused.
    std::vector<uint8_t> mbr = dev_bytes(&d, 0, sector);
    bool protective = mbr[510] == 0x55 && mbr[511] == 0xAA;
    bool ee = false;
    for (int i = 0; i < 4; i++)
        ee = ee || mbr[446 + 16 * i + 4] == 0xEE;
    if (a.rc == 0 && !whole && a.scheme == PART_SCHEME_VOLUME && protective && ee)
        fuzz::fail("a disk behind a protective MBR served whole", "");
    return 0;
}
