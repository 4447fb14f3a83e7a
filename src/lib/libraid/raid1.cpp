// raid1: every member holds the whole set. Reads take the first member that answers; writes
// go to every member in service, and a member that misses a write leaves service.
#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"

int32_t raid_read_1(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    bool tried = false;
    for (int32_t role = 0; role < ctx->ndisks && role < RAID_MAX_DISKS; role++) {
        if (!raid_role_ok(ctx, role)) continue;
        tried = true;
        if (disk_array_read(ctx, role, set_sector, buf, count) == 0) return 0;
        log_err(RAID_TAG, "raid1 read fallback lba=%lld size=%d disk=%d err=%s",
                static_cast<long long>(set_sector), static_cast<int>(count), role,
                verr_info_str(raid_errp(ctx)));
    }
    if (!tried) VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR, "raid1 has no member in service");
    return -1;
}

int32_t raid_write_1(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept {
    int32_t took = 0;
    verr_info first_err; // filled before use (failure path only)
    bool failed = false;
    for (int32_t role = 0; role < ctx->ndisks && role < RAID_MAX_DISKS; role++) {
        if (!raid_role_ok(ctx, role)) continue;
        if (disk_array_write(ctx, role, set_sector, buf, count) == 0) {
            took++;
            continue;
        }
        if (!failed) first_err = *raid_errp(ctx);
        failed = true;
        raid_role_fail(ctx, role);
    }
    if (took > 0) return 0;
    if (failed)
        *raid_errp(ctx) = first_err;
    else
        VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR, "raid1 has no member in service");
    return -1;
}
