// Shared pieces of the set's I/O paths: the run list, the scratch buffers, member state and
// the GF(2^8) tables of the raid6 syndrome. Not part of the set's interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libraid/libraid.h"

// Levels with parity, and levels with copies or parity.
inline bool raid_parity_level(int32_t level) noexcept {
    return level == RAID_LEVEL_4 || level == RAID_LEVEL_5 || level == RAID_LEVEL_6;
}
inline bool raid_redundant_level(int32_t level) noexcept {
    return raid_parity_level(level) || level == RAID_LEVEL_1 || level == RAID_LEVEL_10;
}

// Whether role r of the set can be read and written: mapped to an open member, not failed.
bool raid_role_ok(const raid_ctx *ctx, int32_t role) noexcept;
// Usable sectors of role r's member (0 when absent).
uint64_t raid_role_blocks(const raid_ctx *ctx, int32_t role) noexcept;
// Roles of the set currently failed or absent.
int32_t raid_failed_count(const raid_ctx *ctx) noexcept;
// Whether the members in service hold every sector of the set (a copy or the parity to
// rebuild it): 0, or -1 with an I/O error recorded.
int32_t raid_check_data_in_service(raid_ctx *ctx) noexcept;
// raid10: whether every chunk of the layout keeps a copy on a member in service.
bool raid10_copies_in_service(raid_ctx *ctx) noexcept;
// raid10: whether every run of the request just planned keeps a copy on a member in service.
bool raid10_runs_held(raid_ctx *ctx) noexcept;
// Marks the member behind role r failed after a write it did not take.
void raid_role_fail(raid_ctx *ctx, int32_t role) noexcept;

// Takes the member in slot out of service in this handle: closed, its roles failed. The set's
// shared state is the caller's (disk_array_fail_disk records it). -1 (error recorded) for a
// slot that is not open.
int32_t raid_member_out(raid_ctx *ctx, int32_t slot) noexcept;
// md sets: records that the member in slot left service (its roles, shared with every handle of
// the set; once the set is written the superblocks of the members still in service say so).
void raid_state_lost(raid_ctx *ctx, int32_t slot) noexcept;
// md sets: takes out of service the members another handle of the set took out (one atomic
// read when nothing changed); called before each request.
void raid_state_follow(raid_ctx *ctx) noexcept;
// md sets: whether the member in slot is out of service in the set's shared state (another
// handle took it out): it is never brought back in.
bool raid_state_role_lost(raid_ctx *ctx, int32_t slot) noexcept;
// md sets: a write failed on a member; the set is not marked clean at its close.
void raid_state_write_failed(raid_ctx *ctx) noexcept;
// md sets: whether every member out of service is recorded faulty in the superblocks of the
// members still in service, trying once more when one is not. Until it is, the next open would
// take that member in and might copy its old data over the others, so a write or a flush is
// not answered with success: -1 with the error recorded. One atomic read when nothing is
// missing.
int32_t raid_state_losses_recorded(raid_ctx *ctx) noexcept;

// md sets: whether the set's members are in line up to end (member sectors for parity levels,
// set sectors for mirrors): no background resync pending there. One atomic read.
bool raid_state_in_line(const raid_ctx *ctx, uint64_t end) noexcept;
// md mirrors: the resync's units of a range of set sectors, held by a write to copies the
// resync has not reached yet, so that the resync never writes back a copy read before it.
uint64_t raid_resync_unit(uint64_t set_sector) noexcept;
// Where a resync starts and what it reports to: the position reached (stored after each
// slice) and a stop flag read between slices (both may be NULL).
struct raid_resync_ctl {
    uint64_t from;
    std::atomic<uint64_t> *pos;
    const std::atomic<bool> *stop;
};
// Runs a resync (raid_resync) from ctl.from; -1 with the error recorded, also when stopped.
int32_t raid_resync_run(raid_ctx *ctx, const raid_resync_ctl &ctl) noexcept;
// The sectors a resync walks: member sectors for parity levels, set sectors for mirrors.
uint64_t raid_resync_total(const raid_ctx *ctx) noexcept;
// A position of the resync's walk at or below every sector a write from set_sector touches
// (0 where the walk is not counted in the set's sectors).
uint64_t raid_resync_floor(const raid_ctx *ctx, uint64_t set_sector) noexcept;
// A second handle of an open set with its own members and without the shared state, for the
// set's background resync. NULL with the error recorded in ctx's record.
raid_ctx *raid_open_resync_handle(raid_ctx *ctx) noexcept;

// Syncs every member in service; -1 with the first error recorded. raid_sync also fails while a
// member out of service is not recorded.
int32_t raid_members_sync(raid_ctx *ctx) noexcept;

// Empties the run list.
void raid_runs_reset(raid_ctx *ctx) noexcept;
// Appends a run, extending the last one when it continues it on the same members. -1 (error
// recorded) when the list cannot grow.
int32_t raid_run_add(raid_ctx *ctx, int32_t disk, uint64_t block, uint64_t lba, uint32_t count,
                     uint32_t buf_off, int32_t disk2, int32_t disk3) noexcept;
// Fails the request (error recorded) when a run reaches beyond what one of its present
// members holds: a clipped run would shift the rest of the caller's buffer.
int32_t raid_runs_check(raid_ctx *ctx) noexcept;
// Fails a range outside the set (error recorded).
int32_t raid_range_check(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept;

// Takes the set's shared locks (its sectors and stripes by the set's identity, the members
// whose sectors are larger than the set's); a raw set whose members cannot be named gets
// none and locks only against itself. Released by raid_locks_exit.
void raid_locks_init(raid_ctx *ctx) noexcept;
void raid_locks_exit(raid_ctx *ctx) noexcept;
// The set's own identity, whatever its project lists: an md set's uuid; a raw set's key, shared
// by every open of this process whose members agree with it role by role (members holds the
// identities of the set's slots, BD_ID_NONE where missing). Each join is left once.
bd_dev_id raid_set_id_join(raid_ctx *ctx, const bd_dev_id *members) noexcept;
void raid_set_id_leave(raid_ctx *ctx, const bd_dev_id &set_id) noexcept;
// The stripes a run of a parity level covers, locked for the run's read-modify-write of its
// parity (or its rebuild from the other members) against every other open of the set.
struct raid_stripe_lock {
    bd_unit_lock held;
    raid_stripe_lock(raid_ctx *ctx, const raid_io_run &run) noexcept;
};
// Calls step(piece) for each piece of run that lies in one stripe (a run merged over
// consecutive stripes of one member gives several), each under its stripe's lock; the first
// failure ends the walk. 0 or -1.
template <class Step>
int32_t raid_stripe_pieces(raid_ctx *ctx, const raid_io_run &run, Step &&step) {
    const uint64_t chunk = ctx->chunk > 0 ? static_cast<uint64_t>(ctx->chunk) : UINT64_MAX;
    for (uint32_t done = 0; done < run.count;) {
        raid_io_run piece = run;
        piece.block += done;
        piece.lba += done;
        piece.buf_off += done * RAID_SECTOR_SIZE;
        const uint64_t left = chunk - piece.block % chunk;
        piece.count = left < run.count - done ? static_cast<uint32_t>(left) : run.count - done;
        raid_stripe_lock hold(ctx, piece);
        if (step(piece) < 0) return -1;
        done += piece.count;
    }
    return 0;
}

// Levels 4, 5 and 6. A rebuild of a run of a member out of service into out, and a
// read-modify-write of a run's data and parity; both run under the stripe's lock.
using raid_rebuild_fn = int32_t (*)(raid_ctx *ctx, const raid_io_run &run, uint8_t *out) noexcept;
using raid_update_fn = int32_t (*)(raid_ctx *ctx, const raid_io_run &run,
                                   const uint8_t *in) noexcept;
// Reads a request, rebuilding the runs of members out of service (or failing now) where the
// resync has passed their stripe. 0 or -1 (error recorded).
int32_t raid_parity_read(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count,
                         raid_rebuild_fn rebuild) noexcept;
// Writes a request stripe by stripe: update where the stripe is in line, else the parity
// computed from the whole stripe. 0 or -1 (error recorded).
int32_t raid_parity_write(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count,
                          raid_update_fn update) noexcept;
// Writes a run's data, P and Q (q NULL below level 6) to their members. A member that does
// not take its piece leaves service (its role recorded faulty on the others) and the rest are
// written still, so that the members in service keep the stripe in line. 0, or -1 with the
// first error.
int32_t raid_stripe_write(raid_ctx *ctx, const raid_io_run &run, const uint8_t *data,
                          const uint8_t *p, const uint8_t *q) noexcept;
// Coefficient of data member role in the Q of run's stripe.
uint8_t raid6_coef(const raid_ctx *ctx, const raid_io_run &run, int32_t role) noexcept;

// Grows one of the set's scratch buffers to at least size bytes; NULL (error recorded) when
// memory runs out.
uint8_t *raid_scratch(raid_ctx *ctx, uint8_t **buf, size_t *cur, size_t size) noexcept;

// dst ^= src over n bytes.
void raid_xor(uint8_t *dst, const uint8_t *src, size_t n) noexcept;

// GF(2^8) with the polynomial 0x11D: a full product table, powers of 2 and inverses.
struct gf256_tables {
    uint8_t mul[256][256];
    uint8_t exp[256]; // 2^i for i < 255
    uint8_t inv[256]; // inv[0] = 0
};
extern const gf256_tables gf256;
// dst ^= g x src over n bytes.
void gf256_mul_xor(uint8_t *dst, const uint8_t *src, uint8_t g, size_t n) noexcept;
// dst = g x dst over n bytes.
void gf256_scale(uint8_t *dst, uint8_t g, size_t n) noexcept;

// raid10 geometry of an open set (md's near/far/offset layout word; raw sets without a layout
// take md's default near-2). -1 (error recorded) for a layout md would not run.
struct raid10_geo;
int32_t raid10_geo_of(raid_ctx *ctx, raid10_geo *geo) noexcept;
