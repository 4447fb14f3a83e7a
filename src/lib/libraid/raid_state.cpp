// The clean and active marks of md sets, as md keeps them: before the first write after an
// open every member's superblock says "active" (1.x: resync_offset 0; 0.90: the clean bit
// cleared), and when the last handle closes after a final flush it says "clean" again. A set
// found active at open was stopped in the middle of writes: a stripe may hold data whose parity
// was never written, so its parity is rewritten from the data before the set is served, and a
// degraded one is refused, since rebuilding from such parity returns wrong bytes.
#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

// What the handles of one md set in this process share. The counts and the registry are
// guarded by the registry's mutex; the rest by the set's own.
struct raid_set_state {
    std::string key;
    int32_t handles = 0;  // handles open
    int32_t writers = 0;  // writable handles among them
    std::mutex mu;        // held while the marks are read or written and during a resync
    bool checked = false; // the state found at open was dealt with
    // Where the members' superblocks say a resync would begin: MD_SB1_RESYNC_DONE while they
    // say clean, 0 once they say active, a kept position in between. A write below it marks
    // the set active first (read without a lock by writes).
    std::atomic<uint64_t> sb_from{MD_SB1_RESYNC_DONE};
    bool tainted = false; // a write failed or a member left service while the set was written
    // Roles out of service in any handle, and whether the members' superblocks still lack
    // one of them; every change counts in lost_gen, which handles follow before each request.
    std::bitset<RAID_MAX_DISKS> lost;
    bool unrecorded = false;
    std::atomic<uint32_t> lost_gen{0};
    // What the first handle opened in each role (its identity), and its members for messages.
    std::vector<std::string> member_ids;
    std::string members_shown;
    // The background resync of a set found active: its members are in line up to resync_pos
    // of resync_end (read without a lock by writes); it runs on a handle of its own.
    std::atomic<uint64_t> resync_pos{0};
    std::atomic<uint64_t> resync_end{0};
    std::atomic<bool> resync_stop{false};
    bool resync_wanted = false; // found active: the opener starts the resync
    bool resync_running = false;
    std::condition_variable resync_cv; // resync_running became false
    std::thread resync_thread;
    raid_ctx *resync_ctx = nullptr;
};

namespace {

std::mutex g_sets_mu;
std::map<std::string, std::shared_ptr<raid_set_state>> &sets() {
    static std::map<std::string, std::shared_ptr<raid_set_state>> m;
    return m;
}

bool writable(const raid_ctx *ctx) {
    return (ctx->flags & (OS_O_RW | OS_O_WO)) != 0;
}

std::string uuid_text(const raid_ctx *ctx) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < sizeof(ctx->set_uuid); i++) {
        if (i && i % 4 == 0) text += ':';
        text += hex[ctx->set_uuid[i] >> 4];
        text += hex[ctx->set_uuid[i] & 15];
    }
    return text;
}

std::string set_key(const raid_ctx *ctx) {
    return std::to_string(ctx->meta) + ":" + uuid_text(ctx);
}

// The shared record of the set when a writable handle of this process holds it.
bool set_held(const raid_ctx *ctx) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    auto it = sets().find(set_key(ctx));
    return it != sets().end() && it->second->writers > 0;
}

// Counts one more handle of the set, making its record when it is the first.
std::shared_ptr<raid_set_state> join_state(const raid_ctx *ctx) {
    std::string key = set_key(ctx);
    std::lock_guard<std::mutex> g(g_sets_mu);
    std::shared_ptr<raid_set_state> &st = sets()[key];
    if (!st) {
        st = std::make_shared<raid_set_state>();
        st->key = key;
    }
    st->handles++;
    if (writable(ctx)) st->writers++;
    return st;
}

// The registry's reference to a record a handle holds (it stays while any handle holds it).
std::shared_ptr<raid_set_state> held_state(raid_set_state *st) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    auto it = sets().find(st->key);
    return it != sets().end() && it->second.get() == st ? it->second : nullptr;
}

// Counts one handle less; true for the last writable one. The caller holds st->mu, so that
// deciding to be the last writer and counting the writer out are one step.
bool count_out(raid_set_state *st, bool writer) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    st->handles--;
    return writer && --st->writers == 0;
}

// Removes the record with its last handle.
void drop_state(raid_set_state *st) {
    std::shared_ptr<raid_set_state> keep; // freed after the registry's lock is left
    std::lock_guard<std::mutex> g(g_sets_mu);
    if (st->handles > 0) return;
    auto it = sets().find(st->key);
    if (it != sets().end() && it->second.get() == st) {
        keep = it->second;
        sets().erase(it);
    }
}

void leave_state(raid_set_state *st, bool writer) {
    std::shared_ptr<raid_set_state> keep = held_state(st);
    {
        std::lock_guard<std::mutex> g(st->mu);
        count_out(st, writer);
    }
    drop_state(st);
}

// Slots whose superblock was read (present members).
bool has_sb(const raid_ctx *ctx, int32_t slot) {
    return ctx->disk[slot].h && ctx->disk[slot].sb_role >= 0;
}

// What write_marks records: the set in line (clean), being written (active), or, between them,
// stopped cleanly with its resync ended at a sector (where the next one resumes).
constexpr uint64_t MARK_CLEAN = MD_SB1_RESYNC_DONE;
constexpr uint64_t MARK_ACTIVE = 0;

// Writes the state on every present member: events one past the highest any of them holds,
// and every role out of service recorded as faulty, so that no later open trusts its member.
// A member that does not take it does not keep the others from it: they stay one event
// apart at most, which the next open accepts. -1 (the first error) when any failed.
int32_t write_marks(raid_ctx *ctx, uint64_t mark) {
    const bool clean = mark == MARK_CLEAN;
    verr_info *errp = raid_errp(ctx);
    std::vector<std::vector<uint8_t>> sbs(static_cast<size_t>(ctx->ndisks));
    uint64_t events = 0;
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        if (!has_sb(ctx, i)) continue;
        raid_disk &d = ctx->disk[i];
        std::vector<uint8_t> &sb = sbs[static_cast<size_t>(i)];
        sb.resize(MD_SB_BYTES);
        md_probe_info pi{};
        if (ctx->ops.pread(d.h, sb.data(), MD_SB_BYTES, static_cast<int64_t>(d.sb_offset)) !=
                static_cast<int32_t>(MD_SB_BYTES) ||
            (ctx->meta == RAID_META_090 ? md_sb090_check(sb.data(), sb.size(), &pi)
                                        : md_sb1_check(sb.data(), sb.size(), &pi)) != 0) {
            VERR_SET(errp, VERR_DEV_IO_ERROR, "idx=%d superblock cannot be read again", i);
            return -1;
        }
        events = std::max(events, pi.events);
    }
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    int32_t rc = 0;
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        if (!has_sb(ctx, i)) continue;
        raid_disk &d = ctx->disk[i];
        std::vector<uint8_t> &sb = sbs[static_cast<size_t>(i)];
        for (int32_t r = 0; r < ctx->ndisks; r++)
            if (!raid_role_ok(ctx, r)) md_sb_mark_faulty(sb.data(), ctx->meta, r);
        md_sb_set_resync(sb.data(), ctx->meta, mark, events + 1, now);
        if (ctx->ops.pwrite(d.h, sb.data(), MD_SB_BYTES, static_cast<int64_t>(d.sb_offset)) ==
                static_cast<int32_t>(MD_SB_BYTES) &&
            ctx->ops.sync(d.h) == 0)
            continue;
        if (rc == 0) {
            verr_info_clear(errp);
            ctx->ops.copy_error(d.h, errp);
            if (!errp->msg[0])
                VERR_SET(errp, VERR_DEV_IO_ERROR, "idx=%d superblock write failed", i);
        }
        rc = -1;
    }
    if (rc != 0) return -1;
    log_dbg(RAID_TAG, "raid%d marked %s events=%llu", ctx->level,
            clean                 ? "clean"
            : mark == MARK_ACTIVE ? "active"
                                  : "resync checkpoint",
            static_cast<unsigned long long>(events + 1));
    return 0;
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

// Whether every present member says the set was stopped cleanly.
bool found_clean(const raid_ctx *ctx) {
    for (int32_t i = 0; i < ctx->ndisks; i++)
        if (has_sb(ctx, i) && !ctx->disk[i].sb_clean) return false;
    return true;
}

// A set stopped while written and missing a member: md does not start it either, since the
// member would be rebuilt from parity that may not match the data.
int32_t refuse_dirty_degraded(raid_ctx *ctx) {
    int32_t role = -1;
    std::string name = missing_member(ctx, &role);
    if (!name.empty()) name = " [" + name + "]";
    VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
             "raid%d set was not stopped cleanly and member role %d%s is missing: its parity "
             "cannot be trusted to rebuild that member; a dirty degraded set is not started",
             ctx->level, role, name.c_str());
    log_err(RAID_TAG, "%s", verr_info_str(raid_errp(ctx)));
    return -1;
}

// The lowest resync position the members keep.
uint64_t found_from(const raid_ctx *ctx) {
    uint64_t from = MD_SB1_RESYNC_DONE;
    for (int32_t i = 0; i < ctx->ndisks; i++)
        if (has_sb(ctx, i)) from = std::min(from, ctx->disk[i].sb_resync_from);
    return from;
}

// Where the resync of a set found active begins: the lowest checkpoint its members keep.
uint64_t resync_start(const raid_ctx *ctx) {
    if (ctx->level == RAID_LEVEL_10) return 0; // md's raid10 checkpoint is in md's own units
    return std::min(found_from(ctx), raid_resync_total(ctx));
}

// What the first writable handle does with the state found on the members. A set found active
// is served at once; its resync runs in the background (started by the opener once it left
// st->mu), and until it passes a stripe, writes there compute parity from the whole stripe.
int32_t check_found_state(raid_ctx *ctx, raid_set_state *st) {
    if (found_clean(ctx)) {
        st->sb_from.store(MD_SB1_RESYNC_DONE);
        return 0;
    }
    st->sb_from.store(found_from(ctx));
    if (!raid_redundant_level(ctx->level)) {
        // No copy or parity to bring into line: the next clean close marks it clean.
        log_warn(RAID_TAG, "raid%d set was not stopped cleanly", ctx->level);
        return 0;
    }
    // Like md, a degraded mirror set starts dirty: every copy it has is read as it is.
    if (raid_parity_level(ctx->level) && raid_failed_count(ctx) > 0)
        return refuse_dirty_degraded(ctx);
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

bool in_line(const raid_set_state *st) {
    return st->resync_pos.load(std::memory_order_acquire) >= st->resync_end.load();
}

// The resync thread: runs on its own handle until done, stopped or failed.
void resync_main(raid_set_state *st, raid_ctx *ctx) {
    os_thread_name_set("raid_resync");
    const raid_resync_ctl ctl{st->resync_pos.load(), &st->resync_pos, &st->resync_stop};
    const int32_t rc = raid_resync_run(ctx, ctl); // synced at its end
    if (rc == 0)
        log_noti(RAID_TAG, "raid%d resync done", ctx->level);
    else if (st->resync_stop.load())
        log_noti(RAID_TAG, "raid%d resync stopped at sector %llu of %llu", ctx->level,
                 static_cast<unsigned long long>(st->resync_pos.load()),
                 static_cast<unsigned long long>(st->resync_end.load()));
    else
        log_err(RAID_TAG, "raid%d resync failed: %s", ctx->level, verr_info_str(raid_errp(ctx)));
    std::lock_guard<std::mutex> g(st->mu);
    st->resync_running = false;
    st->resync_cv.notify_all();
    os_thread_name_del();
}

// The opener that found the set active starts its resync on a handle of its own.
void start_resync(raid_ctx *ctx, raid_set_state *st) {
    raid_ctx *own = raid_open_resync_handle(ctx);
    if (!own) {
        // The set stays out of line: writes keep reconstructing and it is never marked clean.
        log_err(RAID_TAG, "raid%d resync not started: %s", ctx->level,
                verr_info_str(raid_errp(ctx)));
        return;
    }
    own->state = st;
    own->resyncing = true;
    std::lock_guard<std::mutex> g(st->mu);
    st->resync_ctx = own;
    st->resync_running = true;
    if (!nothrow_or(false, [&] {
            st->resync_thread = std::thread(resync_main, st, own);
            return true;
        })) {
        log_err(RAID_TAG, "raid%d resync not started: no thread", ctx->level);
        st->resync_running = false;
        st->resync_ctx = nullptr;
        own->state = nullptr;
        raid_close(own);
    }
}

// Stops the set's resync and releases its handle. The caller does not hold st->mu: the
// resync takes it when a member leaves service and at its end.
void stop_resync(raid_set_state *st) {
    std::thread t;
    raid_ctx *own = nullptr;
    {
        std::lock_guard<std::mutex> g(st->mu);
        st->resync_stop = true;
        t = std::move(st->resync_thread);
        own = st->resync_ctx;
        st->resync_ctx = nullptr;
    }
    if (t.joinable()) t.join();
    if (own) {
        own->state = nullptr;
        raid_close(own);
    }
}

} // namespace

namespace {

// What names the member in a role: its device identity where the member operations give one,
// else its path as opened ("" for an absent role).
std::vector<std::string> member_ids(const raid_ctx *ctx) {
    std::vector<std::string> ids;
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        const int32_t slot = ctx->disk[r].map;
        std::string id;
        bd_dev_id dev{};
        if (slot < 0 || slot >= RAID_MAX_DISKS || !ctx->disk[slot].h)
            id.clear();
        else if (ctx->ops.dev_id && ctx->ops.dev_id(ctx->disk[slot].h, &dev) == 0 &&
                 bd_dev_id_valid(dev))
            id = "id " + std::to_string(dev.space) + ":" + std::to_string(dev.a) + ":" +
                 std::to_string(dev.b);
        else
            id = "path " + raid_member_path(ctx->work_dir, raid_member_str(ctx, slot));
        ids.push_back(std::move(id));
    }
    return ids;
}

// The present members in role order, masked for messages.
std::string members_shown(const raid_ctx *ctx) {
    std::string text;
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        const int32_t slot = ctx->disk[r].map;
        if (slot < 0 || slot >= RAID_MAX_DISKS || !ctx->disk[slot].h) continue;
        char shown[URL_BUF_SIZE];
        if (!text.empty()) text += ", ";
        text += raid_safe_name(raid_member_str(ctx, slot), shown);
    }
    return text;
}

// Copies of one set's members (the same uuid) opened at once would share one record of
// marks that covers only one of them: a handle whose members differ from those of the handles
// already open is refused. The caller holds st->mu.
int32_t check_same_members(raid_ctx *ctx, raid_set_state *st) {
    std::vector<std::string> ids = member_ids(ctx);
    if (st->member_ids.empty()) {
        st->member_ids = ids;
        st->members_shown = members_shown(ctx);
        return 0;
    }
    for (size_t r = 0; r < ids.size() && r < st->member_ids.size(); r++) {
        if (ids[r].empty() || st->member_ids[r].empty() || ids[r] == st->member_ids[r]) continue;
        VERR_SET(raid_errp(ctx), VERR_RESOURCE_BUSY,
                 "md set %s is already open with members [%s]; members [%s] carry the same set "
                 "uuid: one of them is a copy and is not opened at the same time",
                 uuid_text(ctx).c_str(), st->members_shown.c_str(), members_shown(ctx).c_str());
        log_err(RAID_TAG, "%s", verr_info_str(raid_errp(ctx)));
        return -1;
    }
    return 0;
}

// Records the roles out of service on the members still in service, once the set is written.
// The caller holds st->mu.
void record_losses(raid_ctx *ctx, raid_set_state *st) {
    const uint64_t from = st->sb_from.load();
    if (!st->unrecorded || from == MARK_CLEAN || !writable(ctx)) return;
    if (nothrow_or(-1, [&] { return write_marks(ctx, from); }) != 0) {
        log_err(RAID_TAG, "raid%d member out of service not recorded: %s", ctx->level,
                verr_info_str(raid_errp(ctx)));
        return;
    }
    st->unrecorded = false;
}

} // namespace

int32_t raid_state_open(raid_ctx *ctx) noexcept {
    if (!ctx || ctx->type != RAID_TYPE_MDADM) return 0;
    return nothrow_or_else(
        [&] {
            if (!writable(ctx) && !set_held(ctx) && !found_clean(ctx)) {
                // A reader of a set that a writer of this process holds sees that writer's
                // marks; otherwise a dirty set is served as it is, except degraded.
                if (raid_parity_level(ctx->level) && raid_failed_count(ctx) > 0)
                    return refuse_dirty_degraded(ctx);
                log_warn(RAID_TAG,
                         "raid%d set was not stopped cleanly; opened read-only without resync",
                         ctx->level);
            }
            std::shared_ptr<raid_set_state> st = join_state(ctx);
            int32_t rc = 0;
            bool start = false;
            {
                std::lock_guard<std::mutex> g(st->mu);
                rc = check_same_members(ctx, st.get());
                if (rc == 0 && writable(ctx) && !st->checked) {
                    rc = check_found_state(ctx, st.get());
                    st->checked = rc == 0;
                    start = rc == 0 && st->resync_wanted;
                    st->resync_wanted = false;
                }
            }
            if (rc != 0) {
                leave_state(st.get(), writable(ctx));
                return rc;
            }
            ctx->state = st.get();
            raid_state_follow(ctx);
            if (start) start_resync(ctx, st.get());
            return 0;
        },
        [&] {
            VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}

int32_t raid_state_before_write(raid_ctx *ctx, uint64_t set_sector) noexcept {
    raid_set_state *st = ctx->state;
    // The resync's own writes lie at or above its position, which the members cover.
    if (!st || ctx->resyncing) return 0;
    const uint64_t low = raid_resync_floor(ctx, set_sector);
    if (low >= st->sb_from.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> g(st->mu);
    if (low >= st->sb_from.load()) return 0;
    if (nothrow_or(-1, [&] { return write_marks(ctx, MARK_ACTIVE); }) != 0) return -1;
    st->sb_from.store(MARK_ACTIVE, std::memory_order_release);
    st->unrecorded = false;
    return 0;
}

void raid_state_lost(raid_ctx *ctx, int32_t slot) noexcept {
    raid_set_state *st = ctx ? ctx->state : nullptr;
    if (!st) return;
    std::lock_guard<std::mutex> g(st->mu);
    bool changed = false;
    for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++) {
        if (ctx->disk[r].map != slot || st->lost[static_cast<size_t>(r)]) continue;
        st->lost.set(static_cast<size_t>(r));
        changed = true;
    }
    if (!changed) return;
    st->tainted = true;
    st->unrecorded = true;
    st->lost_gen.fetch_add(1, std::memory_order_release);
    record_losses(ctx, st);
}

void raid_state_follow(raid_ctx *ctx) noexcept {
    raid_set_state *st = ctx->state;
    if (!st) return;
    const uint32_t gen = st->lost_gen.load(std::memory_order_acquire);
    if (gen == ctx->lost_seen) return;
    std::bitset<RAID_MAX_DISKS> lost;
    {
        std::lock_guard<std::mutex> g(st->mu);
        lost = st->lost;
    }
    ctx->lost_seen = gen;
    verr_info keep = *raid_errp(ctx);
    for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++) {
        if (!lost[static_cast<size_t>(r)] || !raid_role_ok(ctx, r)) continue;
        log_warn(RAID_TAG, "raid%d member role %d is out of service in another handle", ctx->level,
                 r);
        disk_array_fail_disk(ctx, ctx->disk[r].map);
    }
    *raid_errp(ctx) = keep;
    std::lock_guard<std::mutex> g(st->mu);
    record_losses(ctx, st);
}

void raid_state_write_failed(raid_ctx *ctx) noexcept {
    raid_set_state *st = ctx ? ctx->state : nullptr;
    if (!st) return;
    std::lock_guard<std::mutex> g(st->mu);
    st->tainted = true;
}

void raid_state_close(raid_ctx *ctx) noexcept {
    if (!ctx || !ctx->state) return;
    raid_set_state *st = ctx->state;
    std::shared_ptr<raid_set_state> keep = held_state(st);
    bool last;
    {
        std::lock_guard<std::mutex> g(st->mu);
        last = count_out(st, writable(ctx));
    }
    if (last) {
        // The last writer stops the resync (which takes st->mu itself), then marks the set: clean
        // when every write reached every member in service and the resync finished, stopped
        // cleanly at the resync's checkpoint when it did not, active after a failure.
        stop_resync(st);
        std::lock_guard<std::mutex> g(st->mu);
        bool still_last;
        {
            std::lock_guard<std::mutex> r(g_sets_mu);
            still_last = st->writers == 0;
        }
        if (still_last && st->sb_from.load() != MARK_CLEAN) {
            // md counts a raid10 resync in its own units: such a set resyncs again from the start.
            const uint64_t mark = in_line(st)                   ? MARK_CLEAN
                                  : ctx->level == RAID_LEVEL_10 ? MARK_ACTIVE
                                                                : st->resync_pos.load();
            const char *why = nullptr;
            if (st->tainted)
                why = "a write failed or a member left service while it was written";
            else if (raid_sync(ctx) != 0 ||
                     nothrow_or(-1, [&] { return write_marks(ctx, mark); }) != 0)
                why = verr_info_str(raid_errp(ctx));
            else
                st->sb_from.store(mark);
            if (why)
                log_warn(RAID_TAG, "raid%d left active: %s", ctx->level, why);
            else if (mark != MARK_CLEAN)
                log_noti(RAID_TAG,
                         "raid%d stopped before its resync ended: the next open resumes it at "
                         "sector %llu",
                         ctx->level, static_cast<unsigned long long>(mark));
        }
    }
    drop_state(st);
    ctx->state = nullptr;
}

bool raid_state_in_line(const raid_ctx *ctx, uint64_t end) noexcept {
    const raid_set_state *st = ctx->state;
    if (!st || ctx->resyncing) return true;
    return st->resync_pos.load(std::memory_order_acquire) >=
           std::min(end, st->resync_end.load(std::memory_order_relaxed));
}

int32_t raid_resync_status(raid_ctx *ctx, raid_resync_info *out) noexcept {
    if (!ctx || !out) return -1;
    *out = raid_resync_info{};
    raid_set_state *st = ctx->state;
    if (!st) return 0;
    std::lock_guard<std::mutex> g(st->mu);
    out->done = st->resync_pos.load();
    out->total = st->resync_end.load();
    out->running = st->resync_running && !st->resync_stop.load() ? 1 : 0;
    return 0;
}

int32_t raid_resync_wait(raid_ctx *ctx) noexcept {
    raid_set_state *st = ctx ? ctx->state : nullptr;
    if (!st) return 0;
    std::unique_lock<std::mutex> g(st->mu);
    st->resync_cv.wait(g, [st] { return !st->resync_running; });
    return in_line(st) ? 0 : -1;
}
