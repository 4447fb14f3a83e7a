// The block map: pages read on first use, located bytes, and the write-back of changed pages.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <new>

#include "liblog/log2.h"
#include "libvdi/vdi_ctx.h"

namespace {

// Every page holds 1024 entries except the last. With 2500 entries, page 2 holds 2500 - 2048 =
// 452. Requires page * 1024 < entries, or the unsigned subtraction wraps.
uint32_t page_count(const vdi_file *h, uint32_t page) {
    return std::min<uint32_t>(VDI_PAGE_ENTRIES, h->entries - page * VDI_PAGE_ENTRIES);
}

// Pages lie back to back from off_blocks, 4096 bytes each, so page 2 starts at off_blocks + 8192.
// The sum is done in 64 bits.
uint64_t page_pos(const vdi_file *h, uint32_t page) {
    return static_cast<uint64_t>(h->hdr.off_blocks) + static_cast<uint64_t>(page) * VDI_PAGE_BYTES;
}

// Reads a page into a fresh buffer that starts as "not allocated" everywhere; the page counts
// as loaded only when every byte of it was read.
int32_t load_page(vdi_file *h, uint32_t page) {
    // The nothrow new turns an allocation failure into VERR_NO_MEMORY instead of an exception
    // escaping a noexcept caller.
    std::unique_ptr<uint32_t[]> buf(new (std::nothrow) uint32_t[VDI_PAGE_ENTRIES]);
    if (!buf) {
        VERR_SET(h->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    // Only n entries are read, so in a short last page the slots past n keep the "not allocated"
    // value.
    std::fill_n(buf.get(), VDI_PAGE_ENTRIES, static_cast<uint32_t>(VDI_BLOCK_FREE));
    const uint32_t n = page_count(h, page);
    const uint32_t bytes = n * 4;
    errno = 0;
    int32_t r = os_file_pread(h->file, buf.get(), bytes, static_cast<int64_t>(page_pos(h, page)));
    if (r < 0) {
        int eno = errno ? errno : EIO;
        VDI_SET_ERRNO(h->errp, eno);
        return -1;
    }
    // A read that ends early means the file ends inside the map. The page stays unloaded, so the
    // next access to it reads it again.
    if (static_cast<uint32_t>(r) != bytes) {
        VERR_SET(h->errp, VDI_ERR_BAD_HEAD, "VDI block map page %u is cut short (%d of %u bytes)",
                 page, r, bytes);
        log_err(VDI_TAG, "map page %u: %d of %u bytes read\n", page, r, bytes);
        return -1;
    }
    for (uint32_t i = 0; i < n; i++)
        buf[i] = le32toh(buf[i]);
    // The page is stored only after a complete read and conversion, so a failed load leaves
    // pages[page] NULL.
    h->pages[page] = std::move(buf);
    return 0;
}

} // namespace

// Requires block < entries so the page index stays inside pages. The entry is returned in host
// order and may be VDI_BLOCK_FREE or VDI_BLOCK_ZERO.
int32_t vdi_map_get(vdi_file *h, uint32_t block, uint32_t *entry) noexcept {
    const uint32_t page = block / VDI_PAGE_ENTRIES;
    if (!h->pages[page] && load_page(h, page) != 0) return -1;
    *entry = h->pages[page][block % VDI_PAGE_ENTRIES];
    return 0;
}

// The page must already be loaded, as it is after vdi_map_get. The dirty bit of page p is bit p %
// 8 of byte p / 8, so page 10 sets bit 2 of byte 1.
void vdi_map_set(vdi_file *h, uint32_t block, uint32_t entry) noexcept {
    const uint32_t page = block / VDI_PAGE_ENTRIES;
    h->pages[page][block % VDI_PAGE_ENTRIES] = entry;
    h->dirty[page / 8] |= static_cast<uint8_t>(1u << (page % 8));
}

int32_t vdi_block_offset(vdi_file *h, uint64_t pos, uint64_t *file_pos) noexcept {
    const vdi_header &hdr = h->hdr;
    if (pos >= hdr.disk_size) return 0;
    const uint64_t block = pos / hdr.block_size;
    // Blocks beyond the map (an image whose map is shorter than its disk) are holes.
    if (block >= h->entries) return 0;
    uint32_t entry;
    if (vdi_map_get(h, static_cast<uint32_t>(block), &entry) != 0) return -1;
    // Both VDI_BLOCK_FREE and VDI_BLOCK_ZERO are at least VDI_BLOCK_ZERO, and both read as a hole.
    if (entry >= VDI_BLOCK_ZERO) return 0;
    // An entry must name one of the blocks_allocated blocks already placed in the data area;
    // anything higher is reported as a damaged image.
    if (entry >= hdr.blocks_allocated) {
        VERR_SET(h->errp, VDI_ERR_BAD_HEAD,
                 "VDI block %llu maps to block %u of %u allocated blocks",
                 static_cast<unsigned long long>(block), entry, hdr.blocks_allocated);
        return -1;
    }
    // With entry 3, block_size 1048576, off_data 4096 and pos % block_size = 100, the result is
    // 3145728 + 4096 + 100 = 3149924.
    uint64_t at = static_cast<uint64_t>(entry) * hdr.block_size;
    if (__builtin_add_overflow(at, hdr.off_data, &at) ||
        __builtin_add_overflow(at, pos % hdr.block_size, &at) ||
        at > static_cast<uint64_t>(INT64_MAX)) {
        VERR_SET(h->errp, VDI_ERR_BAD_HEAD, "VDI block %llu lies beyond any file size",
                 static_cast<unsigned long long>(block));
        return -1;
    }
    *file_pos = at;
    return 1;
}

// Walks every dirty page and keeps going after a failed one, so the other pages are still written.
// A failed page keeps its dirty bit and sets rc to -1.
int32_t vdi_map_flush(vdi_file *h) noexcept {
    int32_t rc = 0;
    bool wrote = false;
    // A single 4 KiB buffer is reused for each page. The little-endian form is built in this copy,
    // so the loaded pages stay in host order.
    uint32_t le[VDI_PAGE_ENTRIES];
    for (uint32_t page = 0; page < h->pages.size(); page++) {
        if (!(h->dirty[page / 8] & (1u << (page % 8)))) continue;
        const uint32_t n = page_count(h, page);
        for (uint32_t i = 0; i < n; i++)
            le[i] = htole32(h->pages[page][i]);
        errno = 0;
        int32_t r = os_file_pwrit(h->file, le, n * 4, static_cast<int64_t>(page_pos(h, page)));
        // A short write counts as a failure, just like an error.
        if (r != static_cast<int32_t>(n * 4)) {
            VDI_SET_ERRNO(h->errp, errno ? errno : EIO);
            log_err(VDI_TAG, "map page %u write-back failed\n", page);
            rc = -1;
            continue;
        }
        h->dirty[page / 8] &= static_cast<uint8_t>(~(1u << (page % 8)));
        wrote = true;
    }
    // The header goes out only after at least one page was written. It carries blocks_allocated as
    // patched into raw by block allocation.
    if (wrote) {
        errno = 0;
        if (os_file_pwrit(h->file, h->raw, VDI_HEADER_SIZE, 0) != VDI_HEADER_SIZE) {
            VDI_SET_ERRNO(h->errp, errno ? errno : EIO);
            log_err(VDI_TAG, "header write-back failed\n");
            rc = -1;
        }
    }
    return rc;
}
