// The shared state of md sets as the set's handles meet it: joined at open (the marks found on
// the members dealt with by the first writer, its resync started), a write marks the set active
// where the members do not cover it, members out of service are followed and recorded, and the
// last writer's close stops the resync and writes the chosen mark.
#include <bitset>
#include <memory>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libraid/raid_io.h"
#include "libraid/raid_set_state.h"

namespace {

// Looks at the members' superblocks for the set they name before none is taken as passing.
constexpr int32_t RAID_PEEK_TRIES = 3;

} // namespace

int32_t raid_state_hold_for_probe(raid_ctx *ctx, std::unique_lock<std::mutex> *held) noexcept {
    if (ctx->state) {
        *held = std::unique_lock<std::mutex>(ctx->state->mu);
        return 0;
    }
    // The superblocks say which set to hold; their uuid is not touched by the marks. A marks
    // writer writes one member at a time, so a superblock read in the middle of its write is
    // read again rather than taken as none.
    md_probe_info pi{};
    int32_t tries = 0;
    while (mdadm_peek_set(ctx, &pi) != 0)
        if (++tries == RAID_PEEK_TRIES) return 0;
    return nothrow_or_else(
        [&] {
            ctx->joined = raid_set_join(raid_set_key(pi.meta, pi.uuid)).get();
            *held = std::unique_lock<std::mutex>(ctx->joined->mu);
            return 0;
        },
        [&] {
            VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}

int32_t raid_state_open(raid_ctx *ctx) noexcept {
    if (!ctx || ctx->type != RAID_TYPE_MDADM) return 0;
    return nothrow_or_else(
        [&] {
            const bool writer = raid_writable(ctx);
            if (!writer && !raid_set_held(ctx) && !raid_marks_found_clean(ctx)) {
                // A reader of a set that a writer of this process holds sees that writer's
                // marks; otherwise a dirty set is served as it is, except degraded.
                if (raid_parity_level(ctx->level) && raid_failed_count(ctx) > 0)
                    return raid_marks_refuse_dirty_degraded(ctx);
                log_warn(RAID_TAG,
                         "raid%d set was not stopped cleanly; opened read-only without resync",
                         ctx->level);
            }
            const std::string key = raid_set_key(ctx->meta, ctx->set_uuid);
            if (!ctx->joined) ctx->joined = raid_set_join(key).get();
            raid_set_state *st = ctx->joined;
            int32_t rc = 0;
            bool start = false;
            {
                std::lock_guard<std::mutex> g(st->mu);
                if (st->key != key) {
                    // The superblocks were rewritten between the look that chose the set and
                    // their reading.
                    VERR_SET(raid_errp(ctx), VERR_RESOURCE_BUSY,
                             "md set %s changed while it was opened", key.c_str());
                    rc = -1;
                }
                if (rc == 0) rc = raid_set_check_members(ctx, st);
                if (rc == 0 && writer && !st->checked) {
                    rc = raid_marks_check_found(ctx, st);
                    st->checked = rc == 0;
                    start = rc == 0 && st->resync_wanted;
                    st->resync_wanted = false;
                }
                if (rc == 0) {
                    raid_set_record_members(ctx, st);
                    if (writer) raid_set_count_writer(st);
                    ctx->state_writer = writer;
                }
            }
            // A refused handle leaves the record at its close.
            if (rc != 0) return rc;
            ctx->state = st;
            raid_state_follow(ctx);
            if (start) raid_resync_start(ctx, st);
            return 0;
        },
        [&] {
            VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}

int32_t raid_state_before_write(raid_ctx *ctx, uint64_t set_sector) noexcept {
    // The resync's own writes lie at or above its position, which the members cover.
    if (!ctx->state || ctx->resyncing) return 0;
    return raid_marks_before_write(ctx, ctx->state, set_sector);
}

bool raid_state_note_lost(raid_ctx *ctx, raid_set_state *st, int32_t slot) noexcept {
    bool changed = false;
    for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++) {
        if (ctx->disk[r].map != slot || st->lost[static_cast<size_t>(r)]) continue;
        st->lost.set(static_cast<size_t>(r));
        changed = true;
    }
    if (!changed) return false;
    st->tainted = true;
    st->unrecorded = true;
    st->lost_gen.fetch_add(1, std::memory_order_release);
    return true;
}

void raid_state_lost(raid_ctx *ctx, int32_t slot) noexcept {
    raid_set_state *st = ctx ? ctx->state : nullptr;
    if (!st) return;
    std::lock_guard<std::mutex> g(st->mu);
    if (raid_state_note_lost(ctx, st, slot)) raid_marks_record_losses(ctx, st);
}

void raid_state_drop_lost(raid_ctx *ctx, raid_set_state *st) noexcept {
    // Under st->mu the record cannot change: what this handle has seen is all there is.
    ctx->lost_seen = st->lost_gen.load(std::memory_order_relaxed);
    const verr_info keep = *raid_errp(ctx);
    for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++) {
        if (!st->lost[static_cast<size_t>(r)] || !raid_role_ok(ctx, r)) continue;
        log_warn(RAID_TAG, "raid%d member role %d is out of service in another handle", ctx->level,
                 r);
        // Already in the shared record: only this handle's view changes.
        raid_member_out(ctx, ctx->disk[r].map);
    }
    *raid_errp(ctx) = keep;
}

bool raid_state_role_lost(raid_ctx *ctx, int32_t slot) noexcept {
    raid_set_state *st = ctx->state;
    if (!st) return false;
    std::lock_guard<std::mutex> g(st->mu);
    for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++)
        if (ctx->disk[r].map == slot && st->lost[static_cast<size_t>(r)]) return true;
    return false;
}

void raid_state_follow(raid_ctx *ctx) noexcept {
    raid_set_state *st = ctx->state;
    if (!st || st->lost_gen.load(std::memory_order_acquire) == ctx->lost_seen) return;
    std::lock_guard<std::mutex> g(st->mu);
    raid_state_drop_lost(ctx, st);
    raid_marks_record_losses(ctx, st);
}

int32_t raid_state_losses_recorded(raid_ctx *ctx) noexcept {
    raid_set_state *st = ctx ? ctx->state : nullptr;
    if (!st || !st->unrecorded.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> g(st->mu);
    if (raid_marks_record_losses(ctx, st) == 0) return 0;
    verr_info *errp = raid_errp(ctx);
    const verr_info cause = *errp;
    VERR_SET(errp, cause.code ? cause.code : VERR_DEV_IO_ERROR,
             "raid%d member out of service not recorded in the superblocks: %s", ctx->level,
             verr_info_str(&cause));
    return -1;
}

void raid_state_write_failed(raid_ctx *ctx) noexcept {
    raid_set_state *st = ctx ? ctx->state : nullptr;
    if (!st) return;
    std::lock_guard<std::mutex> g(st->mu);
    st->tainted = true;
}

void raid_state_close(raid_ctx *ctx) noexcept {
    if (!ctx) return;
    // The background resync's handle is not counted: its opener's handle holds the record.
    raid_set_state *st = ctx->joined;
    ctx->joined = nullptr;
    if (!st) {
        ctx->state = nullptr;
        return;
    }
    std::shared_ptr<raid_set_state> keep = raid_set_ref(st);
    if (raid_set_count_out(st, ctx->state_writer)) {
        raid_resync_stop(st);
        // The final flush too leaves out what another handle took out of service.
        raid_state_follow(ctx);
        // The final flush comes before the marks' lock: a member whose sync fails leaves
        // service and is recorded under it (through the set's state, still held), and the set
        // is then not marked clean.
        const bool synced = raid_members_sync(ctx) == 0;
        raid_marks_at_close(ctx, st, synced);
    }
    ctx->state = nullptr;
    ctx->state_writer = false;
    raid_set_drop(st);
}
