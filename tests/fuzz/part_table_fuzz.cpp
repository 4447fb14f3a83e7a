// Partition tables of a fuzzed disk image in memory: reading never touches a byte outside the
// device, always ends, and either fails with an empty list or gives 1 to PART_MAX_ENTRIES
// volumes (a GPT may list none); reading the same image twice gives the same list. A GPT list
// comes only from a table whose header and entry-array CRC32s (zlib's, computed here) check out
// and whose header lies at its own LBA: the entries listed are those of a good primary or backup
// table that lie inside its usable area, and that area holds neither header nor the entry array,
// so no listed partition covers a table. Behind a protective MBR the whole disk is never served.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

#include "fuzz/fuzz_util.h"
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
    if ((l.count < 1 && l.scheme != PART_SCHEME_GPT) || l.count > PART_MAX_ENTRIES ||
        l.scheme > PART_SCHEME_DVH)
        abort();
    if (strcmp(l.scheme_name, libpart_scheme_name(l.scheme)) != 0) abort();
    for (uint32_t i = 0; i < l.count; i++) {
        if (strnlen(l.entries[i]->name, PART_NAME_SIZE) == PART_NAME_SIZE) abort();
        s.entries.push_back(*l.entries[i]);
        part_vol v;
        libpart_list_vol(&l, (int32_t)i + 1, &v, err);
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

// The (start, size) list of the GPT whose header lies at GPT sector lba with GPT sectors of
// sector << k, its entries inside the header's usable area, when the header (at its own LBA)
// and its array pass their CRCs; false otherwise. A usable area that reaches LBA 0 or 1, the
// last LBA or this table's entry array breaks the property.
bool good_gpt(const fuzz_dev *d, uint32_t sector, uint32_t k, uint64_t lba,
              std::vector<std::pair<uint64_t, uint64_t>> *out) {
    uint64_t gs = (uint64_t)sector << k, hoff;
    if (__builtin_mul_overflow(lba, gs, &hoff) || hoff > d->dev_size || d->dev_size - hoff < sector)
        return false;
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
    uint64_t use_first = le64(&h[40]), use_last = le64(&h[48]);
    static const uint8_t zero[16] = {};
    out->clear();
    for (uint32_t i = 0; i < count && out->size() < PART_MAX_ENTRIES; i++) {
        const uint8_t *e = a.data() + (size_t)i * esize;
        if (memcmp(e, zero, 16) == 0) continue;
        uint64_t first = le64(e + 32), last = le64(e + 40);
        if (last < first || first < use_first || last > use_last) continue;
        out->push_back({first << k, (last - first + 1) << k});
    }
    return true;
}

// Whether the usable area of the header at GPT sector lba keeps clear of the MBR, both header
// places and the header's entry array.
bool usable_area_clear(const fuzz_dev *d, uint32_t sector, uint32_t k, uint64_t lba) {
    uint64_t gs = (uint64_t)sector << k, n = d->dev_size / gs;
    std::vector<uint8_t> h = dev_bytes(d, lba * gs, sector);
    uint64_t use_first = le64(&h[40]), use_last = le64(&h[48]), alba = le64(&h[72]);
    uint64_t bytes = (uint64_t)le32(&h[80]) * le32(&h[84]);
    if (use_first > use_last) return true; // nothing usable: nothing listed
    if (use_first < 2 || use_last >= n - 1) return false;
    if (bytes > 0 && alba <= use_last && alba + (bytes + gs - 1) / gs - 1 >= use_first)
        return false;
    return true;
}

// True when the listed entries are those of a good primary (LBA 1) or backup (last LBA) GPT
// inside its usable area, which holds no table.
bool from_good_gpt(const fuzz_dev *d, uint32_t sector, const snapshot &s) {
    std::vector<std::pair<uint64_t, uint64_t>> listed, table;
    for (const part_entry &e : s.entries)
        listed.push_back({e.start, e.size});
    for (uint32_t k = 0; k <= PART_GPT_MAX_SHIFT; k++) {
        uint64_t n = d->dev_size / ((uint64_t)sector << k);
        for (uint64_t lba : {(uint64_t)1, n ? n - 1 : 0})
            if (lba >= 1 && good_gpt(d, sector, k, lba, &table) && table == listed) {
                if (!listed.empty() && !usable_area_clear(d, sector, k, lba))
                    fuzz::fail("a GPT partition listed from a usable area that holds a table",
                               std::to_string(lba));
                return true;
            }
    }
    return false;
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
