// The clean and active marks of md sets, as md keeps them: before the first write after an
// open every member's superblock says "active" (1.x: resync_offset 0; 0.90: the clean bit
// cleared), and when the last handle closes after a final flush it says "clean" again. A set
// found active at open was stopped in the middle of writes: a stripe may hold data whose parity
// was never written, so its parity is rewritten from the data before the set is served, and a
// degraded one is refused, since rebuilding from such parity returns wrong bytes.
#include <algorithm>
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
#include "libpal/utils/url_parser.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/raid_io.h"
#include "libraid/raid_layout.h"

// What the handles of one md set in this process share. The counts and the registry are
// guarded by the registry's mutex; the marks by the set's own.
struct raid_set_state {
    std::string key;
    int32_t writers = 0;  // writable handles open
    std::mutex mu;        // held while the marks are read or written and during a resync
    bool checked = false; // the state found at open was dealt with
    bool active = false;  // the members say "active"
    bool tainted = false; // a member left service while the set was written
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

std::string set_key(const raid_ctx *ctx) {
    static const char hex[] = "0123456789abcdef";
    std::string key = std::to_string(ctx->meta) + ":";
    for (uint8_t b : ctx->set_uuid) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// The shared record of the set when a writable handle of this process holds it.
bool set_held(const raid_ctx *ctx) {
    std::lock_guard<std::mutex> g(g_sets_mu);
    return sets().count(set_key(ctx)) != 0;
}

// Counts one more writable handle of the set, making its record when it is the first.
std::shared_ptr<raid_set_state> join_state(const raid_ctx *ctx) {
    std::string key = set_key(ctx);
    std::lock_guard<std::mutex> g(g_sets_mu);
    std::shared_ptr<raid_set_state> &st = sets()[key];
    if (!st) {
        st = std::make_shared<raid_set_state>();
        st->key = key;
    }
    st->writers++;
    return st;
}

// Counts one writable handle less; the record leaves the registry with the last one.
void leave_state(raid_set_state *st) {
    std::shared_ptr<raid_set_state> keep; // freed after the registry's lock is left
    std::lock_guard<std::mutex> g(g_sets_mu);
    if (--st->writers > 0) return;
    auto it = sets().find(st->key);
    if (it != sets().end() && it->second.get() == st) {
        keep = it->second;
        sets().erase(it);
    }
}

// Slots whose superblock was read (present members).
bool has_sb(const raid_ctx *ctx, int32_t slot) {
    return ctx->disk[slot].h && ctx->disk[slot].sb_role >= 0;
}

// Writes the state on every present member: events one past the highest any of them holds.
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
        const char *str = ctx->disk_list && static_cast<uint32_t>(i) < ctx->disk_list->count
                              ? ctx->disk_list->items[i]
                              : "";
        char shown[URL_BUF_SIZE];
        return raid_safe_name(str ? str : "", shown);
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

int32_t raid_state_open(raid_ctx *ctx) noexcept {
    if (!ctx || ctx->type != RAID_TYPE_MDADM) return 0;
    ctx->failed_at_open = raid_failed_count(ctx);
    return nothrow_or_else(
        [&] {
            if (!writable(ctx)) {
                // A reader of a set that a writer of this process holds sees that writer's
                // marks; otherwise a dirty set is served as it is, except degraded.
                if (set_held(ctx) || found_clean(ctx)) return 0;
                if (parity_level(ctx->level) && raid_failed_count(ctx) > 0)
                    return refuse_dirty_degraded(ctx);
                log_warn(RAID_TAG,
                         "raid%d set was not stopped cleanly; opened read-only without resync",
                         ctx->level);
                return 0;
            }
            std::shared_ptr<raid_set_state> st = join_state(ctx);
            int32_t rc = 0;
            {
                std::lock_guard<std::mutex> g(st->mu);
                if (!st->checked) {
                    rc = check_found_state(ctx, st.get());
                    st->checked = rc == 0;
                }
            }
            // Joined only now: the resync's own writes must not wait for the mark.
            if (rc == 0)
                ctx->state = st.get();
            else
                leave_state(st.get());
            return rc;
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
    }
    ctx->state_marked = true;
    return 0;
}

void raid_state_close(raid_ctx *ctx) noexcept {
    if (!ctx || !ctx->state) return;
    raid_set_state *st = ctx->state;
    const bool lost_member = raid_failed_count(ctx) > ctx->failed_at_open;
    {
        std::lock_guard<std::mutex> g(st->mu);
        bool last;
        {
            std::lock_guard<std::mutex> r(g_sets_mu);
            last = st->writers == 1;
        }
        if (lost_member) st->tainted = true;
        if (last && st->active) {
            // Clean only when every write reached every member that was in service.
            const char *why = nullptr;
            if (st->tainted)
                why = "a member left service while it was written";
            else if (raid_sync(ctx) != 0 ||
                     nothrow_or(-1, [&] { return write_marks(ctx, true); }) != 0)
                why = verr_info_str(raid_errp(ctx));
            else
                st->active = false;
            if (why) log_warn(RAID_TAG, "raid%d left active: %s", ctx->level, why);
        }
    }
    leave_state(st);
    ctx->state = nullptr;
}
