// raid6: P is the XOR of a stripe's data, Q the GF(2^8) sum of 2^k x data k, k counting the
// data members in md's order (physical position from the member after Q, P skipped) for md
// sets and by the data's order within the stripe for raw sets. Reads
// rebuild up to two members out of service; writes update P and Q by read-modify-write.
#include <cstring>

#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

namespace {

constexpr uint16_t GF_POLY = 0x11D; // x^8 + x^4 + x^3 + x^2 + 1
constexpr size_t RAID6_SCRATCH_MIN = 4096;

constexpr uint8_t gf_mul_slow(uint8_t x, uint8_t y) {
    uint16_t a = x, r = 0;
    for (int i = 0; i < 8; i++) {
        if (y & (1u << i)) r ^= a;
        a <<= 1;
        if (a & 0x100) a ^= GF_POLY;
    }
    return static_cast<uint8_t>(r);
}

constexpr gf256_tables make_tables() {
    gf256_tables t{};
    for (int x = 0; x < 256; x++)
        for (int y = 0; y < 256; y++)
            t.mul[x][y] = gf_mul_slow(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
    uint8_t v = 1;
    for (int i = 0; i < 255; i++) {
        t.exp[i] = v;
        v = t.mul[v][2];
    }
    t.exp[255] = 1;
    for (int x = 1; x < 256; x++)
        for (int y = 1; y < 256; y++)
            if (t.mul[x][y] == 1) t.inv[x] = static_cast<uint8_t>(y);
    return t;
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

// Coefficient of data member `role` in its stripe's Q.
uint8_t coef(const raid_ctx *ctx, const raid_io_run &run, int32_t role) {
    const int k = data_index(ctx, run, role);
    return gf256.exp[k < 0 ? 0 : k % 255];
}

// Rebuilds the run of missing data member run.disk into out from the members in service.
int32_t rebuild(raid_ctx *ctx, const raid_io_run &run, uint8_t *out) {
    const int32_t n = ctx->ndisks, p = run.disk2, q = run.disk3, x = run.disk;
    int32_t y = -1; // a second missing data member
    bool p_ok = true, q_ok = true;
    int32_t missing = 1;
    for (int32_t r = 0; r < n; r++) {
        if (r == x || raid_role_ok(ctx, r)) continue;
        missing++;
        if (r == p)
            p_ok = false;
        else if (r == q)
            q_ok = false;
        else
            y = r;
    }
    log_dbg(RAID_TAG, "raid6 reconstruct lba=%lld disk=%d p=%d q=%d block=%lld count=%d",
            static_cast<long long>(run.lba), x, p, q, static_cast<long long>(run.block),
            static_cast<int>(run.count));
    if (missing > 2 || (y >= 0 && !(p_ok && q_ok)) || (!p_ok && !q_ok)) {
        VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
                 "raid6 cannot rebuild lba=%llu: %d disks of the stripe are out of service",
                 static_cast<unsigned long long>(run.lba), missing);
        return -1;
    }
    const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
    uint8_t *tmp = raid_scratch(ctx, &ctx->tmp_buf, &ctx->tmp_size,
                                bytes > RAID6_SCRATCH_MIN ? bytes : RAID6_SCRATCH_MIN);
    if (!tmp) return -1;
    memset(out, 0, bytes);
    if (p_ok && y < 0) {
        // One data member missing: P and the other data.
        for (int32_t r = 0; r < n; r++) {
            if (r == x || r == q) continue;
            if (disk_array_read(ctx, r, run.block, tmp, run.count) < 0) return -1;
            raid_xor(out, tmp, bytes);
        }
        return 0;
    }
    // Q is needed: out gathers P's remainder (P xor the data read), qacc Q's.
    uint8_t *qacc = raid_scratch(ctx, &ctx->old_q, &ctx->old_q_size, bytes);
    if (!qacc) return -1;
    memset(qacc, 0, bytes);
    for (int32_t r = 0; r < n; r++) {
        if (r == x || r == y || (r == p && !p_ok)) continue;
        if (disk_array_read(ctx, r, run.block, tmp, run.count) < 0) return -1;
        if (r == p) {
            raid_xor(out, tmp, bytes);
        } else if (r == q) {
            raid_xor(qacc, tmp, bytes);
        } else {
            raid_xor(out, tmp, bytes);
            gf256_mul_xor(qacc, tmp, coef(ctx, run, r), bytes);
        }
    }
    const uint8_t gx = coef(ctx, run, x);
    if (y < 0) {
        // P missing too: Dx = (Q xor the others' share) / g^x.
        memcpy(out, qacc, bytes);
        gf256_scale(out, gf256.inv[gx], bytes);
        return 0;
    }
    // Two data members: out = Dx ^ Dy, qacc = g^x Dx ^ g^y Dy, so
    // Dx = (g^y (Dx ^ Dy) ^ qacc) / (g^x ^ g^y).
    const uint8_t gy = coef(ctx, run, y);
    gf256_scale(out, gy, bytes);
    raid_xor(out, qacc, bytes);
    gf256_scale(out, gf256.inv[gx ^ gy], bytes);
    return 0;
}

// Writes a run of data with P and Q computed from the whole stripe (see raid45).
int32_t rcw_pq(raid_ctx *ctx, const raid_io_run &run, const uint8_t *in) {
    const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
    uint8_t *tmp = raid_scratch(ctx, &ctx->tmp_buf, &ctx->tmp_size,
                                bytes > RAID6_SCRATCH_MIN ? bytes : RAID6_SCRATCH_MIN);
    uint8_t *pp = tmp ? raid_scratch(ctx, &ctx->old_p, &ctx->old_p_size, bytes) : nullptr;
    uint8_t *qq = pp ? raid_scratch(ctx, &ctx->old_q, &ctx->old_q_size, bytes) : nullptr;
    if (!qq) return -1;
    memcpy(pp, in, bytes);
    memset(qq, 0, bytes);
    gf256_mul_xor(qq, in, coef(ctx, run, run.disk), bytes);
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        if (r == run.disk || r == run.disk2 || r == run.disk3) continue;
        if (disk_array_read(ctx, r, run.block, tmp, run.count) < 0) return -1;
        raid_xor(pp, tmp, bytes);
        gf256_mul_xor(qq, tmp, coef(ctx, run, r), bytes);
    }
    if (disk_array_write(ctx, run.disk, run.block, in, run.count) < 0 ||
        disk_array_write(ctx, run.disk2, run.block, pp, run.count) < 0 ||
        disk_array_write(ctx, run.disk3, run.block, qq, run.count) < 0)
        return -1;
    return 0;
}

} // namespace

const gf256_tables gf256 = make_tables();

uint8_t gf256_mul(uint8_t x, uint8_t y) noexcept {
    return gf256.mul[x][y];
}

void gf256_mul_xor(uint8_t *dst, const uint8_t *src, uint8_t g, size_t n) noexcept {
    const uint8_t *row = gf256.mul[g];
    for (size_t i = 0; i < n; i++)
        dst[i] ^= row[src[i]];
}

void gf256_scale(uint8_t *dst, uint8_t g, size_t n) noexcept {
    const uint8_t *row = gf256.mul[g];
    for (size_t i = 0; i < n; i++)
        dst[i] = row[dst[i]];
}

int32_t raid_read_6(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    if (raid_plan_6(ctx, set_sector, count) < 0) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        if (raid_role_ok(ctx, run.disk) &&
            disk_array_read(ctx, run.disk, run.block, out + run.buf_off, run.count) == 0)
            continue;
        // Each stripe is read under its lock (see raid45).
        auto rebuild_piece = [ctx, out](const raid_io_run &piece) {
            if (!raid_state_in_line(ctx, piece.block + piece.count)) {
                VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
                         "raid6 cannot rebuild lba=%llu: the resync has not reached its stripe",
                         static_cast<unsigned long long>(piece.lba));
                return -1;
            }
            return rebuild(ctx, piece, out + piece.buf_off);
        };
        if (raid_stripe_pieces(ctx, run, rebuild_piece) < 0) return -1;
    }
    return 0;
}

int32_t raid_write_6(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept {
    if (raid_plan_6(ctx, set_sector, count) < 0) return -1;
    const auto *in = static_cast<const uint8_t *>(buf);
    // P and Q are read, updated and written back stripe by stripe under the stripe's lock
    // (see raid45).
    auto update = [ctx, in](const raid_io_run &run) -> int32_t {
        if (!raid_state_in_line(ctx, run.block + run.count))
            return rcw_pq(ctx, run, in + run.buf_off);
        const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
        uint8_t *delta = raid_scratch(ctx, &ctx->old_data, &ctx->old_data_size, bytes);
        uint8_t *pp = delta ? raid_scratch(ctx, &ctx->old_p, &ctx->old_p_size, bytes) : nullptr;
        uint8_t *qq = pp ? raid_scratch(ctx, &ctx->old_q, &ctx->old_q_size, bytes) : nullptr;
        if (!qq) return -1;
        if (disk_array_read(ctx, run.disk, run.block, delta, run.count) < 0 ||
            disk_array_read(ctx, run.disk2, run.block, pp, run.count) < 0 ||
            disk_array_read(ctx, run.disk3, run.block, qq, run.count) < 0)
            return -1;
        raid_xor(delta, in + run.buf_off, bytes); // old ^ new
        raid_xor(pp, delta, bytes);
        gf256_mul_xor(qq, delta, coef(ctx, run, run.disk), bytes);
        if (disk_array_write(ctx, run.disk, run.block, in + run.buf_off, run.count) < 0 ||
            disk_array_write(ctx, run.disk2, run.block, pp, run.count) < 0 ||
            disk_array_write(ctx, run.disk3, run.block, qq, run.count) < 0)
            return -1;
        return 0;
    };
    for (uint32_t i = 0; i < ctx->nruns; i++)
        if (raid_stripe_pieces(ctx, ctx->runs[i], update) < 0) return -1;
    return 0;
}
