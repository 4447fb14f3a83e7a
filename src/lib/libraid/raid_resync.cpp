// The resync of an md set's copies or parity: slice by slice in member order, each slice under
// its stripe's lock (mirrors: under the resync's own unit), its end published after it was
// written, so that writes know which stripes are in line; a stop ends it between two slices.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

namespace {

constexpr uint32_t RESYNC_SLICE_SECTORS = 2048; // 1 MiB of each member per step
constexpr int RESYNC_PROGRESS_STEPS = 10;       // progress lines per resync

} // namespace

namespace {

// Progress lines of a resync: one at each tenth of the work, from the tenth it resumes in.
struct resync_progress {
    const raid_ctx *ctx;
    uint64_t total;
    int step;
    resync_progress(const raid_ctx *c, uint64_t from, uint64_t t)
        : ctx(c), total(t),
          step(static_cast<int>(t >= RESYNC_PROGRESS_STEPS
                                    ? std::min<uint64_t>(from / (t / RESYNC_PROGRESS_STEPS),
                                                         RESYNC_PROGRESS_STEPS - 1)
                                    : 0)) {}
    void done(uint64_t n) {
        while (step < RESYNC_PROGRESS_STEPS - 1 &&
               n >= total / RESYNC_PROGRESS_STEPS * static_cast<uint64_t>(step + 1) &&
               total >= RESYNC_PROGRESS_STEPS) {
            step++;
            log_info(RAID_TAG, "raid%d resync %d%% (%llu of %llu sectors)", ctx->level,
                     step * 100 / RESYNC_PROGRESS_STEPS, static_cast<unsigned long long>(n),
                     static_cast<unsigned long long>(total));
        }
    }
};

// The caller's stop (the set's last writer closing, which the service's stop does too) ends a
// resync between two slices; the set stays active.
bool resync_stopped(raid_ctx *ctx, const raid_resync_ctl &ctl) {
    if (!ctl.stop || !ctl.stop->load()) return false;
    VERR_SET(raid_errp(ctx), VERR_CANCELLED, "raid%d resync stopped", ctx->level);
    return true;
}

// Reports a slice done; the caller still holds the slice's lock, so that a write that finds
// the slice in line never meets the resync there again.
void slice_done(const raid_resync_ctl &ctl, uint64_t end) {
    if (ctl.pos) ctl.pos->store(end, std::memory_order_release);
}

// A member that a handle of the set took out of service (a write or flush that failed there,
// or its superblock refused) is out of service for the resync too, from its next slice on: it
// is not read or written again, and a degraded set's parity cannot be brought into line, so
// the resync ends there, the set left active.
bool resync_degraded(raid_ctx *ctx) {
    raid_state_follow(ctx);
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        if (raid_role_ok(ctx, r)) continue;
        VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
                 "raid%d resync ended: member role %d is out of service", ctx->level, r);
        return true;
    }
    return false;
}

// Levels 4, 5 and 6: each stripe's P (and Q) computed again from its data chunks.
int32_t resync_parity(raid_ctx *ctx, const raid_resync_ctl &ctl, uint8_t *data, uint8_t *p,
                      uint8_t *q) {
    verr_info *errp = raid_errp(ctx);
    const int32_t nparity = ctx->level == RAID_LEVEL_6 ? 2 : 1;
    const uint32_t n = static_cast<uint32_t>(ctx->ndisks);
    const uint64_t chunk = static_cast<uint64_t>(ctx->chunk);
    if (chunk == 0 || ctx->ndisks <= nparity) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "raid%d chunk=%d disks=%d", ctx->level, ctx->chunk,
                 ctx->ndisks);
        return -1;
    }
    const uint64_t data_members = n - static_cast<uint32_t>(nparity);
    const uint64_t per_member = raid_resync_total(ctx);
    resync_progress progress(ctx, ctl.from, per_member);
    for (uint64_t m = ctl.from; m < per_member;) {
        if (resync_stopped(ctx, ctl)) return -1;
        // One slice of one stripe: the same member sectors on every member, under the
        // stripe's lock.
        const uint64_t stripe = m / chunk, within = m % chunk;
        const uint32_t count = static_cast<uint32_t>(
            std::min<uint64_t>({chunk - within, per_member - m, RESYNC_SLICE_SECTORS}));
        raid_io_run slice{};
        slice.block = m;
        slice.count = count;
        raid_stripe_lock hold(ctx, slice);
        if (resync_degraded(ctx)) return -1;
        const size_t bytes = static_cast<size_t>(count) * RAID_SECTOR_SIZE;
        memset(p, 0, bytes);
        memset(q, 0, bytes);
        raid_stripe_pos pos{};
        for (uint64_t i = 0; i < data_members; i++) {
            const uint64_t s = (stripe * data_members + i) * chunk + within;
            if (raid_parity_map(ctx->level, ctx->layout, n, chunk, s, &pos) < 0) {
                VERR_SET(errp, VERR_NOT_SUPPORTED, "raid%d layout=%d unsupported on %d disks",
                         ctx->level, ctx->layout, ctx->ndisks);
                return -1;
            }
            if (disk_array_read(ctx, pos.member, m, data, count) < 0) return -1;
            raid_xor(p, data, bytes);
            if (nparity == 2) {
                const int k = raid6_syndrome_index(n, pos.member, pos.p, pos.q);
                gf256_mul_xor(q, data, gf256.exp[k < 0 ? 0 : k % 255], bytes);
            }
        }
        // A member that does not take its parity leaves service and is recorded faulty on the
        // others, as after a failed write of a request; the set is degraded and the resync
        // ends there.
        raid_io_run parity{};
        parity.disk = -1;
        parity.block = m;
        parity.count = count;
        parity.disk2 = pos.p;
        parity.disk3 = nparity == 2 ? pos.q : -1;
        if (raid_stripe_write(ctx, parity, nullptr, p, nparity == 2 ? q : nullptr) < 0) return -1;
        m += count;
        slice_done(ctl, m);
        progress.done(m);
    }
    return 0;
}

// Levels 1 and 10: the copy a read returns is written to every other copy.
int32_t resync_mirrors(raid_ctx *ctx, const raid_resync_ctl &ctl, uint8_t *data) {
    resync_progress progress(ctx, ctl.from, ctx->raid_blocks);
    for (uint64_t s = ctl.from; s < ctx->raid_blocks;) {
        if (resync_stopped(ctx, ctl)) return -1;
        // Slices start at multiples of RESYNC_SLICE_SECTORS: one unit of the resync's locks.
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(
            ctx->raid_blocks - s, RESYNC_SLICE_SECTORS - s % RESYNC_SLICE_SECTORS));
        bd_unit_lock hold(ctx->stripe_locks, raid_resync_unit(s));
        if (raid_read(ctx, s, data, count) != 0 || raid_check_write_state(ctx, s, count, data) != 0)
            return -1;
        s += count;
        slice_done(ctl, s);
        progress.done(s);
    }
    return 0;
}

} // namespace

uint64_t raid_resync_total(const raid_ctx *ctx) noexcept {
    if (!raid_redundant_level(ctx->level)) return 0;
    if (!raid_parity_level(ctx->level)) return ctx->raid_blocks;
    const int32_t data_members = ctx->ndisks - (ctx->level == RAID_LEVEL_6 ? 2 : 1);
    return data_members > 0 ? ctx->raid_blocks / static_cast<uint64_t>(data_members) : 0;
}

uint64_t raid_resync_floor(const raid_ctx *ctx, uint64_t set_sector) noexcept {
    if (ctx->level == RAID_LEVEL_1) return set_sector;
    if (!raid_parity_level(ctx->level) || ctx->chunk <= 0) return 0;
    // The first member sector of the stripe: a write there may reach any of its chunks.
    const int32_t data_members = ctx->ndisks - (ctx->level == RAID_LEVEL_6 ? 2 : 1);
    if (data_members <= 0) return 0;
    const uint64_t chunk = static_cast<uint64_t>(ctx->chunk);
    return set_sector / (chunk * static_cast<uint64_t>(data_members)) * chunk;
}

uint64_t raid_resync_unit(uint64_t set_sector) noexcept {
    return set_sector / RESYNC_SLICE_SECTORS;
}

int32_t raid_resync(raid_ctx *ctx) noexcept {
    return ctx ? raid_resync_run(ctx, raid_resync_ctl{}) : 0;
}

int32_t raid_resync_run(raid_ctx *ctx, const raid_resync_ctl &ctl) noexcept {
    if (!raid_redundant_level(ctx->level)) return 0;
    const size_t slice_bytes = static_cast<size_t>(RESYNC_SLICE_SECTORS) * RAID_SECTOR_SIZE;
    std::unique_ptr<uint8_t, void (*)(void *)> buf(
        static_cast<uint8_t *>(os_malloc(3 * slice_bytes)), os_free);
    if (!buf) {
        VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "resync buffers of %zu bytes", 3 * slice_bytes);
        return -1;
    }
    uint8_t *data = buf.get();
    const int32_t rc =
        raid_parity_level(ctx->level)
            ? resync_parity(ctx, ctl, data, data + slice_bytes, data + 2 * slice_bytes)
            : resync_mirrors(ctx, ctl, data);
    return rc != 0 ? -1 : raid_sync(ctx);
}
