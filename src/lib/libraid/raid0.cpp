// jbod (md linear) and raid0: plain concatenation and md's striped zones.
#include <algorithm>
#include <cstdlib>

#include "liblog/log2.h"
#include "libpal/memory/mem_owner.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

namespace {

// Sectors role r contributes: md linear rounds each member down to the chunk (its rounding
// factor); raw sets take the member as it is.
uint64_t jbod_extent(const raid_ctx *ctx, int32_t role) {
    uint64_t blocks = raid_role_blocks(ctx, role);
    // md linear keeps only whole chunks of each member: with chunk 128 and a member of 1000
    // sectors, 1000 / 128 = 7 and 7 x 128 = 896 sectors are used. A chunk of 0 or less, or a raw
    // set, keeps the member's full size.
    if (ctx->type == RAID_TYPE_MDADM && ctx->chunk > 0)
        blocks = blocks / static_cast<uint64_t>(ctx->chunk) * static_cast<uint64_t>(ctx->chunk);
    return blocks;
}

// Smallest present member (raw sets stripe every member over that much).
uint64_t min_present_blocks(const raid_ctx *ctx) {
    uint64_t least = 0;
    // Marks whether a present member has been seen, so the first present member seeds the minimum.
    // With no member in service the result stays 0.
    bool any = false;
    for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++) {
        if (!raid_role_ok(ctx, r)) continue;
        const uint64_t b = raid_role_blocks(ctx, r);
        least = any ? std::min(least, b) : b;
        any = true;
    }
    return least;
}

// Carries out the runs last planned into ctx->runs, each landing at its own buffer offset. It
// stops at the first failing member, and the runs before it have already been transferred.
int32_t runs_read(raid_ctx *ctx, void *buf) {
    auto *out = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        if (disk_array_read(ctx, run.disk, run.block, out + run.buf_off, run.count) < 0) return -1;
    }
    return 0;
}

// Same walk as runs_read, but writing. A failure part way leaves the earlier runs already written
// to their members.
int32_t runs_write(raid_ctx *ctx, const void *buf) {
    const auto *in = static_cast<const uint8_t *>(buf);
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        if (disk_array_write(ctx, run.disk, run.block, in + run.buf_off, run.count) < 0) return -1;
    }
    return 0;
}

} // namespace

// The zone table is built into a local buffer that holds n entries. ctx->zones is replaced only
// after raid0_zones_build succeeds, so a failed rebuild keeps the previous table.
int32_t raid0_zones_init(raid_ctx *ctx) noexcept {
    const int32_t n = ctx->ndisks;
    if (n <= 0 || n > RAID_MAX_DISKS || ctx->chunk <= 0) {
        VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "raid0 disks=%d chunk=%d", n, ctx->chunk);
        return -1;
    }
    uint64_t sizes[RAID_MAX_DISKS];
    const uint64_t least = min_present_blocks(ctx);
    for (int32_t r = 0; r < n; r++)
        sizes[r] = ctx->type == RAID_TYPE_MDADM ? raid_role_blocks(ctx, r) : least;
    os_ptr<raid0_zone> zones(
        static_cast<raid0_zone *>(os_calloc(static_cast<size_t>(n), sizeof(raid0_zone))));
    if (!zones) {
        VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "raid0 zones");
        return -1;
    }
    const int nz = raid0_zones_build(sizes, static_cast<uint32_t>(n),
                                     static_cast<uint64_t>(ctx->chunk), ctx->layout, zones.get());
    if (nz < 0) {
        VERR_SET(raid_errp(ctx), VERR_NOT_SUPPORTED,
                 "raid0 layout=%d unsupported for members of different sizes", ctx->layout);
        return -1;
    }
    // Ownership of the new table passes to ctx and the old table is released.
    os_free(ctx->zones);
    ctx->zones = zones.release();
    ctx->nzones = nz;
    return 0;
}

int32_t raid_plan_0(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    // Zones are built lazily on the first plan and reused afterwards.
    if (!ctx->zones && raid0_zones_init(ctx) < 0) return -1;
    raid_runs_reset(ctx);
    const uint64_t chunk = static_cast<uint64_t>(ctx->chunk);
    // Past the first zone md's two layouts differ; any other number would be a guess.
    const bool multi = ctx->nzones > 1 && ctx->zones[1].ndev > 1;
    if (multi && ctx->layout != RAID_LAYOUT_RAID0_ORIG && ctx->layout != RAID_LAYOUT_RAID0_ALT) {
        VERR_SET(raid_errp(ctx), VERR_NOT_SUPPORTED,
                 "raid0 layout=%d unsupported for members of different sizes", ctx->layout);
        return -1;
    }
    const bool alt = multi && ctx->layout == RAID_LAYOUT_RAID0_ALT;
    uint32_t done = 0;
    while (done < count) {
        int32_t member;
        uint64_t block, left;
        const uint64_t s = set_sector + done;
        // Yields the member, the block on it, and the sectors left before the chunk or zone ends.
        if (raid0_map(ctx->zones, ctx->nzones, chunk, alt, s, &member, &block, &left) < 0) {
            VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "lba=%llu beyond the raid0 zones",
                     static_cast<unsigned long long>(s));
            return -1;
        }
        // With left 5 and 12 sectors still wanted, the run takes 5 and the next pass starts 5
        // sectors later.
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(left, count - done));
        // The buffer offset keeps each run's data at its place in the caller's buffer. -1, -1
        // means there are no mirror copies.
        if (raid_run_add(ctx, member, block, s, len, done * RAID_SECTOR_SIZE, -1, -1) < 0)
            return -1;
        done += len;
    }
    if (raid_runs_check(ctx) < 0) return -1;
    // On success the return value is the number of planned runs.
    return static_cast<int32_t>(ctx->nruns);
}

int32_t raid_plan_jbod(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    raid_runs_reset(ctx);
    uint32_t done = 0;
    int32_t role = 0;
    // role and base persist across passes because s only grows. With extents 100 and 200,
    // set_sector 90 and count 20: the first run is role 0, block 90, len 10. Then s = 100 moves to
    // role 1 with base 100, giving block 0, len 10.
    uint64_t base = 0; // set sector where role starts
    while (done < count) {
        const uint64_t s = set_sector + done;
        uint64_t extent = 0;
        while (role < ctx->ndisks && role < RAID_MAX_DISKS) {
            extent = jbod_extent(ctx, role);
            if (s < base + extent) break;
            base += extent;
            role++;
        }
        // s lies past the last member's extent.
        if (role >= ctx->ndisks || role >= RAID_MAX_DISKS) {
            VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "lba=%llu beyond every jbod member",
                     static_cast<unsigned long long>(s));
            return -1;
        }
        const uint32_t len =
            static_cast<uint32_t>(std::min<uint64_t>(base + extent - s, count - done));
        if (raid_run_add(ctx, role, s - base, s, len, done * RAID_SECTOR_SIZE, -1, -1) < 0)
            return -1;
        done += len;
    }
    if (raid_runs_check(ctx) < 0) return -1;
    return static_cast<int32_t>(ctx->nruns);
}

int32_t raid_read_0(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    // Planning fills ctx->runs, which runs_read then consumes, so the two calls must stay in this
    // order.
    if (raid_plan_0(ctx, set_sector, count) < 0) return -1;
    return runs_read(ctx, buf);
}

int32_t raid_write_0(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept {
    if (raid_plan_0(ctx, set_sector, count) < 0) return -1;
    return runs_write(ctx, buf);
}

int32_t raid_read_jbod(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    if (raid_plan_jbod(ctx, set_sector, count) < 0) return -1;
    return runs_read(ctx, buf);
}

int32_t raid_write_jbod(raid_ctx *ctx, uint64_t set_sector, const void *buf,
                        uint32_t count) noexcept {
    if (raid_plan_jbod(ctx, set_sector, count) < 0) return -1;
    return runs_write(ctx, buf);
}
