// What raid4, raid5 and raid6 share: the plan of a request, the walk of its runs stripe by
// stripe under each stripe's lock, the parity computed from the whole stripe where the
// background resync has not been yet, and the write of a stripe's pieces.
#include <algorithm>
#include <cstring>

#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

namespace {

constexpr size_t PARITY_SCRATCH_MIN = 4096;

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

// Index of data member `role` within the stripe of run: md sets take md's syndrome order;
// raw sets the data index, the stripe's k-th chunk of set data having coefficient 2^k.
int data_index(const raid_ctx *ctx, const raid_io_run &run, int32_t role) {
    const auto n = static_cast<uint32_t>(ctx->ndisks);
    if (ctx->type != RAID_TYPE_RAW) return raid6_syndrome_index(n, role, run.disk2, run.disk3);
    const auto c = static_cast<uint64_t>(ctx->chunk);
    const uint64_t width = c * (n - 2);
    const uint64_t first = run.lba / width * width;
    for (uint32_t i = 0; i + 2 < n; i++) {
        raid_stripe_pos pos;
        if (raid_parity_map(RAID_LEVEL_6, ctx->layout, n, c, first + i * c, &pos) == 0 &&
            pos.member == role)
            return static_cast<int>(i);
    }
    return -1;
}

// Writes a run of data with P (and Q) computed from the whole stripe (the same member sectors
// of every other data member): the stripe's old parity is not trusted, as in a stripe the
// background resync has not reached yet.
int32_t rcw(raid_ctx *ctx, const raid_io_run &run, const uint8_t *in) {
    const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
    const bool has_q = run.disk3 >= 0;
    uint8_t *tmp =
        raid_scratch(ctx, &ctx->tmp_buf, &ctx->tmp_size, std::max(bytes, PARITY_SCRATCH_MIN));
    uint8_t *p = tmp ? raid_scratch(ctx, &ctx->old_p, &ctx->old_p_size, bytes) : nullptr;
    uint8_t *q = p && has_q ? raid_scratch(ctx, &ctx->old_q, &ctx->old_q_size, bytes) : nullptr;
    if (!p || (has_q && !q)) return -1;
    memcpy(p, in, bytes);
    if (q) {
        memset(q, 0, bytes);
        gf256_mul_xor(q, in, raid6_coef(ctx, run, run.disk), bytes);
    }
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        if (r == run.disk || r == run.disk2 || r == run.disk3) continue;
        if (disk_array_read(ctx, r, run.block, tmp, run.count) < 0) return -1;
        raid_xor(p, tmp, bytes);
        if (q) gf256_mul_xor(q, tmp, raid6_coef(ctx, run, r), bytes);
    }
    return raid_stripe_write(ctx, run, in, p, q);
}

} // namespace

int32_t raid_plan_45(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    return plan_parity(ctx, set_sector, count);
}

int32_t raid_plan_6(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    return plan_parity(ctx, set_sector, count);
}

uint8_t raid6_coef(const raid_ctx *ctx, const raid_io_run &run, int32_t role) noexcept {
    const int k = data_index(ctx, run, role);
    return gf256.exp[k < 0 ? 0 : k % 255];
}

int32_t raid_stripe_write(raid_ctx *ctx, const raid_io_run &run, const uint8_t *data,
                          const uint8_t *p, const uint8_t *q) noexcept {
    const struct {
        int32_t role;
        const uint8_t *buf;
    } pieces[] = {{run.disk, data}, {run.disk2, p}, {run.disk3, q}};
    int32_t rc = 0;
    verr_info first; // filled before use (failure path only)
    for (const auto &piece : pieces) {
        if (piece.role < 0 || !piece.buf) continue;
        if (disk_array_write(ctx, piece.role, run.block, piece.buf, run.count) == 0) continue;
        if (rc == 0) first = *raid_errp(ctx);
        rc = -1;
        raid_role_fail(ctx, piece.role);
    }
    if (rc != 0) *raid_errp(ctx) = first;
    return rc;
}

int32_t raid_parity_read(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count,
                         raid_rebuild_fn rebuild) noexcept {
    if (plan_parity(ctx, set_sector, count) < 0) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        if (raid_role_ok(ctx, run.disk) &&
            disk_array_read(ctx, run.disk, run.block, out + run.buf_off, run.count) == 0)
            continue;
        // Out of service or failing now: the other members still hold the data. Each stripe is
        // read under its lock, so that another open of the set cannot change it in between.
        auto piece_of = [ctx, out, rebuild](const raid_io_run &piece) {
            // Its parity is not trusted: the data cannot be had, an I/O error to the caller.
            if (!raid_state_in_line(ctx, piece.block + piece.count)) {
                VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
                         "raid%d cannot rebuild lba=%llu: the resync has not reached its stripe",
                         ctx->level, static_cast<unsigned long long>(piece.lba));
                return -1;
            }
            return rebuild(ctx, piece, out + piece.buf_off);
        };
        if (raid_stripe_pieces(ctx, run, piece_of) < 0) return -1;
    }
    return 0;
}

int32_t raid_parity_write(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count,
                          raid_update_fn update) noexcept {
    if (plan_parity(ctx, set_sector, count) < 0) return -1;
    const auto *in = static_cast<const uint8_t *>(buf);
    // Read, update and write back stripe by stripe under the stripe's lock: another open of
    // the set that updates the same parity in between would have its change undone.
    auto piece_of = [ctx, in, update](const raid_io_run &piece) -> int32_t {
        if (!raid_state_in_line(ctx, piece.block + piece.count))
            return rcw(ctx, piece, in + piece.buf_off);
        return update(ctx, piece, in + piece.buf_off);
    };
    for (uint32_t i = 0; i < ctx->nruns; i++)
        if (raid_stripe_pieces(ctx, ctx->runs[i], piece_of) < 0) return -1;
    return 0;
}
