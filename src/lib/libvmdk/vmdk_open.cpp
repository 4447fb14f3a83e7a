// Opening: a new image from an empty file, or an existing one to resume.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"
#include "libvmdk/vmdk_ctx.h"

namespace {

// pack_level from the device string and the level stored in a resumed header must both lie in
// −1..9.
constexpr int VMDK_LEVEL_MIN = Z_DEFAULT_COMPRESSION; // -1
constexpr int VMDK_LEVEL_MAX = Z_BEST_COMPRESSION;    // 9

// Rounds v up to a multiple of unit: round_up(600, 512) = 1024.
uint64_t round_up(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// Grain buffer, deflate stream and its output buffer: room for a marker and the worst case of
// one grain, in whole sectors.
int32_t init_zlib(vmdk_ctx *h, verr_info *errp) {
    // The grain buffer holds exactly one whole grain and starts zeroed.
    h->grain.reset(static_cast<uint8_t *>(os_malloc0(h->geo.grain_bytes)));
    if (!h->grain) {
        VERR_SET(errp, VMDK_ERR_NO_MEMORY, "%s", verr2str(VMDK_ERR_NO_MEMORY));
        return -1;
    }
    // Zeroing leaves zalloc, zfree and opaque null, so deflateInit uses zlib's default allocator.
    memset(&h->zs, 0, sizeof h->zs);
    if (deflateInit(&h->zs, h->level) != Z_OK) {
        VERR_SET(errp, VMDK_ERR_NO_MEMORY, "deflateInit failed (level %d)", h->level);
        return -1;
    }
    // Set as soon as the stream exists, so vmdk_ctx_free still calls deflateEnd if the buffer
    // allocation below fails.
    h->zs_ready = true;
    // deflateBound is the worst-case compressed size of one grain for this stream. The 12-byte
    // marker is added and the sum is rounded up to whole sectors, because grains are placed by
    // sector number.
    h->zbuf_size =
        round_up(deflateBound(&h->zs, h->geo.grain_bytes) + VMDK_MARKER_SIZE, VMDK_SECTOR_SIZE);
    h->zbuf.reset(static_cast<uint8_t *>(os_malloc0(h->zbuf_size)));
    if (!h->zbuf) {
        VERR_SET(errp, VMDK_ERR_NO_MEMORY, "%s", verr2str(VMDK_ERR_NO_MEMORY));
        return -1;
    }
    return 0;
}

int32_t alloc_tables(vmdk_ctx *h, verr_info *errp) {
    // A single zeroed block holds the directory and every table; a zero entry marks a grain never
    // written.
    size_t bytes = (size_t)h->geo.meta_sectors * VMDK_SECTOR_SIZE;
    h->gd.reset(static_cast<uint32_t *>(os_malloc0(bytes)));
    if (!h->gd) {
        VERR_SET(errp, VMDK_ERR_NO_MEMORY, "no memory for %zu bytes of grain tables", bytes);
        return -1;
    }
    return 0;
}

// Builds a new image in memory in this order: descriptor file name, header, geometry, then the
// directory pointing at the tables that follow it. The first grain sector comes right after the
// tables.
int32_t create_image(vmdk_ctx *h, const char *path, verr_info *errp) {
    char clean[PATH_BUF_SIZE];
    // Only the last path component, taken from the cleaned path, goes into the descriptor's extent
    // line.
    path_clean_copy(path, clean, sizeof clean);
    snprintf(h->file_name, sizeof h->file_name, "%s", path_get_name(clean));
    vmdk_header_new(&h->hdr, h->fsize);
    if (vmdk_geometry_calc(&h->hdr, &h->geo, errp) != 0) return -1;
    h->gd_sector = h->hdr.gd_offset;
    uint64_t overhead = h->gd_sector + h->geo.meta_sectors;
    // The end of the tables becomes next_sector, which is stored as a 32-bit header field and used
    // in 32-bit directory entries.
    if (overhead > VMDK_SECTOR_MAX) {
        VERR_SET(errp, VMDK_ERR_OVERFLOW, "grain tables end past the 32-bit sector range");
        return -1;
    }
    if (alloc_tables(h, errp) != 0) return -1;
    uint32_t *dir = h->gd.get();
    // Directory entry i is the sector of table i: with gd_sector 21, dir_sectors 3 and
    // table_sectors 4, table 0 is at 24 and table 1 at 28. Entries are stored little-endian, as on
    // disk.
    for (uint64_t i = 0; i < h->geo.tables; i++)
        dir[i] = htole32((uint32_t)(h->gd_sector + h->geo.dir_sectors + i * h->geo.table_sectors));
    h->hdr.overhead = overhead;
    // In the 10 GiB example the first grain goes at sector 21 + 1283 = 1304.
    h->next_sector = overhead;
    if (init_zlib(h, errp) != 0) return -1;
    // Set only after every step has succeeded.
    h->is_new = true;
    return 0;
}

// Reads and checks the header, then checks its size and level against this open. It loads the
// directory and tables, and for an unfinished image restores the write position and the deflate
// stream.
int32_t resume_image(vmdk_ctx *h, int64_t file_size, verr_info *errp) {
    vmdk_disk_header raw;
    if (vmdk_read_at(h, &raw, sizeof raw, 0) != 0) return -1;
    vmdk_header_decode(&raw, &h->hdr);
    if (vmdk_header_check(&h->hdr, errp) != 0) return -1;
    h->finished = vmdk_header_is_done(&h->hdr);
    // The capacity was rounded up to whole sectors when the image was made.
    if (h->hdr.capacity != (h->fsize + VMDK_SECTOR_SIZE - 1) / VMDK_SECTOR_SIZE) {
        // Sizes match when they round to the same sector count: an image made with fsize 1000 (2
        // sectors) reopens with 1024, but not with 1025. The logged old size is capacity × 512.
        long old_size = (long)(h->hdr.capacity * VMDK_SECTOR_SIZE);
        log_err(VMDK_TAG, "n_fize=%ld != o_fize=%ld\n", (long)h->fsize, old_size);
        VERR_SET(errp, VMDK_ERR_PARAM, "n_fize=%ld != o_fize=%ld", (long)h->fsize, old_size);
        return -1;
    }
    // This applies to both magics: a header whose resume offset equals or passes fsize is
    // rejected.
    if (h->hdr.resume_offset >= h->fsize) {
        log_err(VMDK_TAG, "w_offset=%ld > o_fize=%ld\n", (long)h->hdr.resume_offset,
                (long)h->fsize);
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "w_offset=%ld > o_fize=%ld", (long)h->hdr.resume_offset,
                 (long)h->fsize);
        return -1;
    }
    // The level is stored in one byte; reading it back through int8_t turns a stored 0xFF into −1.
    int stored = (int8_t)h->hdr.compress_level;
    if (stored < VMDK_LEVEL_MIN || stored > VMDK_LEVEL_MAX) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "stored compression level %d out of range", stored);
        return -1;
    }
    // The stored level overrides pack_level with a warning, so a resumed image goes on at the
    // level it was started with.
    if (stored != h->level) {
        log_warn(VMDK_TAG, "zflag=%d !=old_zflag=%d\n", h->level, stored);
        h->level = stored;
    }
    if (vmdk_geometry_calc(&h->hdr, &h->geo, errp) != 0) return -1;
    // This bound keeps 1 + desc_size from wrapping in the sum below.
    if (h->hdr.desc_size >= VMDK_SECTOR_MAX) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "descriptor size %llu out of range",
                 (unsigned long long)h->hdr.desc_size);
        return -1;
    }
    // The directory is located right after the descriptor, at 1 + desc_size, rather than at the
    // header's gd_offset field. With the 20 descriptor sectors that vmdk_header_new writes, this
    // is sector 21.
    h->gd_sector = 1 + h->hdr.desc_size;
    uint64_t tables_end = h->gd_sector + h->geo.meta_sectors;
    // The tables were written into the file at its last close: they lie inside it.
    if (tables_end > VMDK_SECTOR_MAX || tables_end > (uint64_t)file_size / VMDK_SECTOR_SIZE) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "grain tables (sectors %llu-%llu) beyond the file end",
                 (unsigned long long)h->gd_sector, (unsigned long long)tables_end);
        return -1;
    }
    if (alloc_tables(h, errp) != 0) return -1;
    // The directory and all tables are loaded, including the entries of grains already written, so
    // new entries are added to them.
    if (vmdk_read_at(h, h->gd.get(), (size_t)h->geo.meta_sectors * VMDK_SECTOR_SIZE,
                     h->gd_sector * VMDK_SECTOR_SIZE) != 0)
        return -1;
    // A complete image returns before any deflate setup, so its grain buffer and stream stay
    // unset.
    if (h->finished) {
        // A complete image takes no more data: everything up to fsize is accepted.
        h->w_offset = h->fsize;
        return 0;
    }
    // Only images made of deflated grains with markers can be continued as such.
    const uint32_t needed = VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS;
    if ((h->hdr.flags & needed) != needed || h->hdr.compress_algorithm != VMDK_COMPRESS_DEFLATE) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "unfinished image without deflated grains");
        return -1;
    }
    // The next grain must not land on the tables loaded above.
    if (h->hdr.next_sector < tables_end) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "next grain sector %u inside the grain tables",
                 h->hdr.next_sector);
        return -1;
    }
    h->w_offset = h->hdr.resume_offset;
    h->next_sector = h->hdr.next_sector;
    // The stream is set up last, at the restored level.
    return init_zlib(h, errp);
}

// Write access opens read-write without append: the header and tables are rewritten in place.
uint32_t file_flags(uint32_t flags) {
    // Any write bit becomes read-write with RO, WO and APPEND cleared, so WO|APPEND turns into RW.
    // Flags without a write bit pass unchanged.
    if (flags & (OS_O_WO | OS_O_RW)) flags = (flags & ~(OS_O_RO | OS_O_WO | OS_O_APPEND)) | OS_O_RW;
    return flags;
}

} // namespace

// Parses the device string, creates the handle and opens the file. The file size decides between
// creating and resuming, and the file position is then set to the next grain.
vmdk_ctx *vmdk_open(const char *name, uint32_t flags, verr_info *errp) noexcept {
    char path[URL_BUF_SIZE];
    if (!name || url_get_path(name, path, sizeof path) != 0) {
        VERR_SET(errp, VMDK_ERR_PARAM, "no file path in the device string");
        return nullptr;
    }
    // A missing or zero fsize refuses the open with the write-protect status.
    uint64_t fsize = url_get_query_size(name, "fsize", 0);
    if (fsize == 0) {
        VERR_SET(errp, VMDK_ERR_WRITE_PROTECT, "Only supports read-only");
        return nullptr;
    }
    // A sector_size other than 512 only logs a warning; the image is still written with 512-byte
    // sectors.
    if (url_has_query2(name, "sector_size")) {
        int32_t ss = url_get_query_int(name, "sector_size", VMDK_SECTOR_SIZE);
        if (ss != (int32_t)VMDK_SECTOR_SIZE)
            log_warn(VMDK_TAG, "sector_size=%d vmdk Only supports 512\n", ss);
    }
    int level = url_get_query_int(name, "pack_level", 0);
    if (level < VMDK_LEVEL_MIN || level > VMDK_LEVEL_MAX) {
        VERR_SET(errp, VMDK_ERR_PARAM, "pack_level=%d out of range (%d..%d)", level, VMDK_LEVEL_MIN,
                 VMDK_LEVEL_MAX);
        return nullptr;
    }

    // vmdk_ctx_ptr frees the handle, its stream, buffers and file on every early return below.
    vmdk_ctx_ptr h(new (std::nothrow) vmdk_ctx{});
    if (!h) {
        VERR_SET(errp, VMDK_ERR_NO_MEMORY, "%s", verr2str(VMDK_ERR_NO_MEMORY));
        return nullptr;
    }
    // errp is kept in the handle so later writes and the close report into the same record.
    h->errp = errp;
    h->fsize = fsize;
    h->level = level;
    h->cur_grain = VMDK_NO_GRAIN;
    h->file = os_file_open2s(path, file_flags(flags), errp);
    if (!h->file) return nullptr;
    errno = 0;
    int64_t size = os_file_size(h->file);
    if (size < 0) {
        VMDK_SET_ERRNO(errp, errno ? errno : EIO);
        return nullptr;
    }
    // A non-empty file shorter than 512 bytes cannot hold the header.
    if (size > 0 && size < (int64_t)VMDK_SECTOR_SIZE) {
        VERR_SET(errp, VMDK_ERR_BAD_HEAD, "file of %lld bytes has no VMDK header", (long long)size);
        return nullptr;
    }
    // An empty file is created as a new image; any other file is resumed.
    int32_t rc = size == 0 ? create_image(h.get(), path, errp) : resume_image(h.get(), size, errp);
    if (rc != 0) return nullptr;
    errno = 0;
    // vmdk_write puts grains at the file position, so it starts at next_sector × 512: sector 1304
    // is byte 667648.
    if (os_file_seek(h->file, (int64_t)(h->next_sector * VMDK_SECTOR_SIZE), SEEK_SET) < 0) {
        VMDK_SET_ERRNO(errp, errno ? errno : EIO);
        return nullptr;
    }
    // Ownership passes to the caller; vmdk_close releases the handle.
    return h.release();
}
