// The sparse extent header: a new header for a file size, encoding and decoding the 512-byte
// record, its checks, and the grain directory and table geometry it implies.

#include "libvmdk/vmdk_header.h"

#include <bit>
#include <cstring>
#include <endian.h>

namespace {

// Rounds up without computing a + b − 1, so it cannot wrap near UINT64_MAX. For example,
// ceil_div(1000, 512) = 1 + 1 = 2.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

} // namespace

// Zero-filling first leaves overhead, resume_offset, next_sector, compress_level and
// unclean_shutdown at 0 for the caller to set. The capacity is fsize rounded up to whole sectors:
// fsize 1000 gives capacity 2.
void vmdk_header_new(vmdk_header *h, uint64_t fsize) noexcept {
    *h = vmdk_header{};
    memcpy(h->magic, VMDK_MAGIC_OPEN, sizeof h->magic);
    h->version = VMDK_VERSION;
    h->flags = VMDK_FLAGS_WRITTEN;
    h->capacity = ceil_div(fsize, VMDK_SECTOR_SIZE);
    h->grain_size = VMDK_GRAIN_SECTORS;
    h->desc_offset = VMDK_DESC_OFFSET;
    h->desc_size = VMDK_DESC_SECTORS;
    h->gtes_per_gt = VMDK_GTES_PER_GT;
    h->rgd_offset = 0;
    h->gd_offset = VMDK_GD_OFFSET;
    memcpy(h->nl_test, VMDK_NL_TEST, sizeof h->nl_test);
    h->compress_algorithm = VMDK_COMPRESS_DEFLATE;
}

// The memset clears the 420 pad bytes so none are written from stale memory. Multi-byte fields are
// converted to little-endian; single bytes and byte arrays are copied as they are.
void vmdk_header_encode(const vmdk_header *h, vmdk_disk_header *out) noexcept {
    memset(out, 0, sizeof *out);
    memcpy(out->magic, h->magic, sizeof out->magic);
    out->version = htole32(h->version);
    out->flags = htole32(h->flags);
    out->capacity = htole64(h->capacity);
    out->grain_size = htole64(h->grain_size);
    out->desc_offset = htole64(h->desc_offset);
    out->desc_size = htole64(h->desc_size);
    out->gtes_per_gt = htole32(h->gtes_per_gt);
    out->rgd_offset = htole64(h->rgd_offset);
    out->gd_offset = htole64(h->gd_offset);
    out->overhead = htole64(h->overhead);
    out->unclean_shutdown = h->unclean_shutdown;
    memcpy(out->nl_test, h->nl_test, sizeof out->nl_test);
    out->compress_algorithm = htole16(h->compress_algorithm);
    out->resume_offset = htole64(h->resume_offset);
    out->next_sector = htole32(h->next_sector);
    out->compress_level = h->compress_level;
}

// Inverse of vmdk_header_encode; the pad bytes are not carried into the in-memory header.
void vmdk_header_decode(const vmdk_disk_header *in, vmdk_header *h) noexcept {
    memcpy(h->magic, in->magic, sizeof h->magic);
    h->version = le32toh(in->version);
    h->flags = le32toh(in->flags);
    h->capacity = le64toh(in->capacity);
    h->grain_size = le64toh(in->grain_size);
    h->desc_offset = le64toh(in->desc_offset);
    h->desc_size = le64toh(in->desc_size);
    h->gtes_per_gt = le32toh(in->gtes_per_gt);
    h->rgd_offset = le64toh(in->rgd_offset);
    h->gd_offset = le64toh(in->gd_offset);
    h->overhead = le64toh(in->overhead);
    h->unclean_shutdown = in->unclean_shutdown;
    memcpy(h->nl_test, in->nl_test, sizeof h->nl_test);
    h->compress_algorithm = le16toh(in->compress_algorithm);
    h->resume_offset = le64toh(in->resume_offset);
    h->next_sector = le32toh(in->next_sector);
    h->compress_level = in->compress_level;
}

// Only the uppercase magic counts as complete; an unfinished "kdmv" image returns false.
bool vmdk_header_is_done(const vmdk_header *h) noexcept {
    return memcmp(h->magic, VMDK_MAGIC_DONE, sizeof h->magic) == 0;
}

int32_t vmdk_header_check(const vmdk_header *h, verr_info *errp) noexcept {
    // Either magic passes here; the finished or unfinished distinction is made later by
    // vmdk_header_is_done.
    if (memcmp(h->magic, VMDK_MAGIC_DONE, 4) != 0 && memcmp(h->magic, VMDK_MAGIC_OPEN, 4) != 0) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "not a stream-optimized VMDK image (bad magic)");
        return VMDK_ERR_BAD_HEAD;
    }
    // Older versions are accepted; only a version above 3 is rejected.
    if (h->version > VMDK_VERSION) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "VMDK version %u not supported", h->version);
        return VMDK_ERR_BAD_HEAD;
    }
    // The flags are compared against a ceiling, not masked: any value up to 0x3FFFF passes,
    // whichever bits it has.
    if (h->flags > VMDK_FLAGS_MAX) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "VMDK flags 0x%x not supported", h->flags);
        return VMDK_ERR_BAD_HEAD;
    }
    // The newline bytes are compared only when the header's flag says they are valid.
    if ((h->flags & VMDK_FLAG_NL_TEST) && memcmp(h->nl_test, VMDK_NL_TEST, 4) != 0) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "VMDK newline test failed (line endings converted?)");
        return VMDK_ERR_BAD_HEAD;
    }
    if ((h->flags & VMDK_FLAG_MARKERS) && !(h->flags & VMDK_FLAG_COMPRESSED)) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "VMDK grain markers without compression");
        return VMDK_ERR_BAD_HEAD;
    }
    // The grain must be a power of two from 1 to 128 sectors. 128 passes, while 96 (not a power of
    // two) and 256 (too large) fail.
    if (h->grain_size < 1 || h->grain_size > VMDK_MAX_GRAIN_SECTORS ||
        !std::has_single_bit(h->grain_size)) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "VMDK grain size %llu not supported",
                 (unsigned long long)h->grain_size);
        return VMDK_ERR_BAD_HEAD;
    }
    // At least 128 entries and a power of two means a table is always a whole number of 512-byte
    // sectors (128 × 4 = 512). This keeps table_sectors below exact, with no partly filled sector.
    if (h->gtes_per_gt < VMDK_MIN_GTES_PER_GT || !std::has_single_bit(h->gtes_per_gt)) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "VMDK grain table size %u not supported", h->gtes_per_gt);
        return VMDK_ERR_BAD_HEAD;
    }
    return 0;
}

// Worked example for fsize 10 GiB: capacity 20971520 sectors, 163840 grains, 320 tables, 4 sectors
// per table, a directory of ceil(1280/512) = 3 sectors, so meta_sectors = 3 + 320 × 4 = 1283.
// Grains are 65536 bytes and partial_bytes is 0.
int32_t vmdk_geometry_calc(const vmdk_header *h, vmdk_geometry *g, verr_info *errp) noexcept {
    *g = vmdk_geometry{};
    g->grains = ceil_div(h->capacity, h->grain_size);
    g->tables = ceil_div(g->grains, h->gtes_per_gt);
    g->table_sectors = ceil_div((uint64_t)h->gtes_per_gt * 4, VMDK_SECTOR_SIZE);
    g->dir_sectors = ceil_div(g->tables * 4, VMDK_SECTOR_SIZE);
    g->meta_sectors = g->dir_sectors + g->tables * g->table_sectors;
    g->grain_bytes = (uint32_t)(h->grain_size * VMDK_SECTOR_SIZE);
    // Counted in whole sectors of the rounded-up capacity: fsize 1000 gives capacity 2, so the
    // single grain is partial with 1024 bytes, not 1000.
    g->partial_bytes = (uint32_t)((h->capacity % h->grain_size) * VMDK_SECTOR_SIZE);
    // Directory entries and table entries are 32-bit sector numbers, so the metadata alone must
    // fit that range.
    if (g->meta_sectors > VMDK_SECTOR_MAX) {
        VERR_SET(errp, VMDK_ERR_OVERFLOW,
                 "VMDK grain tables of %llu sectors exceed the 32-bit sector range",
                 (unsigned long long)g->meta_sectors);
        return -1;
    }
    return 0;
}

// With 1 grain and partial_bytes 1024, index 0 gives 1024 and index 1 gives 0; with partial_bytes
// 0, the last grain is a whole grain.
uint32_t vmdk_grain_length(const vmdk_geometry *g, uint64_t index) noexcept {
    if (index >= g->grains) return 0;
    if (index == g->grains - 1 && g->partial_bytes) return g->partial_bytes;
    return g->grain_bytes;
}
