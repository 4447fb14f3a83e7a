// The VMDK writer driver: a comm-plugin table whose slots forward to a stream-optimized VMDK
// writer context; it only claims writable opens, reading is the image-library driver's job.

#include "libblock/bd_vmdk2.h"

#include <cstring>
#include <strings.h>

#include "libblock/c_plug.h"
#include "libpal/utils/url_parser.h"
#include "libvmdk/vmdk.h"

namespace {

constexpr const char VMDK_EXT[] = ".vmdk";

// Turns the opaque handle from vmdk2_open back into the writer context; each slot below only
// forwards to the writer call of the same role.
vmdk_ctx *ctx(void *h) {
    return static_cast<vmdk_ctx *>(h);
}

// The adapter's third and fifth arguments are ignored; the whole device string goes to the writer,
// which records failures in errp.
void *vmdk2_open(const char *str, uint32_t flags, uintptr_t, verr_info *errp, const char *) {
    return vmdk_open(str, flags, errp);
}
int32_t vmdk2_close(void *h) {
    return vmdk_close(ctx(h));
}
uint64_t vmdk2_size(void *h) {
    return vmdk_size(ctx(h));
}
uint32_t vmdk2_sector_size(void *h) {
    return vmdk_sector_size(ctx(h));
}
uint32_t vmdk2_kind(void *h) {
    return vmdk_kind(ctx(h));
}
int64_t vmdk2_pread(void *h, void *buf, size_t len, uint64_t off) {
    return vmdk_pread(ctx(h), buf, len, off);
}
int64_t vmdk2_pwrite(void *h, const void *buf, size_t len, uint64_t off) {
    return vmdk_pwrite(ctx(h), buf, len, off);
}
int32_t vmdk2_sync(void *h) {
    return vmdk_sync(ctx(h));
}

// Filled by bdrv_vmdk2_get; the ops table refers to it through its drv field.
bdrv g_vmdk2_drv;

const comm_plugin_ops g_vmdk2_ops = {
    .kind = COMM_PLUGIN_KIND_OPS,
    .drv = &g_vmdk2_drv,
    .open = vmdk2_open,
    .close = vmdk2_close,
    .info = nullptr,
    .size = vmdk2_size,
    .sector_size = vmdk2_sector_size,
    .dev_kind = vmdk2_kind,
    .pread = vmdk2_pread,
    .pwrite = vmdk2_pwrite,
    .sync = vmdk2_sync,
};

} // namespace

int bdrv_vmdk2_probe(const char *str, uint32_t flags, void *priv) noexcept {
    // Reading .vmdk images is the image-library driver's job.
    if (!(flags & (OS_O_WO | OS_O_RW))) return -1;
    // Only file URLs are claimed; any other protocol is refused before the path is extracted.
    if (!str || url_get_proto_id(str) != URL_PROTO_FILE) return -1;
    char path[URL_BUF_SIZE];
    if (url_get_path(str, path, sizeof path) != 0) return -1;
    size_t n = strlen(path);
    // The extension length without its terminator, 5: for "/img/a.VMDK" (n = 11) the compare
    // starts at index 6 and matches in any case; n >= ext keeps shorter paths from indexing before
    // the buffer.
    const size_t ext = sizeof VMDK_EXT - 1;
    return n >= ext && strcasecmp(path + n - ext, VMDK_EXT) == 0 ? 0 : -1;
}

bdrv *bdrv_vmdk2_get() noexcept {
    // comm_plugin_drv takes a non-const table, hence the cast; the probe above is attached to the
    // record it builds.
    g_vmdk2_drv = comm_plugin_drv(BDRV_TYPE_VMDK2, const_cast<comm_plugin_ops *>(&g_vmdk2_ops),
                                  "vmdk2", nullptr, 0, bdrv_vmdk2_probe);
    return &g_vmdk2_drv;
}

const bd_builtin_driver bd_builtin_vmdk2 = {bdrv_vmdk2_get, nullptr, BD_ROLE_NONE};
