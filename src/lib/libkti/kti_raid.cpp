// The "raid" back-end's operation table: each slot forwards to a RAID set opened with its
// members from the project.

#include "libkti/kti_raid.h"

#include <memory>
#include <new>

#include "libkti/libkti.h"

#include "libraid/libraid.h"

namespace {

raid_ctx *set(void *h) {
    return static_cast<raid_ctx *>(h);
}

// Sets are opened by kti_raid_open (they need the loaded project), never through this slot.
void *raid_open_op(const void *) {
    return nullptr;
}
int32_t raid_close_op(void *h) {
    return raid_close(set(h));
}
int32_t raid_info_op(void *h, char *out, uint32_t len) {
    return raid_info_text(set(h), out, len);
}
uint64_t raid_size_op(void *h) {
    int64_t n = raid_size(set(h));
    return n < 0 ? 0 : (uint64_t)n;
}
uint32_t raid_sector_size_op(void *h) {
    int32_t n = raid_sector_size(set(h));
    return n < 0 ? 0 : (uint32_t)n;
}
int64_t raid_pread_op(void *h, void *buf, size_t len, uint64_t off) {
    return raid_pread(set(h), buf, (uint32_t)len, (int64_t)off);
}
int64_t raid_pwrite_op(void *h, const void *buf, size_t len, uint64_t off) {
    return raid_pwrite(set(h), buf, (uint32_t)len, (int64_t)off);
}
int32_t raid_sync_op(void *h) {
    return raid_sync(set(h));
}
// The set by what it is: every handle of the set shares its partial-sector locks.
int32_t raid_dev_id_op(void *h, bd_dev_id *out) {
    return raid_dev_id(set(h), out);
}

const kti_backend_ops g_raid_ops = {
    .name = "raid",
    .open = raid_open_op,
    .close = raid_close_op,
    .info = raid_info_op,
    .size = raid_size_op,
    .sector_size = raid_sector_size_op,
    .pread = raid_pread_op,
    .pwrite = raid_pwrite_op,
    .sync = raid_sync_op,
    .dev_id = raid_dev_id_op,
};

} // namespace

const kti_backend_ops *kti_raid_backend() noexcept {
    return &g_raid_ops;
}

void *kti_raid_open(conf_ctx *conf, const char *project_path, const char *type, uint32_t oflag,
                    uintptr_t, verr_info *errp) noexcept {
    // On the heap (its work folder is 4 KiB): the members open, perhaps sets again, while it
    // is in use.
    std::unique_ptr<raid_cfg> cfgp(new (std::nothrow) raid_cfg{});
    if (!cfgp) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    raid_cfg &cfg = *cfgp;
    cfg.errp = errp;
    cfg.flags = oflag;
    // Members are opened through the block layer, like any device.
    cfg.ops = raid_ops_block;
    raid_ctx *ctx = nullptr;
    if (raid_init_type_conf(conf, project_path, type, &cfg) == 0) ctx = raid_open(&cfg);
    raid_cfg_exit(&cfg);
    return ctx;
}
