// raid10 in md's layouts: near copies side by side, far copies in later sections of every
// member, offset copies in the next chunk row; raw sets as mirror pairs sector by sector. Runs are
// planned per chunk; each copy of a run follows from its first copy.
#include <algorithm>

#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

int32_t raid10_geo_of(raid_ctx *ctx, raid10_geo *geo) noexcept {
    int32_t layout = ctx->layout;
    int32_t chunk = ctx->chunk;
    // Raw sets are mirror pairs with one sector per stripe unit: set sector s on member
    // 2 x (s % pairs) at s / pairs, its mirror on the next member. That is md's near-2 with a
    // chunk of one sector; the configured chunk is not used.
    if (ctx->type == RAID_TYPE_RAW) {
        layout = RAID_LAYOUT_RAID10_NEAR2;
        chunk = 1;
    }
    uint64_t dev = ctx->mdadm_sb_size;
    if (ctx->type != RAID_TYPE_MDADM || dev == 0) {
        dev = 0;
        bool any = false;
        for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++) {
            if (!raid_role_ok(ctx, r)) continue;
            const uint64_t b = raid_role_blocks(ctx, r);
            dev = any ? std::min(dev, b) : b;
            any = true;
        }
    }
    if (ctx->ndisks <= 0 || chunk <= 0 ||
        raid10_geo_init(geo, static_cast<uint32_t>(ctx->ndisks), static_cast<uint64_t>(chunk),
                        layout, dev) < 0) {
        VERR_SET(raid_errp(ctx), VERR_NOT_SUPPORTED, "raid10 layout=0x%x unsupported on %d disks",
                 static_cast<unsigned>(ctx->layout), ctx->ndisks);
        return -1;
    }
    return 0;
}

namespace {

int32_t plan(raid_ctx *ctx, const raid10_geo &geo, uint64_t set_sector, uint32_t count) {
    raid_runs_reset(ctx);
    const uint32_t copies = geo.near * geo.far;
    uint32_t done = 0;
    while (done < count) {
        const uint64_t s = set_sector + done;
        if (s >= geo.size) {
            VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER,
                     "lba=%llu beyond the raid10 layout's %llu sectors",
                     static_cast<unsigned long long>(s), static_cast<unsigned long long>(geo.size));
            return -1;
        }
        int32_t member;
        uint64_t block, left;
        raid10_map(geo, s, &member, &block, &left);
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(left, count - done));
        int32_t m2 = -1, m3 = -1;
        uint64_t b;
        raid10_copy(geo, member, block, 1, &m2, &b);
        if (copies > 2) raid10_copy(geo, member, block, 2, &m3, &b);
        if (raid_run_add(ctx, member, block, s, len, done * RAID_SECTOR_SIZE, m2, m3) < 0)
            return -1;
        done += len;
    }
    // Every copy of every run must lie inside its member (clipping would shift the buffer).
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        for (uint32_t k = 0; k < copies; k++) {
            int32_t m;
            uint64_t b;
            raid10_copy(geo, run.disk, run.block, k, &m, &b);
            if (!raid_role_ok(ctx, m)) continue;
            const uint64_t blocks = raid_role_blocks(ctx, m);
            if (b > blocks || blocks - b < run.count) {
                VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER,
                         "run beyond member idx=%d lba=%llu block=%llu count=%u blocks=%llu", m,
                         static_cast<unsigned long long>(run.lba),
                         static_cast<unsigned long long>(b), run.count,
                         static_cast<unsigned long long>(blocks));
                return -1;
            }
        }
    }
    return static_cast<int32_t>(ctx->nruns);
}

// Whether a copy of the chunk whose first copy is at block of member lies on a member in
// service.
bool copy_in_service(raid_ctx *ctx, const raid10_geo &geo, int32_t member, uint64_t block) {
    const uint32_t copies = geo.near * geo.far;
    for (uint32_t k = 0; k < copies; k++) {
        int32_t m;
        uint64_t b;
        raid10_copy(geo, member, block, k, &m, &b);
        if (raid_role_ok(ctx, m)) return true;
    }
    return false;
}

} // namespace

bool raid10_copies_in_service(raid_ctx *ctx) noexcept {
    raid10_geo geo;
    if (raid10_geo_of(ctx, &geo) < 0) return false;
    // Which members hold the copies of a chunk repeats within n chunks (near copies rotate over
    // the members by near per chunk, far and offset copies by one member each); twice that
    // covers every layout md runs.
    const uint32_t copies = geo.near * geo.far;
    for (uint64_t c = 0; c < 2 * uint64_t{geo.n} * copies; c++) {
        const uint64_t s = c * geo.chunk;
        if (s >= geo.size) break;
        int32_t member;
        uint64_t block, left;
        raid10_map(geo, s, &member, &block, &left);
        if (!copy_in_service(ctx, geo, member, block)) return false;
    }
    return true;
}

bool raid10_runs_held(raid_ctx *ctx) noexcept {
    raid10_geo geo;
    if (raid10_geo_of(ctx, &geo) < 0) return false;
    for (uint32_t i = 0; i < ctx->nruns; i++)
        if (!copy_in_service(ctx, geo, ctx->runs[i].disk, ctx->runs[i].block)) return false;
    return true;
}

int32_t raid_plan_10(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    raid10_geo geo;
    if (raid10_geo_of(ctx, &geo) < 0) return -1;
    return plan(ctx, geo, set_sector, count);
}

int32_t raid_read_10(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    raid10_geo geo;
    if (raid10_geo_of(ctx, &geo) < 0 || plan(ctx, geo, set_sector, count) < 0) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    const uint32_t copies = geo.near * geo.far;
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        bool done = false, tried = false;
        int32_t prev = -1;
        for (uint32_t k = 0; k < copies && !done; k++) {
            int32_t m;
            uint64_t b;
            raid10_copy(geo, run.disk, run.block, k, &m, &b);
            if (!raid_role_ok(ctx, m)) continue;
            if (tried)
                log_err(RAID_TAG,
                        "read fallback lba=%lld disk=%d mirror=%d block=%lld count=%d err=%s",
                        static_cast<long long>(run.lba), prev, m, static_cast<long long>(b),
                        static_cast<int>(run.count), verr_info_str(raid_errp(ctx)));
            tried = true;
            prev = m;
            done = disk_array_read(ctx, m, b, out + run.buf_off, run.count) == 0;
        }
        if (!done) {
            if (!tried)
                VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR, "raid10 lba=%llu: no copy in service",
                         static_cast<unsigned long long>(run.lba));
            return -1;
        }
    }
    return 0;
}

int32_t raid_write_10(raid_ctx *ctx, uint64_t set_sector, const void *buf,
                      uint32_t count) noexcept {
    raid10_geo geo;
    if (raid10_geo_of(ctx, &geo) < 0 || plan(ctx, geo, set_sector, count) < 0) return -1;
    const auto *in = static_cast<const uint8_t *>(buf);
    const uint32_t copies = geo.near * geo.far;
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        int32_t took = 0;
        bool failed = false;
        verr_info first_err; // filled before use (failure path only)
        for (uint32_t k = 0; k < copies; k++) {
            int32_t m;
            uint64_t b;
            raid10_copy(geo, run.disk, run.block, k, &m, &b);
            if (!raid_role_ok(ctx, m)) continue;
            if (disk_array_write(ctx, m, b, in + run.buf_off, run.count) == 0) {
                took++;
                continue;
            }
            if (!failed) first_err = *raid_errp(ctx);
            failed = true;
            raid_role_fail(ctx, m);
        }
        if (took == 0) {
            if (failed)
                *raid_errp(ctx) = first_err;
            else
                VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR, "raid10 lba=%llu: no copy in service",
                         static_cast<unsigned long long>(run.lba));
            return -1;
        }
    }
    return 0;
}
