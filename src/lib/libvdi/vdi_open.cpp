// Opening and closing an image.
#include <cerrno>
#include <new>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libvdi/vdi_ctx.h"

namespace {

// Closes the file if it was opened, then frees the handle. vdi_ptr uses it on each early return of
// vdi_open, and vdi_close calls it directly.
struct vdi_deleter {
    void operator()(vdi_file *h) const noexcept {
        if (h->file) os_file_close(h->file);
        delete h;
    }
};
using vdi_ptr = std::unique_ptr<vdi_file, vdi_deleter>;

// Serves both a short header and a wrong signature, filling errp with the generic text for -147.
int32_t bad_head(verr_info *errp) {
    VERR_SET(errp, VDI_ERR_BAD_HEAD, "%s", verr2str(VDI_ERR_BAD_HEAD));
    log_err(VDI_TAG, "Unexpected header size or the magic number has lost its magic.\n");
    return -1;
}

int32_t read_header(vdi_file *h, verr_info *errp) {
    errno = 0;
    int32_t r = os_file_pread(h->file, h->raw, VDI_HEADER_SIZE, 0);
    if (r < 0) {
        VDI_SET_ERRNO(errp, errno ? errno : EIO);
        return -1;
    }
    // The signature is checked before vdi_header_check, so a file that is not a VDI gets this
    // generic message.
    if (r != VDI_HEADER_SIZE) return bad_head(errp);
    h->hdr = vdi_header_parse(h->raw);
    if (h->hdr.signature != VDI_SIGNATURE) return bad_head(errp);
    if (vdi_header_check(h->hdr, errp) != 0) {
        log_err(VDI_TAG, "%s\n", errp ? errp->msg : "unsupported VDI header");
        return -1;
    }
    return 0;
}

// pages is entries / 1024 rounded up, and the dirty bitmap has one bit per page, rounded up to
// bytes. For example, 2500 entries give 3 pages and 1 byte. what names the step that was running,
// for the log.
int32_t alloc_maps(vdi_file *h, verr_info *errp) {
    h->entries = vdi_map_entries(h->hdr);
    const size_t pages =
        (static_cast<size_t>(h->entries) + VDI_PAGE_ENTRIES - 1) / VDI_PAGE_ENTRIES;
    const char *what = "Error allocating pageMap.\n";
    if (!nothrow_run([&] {
            h->pages.resize(pages);
            what = "Error allocating dirtyBitmap.\n";
            h->dirty.assign((pages + 7) / 8, 0);
        })) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        log_err(VDI_TAG, "%s", what);
        return -1;
    }
    return 0;
}

} // namespace

vdi_file *vdi_open(const char *path, uint32_t flags, verr_info *errp) noexcept {
    if (!path) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    vdi_ptr h(new (std::nothrow) vdi_file{});
    if (!h) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // Later reads and writes record their errors in this same record, so the caller's record has
    // to outlive the handle.
    h->errp = errp;
    errno = 0;
    h->file = os_file_open(path, flags);
    if (!h->file) {
        int eno = errno ? errno : EIO;
        // The judge's reason when it refused the file (a FIFO, a file of /proc), naming it.
        VERR_SET(errp, os_verr_get(eno), "%s", os_file_open_error_text(eno));
        // errno is set back to eno before logging, so LOG2_ERRNO reports the open's own error.
        errno = eno;
        LOG2(LOG2_ERR | LOG2_ERRNO, VDI_TAG, "Error opening file.\n");
        return nullptr;
    }
    // On either failure, returning destroys h, and its deleter closes the file.
    if (read_header(h.get(), errp) != 0 || alloc_maps(h.get(), errp) != 0) return nullptr;
    // Ownership passes to the caller, who must give the handle to vdi_close.
    return h.release();
}

// The handle is freed even when the flush fails; the flush result is returned.
int32_t vdi_close(vdi_file *h) noexcept {
    if (!h) return -1;
    int32_t rc = vdi_map_flush(h);
    vdi_deleter()(h);
    return rc;
}
