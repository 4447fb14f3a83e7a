// The member array of a set: opening and checking the members, the missing-member limits, the
// set's size by level, raid0 zones, failing and recovering members, and the diagnostics.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"
#include "libraid/libraid.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_io.h"
#include "libraid/raid_set_state.h"

namespace {

bool is_striped(int32_t level) {
    return level == RAID_LEVEL_0 || level == RAID_LEVEL_4 || level == RAID_LEVEL_5 ||
           level == RAID_LEVEL_6 || level == RAID_LEVEL_10;
}

const char *member_name(raid_ctx *ctx, int32_t slot) {
    return raid_member_str(ctx, slot);
}

void close_members(raid_ctx *ctx) {
    for (int32_t i = 0; i < RAID_MAX_DISKS; i++)
        raid_close_set_member(ctx, i);
}

// Lets go of the devices of members the superblocks left out (closed as out of date): the set
// does not use them.
void release_unused(raid_ctx *ctx) {
    for (int32_t i = 0; i < RAID_MAX_DISKS; i++)
        if (!ctx->disk[i].h) raid_close_set_member(ctx, i);
}

// Copies of near and far of an md raid10 layout (0 when the layout says none).
int32_t raid10_copies(int32_t layout, int32_t *near, int32_t *far) {
    *near = layout & 0xFF;
    *far = (layout >> 8) & 0xFF;
    return *near * *far;
}

// What one member gives the set before its level sums or multiplies it, and the field that was
// read from, for the refusal of a set with no sectors.
struct member_extent {
    uint64_t sectors = 0; // as read
    uint64_t used = 0;    // rounded down to the chunk where the level rounds
    const char *field = "";
    int32_t far = 1; // md raid10: far copies, each of which takes a chunk of the member
};

member_extent extent_of(const raid_ctx *ctx, int32_t slot) {
    const bool md = ctx->type == RAID_TYPE_MDADM;
    member_extent e;
    if (!md) {
        e.sectors = ctx->disk[slot].blocks;
        e.field = "size";
    } else if (ctx->level == RAID_LEVEL_JBOD || ctx->level == RAID_LEVEL_0) {
        e.sectors = ctx->disk[slot].blocks;
        e.field = ctx->meta == RAID_META_090 ? "room before the 0.90 superblock"
                                             : "superblock's data_size field";
    } else {
        e.sectors = ctx->mdadm_sb_size;
        e.field = ctx->meta == RAID_META_090 ? "superblock's size field (used device size)"
                                             : "superblock's size field";
    }
    int32_t near = 0, far = 0;
    if (md && ctx->level == RAID_LEVEL_10 && raid10_copies(ctx->layout, &near, &far) > 0)
        e.far = far;
    // md's raid10 gives the set whole chunks of the member only once per far copy.
    const uint64_t c =
        ctx->chunk > 0 ? static_cast<uint64_t>(ctx->chunk) * static_cast<uint64_t>(e.far) : 0;
    const bool rounds = is_striped(ctx->level) || (md && ctx->level == RAID_LEVEL_JBOD);
    e.used = rounds && c ? e.sectors / c * c : e.sectors;
    return e;
}

// The member whose extent a set with no sectors owes that to (-1 when none is present): at
// linear and raid0 of md, which sum their members, the largest; at other levels the smallest.
int32_t deciding_member(const raid_ctx *ctx, member_extent *out) {
    const bool sums = ctx->level == RAID_LEVEL_JBOD ||
                      (ctx->type == RAID_TYPE_MDADM && ctx->level == RAID_LEVEL_0);
    int32_t slot = -1;
    for (int32_t i = 0; i < ctx->ndisks && i < RAID_MAX_DISKS; i++) {
        if (!ctx->disk[i].h) continue;
        const member_extent e = extent_of(ctx, i);
        if (slot < 0 || (sums ? e.used > out->used : e.used < out->used)) {
            slot = i;
            *out = e;
        }
    }
    return slot;
}

// Refuses a set that comes out with no sectors, naming the member and the field it owes that to.
int32_t refuse_empty(raid_ctx *ctx) {
    member_extent e;
    const int32_t slot = deciding_member(ctx, &e);
    verr_info *errp = raid_errp(ctx);
    if (slot < 0 || e.used > 0) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "set of size 0 refused: raid%d of %d members",
                 ctx->level, ctx->ndisks);
        return -1;
    }
    char shown[URL_BUF_SIZE], chunk[96] = "";
    if (e.sectors > 0 && e.far > 1)
        snprintf(chunk, sizeof chunk,
                 ", under one chunk of %d sectors for each of the set's %d far copies", ctx->chunk,
                 e.far);
    else if (e.sectors > 0)
        snprintf(chunk, sizeof chunk, ", under one chunk of %d sectors", ctx->chunk);
    VERR_SET(errp, VERR_INVALID_PARAMETER,
             "set of size 0 refused: member [%s]: its %s is %llu sectors%s",
             raid_safe_name(member_name(ctx, slot), shown), e.field,
             static_cast<unsigned long long>(e.sectors), chunk);
    return -1;
}

// The set's size from its level and its members; a set that comes out with no sectors is
// refused, never served as an empty device.
int32_t compute_size(raid_ctx *ctx) {
    verr_info *errp = raid_errp(ctx);
    bool md = ctx->type == RAID_TYPE_MDADM;
    int32_t n = ctx->ndisks;
    uint64_t c = static_cast<uint64_t>(ctx->chunk);
    uint64_t min_blocks = UINT64_MAX;
    if (md) {
        min_blocks = ctx->mdadm_sb_size;
    } else {
        for (int32_t i = 0; i < n; i++)
            if (ctx->disk[i].h) min_blocks = std::min(min_blocks, ctx->disk[i].blocks);
        if (min_blocks == UINT64_MAX) min_blocks = 0;
    }
    if (is_striped(ctx->level) && ctx->level != RAID_LEVEL_10) min_blocks = min_blocks / c * c;
    // Checked before the level's sum rounds the members in place and before raid0 builds
    // zones, which has none to build then.
    member_extent deciding;
    if ((ctx->level == RAID_LEVEL_JBOD || ctx->level == RAID_LEVEL_0) &&
        deciding_member(ctx, &deciding) >= 0 && deciding.used == 0)
        return refuse_empty(ctx);
    uint64_t blocks = 0;
    switch (ctx->level) {
    case RAID_LEVEL_JBOD:
        for (int32_t i = 0; i < n; i++) {
            raid_disk &d = ctx->disk[i];
            // md's linear personality uses each member rounded down to the chunk.
            if (md && c > 0 && d.h) d.blocks = d.blocks / c * c;
            blocks += d.blocks;
        }
        break;
    case RAID_LEVEL_0:
        // md's zones (raw sets: one zone over the smallest member); the last one ends the set.
        if (raid0_zones_init(ctx) != 0) return -1;
        blocks = ctx->nzones > 0 ? ctx->zones[ctx->nzones - 1].set_end : 0;
        break;
    case RAID_LEVEL_1:
        blocks = min_blocks;
        break;
    case RAID_LEVEL_4:
    case RAID_LEVEL_5:
        blocks = min_blocks * static_cast<uint64_t>(n - 1);
        break;
    case RAID_LEVEL_6:
        blocks = min_blocks * static_cast<uint64_t>(n - 2);
        break;
    case RAID_LEVEL_10:
        if (md) {
            int32_t near = 0, far = 0;
            if (raid10_copies(ctx->layout, &near, &far) <= 0 || near > n || far > n) {
                VERR_SET(errp, VERR_NOT_SUPPORTED, "unknown raid10 layout=0x%x", ctx->layout);
                return -1;
            }
            // md's raid10 size: whole chunks per member, far copies, then near copies.
            uint64_t chunks = min_blocks / c / static_cast<uint64_t>(far);
            blocks = chunks * static_cast<uint64_t>(n) / static_cast<uint64_t>(near) * c;
            break;
        }
        if (n % 2) {
            VERR_SET(errp, VERR_INVALID_PARAMETER, "RAID10 requires even disks");
            return -1;
        }
        blocks = min_blocks * static_cast<uint64_t>(n) / 2;
        break;
    default:
        VERR_SET(errp, VERR_NOT_SUPPORTED, "unknown raid level=%d", ctx->level);
        return -1;
    }
    if (blocks == 0) return refuse_empty(ctx);
    ctx->raid_blocks = blocks;
    log_dbg(RAID_TAG, "raid[%d] min_blocks=%lld raid_blocks=%lld sector=%d", ctx->level,
            static_cast<long long>(min_blocks), static_cast<long long>(blocks), ctx->sector_size);
    log_dbg(RAID_TAG, "done level=%d raid_blocks=%lld sector=%d", ctx->level,
            static_cast<long long>(blocks), ctx->sector_size);
    return 0;
}

// Opens every member; the per-member report goes to report.
int32_t open_members(raid_ctx *ctx, raid_cfg *cfg, std::string &report) {
    verr_info *errp = raid_errp(ctx);
    int32_t failures = 0;
    // On the heap: this frame stays on the stack while each member opens, which may be a set
    // again, one level of many.
    std::vector<char> shown(URL_BUF_SIZE);
    std::unique_ptr<verr_info> err(new (std::nothrow) verr_info{});
    if (!err) {
        VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
        return -1;
    }
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        raid_disk &d = ctx->disk[i];
        const char *str = member_name(ctx, i);
        raid_safe_name(str, shown.data());
        if (!strcasecmp(str, RAID_SLOT_MISSING)) {
            log_dbg(RAID_TAG, "disk[%d] placeholder=[%s]", i, str);
            d.map = -1;
            d.failed = RAID_DISK_FAILED;
            if (cfg->report) report += "\t\tMISSING\t\n";
            continue;
        }
        std::string path;
        verr_info &e = *err;
        e = verr_info{};
        d.h = raid_open_set_member(ctx, i, "disk_array_create", &path, &e);
        bd_dev_info info{};
        if (d.h && ctx->ops.dev_info(d.h, &info) != 0) {
            ctx->ops.copy_error(d.h, &e);
            VERR_SET(&e, e.code ? e.code : VERR_DEV_IO_ERROR, "[%s] get_finfo failed",
                     shown.data());
            raid_close_set_member(ctx, i);
        }
        if (!d.h) {
            verr_info_copy(errp, &e);
            if (!cfg->report) return -1;
            report += "\t\t" + std::string(verr_info_str(&e)) + "\t\n";
            failures++;
            continue;
        }
        d.sector_size = static_cast<int32_t>(info.sector_size ? info.sector_size : 512);
        d.blocks = info.size / RAID_SECTOR_SIZE;
        d.map = i;
        log_dbg(RAID_TAG, "disk[%d] open ok path=[%s] size=%lld sector=%d", i,
                raid_safe_name(path.c_str(), shown.data()), static_cast<long long>(info.size),
                d.sector_size);
        if (cfg->report) {
            char line[64];
            snprintf(line, sizeof(line), "%lld\t%d\t", static_cast<long long>(info.size),
                     d.sector_size);
            report += line + std::string(raid_safe_name(str, shown.data())) + "\tOK\n";
        }
    }
    return failures ? -1 : 0;
}

} // namespace

int32_t disk_array_miss_check(raid_ctx *ctx) noexcept {
    int32_t missing = 0;
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        if (ctx->disk[i].map < 0) {
            ctx->disk[i].failed = RAID_DISK_FAILED;
            missing++;
        }
    }
    int32_t limit = 0;
    if (ctx->level == RAID_LEVEL_4 || ctx->level == RAID_LEVEL_5 || ctx->level == RAID_LEVEL_6)
        limit = 1;
    else if (ctx->level == RAID_LEVEL_10)
        limit = ctx->ndisks / 2;
    else if (ctx->level == RAID_LEVEL_1)
        limit = ctx->ndisks - 1;
    log_dbg(RAID_TAG, "raid[%d] missing disks=%d, max_missing=%d", ctx->level, missing, limit);
    if (missing > limit) {
        VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
                 "missing disks=%d exceeds limit=%d for raid%d", missing, limit, ctx->level);
        return -1;
    }
    if (ctx->level == RAID_LEVEL_10) {
        for (int32_t k = 0; 2 * k + 1 < ctx->ndisks; k++) {
            int32_t lost = (ctx->disk[2 * k].map < 0) + (ctx->disk[2 * k + 1].map < 0);
            if (lost == 2) {
                VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE,
                         "raid10 degraded invalid, mirror pair %d lost %d disks", k, lost);
                return -1;
            }
        }
    }
    return 0;
}

int32_t disk_array_init_check(raid_ctx *ctx) noexcept {
    int32_t base = -1;
    for (int32_t i = 0; i < ctx->ndisks; i++) {
        if (!ctx->disk[i].h) continue;
        if (base < 0) {
            base = i;
            continue;
        }
        if (ctx->level != RAID_LEVEL_JBOD &&
            ctx->disk[i].sector_size != ctx->disk[base].sector_size) {
            char shown[URL_BUF_SIZE];
            VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER,
                     "[%s] idx=%d sector_size mismatch: %d != %d",
                     raid_safe_name(member_name(ctx, i), shown), i, ctx->disk[i].sector_size,
                     ctx->disk[base].sector_size);
            return -1;
        }
    }
    log_dbg(RAID_TAG, "raid[%d] sector_size=%d baseline_idx=%d", ctx->level,
            base >= 0 ? ctx->disk[base].sector_size : 0, base);
    return 0;
}

int32_t disk_array_create(raid_ctx *ctx, raid_cfg *cfg) noexcept {
    verr_info *errp = raid_errp(ctx);
    if (ctx->ndisks < 1) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "at least one disk is required");
        return -1;
    }
    if (ctx->ndisks > RAID_MAX_DISKS) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "max number of disks %d", RAID_MAX_DISKS);
        return -1;
    }
    ctx->sector_size = RAID_SECTOR_SIZE;
    log_dbg(RAID_TAG, "type=%d disks=%d work_dir=[%s]", ctx->type, ctx->ndisks, ctx->work_dir);
    for (raid_disk &d : ctx->disk) {
        d.map = -1;
        d.failed = RAID_DISK_OK;
        d.sb_role = -1;
    }
    return nothrow_or_else(
        [&] {
            std::string report;
            int32_t rc = open_members(ctx, cfg, report);
            if (cfg->report) raid_report_set(cfg, report);
            if (rc == 0) rc = raid_members_distinct(ctx);
            if (rc == 0 && ctx->type == RAID_TYPE_MDADM) {
                log_dbg(RAID_TAG, "mdadm_init begin");
                // Read while no other handle of the set writes them: a mark half written would
                // leave members out as out of date.
                std::unique_lock<std::mutex> held;
                rc = raid_state_hold_for_probe(ctx, &held);
                if (rc == 0) rc = mdadm_init(ctx);
                release_unused(ctx);
            }
            if (rc == 0 && is_striped(ctx->level) && ctx->chunk <= 0) {
                VERR_SET(errp, VERR_INVALID_PARAMETER, "invalid chunk size=%d for raid%d",
                         ctx->chunk, ctx->level);
                rc = -1;
            }
            if (rc == 0) rc = disk_array_miss_check(ctx);
            if (rc == 0) rc = disk_array_init_check(ctx);
            if (rc == 0) rc = compute_size(ctx);
            if (rc != 0) close_members(ctx);
            return rc;
        },
        [&] {
            close_members(ctx);
            VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}

int32_t disk_array_close(raid_ctx *ctx) noexcept {
    if (!ctx) return -1;
    close_members(ctx);
    return 0;
}

int32_t raid_member_out(raid_ctx *ctx, int32_t slot) noexcept {
    if (!ctx || slot < 0 || slot >= ctx->ndisks || slot >= RAID_MAX_DISKS || !ctx->disk[slot].h) {
        if (ctx) VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "idx=%d invalid disk", slot);
        return -1;
    }
    raid_close_set_member(ctx, slot);
    if (ctx->type == RAID_TYPE_MDADM) {
        for (raid_disk &d : ctx->disk)
            if (d.map == slot) d.failed = RAID_DISK_FAILED;
    } else {
        ctx->disk[slot].failed = RAID_DISK_FAILED;
    }
    return 0;
}

int32_t disk_array_fail_disk(raid_ctx *ctx, int32_t slot) noexcept {
    if (raid_member_out(ctx, slot) != 0) return -1;
    if (ctx->type == RAID_TYPE_MDADM) raid_state_lost(ctx, slot);
    char shown[URL_BUF_SIZE];
    log_dbg(RAID_TAG, "idx=%d path=[%s]", slot, raid_safe_name(member_name(ctx, slot), shown));
    raid_debug_dump_ctx(ctx, "fail_disk");
    return 0;
}

int32_t disk_array_recover_disk(raid_ctx *ctx, int32_t slot) noexcept {
    if (!ctx || slot < 0 || slot >= ctx->ndisks || slot >= RAID_MAX_DISKS || ctx->disk[slot].h ||
        !strcasecmp(member_name(ctx, slot), RAID_SLOT_MISSING) || !*member_name(ctx, slot)) {
        if (ctx) VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "idx=%d invalid disk", slot);
        return -1;
    }
    verr_info *errp = raid_errp(ctx);
    if (raid_state_role_lost(ctx, slot)) {
        // The other members record it faulty and it missed writes since: md would rebuild it.
        VERR_SET(errp, VERR_INVALID_PARAMETER,
                 "idx=%d is out of service in the md set, recorded faulty on its other members",
                 slot);
        return -1;
    }
    void *h = raid_open_set_member(ctx, slot, "disk_array_recover_disk", nullptr, errp);
    if (!h) return -1;
    ctx->disk[slot].h = h;
    if (raid_bind_members(ctx) != 0) {
        raid_close_set_member(ctx, slot);
        return -1;
    }
    if (ctx->type == RAID_TYPE_MDADM) {
        for (raid_disk &d : ctx->disk)
            if (d.map == slot) d.failed = RAID_DISK_OK;
    } else {
        ctx->disk[slot].failed = RAID_DISK_OK;
    }
    char shown[URL_BUF_SIZE];
    log_dbg(RAID_TAG, "idx=%d path=[%s]", slot, raid_safe_name(member_name(ctx, slot), shown));
    raid_debug_dump_ctx(ctx, "recover_disk");
    return 0;
}

void disk_array_stats(raid_ctx *ctx) noexcept {
    if (!ctx) return;
    for (int32_t i = 0; i < ctx->ndisks && i < RAID_MAX_DISKS; i++)
        if (ctx->disk[i].h) printf("STATS FOR DISK %d\n", i);
}

void raid_debug_dump_ctx(raid_ctx *ctx, const char *tag) noexcept {
    if (!ctx) return;
    int32_t missing = 0;
    for (int32_t i = 0; i < ctx->ndisks && i < RAID_MAX_DISKS; i++)
        if (ctx->disk[i].failed) missing++;
    log_dbg(RAID_TAG,
            "raid dump[%s] type=%d level=%d layout=%d chunk=%d ndisks=%d raid_blocks=%lld "
            "sector=%d missing=%d mdadm_sb=%lld meta=%d",
            tag, ctx->type, ctx->level, ctx->layout, ctx->chunk, ctx->ndisks,
            static_cast<long long>(ctx->raid_blocks), ctx->sector_size, missing,
            static_cast<long long>(ctx->mdadm_sb_size), ctx->meta);
    char shown[URL_BUF_SIZE];
    for (int32_t i = 0; i < ctx->ndisks && i < RAID_MAX_DISKS; i++) {
        const raid_disk &d = ctx->disk[i];
        log_dbg(RAID_TAG,
                "raid dump[%s] idx=%d path=[%s] map=%d _fail=%d sector=%d blocks=%lld off=%lld "
                "disk=%p",
                tag, i, raid_safe_name(member_name(ctx, i), shown), d.map, d.failed, d.sector_size,
                static_cast<long long>(d.blocks), static_cast<long long>(d.offset), d.h);
    }
}

void raid_debug_log_io_error(raid_ctx *ctx, const char *func, const char *stage, int32_t idx,
                             int32_t didx, uint64_t block, uint32_t count, uint64_t lba,
                             int32_t sector, int32_t ratio, int32_t head, int32_t middle,
                             int32_t tail, int64_t offset) noexcept {
    if (!ctx) return;
    verr_info *errp = raid_errp(ctx);
    int32_t code = errp->code;
    if (code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND ||
        code == VERR_IO_NO_SUCH_DEVICE) {
        // The member is gone: take it out of service, keeping the error that said so.
        verr_info keep = *errp;
        if (didx >= 0 && didx < RAID_MAX_DISKS && ctx->disk[didx].h)
            disk_array_fail_disk(ctx, didx);
        *errp = keep;
    }
    log_dbg(RAID_TAG,
            "%s error stage=%s level=%d type=%d idx=%d didx=%d block=%lld count=%d lba=%lld "
            "sector=%d ratio=%d head=%d middle=%d tail=%d offset=%lld eno=%d err=[%s]",
            func ? func : "io", stage ? stage : "", ctx->level, ctx->type, idx, didx,
            static_cast<long long>(block), static_cast<int32_t>(count), static_cast<long long>(lba),
            sector, ratio, head, middle, tail, static_cast<long long>(offset), code,
            verr_info_str(errp));
    raid_debug_dump_ctx(ctx, "io_error");
}
