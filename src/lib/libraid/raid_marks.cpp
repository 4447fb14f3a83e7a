// The clean and active marks of md sets, as md keeps them: before a write that the members do
// not cover yet every member's superblock says "active" (1.x: resync_offset 0; 0.90: the clean
// bit cleared), and when the last writer closes after a final flush it says "clean" again, or
// where a stopped resync resumes. A set found active at open was stopped in the middle of
// writes: a stripe may hold data whose parity was never written, so its parity is rewritten
// from the data while the set is served, and a degraded one is refused, since rebuilding from
// such parity returns wrong bytes.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/utils/url_parser.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_io.h"
#include "libraid/raid_set_state.h"

namespace {

// Slots whose superblock was read (present members).
bool has_sb(const raid_ctx *ctx, int32_t slot) {
    return ctx->disk[slot].h && ctx->disk[slot].sb_role >= 0;
}

// What one round of marks left: the members that refused their superblock (it could not be
// read again or written), those whose sync failed after it, and how many took it and synced it.
struct marks_failure {
    int32_t slot;
    const char *what; // the step that failed: "read", "check", "write" or "sync"
};
struct marks_round {
    std::vector<marks_failure> refused;
    std::vector<marks_failure> unsynced;
    int32_t took = 0;
};

// Records the first failure of a round in the set's error record: the member's own error when
// its I/O failed (member_io), else what was found.
void note_failure(raid_ctx *ctx, int32_t slot, const char *what, bool member_io, bool *first) {
    if (!*first) return;
    *first = false;
    verr_info *errp = raid_errp(ctx);
    verr_info_clear(errp);
    if (member_io) ctx->ops.copy_error(ctx->disk[slot].h, errp);
    if (!errp->msg[0] || !errp->code)
        VERR_SET(errp, VERR_DEV_IO_ERROR, "idx=%d superblock %s failed", slot, what);
}

// Writes the state on every present member: events one past the highest any of them holds,
// and every role out of service recorded as faulty, so that no later open trusts its member.
// Each member's outcome goes to round. -1 (the first error) when any failed.
int32_t write_marks_once(raid_ctx *ctx, uint64_t mark, marks_round *round) {
    std::vector<std::vector<uint8_t>> sbs(static_cast<size_t>(ctx->ndisks));
    uint64_t events = 0;
    bool first = true;
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        if (!has_sb(ctx, i)) continue;
        raid_disk &d = ctx->disk[i];
        std::vector<uint8_t> &sb = sbs[static_cast<size_t>(i)];
        sb.resize(MD_SB_BYTES);
        md_probe_info pi{};
        const bool read =
            ctx->ops.pread(d.h, sb.data(), MD_SB_BYTES, static_cast<int64_t>(d.sb_offset)) ==
            static_cast<int32_t>(MD_SB_BYTES);
        if (!read || (ctx->meta == RAID_META_090 ? md_sb090_check(sb.data(), sb.size(), &pi)
                                                 : md_sb1_check(sb.data(), sb.size(), &pi)) != 0) {
            const char *what = read ? "check" : "read";
            note_failure(ctx, i, what, !read, &first);
            round->refused.push_back({i, what});
            sb.clear();
            continue;
        }
        events = std::max(events, pi.events);
    }
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        std::vector<uint8_t> &sb = sbs[static_cast<size_t>(i)];
        if (!has_sb(ctx, i) || sb.empty()) continue;
        raid_disk &d = ctx->disk[i];
        for (int32_t r = 0; r < ctx->ndisks; r++)
            if (!raid_role_ok(ctx, r)) md_sb_mark_faulty(sb.data(), ctx->meta, r);
        md_sb_set_resync(sb.data(), ctx->meta, mark, events + 1, now);
        if (ctx->ops.pwrite(d.h, sb.data(), MD_SB_BYTES, static_cast<int64_t>(d.sb_offset)) !=
            static_cast<int32_t>(MD_SB_BYTES)) {
            note_failure(ctx, i, "write", true, &first);
            round->refused.push_back({i, "write"});
        } else if (ctx->ops.sync(d.h) != 0) {
            note_failure(ctx, i, "sync", true, &first);
            round->unsynced.push_back({i, "sync"});
        } else {
            round->took++;
        }
    }
    if (!first) return -1;
    log_dbg(RAID_TAG, "raid%d marked %s events=%llu", ctx->level,
            mark == RAID_MARK_CLEAN    ? "clean"
            : mark == RAID_MARK_ACTIVE ? "active"
                                       : "resync checkpoint",
            static_cast<unsigned long long>(events + 1));
    return 0;
}

// write_marks_once until every member in service took the marks. A member whose sync fails
// may have lost what it took since its last sync (the kernel drops the pages whose writeback
// failed, and reports it once); one that refuses its superblock while others take theirs
// would fall further behind them at every mark. Either leaves service, as after a failed data
// write, and the marks go to the others again, recording it faulty there. When every member
// refuses its superblock, nothing changed on them: the marks fail, the members stay in
// service (a set keeps the copies that hold its data), and the next write or flush tries
// again. The caller holds the set's st->mu.
int32_t write_marks(raid_ctx *ctx, uint64_t mark) {
    // A member that left service in another handle (the resync's, another connection's) while
    // this one waited is still open here: its superblock must not be written again, and the
    // marks record it faulty on the others.
    if (ctx->state) raid_state_drop_lost(ctx, ctx->state);
    for (;;) {
        marks_round round;
        const int32_t rc = write_marks_once(ctx, mark, &round);
        std::vector<marks_failure> out = round.unsynced;
        if (round.took > 0) out.insert(out.end(), round.refused.begin(), round.refused.end());
        if (out.empty()) return rc;
        const verr_info cause = *raid_errp(ctx);
        for (const marks_failure &f : out) {
            log_err(RAID_TAG, "raid%d superblock %s failed, member out of service disk=%d: %s",
                    ctx->level, f.what, f.slot, verr_info_str(&cause));
            raid_member_out(ctx, f.slot);
            if (ctx->state) raid_state_note_lost(ctx, ctx->state, f.slot);
        }
        *raid_errp(ctx) = cause;
    }
}

// The listed member behind a role that is out of service, masked for the log.
std::string missing_member(raid_ctx *ctx, int32_t *role) {
    *role = -1;
    for (int32_t r = 0; r < ctx->ndisks && *role < 0; r++)
        if (!raid_role_ok(ctx, r)) *role = r;
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        if (ctx->disk[i].h) continue;
        char shown[URL_BUF_SIZE];
        return raid_safe_name(raid_member_str(ctx, i), shown);
    }
    return "";
}

// The lowest resync position the members keep.
uint64_t found_from(const raid_ctx *ctx) {
    uint64_t from = MD_SB1_RESYNC_DONE;
    for (int32_t i = 0; i < ctx->ndisks; i++)
        if (has_sb(ctx, i)) from = std::min(from, ctx->disk[i].sb_resync_from);
    return from;
}

// The highest resync position the members keep: a member that says more (clean, after a mark
// cut off before it) would let a crash go without resync below it.
uint64_t found_highest(const raid_ctx *ctx) {
    uint64_t from = 0;
    for (int32_t i = 0; i < ctx->ndisks; i++)
        if (has_sb(ctx, i)) from = std::max(from, ctx->disk[i].sb_resync_from);
    return from;
}

// Every member in service took mark.
void marks_agree(raid_set_state *st, uint64_t mark) {
    st->sb_low = mark;
    st->sb_from.store(mark, std::memory_order_release);
}

// Where the resync of a set found active begins: the lowest checkpoint its members keep.
uint64_t resync_start(const raid_ctx *ctx) {
    if (ctx->level == RAID_LEVEL_10) return 0; // md's raid10 checkpoint is in md's own units
    return std::min(found_from(ctx), raid_resync_total(ctx));
}

} // namespace

int32_t raid_marks_write(raid_ctx *ctx, uint64_t mark) noexcept {
    return nothrow_or(-1, [&] { return write_marks(ctx, mark); });
}

bool raid_marks_found_clean(const raid_ctx *ctx) noexcept {
    for (int32_t i = 0; i < ctx->ndisks; i++)
        if (has_sb(ctx, i) && !ctx->disk[i].sb_clean) return false;
    return true;
}

int32_t raid_marks_refuse_dirty_degraded(raid_ctx *ctx) noexcept {
    return nothrow_or(-1, [&] {
        // md does not start such a set either: the missing member would be rebuilt from parity
        // that may not match the data.
        int32_t role = -1;
        std::string name = missing_member(ctx, &role);
        if (!name.empty()) name = " [" + name + "]";
        VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
                 "raid%d set was not stopped cleanly and member role %d%s is missing: its parity "
                 "cannot be trusted to rebuild that member; a dirty degraded set is not started",
                 ctx->level, role, name.c_str());
        log_err(RAID_TAG, "%s", verr_info_str(raid_errp(ctx)));
        return -1;
    });
}

int32_t raid_marks_check_found(raid_ctx *ctx, raid_set_state *st) noexcept {
    // A set found active is served at once; its resync runs in the background (started by the
    // opener once it left st->mu), and until it passes a stripe, writes there compute parity
    // from the whole stripe.
    if (raid_marks_found_clean(ctx)) {
        marks_agree(st, RAID_MARK_CLEAN);
        return 0;
    }
    st->sb_low = found_from(ctx);
    st->sb_from.store(found_highest(ctx));
    if (!raid_redundant_level(ctx->level)) {
        // No copy or parity to bring into line: the next clean close marks it clean.
        log_warn(RAID_TAG, "raid%d set was not stopped cleanly", ctx->level);
        return 0;
    }
    // Like md, a degraded mirror set starts dirty: every copy it has is read as it is.
    if (raid_parity_level(ctx->level) && raid_failed_count(ctx) > 0)
        return raid_marks_refuse_dirty_degraded(ctx);
    const uint64_t from = resync_start(ctx), total = raid_resync_total(ctx);
    st->resync_end.store(total);
    st->resync_pos.store(from, std::memory_order_release);
    st->resync_stop = false;
    st->resync_wanted = true;
    log_noti(RAID_TAG,
             "raid%d set was not stopped cleanly: resync of its %s begins at sector %llu of %llu",
             ctx->level, raid_parity_level(ctx->level) ? "parity" : "copies",
             static_cast<unsigned long long>(from), static_cast<unsigned long long>(total));
    return 0;
}

int32_t raid_marks_record_losses(raid_ctx *ctx, raid_set_state *st) noexcept {
    // The lowest position keeps every member's resync at or below where it was.
    const uint64_t from = st->sb_low;
    if (!st->unrecorded.load() || from == RAID_MARK_CLEAN || !raid_writable(ctx)) return 0;
    if (raid_marks_write(ctx, from) != 0) {
        log_err(RAID_TAG, "raid%d member out of service not recorded: %s", ctx->level,
                verr_info_str(raid_errp(ctx)));
        return -1;
    }
    marks_agree(st, from);
    st->unrecorded.store(false, std::memory_order_release);
    st->missing_unrecorded.store(false, std::memory_order_release);
    return 0;
}

int32_t raid_marks_before_write(raid_ctx *ctx, raid_set_state *st, uint64_t set_sector) noexcept {
    // A write at or above what every member says is resynchronised after a crash as it is;
    // one below what any of them says needs the active mark on all of them before any of its
    // bytes. Either way a role missing from the assembly is recorded faulty on them first: a
    // set found active or with a resync position needs no new mark, yet the next open would
    // otherwise take the missing member back at the same events and copy its old bytes over
    // the write.
    const uint64_t low = raid_resync_floor(ctx, set_sector);
    if (low >= st->sb_from.load(std::memory_order_acquire) &&
        !st->missing_unrecorded.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> g(st->mu);
    const bool below = low < st->sb_from.load();
    if (!below && !st->missing_unrecorded.load()) return 0;
    // Above the position the members keep it, so that the resync still covers what it did.
    const uint64_t mark = below ? RAID_MARK_ACTIVE : st->sb_low;
    const int32_t out_before = raid_failed_count(ctx);
    if (raid_marks_write(ctx, mark) != 0) return -1;
    marks_agree(st, mark);
    st->unrecorded.store(false, std::memory_order_release);
    st->missing_unrecorded.store(false, std::memory_order_release);
    // A member that did not take the mark left service: a parity set is degraded now and the
    // write reports that member's error, as after a failed data write; mirrors go on with the
    // other copies.
    if (raid_parity_level(ctx->level) && raid_failed_count(ctx) > out_before) return -1;
    return 0;
}

void raid_marks_at_close(raid_ctx *ctx, raid_set_state *st, bool synced) noexcept {
    std::lock_guard<std::mutex> g(st->mu);
    // A writer that opened since the count went out marks the set at its own close.
    if (!raid_set_no_writer(st) || st->sb_low == RAID_MARK_CLEAN) return;
    // md counts a raid10 resync in its own units: such a set resyncs again from the start.
    const uint64_t mark = raid_resync_in_line(st)       ? RAID_MARK_CLEAN
                          : ctx->level == RAID_LEVEL_10 ? RAID_MARK_ACTIVE
                                                        : st->resync_pos.load();
    const char *why = nullptr;
    if (st->tainted)
        why = "a write failed or a member left service while it was written";
    else if (!synced || raid_marks_write(ctx, mark) != 0)
        why = verr_info_str(raid_errp(ctx));
    else
        marks_agree(st, mark);
    if (why)
        log_warn(RAID_TAG, "raid%d left active: %s", ctx->level, why);
    else if (mark != RAID_MARK_CLEAN)
        log_noti(RAID_TAG,
                 "raid%d stopped before its resync ended: the next open resumes it at sector %llu",
                 ctx->level, static_cast<unsigned long long>(mark));
}
