// Position, reads and writes: each request is served piece by piece, a piece running to the
// end of the current block (or of the disk).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libvdi/vdi_ctx.h"

namespace {

// Largest single file call: counts travel in 32 bits.
constexpr uint32_t kMaxIo = 1u << 30;
constexpr uint32_t kZeroChunk = 64 * 1024;

// Bytes from pos to the end of its block, never past the disk size nor beyond want.
uint64_t piece_len(const vdi_file *h, uint64_t pos, uint64_t want) {
    uint64_t n = h->hdr.block_size - pos % h->hdr.block_size;
    if (pos < h->hdr.disk_size) n = std::min(n, h->hdr.disk_size - pos);
    return std::min(n, want);
}

// Reads n bytes at file position at. Bytes the file does not hold (a block mapped past its
// end) fail the read: the image is damaged, and zeros would pass for its data.
int32_t read_at(vdi_file *h, uint8_t *p, uint64_t n, uint64_t at) {
    while (n > 0) {
        uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, kMaxIo));
        errno = 0;
        int32_t r = os_file_pread(h->file, p, step, static_cast<int64_t>(at));
        if (r < 0) {
            VDI_SET_ERRNO(h->errp, errno ? errno : EIO);
            return -1;
        }
        if (r == 0) {
            VERR_SET(h->errp, VDI_ERR_BAD_HEAD,
                     "VDI data at file offset %llu lies past the end of the file",
                     static_cast<unsigned long long>(at));
            return -1;
        }
        p += r;
        n -= static_cast<uint32_t>(r);
        at += static_cast<uint32_t>(r);
    }
    return 0;
}

int32_t write_at(vdi_file *h, const uint8_t *p, uint64_t n, uint64_t at) {
    while (n > 0) {
        uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, kMaxIo));
        errno = 0;
        int32_t r = os_file_pwrit(h->file, p, step, static_cast<int64_t>(at));
        if (r <= 0) {
            VDI_SET_ERRNO(h->errp, errno ? errno : EIO);
            return -1;
        }
        p += r;
        n -= static_cast<uint32_t>(r);
        at += static_cast<uint32_t>(r);
    }
    return 0;
}

// Gives the block the next free place in the data area, filled with zeros.
int32_t allocate_block(vdi_file *h, uint32_t block) {
    vdi_header &hdr = h->hdr;
    const uint32_t index = hdr.blocks_allocated;
    if (index >= VDI_BLOCK_ZERO) {
        VERR_SET(h->errp, VERR_DISK_FULL, "VDI image has no free block index");
        return -1;
    }
    uint64_t at = static_cast<uint64_t>(index) * hdr.block_size;
    if (__builtin_add_overflow(at, hdr.off_data, &at) ||
        at > static_cast<uint64_t>(INT64_MAX) - hdr.block_size) {
        VERR_SET(h->errp, VERR_FILE_TOO_BIG, "VDI block %u lies beyond any file size", index);
        return -1;
    }
    static const uint8_t zeros[kZeroChunk] = {};
    for (uint64_t done = 0; done < hdr.block_size;) {
        uint64_t n = std::min<uint64_t>(kZeroChunk, hdr.block_size - done);
        if (write_at(h, zeros, n, at + done) != 0) return -1;
        done += n;
    }
    hdr.blocks_allocated = index + 1;
    vdi_put_le32(h->raw + VDI_OFF_BLOCKS_ALLOCATED, hdr.blocks_allocated);
    vdi_map_set(h, block, index);
    return 0;
}

} // namespace

uint64_t vdi_size(const vdi_file *h) noexcept {
    return h ? h->hdr.disk_size : 0;
}

int64_t vdi_seek(vdi_file *h, int64_t offset, int32_t whence) noexcept {
    if (!h) return -1;
    int64_t base;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = static_cast<int64_t>(h->pos);
        break;
    case 2:
        base = static_cast<int64_t>(h->hdr.disk_size);
        break;
    default:
        return -1;
    }
    int64_t to;
    if (__builtin_add_overflow(base, offset, &to) || to < 0 ||
        static_cast<uint64_t>(to) >= h->hdr.disk_size)
        return -1;
    h->pos = static_cast<uint64_t>(to);
    return to;
}

int64_t vdi_read(vdi_file *h, void *buf, size_t len) noexcept {
    if (!h || (!buf && len)) return -1;
    if (len > static_cast<uint64_t>(INT64_MAX) - h->pos) {
        VERR_SET(h->errp, VERR_INVALID_PARAMETER, "len=%zu too large", len);
        return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    while (done < len) {
        const uint64_t n = piece_len(h, h->pos, len - done);
        uint64_t at = 0;
        int32_t found = vdi_block_offset(h, h->pos, &at);
        if (found < 0) return -1;
        if (found == 0)
            memset(p + done, 0, n);
        else if (read_at(h, p + done, n, at) != 0)
            return -1;
        done += n;
        h->pos += n;
    }
    return static_cast<int64_t>(done);
}

int64_t vdi_write(vdi_file *h, const void *buf, size_t len) noexcept {
    if (!h || (!buf && len)) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t done = 0;
    while (done < len && h->pos < h->hdr.disk_size) {
        const uint64_t block = h->pos / h->hdr.block_size;
        if (block >= h->entries) break; // no map entry to give it
        const uint64_t n = piece_len(h, h->pos, len - done);
        uint32_t entry;
        if (vdi_map_get(h, static_cast<uint32_t>(block), &entry) != 0) return -1;
        if (entry >= VDI_BLOCK_ZERO && allocate_block(h, static_cast<uint32_t>(block)) != 0)
            return -1;
        uint64_t at = 0;
        if (vdi_block_offset(h, h->pos, &at) != 1) return -1;
        if (write_at(h, p + done, n, at) != 0) return -1;
        done += n;
        h->pos += n;
    }
    return static_cast<int64_t>(done);
}
