// The clean and active marks of md sets, as md keeps them: before the first write after an
// open every member's superblock says "active" (1.x: resync_offset 0; 0.90: the clean bit
// cleared), and when the last handle closes after a final flush it says "clean" again. A set
// found active at open was stopped in the middle of writes: a stripe may hold data whose parity
// was never written, so its parity is rewritten from the data before the set is served, and a
// degraded one is refused, since rebuilding from such parity returns wrong bytes.
#include <algorithm>
#include <atomic>
#include <bitset>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/app.h"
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
    bool active = false;  // the members say "active"
    bool tainted = false; // a write failed or a member left service while the set was written
    // Roles out of service in any handle, and whether the members' superblocks still lack
    // one of them; every change counts in lost_gen, which handles follow before each request.
    std::bitset<RAID_MAX_DISKS> lost;
    bool unrecorded = false;
    std::atomic<uint32_t> lost_gen{0};
    // What the first handle opened in each role (its identity), and its members for messages.
    std::vector<std::string> member_ids;
    std::string members_shown;
};

namespace {

constexpr uint32_t RESYNC_SLICE_SECTORS = 2048; // 1 MiB of each member per step
constexpr int RESYNC_PROGRESS_STEPS = 10;       // progress lines per resync

std::mutex g_sets_mu;
std::map<std::string, std::shared_ptr<raid_set_state>> &sets() {
    static std::map<std::string, std::shared_ptr<raid_set_state>> m;
    return m;
}

bool writable(const raid_ctx *ctx) {
    return (ctx->flags & (OS_O_RW | OS_O_WO)) != 0;
}

bool parity_level(int32_t level) {
    return level == RAID_LEVEL_4 || level == RAID_LEVEL_5 || level == RAID_LEVEL_6;
}

// Levels with copies or parity that a stop in the middle of a write can leave out of line.
bool redundant_level(int32_t level) {
    return parity_level(level) || level == RAID_LEVEL_1 || level == RAID_LEVEL_10;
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

// Writes the state on every present member: events one past the highest any of them holds,
// and every role out of service recorded as faulty, so that no later open trusts its member.
int32_t write_marks(raid_ctx *ctx, bool clean) {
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
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        if (!has_sb(ctx, i)) continue;
        raid_disk &d = ctx->disk[i];
        std::vector<uint8_t> &sb = sbs[static_cast<size_t>(i)];
        for (int32_t r = 0; r < ctx->ndisks; r++)
            if (!raid_role_ok(ctx, r)) md_sb_mark_faulty(sb.data(), ctx->meta, r);
        md_sb_set_state(sb.data(), ctx->meta, clean, events + 1, now);
        if (ctx->ops.pwrite(d.h, sb.data(), MD_SB_BYTES, static_cast<int64_t>(d.sb_offset)) !=
                static_cast<int32_t>(MD_SB_BYTES) ||
            ctx->ops.sync(d.h) != 0) {
            ctx->ops.copy_error(d.h, errp);
            if (!errp->msg[0])
                VERR_SET(errp, VERR_DEV_IO_ERROR, "idx=%d superblock write failed", i);
            return -1;
        }
    }
    log_dbg(RAID_TAG, "raid%d marked %s events=%llu", ctx->level, clean ? "clean" : "active",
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

// What the first writable handle does with the state found on the members.
int32_t check_found_state(raid_ctx *ctx, raid_set_state *st) {
    if (found_clean(ctx)) return 0;
    st->active = true;
    if (!redundant_level(ctx->level)) {
        // No copy or parity to bring into line: the next clean close marks it clean.
        log_warn(RAID_TAG, "raid%d set was not stopped cleanly", ctx->level);
        return 0;
    }
    // Like md, a degraded mirror set starts dirty: every copy it has is read as it is.
    if (parity_level(ctx->level) && raid_failed_count(ctx) > 0) return refuse_dirty_degraded(ctx);
    log_noti(RAID_TAG, "raid%d set was not stopped cleanly: resync of its %s begins", ctx->level,
             parity_level(ctx->level) ? "parity" : "copies");
    if (raid_resync(ctx) != 0) {
        log_err(RAID_TAG, "raid%d resync failed: %s", ctx->level, verr_info_str(raid_errp(ctx)));
        return -1;
    }
    if (write_marks(ctx, true) != 0) return -1;
    st->active = false;
    log_noti(RAID_TAG, "raid%d resync done", ctx->level);
    return 0;
}

} // namespace

namespace {

// Progress lines of a resync: one at each tenth of the work.
struct resync_progress {
    const raid_ctx *ctx;
    uint64_t total;
    int step = 0;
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

// A stop of the service ends a resync between two slices; the set stays active.
bool resync_stopped(raid_ctx *ctx) {
    if (!g_app.app_stopped.load()) return false;
    VERR_SET(raid_errp(ctx), VERR_CANCELLED, "raid%d resync stopped: the service stops",
             ctx->level);
    return true;
}

// Levels 4, 5 and 6: each stripe's P (and Q) computed again from its data chunks.
int32_t resync_parity(raid_ctx *ctx, uint8_t *data, uint8_t *p, uint8_t *q) {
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
    const uint64_t per_member = ctx->raid_blocks / data_members;
    resync_progress progress{ctx, per_member};
    for (uint64_t m = 0; m < per_member;) {
        if (resync_stopped(ctx)) return -1;
        // One slice of one stripe: the same member sectors on every member.
        const uint64_t stripe = m / chunk, within = m % chunk;
        const uint32_t count = static_cast<uint32_t>(
            std::min<uint64_t>({chunk - within, per_member - m, RESYNC_SLICE_SECTORS}));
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
        if (disk_array_write(ctx, pos.p, m, p, count) < 0) return -1;
        if (nparity == 2 && disk_array_write(ctx, pos.q, m, q, count) < 0) return -1;
        m += count;
        progress.done(m);
    }
    return 0;
}

// Levels 1 and 10: the copy a read returns is written to every other copy.
int32_t resync_mirrors(raid_ctx *ctx, uint8_t *data) {
    resync_progress progress{ctx, ctx->raid_blocks};
    for (uint64_t s = 0; s < ctx->raid_blocks;) {
        if (resync_stopped(ctx)) return -1;
        const uint32_t count =
            static_cast<uint32_t>(std::min<uint64_t>(ctx->raid_blocks - s, RESYNC_SLICE_SECTORS));
        if (raid_read(ctx, s, data, count) != 0 || raid_check_write_state(ctx, s, count, data) != 0)
            return -1;
        s += count;
        progress.done(s);
    }
    return 0;
}

} // namespace

int32_t raid_resync(raid_ctx *ctx) noexcept {
    if (!ctx || !redundant_level(ctx->level)) return 0;
    const size_t slice_bytes = static_cast<size_t>(RESYNC_SLICE_SECTORS) * RAID_SECTOR_SIZE;
    std::unique_ptr<uint8_t, void (*)(void *)> buf(
        static_cast<uint8_t *>(os_malloc(3 * slice_bytes)), os_free);
    if (!buf) {
        VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "resync buffers of %zu bytes", 3 * slice_bytes);
        return -1;
    }
    uint8_t *data = buf.get();
    const int32_t rc = parity_level(ctx->level)
                           ? resync_parity(ctx, data, data + slice_bytes, data + 2 * slice_bytes)
                           : resync_mirrors(ctx, data);
    return rc != 0 ? -1 : raid_sync(ctx);
}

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
    if (!st->unrecorded || !st->active || !writable(ctx)) return;
    if (nothrow_or(-1, [&] { return write_marks(ctx, false); }) != 0) {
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
                if (parity_level(ctx->level) && raid_failed_count(ctx) > 0)
                    return refuse_dirty_degraded(ctx);
                log_warn(RAID_TAG,
                         "raid%d set was not stopped cleanly; opened read-only without resync",
                         ctx->level);
            }
            std::shared_ptr<raid_set_state> st = join_state(ctx);
            int32_t rc = 0;
            {
                std::lock_guard<std::mutex> g(st->mu);
                rc = check_same_members(ctx, st.get());
                if (rc == 0 && writable(ctx) && !st->checked) {
                    rc = check_found_state(ctx, st.get());
                    st->checked = rc == 0;
                }
            }
            // Joined only now: the resync's own writes must not wait for the mark.
            if (rc != 0) {
                leave_state(st.get(), writable(ctx));
                return rc;
            }
            ctx->state = st.get();
            raid_state_follow(ctx);
            return 0;
        },
        [&] {
            VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}

int32_t raid_state_before_write(raid_ctx *ctx) noexcept {
    if (ctx->state_marked || !ctx->state) return 0;
    raid_set_state *st = ctx->state;
    std::lock_guard<std::mutex> g(st->mu);
    if (!st->active) {
        if (nothrow_or(-1, [&] { return write_marks(ctx, false); }) != 0) return -1;
        st->active = true;
        st->unrecorded = false;
    }
    ctx->state_marked = true;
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
    {
        std::lock_guard<std::mutex> g(st->mu);
        if (count_out(st, writable(ctx)) && st->active) {
            // Clean only when every write reached every member that was in service.
            const char *why = nullptr;
            if (st->tainted)
                why = "a write failed or a member left service while it was written";
            else if (raid_sync(ctx) != 0 ||
                     nothrow_or(-1, [&] { return write_marks(ctx, true); }) != 0)
                why = verr_info_str(raid_errp(ctx));
            else
                st->active = false;
            if (why) log_warn(RAID_TAG, "raid%d left active: %s", ctx->level, why);
        }
    }
    drop_state(st);
    ctx->state = nullptr;
}
