// The cached-image driver of the block layer: the comm-plugin adapter over this library. The
// layer keeps its place in the built-in list; this file fills it at start-up wherever the
// library is linked (its link interface names kti_bd_registered, which pulls the file in).
#include "libkti/kti_bd.h"

#include <cstring>
#include <strings.h>

#include "libblock/bd_kti.h"
#include "libblock/block.h"
#include "libblock/c_plug.h"
#include "libkti/libkti.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

constexpr const char KTI_EXT[] = ".kti";

kti *handle(void *h) {
    return static_cast<kti *>(h);
}

void *kti_open_op(const char *str, uint32_t flags, uintptr_t user, verr_info *errp,
                  const char *name) {
    return kti_open(str, flags, user, errp, name);
}
int32_t kti_close_op(void *h) {
    return kti_close(handle(h));
}
int32_t kti_info_op(void *h, char *text, uint32_t size) {
    return kti_info(handle(h), text, size);
}
uint64_t kti_size_op(void *h) {
    return kti_size(handle(h));
}
uint32_t kti_sector_size_op(void *h) {
    return kti_sector_size(handle(h));
}
int64_t kti_pread_op(void *h, void *buf, size_t len, uint64_t off) {
    return kti_pread(handle(h), buf, len, off);
}
int64_t kti_pwrite_op(void *h, const void *buf, size_t len, uint64_t off) {
    return kti_pwrite(handle(h), buf, len, off);
}
// A disk: the block layer splits any byte range into the whole sectors the cache takes.
uint32_t kti_kind_op(void *) {
    return BD_KIND_BDEV;
}
int32_t kti_sync_op(void *h) {
    return kti_sync(handle(h));
}
int32_t kti_dev_id_op(void *h, bd_dev_id *out) {
    return kti_dev_id(handle(h), out);
}

int32_t cache_name(const char *str, char *buf, uint32_t size) noexcept {
    return kti_cache_name(str, buf, size);
}

// Whether str names a project file (a local path ending in ".kti"), whatever its query.
bool names_project(const char *str) {
    if (url_get_proto_id(str) != URL_PROTO_FILE) return false;
    char path[URL_BUF_SIZE];
    if (url_get_path(str, path, sizeof path) != 0) return false;
    size_t n = strlen(path);
    const size_t ext = sizeof KTI_EXT - 1;
    return n >= ext && strcasecmp(path + n - ext, KTI_EXT) == 0;
}

// A project's name, which this driver opens: the window its write cache was made with. Also
// under a write cache of the name's own: the window is laid over that cache, which then holds
// blocks of the project's whole device, so that the tables the window is found in are read
// as the name reads them (deciphered with its key).
int32_t project_window(char *url, verr_info *errp) noexcept {
    if (!names_project(url)) return 0;
    return kti_project_window(url, errp);
}

bdrv g_kti_drv;

const comm_plugin_ops g_kti_ops = {
    .kind = COMM_PLUGIN_KIND_OPS,
    .drv = &g_kti_drv,
    .open = kti_open_op,
    .close = kti_close_op,
    .info = kti_info_op,
    .size = kti_size_op,
    .sector_size = kti_sector_size_op,
    .dev_kind = kti_kind_op,
    .pread = kti_pread_op,
    .pwrite = kti_pwrite_op,
    .sync = kti_sync_op,
    .dev_id = kti_dev_id_op,
};

} // namespace

int bdrv_kti_probe(const char *str, uint32_t, void *) noexcept {
    if (!str) return -1;
    if (url_has_query2(str, "wcache")) return 0;
    return names_project(str) ? 0 : -1;
}

bdrv *bdrv_kti_get() noexcept {
    kti_init();
    bd_kti_cache_name_fn = cache_name;
    bd_kti_window_fn = project_window;
    g_kti_drv = comm_plugin_drv(BDRV_TYPE_KTI, const_cast<comm_plugin_ops *>(&g_kti_ops), "kti",
                                nullptr, 0, bdrv_kti_probe);
    return &g_kti_drv;
}

namespace {
const bd_builtin_driver KTI_DRIVER = {bdrv_kti_get, nullptr, BD_ROLE_FIRST_PROBE};
} // namespace

extern const bool kti_bd_registered;
const bool kti_bd_registered = (bd_kti_driver = &KTI_DRIVER, true);
