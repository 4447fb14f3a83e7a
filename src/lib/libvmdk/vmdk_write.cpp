// Writing: grains collected in ascending order, deflated and appended; closing writes the
// tables, the descriptor of a new image and the header.
#include <algorithm>
#include <cstring>
#include <endian.h>

#include "liblog/log2.h"
#include "libvmdk/vmdk_ctx.h"
#include "libvmdk/vmdk_desc.h"

namespace {

// True for an empty buffer; otherwise p[0] is zero and memcmp shows each byte equals the one after
// it, so every byte is zero.
bool all_zero(const uint8_t *p, size_t n) {
    // Word compare against the buffer's own start: memcmp runs at memory speed.
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Zero-fills the gaps of the current grain around its valid range, making it whole. Data
// already written for the grain cannot be merged in.
int32_t fill_grain(vmdk_ctx *h) {
    uint32_t full = vmdk_grain_length(&h->geo, h->cur_grain);
    // The valid range already covers the whole grain: there are no gaps to fill.
    if (h->valid_start == 0 && h->valid_end >= full) return 0;
    // A nonzero table entry means this grain was already flushed, and its old data is not read
    // back.
    if (vmdk_gte_get(h, h->cur_grain) != 0) {
        log_err(VMDK_TAG, "Unimplemented read-modify-write.\n");
        VERR_SET(h->errp, VMDK_ERR_PARAM, "Unimplemented read-modify-write.");
        return -1;
    }
    uint8_t *g = h->grain.get();
    // Example: valid range 512..1024 in a 4096-byte grain zeroes bytes 0..511 and 1024..4095, and
    // the range becomes 0..4096.
    memset(g, 0, h->valid_start);
    if (h->valid_end < full) memset(g + h->valid_end, 0, full - h->valid_end);
    h->valid_start = 0;
    h->valid_end = full;
    return 0;
}

// Deflates the current grain behind its marker and appends it at the file position.
int32_t flush_grain(vmdk_ctx *h) {
    // No current grain, or an empty valid range: nothing is appended and the table is left
    // unchanged.
    if (h->cur_grain == VMDK_NO_GRAIN || h->valid_end <= h->valid_start) return 0;
    // After the fill, valid_end equals the grain's full length, so the whole grain is deflated.
    if (fill_grain(h) != 0) return -1;
    // Each grain is appended at most once: a second flush of the same index would leave two copies
    // in the file.
    if (vmdk_gte_get(h, h->cur_grain) != 0) {
        log_err(VMDK_TAG, "Cannot update already written grain\n");
        VERR_SET(h->errp, VMDK_ERR_PARAM, "Cannot update already written grain");
        return -1;
    }
    uint32_t len = h->valid_end;
    if (all_zero(h->grain.get(), len)) {
        // A grain never written reads as zeros: its entry stays 0.
        h->valid_start = h->valid_end = 0;
        return 0;
    }
    // One stream is reused for every grain, so after the reset total_out counts only this grain's
    // output.
    if (deflateReset(&h->zs) != Z_OK) {
        log_err(VMDK_TAG, "DeflateReset failed\n");
        VERR_SET(h->errp, VMDK_ERR_GENERAL, "DeflateReset failed");
        return -1;
    }
    uint8_t *out = h->zbuf.get();
    h->zs.next_in = h->grain.get();
    h->zs.avail_in = len;
    // The compressed bytes go after room left for the marker, which is filled in once their length
    // is known.
    h->zs.next_out = out + VMDK_MARKER_SIZE;
    h->zs.avail_out = (uInt)(h->zbuf_size - VMDK_MARKER_SIZE);
    if (deflate(&h->zs, Z_FINISH) != Z_STREAM_END) {
        log_err(VMDK_TAG, "Deflate failed\n");
        VERR_SET(h->errp, VMDK_ERR_GENERAL, "Deflate failed");
        return -1;
    }
    uint32_t zlen = (uint32_t)h->zs.total_out;
    // The marker holds the grain's first sector (index times grain_size) and the compressed
    // length, both little-endian.
    uint64_t lba = htole64(h->cur_grain * h->hdr.grain_size);
    uint32_t zlen_le = htole32(zlen);
    memcpy(out, &lba, sizeof lba);
    memcpy(out + sizeof lba, &zlen_le, sizeof zlen_le);
    size_t used = VMDK_MARKER_SIZE + zlen;
    // Rounds up to whole sectors: with 512-byte sectors, a used length of 700 gives a total of
    // 1024, or 2 sectors, with the tail zeroed.
    size_t total = (used + VMDK_SECTOR_SIZE - 1) / VMDK_SECTOR_SIZE * VMDK_SECTOR_SIZE;
    memset(out + used, 0, total - used);
    uint64_t sectors = total / VMDK_SECTOR_SIZE;
    // Table entries and the header hold 32-bit sector numbers: never let them wrap.
    if (h->next_sector + sectors > VMDK_SECTOR_MAX) {
        VERR_SET(h->errp, VMDK_ERR_OVERFLOW,
                 "grain %llu at sector %llu would pass the 32-bit sector range",
                 (unsigned long long)h->cur_grain, (unsigned long long)h->next_sector);
        return -1;
    }
    if (vmdk_write(h, out, total) != 0) return -1;
    // The entry records the sector where this marker starts; next_sector is advanced only after
    // the write has succeeded.
    vmdk_gte_set(h, h->cur_grain, (uint32_t)h->next_sector);
    h->next_sector += sectors;
    h->valid_start = h->valid_end = 0;
    return 0;
}

// Formats the descriptor with freshly made ids and writes it at the fixed descriptor sector; a
// negative length means the text did not fit its VMDK_DESC_SECTORS sectors.
int32_t write_descriptor(vmdk_ctx *h) {
    char text[VMDK_DESC_SECTORS * VMDK_SECTOR_SIZE];
    vmdk_desc_ids ids;
    vmdk_desc_ids_new(&ids);
    int32_t n = vmdk_desc_format(text, sizeof text, h->hdr.capacity, h->file_name, &ids);
    if (n < 0) {
        VERR_SET(h->errp, VMDK_ERR_PARAM, "descriptor text longer than %u sectors",
                 (unsigned)VMDK_DESC_SECTORS);
        return -1;
    }
    return vmdk_write_at(h, text, (size_t)n, (uint64_t)VMDK_DESC_OFFSET * VMDK_SECTOR_SIZE);
}

// Encodes a copy of the header, so h->hdr is left unchanged. A complete image gets the done magic
// with the resume fields cleared; otherwise the open magic records where writing can resume.
int32_t write_header(vmdk_ctx *h, bool complete) {
    vmdk_header hdr = h->hdr;
    uint64_t grain_bytes = h->geo.grain_bytes;
    if (complete) {
        memcpy(hdr.magic, VMDK_MAGIC_DONE, sizeof hdr.magic);
        hdr.resume_offset = 0;
        hdr.next_sector = 0;
    } else {
        memcpy(hdr.magic, VMDK_MAGIC_OPEN, sizeof hdr.magic);
        // Rounded down to a grain boundary: w_offset 10000 with 4096-byte grains gives 8192.
        hdr.resume_offset = h->w_offset / grain_bytes * grain_bytes;
        hdr.next_sector = (uint32_t)h->next_sector;
    }
    hdr.compress_level = 0;
    vmdk_disk_header raw;
    vmdk_header_encode(&hdr, &raw);
    return vmdk_write_at(h, &raw, sizeof raw, 0);
}

int32_t finish(vmdk_ctx *h) {
    // The image is complete only once every byte up to fsize has been written.
    bool complete = h->w_offset == h->fsize;
    uint64_t resume = h->w_offset / h->geo.grain_bytes * h->geo.grain_bytes;
    // The current grain is kept only when it holds the resume offset: its data is sent again
    // on resume. A grain wholly before that offset is flushed now, or its data would be lost.
    if (complete || (h->cur_grain != VMDK_NO_GRAIN && h->cur_grain * h->geo.grain_bytes < resume)) {
        if (flush_grain(h) != 0) return -1;
    }
    if (complete) {
        // An all-zero sector ends the stream. It is appended only when the image is complete.
        static const uint8_t end_of_stream[VMDK_SECTOR_SIZE] = {};
        if (vmdk_write(h, end_of_stream, sizeof end_of_stream) != 0) return -1;
    }
    // The table sectors are rewritten even when the image is incomplete, so every grain already
    // flushed can be found on resume.
    if (vmdk_write_at(h, h->gd.get(), (size_t)h->geo.meta_sectors * VMDK_SECTOR_SIZE,
                      h->gd_sector * VMDK_SECTOR_SIZE) != 0)
        return -1;
    // Only an image created by this context gets a descriptor.
    if (h->is_new && write_descriptor(h) != 0) return -1;
    return write_header(h, complete);
}

} // namespace

int64_t vmdk_pwrite(vmdk_ctx *h, const void *buf, size_t len, uint64_t offset) noexcept {
    if (!h || (!buf && len)) return -1;
    // Writes move only forward: anything before w_offset is refused with -1.
    if (offset < h->w_offset) {
        log_err(VMDK_TAG, "pos=%ld < w_offset=%ld\n", (long)offset, (long)h->w_offset);
        VERR_SET(h->errp, VMDK_ERR_PARAM, "Only supports tail write data");
        return -1;
    }
    // An offset past the end sets the error but returns 0 bytes written rather than -1.
    if (offset > h->fsize) {
        log_err(VMDK_TAG, "pos=%ld > fsize=%ld\n", (long)offset, (long)h->fsize);
        VERR_SET(h->errp, VMDK_ERR_PARAM, "pos=%ld > fsize=%ld", (long)offset, (long)h->fsize);
        return 0;
    }
    len = (size_t)std::min<uint64_t>(len, h->fsize - offset);
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    const uint32_t grain_bytes = h->geo.grain_bytes;
    uint64_t off = offset;
    size_t left = len;
    while (left > 0) {
        // Example: 4096-byte grains, off 5000 and left 8000 give index 1, in 904 and n 3192.
        uint64_t index = off / grain_bytes;
        uint32_t in = (uint32_t)(off % grain_bytes);
        uint32_t n = (uint32_t)std::min<uint64_t>(left, grain_bytes - in);
        // Moving to another grain flushes the previous one and starts an empty range.
        if (index != h->cur_grain) {
            if (flush_grain(h) != 0) return -1;
            h->cur_grain = index;
            h->valid_start = h->valid_end = 0;
        } else if (h->valid_end > h->valid_start &&
                   (in > h->valid_end || in + n < h->valid_start)) {
            if (fill_grain(h) != 0) return -1;
        }
        memcpy(h->grain.get() + in, p, n);
        if (h->valid_end <= h->valid_start) {
            h->valid_start = in;
            h->valid_end = in + n;
        } else {
            h->valid_start = std::min(h->valid_start, in);
            h->valid_end = std::max(h->valid_end, in + n);
        }
        p += n;
        off += n;
        left -= n;
    }
    // w_offset becomes the end of this write, whatever offset it started at.
    h->w_offset = offset + len;
    return (int64_t)len;
}

int64_t vmdk_pread(vmdk_ctx *h, void *buf, size_t len, uint64_t offset) noexcept {
    return 0;
}

int32_t vmdk_close(vmdk_ctx *h) noexcept {
    if (!h) return -1;
    // Taking ownership frees the context on every return path, including a failed finish.
    vmdk_ctx_ptr own(h);
    if (h->finished) return 0;
    return finish(h) == 0 ? 0 : -1;
}

uint64_t vmdk_size(const vmdk_ctx *h) noexcept {
    // Until the image is finished, the size reported is the number of bytes written so far.
    return h->finished ? h->fsize : h->w_offset;
}

uint32_t vmdk_sector_size(const vmdk_ctx *h) noexcept {
    return VMDK_SECTOR_SIZE;
}

uint32_t vmdk_kind(const vmdk_ctx *h) noexcept {
    return h->finished ? VMDK_KIND_FIXED : VMDK_KIND_EXTENSIBLE;
}

int32_t vmdk_sync(vmdk_ctx *h) noexcept {
    return 0;
}
