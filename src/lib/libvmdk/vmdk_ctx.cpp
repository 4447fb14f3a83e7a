// The VMDK writer's handle: file reads and writes cut into pieces the file layer takes, and
// the grain table entries kept in memory until they are written.

#include "libvmdk/vmdk_ctx.h"

#include <algorithm>
#include <cerrno>
#include <endian.h>

#include "liblog/log2.h"

namespace {

// Largest piece of one file call (the file layer counts in 32-bit words).
constexpr size_t IO_CHUNK = 1u << 30;

// Selects the file call io_loop makes: a read at off plus the bytes done, a write at the current
// file position (off is then ignored), or a write at off plus the bytes done.
enum class io_dir { read, write_pos, write_at };

// Cuts len into pieces of at most IO_CHUNK and loops until every byte is done, a call fails or a
// call returns 0; 3 GiB, for example, goes out as three 1 GiB calls. Returns 0 only when all len
// bytes moved, else -1 with the status in h->errp.
int32_t io_loop(vmdk_ctx *h, io_dir dir, void *buf, size_t len, uint64_t off) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        uint32_t n = (uint32_t)std::min(len - done, IO_CHUNK);
        // errno is cleared first, so a failed call that sets no errno is reported as EIO rather
        // than as some earlier value.
        errno = 0;
        int32_t r;
        if (dir == io_dir::read)
            r = os_file_pread(h->file, p + done, n, (int64_t)(off + done));
        else if (dir == io_dir::write_pos)
            r = os_file_write(h->file, p + done, n);
        else
            r = os_file_pwrit(h->file, p + done, n, (int64_t)(off + done));
        if (r < 0) {
            int eno = errno ? errno : EIO;
            VMDK_SET_ERRNO(h->errp, eno);
            return -1;
        }
        // A call that moves nothing would otherwise loop forever; it ends the loop and is reported
        // below as a short transfer.
        if (r == 0) break;
        done += (size_t)r;
    }
    if (done == len) return 0;
    // A short read means the file ends before the expected data and is reported as a bad header; a
    // short write is reported as ENOSPC.
    if (dir == io_dir::read) {
        log_err(VMDK_TAG, "Short read, %zu instead of %zu\n", done, len);
        VERR_SET(h->errp, VMDK_ERR_BAD_HEAD, "Short read, %zu instead of %zu", done, len);
    } else {
        log_err(VMDK_TAG, "Short write. Disk full?\n");
        VERR_SET(h->errp, os_verr_get(ENOSPC), "Short write. Disk full?");
    }
    return -1;
}

} // namespace

// Accepts NULL. deflateEnd is called only after deflateInit succeeded, which zs_ready records.
void vmdk_ctx_free(vmdk_ctx *h) noexcept {
    if (!h) return;
    if (h->zs_ready) deflateEnd(&h->zs);
    if (h->file) os_file_close(h->file);
    delete h;
}

// The tables follow the directory in gd, so table words start dir_sectors × 128 words in, indexed
// by grain number across all tables; with dir_sectors 3, grain 0 is word 384.
uint32_t vmdk_gte_get(const vmdk_ctx *h, uint64_t grain) noexcept {
    return le32toh(h->gd.get()[h->geo.dir_sectors * (VMDK_SECTOR_SIZE / 4) + grain]);
}

void vmdk_gte_set(vmdk_ctx *h, uint64_t grain, uint32_t sector) noexcept {
    h->gd.get()[h->geo.dir_sectors * (VMDK_SECTOR_SIZE / 4) + grain] = htole32(sector);
}

int32_t vmdk_read_at(vmdk_ctx *h, void *buf, size_t len, uint64_t off) noexcept {
    return io_loop(h, io_dir::read, buf, len, off);
}

// Writes at the file position, which vmdk_open sets to next_sector × 512.
int32_t vmdk_write(vmdk_ctx *h, const void *buf, size_t len) noexcept {
    return io_loop(h, io_dir::write_pos, const_cast<void *>(buf), len, 0);
}

int32_t vmdk_write_at(vmdk_ctx *h, const void *buf, size_t len, uint64_t off) noexcept {
    return io_loop(h, io_dir::write_at, const_cast<void *>(buf), len, off);
}
