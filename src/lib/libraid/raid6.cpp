// raid6: P is the XOR of a stripe's data, Q the GF(2^8) sum of 2^k x data k, k counting the
// data members in md's order (physical position from the member after Q, P skipped) for md
// sets and by the data's order within the stripe for raw sets. Reads
// rebuild up to two members out of service; writes update P and Q by read-modify-write
// (raid_parity walks the stripes).
#include <cstring>

#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"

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

// Rebuilds the run of missing data member run.disk into out from the members in service.
int32_t rebuild_pq(raid_ctx *ctx, const raid_io_run &run, uint8_t *out) noexcept {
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
        VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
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
            gf256_mul_xor(qacc, tmp, raid6_coef(ctx, run, r), bytes);
        }
    }
    const uint8_t gx = raid6_coef(ctx, run, x);
    if (y < 0) {
        // P missing too: Dx = (Q xor the others' share) / g^x.
        memcpy(out, qacc, bytes);
        gf256_scale(out, gf256.inv[gx], bytes);
        return 0;
    }
    // Two data members: out = Dx ^ Dy, qacc = g^x Dx ^ g^y Dy, so
    // Dx = (g^y (Dx ^ Dy) ^ qacc) / (g^x ^ g^y).
    const uint8_t gy = raid6_coef(ctx, run, y);
    gf256_scale(out, gy, bytes);
    raid_xor(out, qacc, bytes);
    gf256_scale(out, gf256.inv[gx ^ gy], bytes);
    return 0;
}

// Read-modify-write of one stripe's piece: P ^= old ^ new, Q ^= g x (old ^ new).
int32_t update_pq(raid_ctx *ctx, const raid_io_run &run, const uint8_t *in) noexcept {
    const size_t bytes = static_cast<size_t>(run.count) * RAID_SECTOR_SIZE;
    uint8_t *delta = raid_scratch(ctx, &ctx->old_data, &ctx->old_data_size, bytes);
    uint8_t *pp = delta ? raid_scratch(ctx, &ctx->old_p, &ctx->old_p_size, bytes) : nullptr;
    uint8_t *qq = pp ? raid_scratch(ctx, &ctx->old_q, &ctx->old_q_size, bytes) : nullptr;
    if (!qq) return -1;
    if (disk_array_read(ctx, run.disk, run.block, delta, run.count) < 0 ||
        disk_array_read(ctx, run.disk2, run.block, pp, run.count) < 0 ||
        disk_array_read(ctx, run.disk3, run.block, qq, run.count) < 0)
        return -1;
    raid_xor(delta, in, bytes); // old ^ new
    raid_xor(pp, delta, bytes);
    gf256_mul_xor(qq, delta, raid6_coef(ctx, run, run.disk), bytes);
    return raid_stripe_write(ctx, run, in, pp, qq);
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
    return raid_parity_read(ctx, set_sector, buf, count, rebuild_pq);
}

int32_t raid_write_6(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept {
    return raid_parity_write(ctx, set_sector, buf, count, update_pq);
}
