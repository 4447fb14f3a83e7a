// raid4 and raid5: data chunks with one XOR parity per stripe. A run on a member out of
// service is rebuilt from every other member; writes update parity by read-modify-write, or
// from the whole stripe where the background resync has not been yet.
#include <algorithm>
#include <cstring>

#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

namespace {

// Plans a level 4, 5 or 6 request; disk2 is P, disk3 Q (-1 below level 6).
int32_t plan_parity(raid_ctx *ctx, uint64_t set_sector, uint32_t count) {
    raid_runs_reset(ctx);
    if (ctx->chunk <= 0 || ctx->ndisks <= 0) {
        VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "raid%d chunk=%d disks=%d", ctx->level,
                 ctx->chunk, ctx->ndisks);
        return -1;
    }
    const uint64_t chunk = static_cast<uint64_t>(ctx->chunk);
    const uint32_t n = static_cast<uint32_t>(ctx->ndisks);
    uint32_t done = 0;
    while (done < count) {
        const uint64_t s = set_sector + done;
        raid_stripe_pos pos;
        if (raid_parity_map(ctx->level, ctx->layout, n, chunk, s, &pos) < 0) {
            VERR_SET(raid_errp(ctx), VERR_NOT_SUPPORTED, "raid%d layout=%d unsupported on %d disks",
                     ctx->level, ctx->layout, ctx->ndisks);
            return -1;
        }
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(pos.left, count - done));
        if (raid_run_add(ctx, pos.member, pos.sector, s, len, done * RAID_SECTOR_SIZE, pos.p,
                         pos.q) < 0)
            return -1;
        done += len;
    }
    if (raid_runs_check(ctx) < 0) return -1;
    return static_cast<int32_t>(ctx->nruns);
}

// Rebuilds a run of a missing member as the XOR of every other member of its stripe.
int32_t rebuild_xor(raid_ctx *ctx, const raid_io_run &run, uint8_t *out) {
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
            VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
                     "raid%d cannot rebuild lba=%llu: disks %d and %d are out of service",
                     ctx->level, static_cast<unsigned long long>(run.lba), run.disk, r);
            return -1;
        }
        if (disk_array_read(ctx, r, run.block, tmp, run.count) < 0) return -1;
        raid_xor(out, tmp, bytes);
    }
    return 0;
}

// Writes a run of data with the parity computed from the whole stripe (the same member
// sectors of every other data member): the stripe's old parity is not trusted, as in a
// stripe the background resync has not reached yet.
int32_t rcw_p(raid_ctx *ctx, const raid_io_run &run, const uint8_t *in) {
    const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
    uint8_t *tmp = raid_scratch(ctx, &ctx->tmp_buf, &ctx->tmp_size, bytes);
    uint8_t *par = tmp ? raid_scratch(ctx, &ctx->old_p, &ctx->old_p_size, bytes) : nullptr;
    if (!par) return -1;
    memcpy(par, in, bytes);
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        if (r == run.disk || r == run.disk2) continue;
        if (disk_array_read(ctx, r, run.block, tmp, run.count) < 0) return -1;
        raid_xor(par, tmp, bytes);
    }
    if (disk_array_write(ctx, run.disk, run.block, in, run.count) < 0 ||
        disk_array_write(ctx, run.disk2, run.block, par, run.count) < 0)
        return -1;
    return 0;
}

} // namespace

int32_t raid_plan_45(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    return plan_parity(ctx, set_sector, count);
}

int32_t raid_plan_6(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    return plan_parity(ctx, set_sector, count);
}

int32_t raid_read_45(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    if (raid_plan_45(ctx, set_sector, count) < 0) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        if (raid_role_ok(ctx, run.disk) &&
            disk_array_read(ctx, run.disk, run.block, out + run.buf_off, run.count) == 0)
            continue;
        // Out of service or failing now: the other members still hold the data. Each stripe is
        // read under its lock, so that another open of the set cannot change it in between.
        auto rebuild = [ctx, out](const raid_io_run &piece) {
            if (!raid_state_in_line(ctx, piece.block + piece.count)) {
                VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
                         "raid%d cannot rebuild lba=%llu: the resync has not reached its stripe",
                         ctx->level, static_cast<unsigned long long>(piece.lba));
                return -1;
            }
            return rebuild_xor(ctx, piece, out + piece.buf_off);
        };
        if (raid_stripe_pieces(ctx, run, rebuild) < 0) return -1;
    }
    return 0;
}

int32_t raid_write_45(raid_ctx *ctx, uint64_t set_sector, const void *buf,
                      uint32_t count) noexcept {
    if (raid_plan_45(ctx, set_sector, count) < 0) return -1;
    const auto *in = static_cast<const uint8_t *>(buf);
    // Read, update and write back stripe by stripe under the stripe's lock: another open of
    // the set that updates the same parity in between would have its change undone.
    auto update = [ctx, in](const raid_io_run &run) -> int32_t {
        if (!raid_state_in_line(ctx, run.block + run.count))
            return rcw_p(ctx, run, in + run.buf_off);
        const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
        uint8_t *old = raid_scratch(ctx, &ctx->old_data, &ctx->old_data_size, bytes);
        uint8_t *par = old ? raid_scratch(ctx, &ctx->old_p, &ctx->old_p_size, bytes) : nullptr;
        if (!par) return -1;
        if (disk_array_read(ctx, run.disk, run.block, old, run.count) < 0 ||
            disk_array_read(ctx, run.disk2, run.block, par, run.count) < 0)
            return -1;
        raid_xor(par, old, bytes);
        raid_xor(par, in + run.buf_off, bytes);
        if (disk_array_write(ctx, run.disk, run.block, in + run.buf_off, run.count) < 0 ||
            disk_array_write(ctx, run.disk2, run.block, par, run.count) < 0)
            return -1;
        return 0;
    };
    for (uint32_t i = 0; i < ctx->nruns; i++)
        if (raid_stripe_pieces(ctx, ctx->runs[i], update) < 0) return -1;
    return 0;
}
