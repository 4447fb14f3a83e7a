// raid4 and raid5: data chunks with one XOR parity per stripe. A run on a member out of
// service is rebuilt from every other member; writes update parity by read-modify-write, or
// from the whole stripe where the background resync has not been yet (raid_parity).
#include <cstring>

#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"

namespace {

// Rebuilds a run of a missing member as the XOR of every other member of its stripe.
int32_t rebuild_xor(raid_ctx *ctx, const raid_io_run &run, uint8_t *out) noexcept {
    const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
    log_dbg(RAID_TAG, "raid%d reconstruct lba=%lld disk=%d parity=%d block=%lld count=%d",
            ctx->level, static_cast<long long>(run.lba), run.disk, run.disk2,
            static_cast<long long>(run.block), static_cast<int>(run.count));
    uint8_t *tmp = raid_scratch(ctx, &ctx->tmp_buf, &ctx->tmp_size, bytes);
    if (!tmp) return -1;
    memset(out, 0, bytes);
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        if (r == run.disk) continue;
        if (!raid_role_ok(ctx, r)) {
            VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
                     "raid%d cannot rebuild lba=%llu: disks %d and %d are out of service",
                     ctx->level, static_cast<unsigned long long>(run.lba), run.disk, r);
            return -1;
        }
        if (disk_array_read(ctx, r, run.block, tmp, run.count) < 0) return -1;
        raid_xor(out, tmp, bytes);
    }
    return 0;
}

// Read-modify-write of one stripe's piece: parity ^= old data ^ new data.
int32_t update_p(raid_ctx *ctx, const raid_io_run &run, const uint8_t *in) noexcept {
    const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
    uint8_t *old = raid_scratch(ctx, &ctx->old_data, &ctx->old_data_size, bytes);
    uint8_t *par = old ? raid_scratch(ctx, &ctx->old_p, &ctx->old_p_size, bytes) : nullptr;
    if (!par) return -1;
    if (disk_array_read(ctx, run.disk, run.block, old, run.count) < 0 ||
        disk_array_read(ctx, run.disk2, run.block, par, run.count) < 0)
        return -1;
    raid_xor(par, old, bytes);
    raid_xor(par, in, bytes);
    return raid_stripe_write(ctx, run, in, par, nullptr);
}

} // namespace

int32_t raid_read_45(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    return raid_parity_read(ctx, set_sector, buf, count, rebuild_xor);
}

int32_t raid_write_45(raid_ctx *ctx, uint64_t set_sector, const void *buf,
                      uint32_t count) noexcept {
    return raid_parity_write(ctx, set_sector, buf, count, update_p);
}
