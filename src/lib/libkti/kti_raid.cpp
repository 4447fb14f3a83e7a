#include "libkti/kti_raid.h"

#include "libkti/libkti.h"

#ifndef KTBD_HAVE_LIBRAID

namespace {

void *raid_missing_open(const void *) {
    return nullptr;
}
int32_t raid_missing_close(void *) {
    return 0;
}
uint64_t raid_missing_size(void *) {
    return 0;
}
uint32_t raid_missing_sector_size(void *) {
    return 0;
}
int64_t raid_missing_io(void *, void *, size_t, uint64_t) {
    return -1;
}
int64_t raid_missing_wio(void *, const void *, size_t, uint64_t) {
    return -1;
}
int32_t raid_missing_sync(void *) {
    return -1;
}

const kti_backend_ops g_raid_ops = {
    .name = "raid",
    .open = raid_missing_open,
    .close = raid_missing_close,
    .info = nullptr,
    .size = raid_missing_size,
    .sector_size = raid_missing_sector_size,
    .pread = raid_missing_io,
    .pwrite = raid_missing_wio,
    .sync = raid_missing_sync,
};

} // namespace

const kti_backend_ops *kti_raid_backend() noexcept {
    return &g_raid_ops;
}

void *kti_raid_open(conf_ctx *, const char *, const char *type, uint32_t, uintptr_t,
                    verr_info *errp) noexcept {
    VERR_SET(errp, VERR_NOT_IMPLEMENTED, "type=[%s]: RAID sets are not built", type);
    return nullptr;
}

#endif
