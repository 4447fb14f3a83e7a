// Opening and closing a set, and the calls of the cached-image back end on an open set.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libblock/bd_thread_io.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libraid/libraid.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_io.h"

namespace {

void free_ctx(raid_ctx *ctx) {
    raid_locks_exit(ctx);
    str_vector_free(ctx->disk_list);
    os_free(ctx->zones);
    os_free(ctx->runs);
    os_free(ctx->tmp_buf);
    os_free(ctx->old_data);
    os_free(ctx->old_p);
    os_free(ctx->old_q);
    os_free(ctx->bounce);
    delete ctx;
}

const char *meta_text(const raid_ctx *ctx, char *buf, size_t size) {
    if (ctx->type != RAID_TYPE_MDADM) {
        snprintf(buf, size, "raw");
        return buf;
    }
    const char *v = "X";
    switch (ctx->meta) {
    case RAID_META_10:
        v = "1.0";
        break;
    case RAID_META_090:
        v = "0.90";
        break;
    case RAID_META_12:
        v = "1.2";
        break;
    case RAID_META_11:
        v = "1.1";
        break;
    default:
        break;
    }
    snprintf(buf, size, "mdadm_%s", v);
    return buf;
}

} // namespace

namespace {

// Opens the set; with join, the set's shared state too. A handle of its own for the set's
// background resync (within: the state of the set it resyncs) joins none, but reads the
// superblocks under that state's lock.
raid_ctx *open_set(raid_cfg *cfg, bool join, raid_set_state *within = nullptr) {
    if (!cfg) return nullptr;
    auto *ctx = new (std::nothrow) raid_ctx();
    if (!ctx) {
        VERR_SET(cfg->errp, VERR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    ctx->errp = cfg->errp;
    ctx->state = within;
    verr_info *errp = raid_errp(ctx);
    ctx->type = cfg->type;
    ctx->flags = cfg->flags & ~OS_O_TRUNC;
    ctx->level = RAID_LEVEL_NONE;
    if (cfg->type == RAID_TYPE_RAW) {
        ctx->level = cfg->level;
        ctx->layout = cfg->layout;
        ctx->chunk = cfg->chunk > 0 ? cfg->chunk / RAID_SECTOR_SIZE : RAID_DEFAULT_CHUNK_SECTORS;
    }
    ctx->ndisks = cfg->disk_list ? static_cast<int32_t>(cfg->disk_list->count) : 0;
    if (!cfg->disk_list) {
        VERR_SET(errp, VERR_GENERAL_FAILURE, "no disk list");
        free_ctx(ctx);
        return nullptr;
    }
    log_dbg(RAID_TAG, "type=%d level=%d layout=%d chunk=%d disks=%d flag=0x%x work_dir=[%s]",
            ctx->type, ctx->level, ctx->layout, ctx->chunk, ctx->ndisks, ctx->flags, cfg->work_dir);
    raid_ops_default(&cfg->ops);
    ctx->ops = cfg->ops;
    if (!cfg->work_dir[0] && !os_getcwd(cfg->work_dir, sizeof(cfg->work_dir))) cfg->work_dir[0] = 0;
    str_safecopy(ctx->work_dir, sizeof(ctx->work_dir), cfg->work_dir);
    ctx->disk_list = str_vector_new(STR_VECTOR_OWN);
    for (uint32_t i = 0; ctx->disk_list && i < cfg->disk_list->count; i++)
        if (str_vector_push_back(ctx->disk_list, cfg->disk_list->items[i]) < 0) {
            str_vector_free(ctx->disk_list);
            ctx->disk_list = nullptr;
        }
    if (!ctx->disk_list) {
        VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
        free_ctx(ctx);
        return nullptr;
    }
    // The set's identity ties its members' devices to it before the set's state is joined (and
    // a resync may start on them).
    int32_t rc = disk_array_create(ctx, cfg);
    if (rc == 0) {
        raid_locks_init(ctx);
        rc = raid_bind_members(ctx);
    }
    if (rc != 0 || (join && raid_state_open(ctx) != 0)) {
        log_dbg(RAID_TAG, "failed type=%d level=%d err=[%s]", ctx->type, ctx->level,
                verr_info_str(errp));
        raid_close(ctx);
        return nullptr;
    }
    raid_names names{};
    raid_info_names(ctx, &names);
    log_dbg(RAID_TAG, "type=%d level=%d sector=%d disks=%d blocks=%lld size=%lld (%s)", ctx->type,
            ctx->level, ctx->sector_size, ctx->ndisks, static_cast<long long>(ctx->raid_blocks),
            static_cast<long long>(raid_size(ctx)),
            raid_size_text(static_cast<uint64_t>(raid_size(ctx))).c_str());
    log_dbg(RAID_TAG, "type2=[%s] level2=[%s] chunk2=[%s]", names.meta, names.level,
            raid_size_text(static_cast<uint64_t>(ctx->chunk) * RAID_SECTOR_SIZE).c_str());
    raid_debug_dump_ctx(ctx, "raid_open_ok");
    return ctx;
}

} // namespace

raid_ctx *raid_open(raid_cfg *cfg) noexcept {
    return open_set(cfg, true);
}

raid_ctx *raid_open_resync_handle(raid_ctx *ctx) noexcept {
    raid_cfg cfg{};
    cfg.type = ctx->type;
    cfg.flags = ctx->flags;
    cfg.ops = ctx->ops;
    str_safecopy(cfg.work_dir, sizeof(cfg.work_dir), ctx->work_dir);
    cfg.disk_list = str_vector_new(STR_VECTOR_OWN);
    for (uint32_t i = 0; cfg.disk_list && ctx->disk_list && i < ctx->disk_list->count; i++)
        if (str_vector_push_back(cfg.disk_list, ctx->disk_list->items[i]) < 0) {
            raid_cfg_exit(&cfg);
            break;
        }
    if (!cfg.disk_list) {
        VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    verr_info err{};
    cfg.errp = &err;
    // The resync's members serve its own thread, past the open (and the connection) that
    // starts it: they keep no abort record of the opener's.
    raid_ctx *own = [&] {
        bd_open_user_scope detached(0);
        return open_set(&cfg, false, ctx->state);
    }();
    raid_cfg_exit(&cfg);
    if (!own) {
        verr_info_copy(raid_errp(ctx), &err);
        return nullptr;
    }
    // Its own error record from now on: the resync thread must not write into the opener's.
    own->errp = nullptr;
    own->err = err;
    return own;
}

int32_t raid_close(raid_ctx *ctx) noexcept {
    if (!ctx) return 0;
    log_dbg(RAID_TAG, "type=%d level=%d disks=%d raid_blocks=%lld", ctx->type, ctx->level,
            ctx->ndisks, static_cast<long long>(ctx->raid_blocks));
    raid_state_close(ctx);
    disk_array_close(ctx);
    free_ctx(ctx);
    return 0;
}

int32_t raid_info_names(raid_ctx *ctx, raid_names *out) noexcept {
    if (!ctx || !out) return -1;
    *out = raid_names{};
    meta_text(ctx, out->meta, sizeof(out->meta));
    char buf[RAID_LEVEL_NAME_SIZE];
    str_safecopy(out->level, sizeof(out->level),
                 raid_level_name(ctx->level, ctx->layout, buf, sizeof(buf)));
    out->chunk = ctx->chunk;
    out->ndisks = ctx->ndisks;
    out->size = static_cast<uint64_t>(raid_size(ctx));
    return 0;
}

int32_t raid_info_text(raid_ctx *ctx, char *out, size_t len) noexcept {
    if (!ctx || !out || !len) return -1;
    raid_names names{};
    raid_info_names(ctx, &names);
    return nothrow_or(-1, [&] {
        std::string chunk = raid_size_text(static_cast<uint64_t>(ctx->chunk) * RAID_SECTOR_SIZE);
        int n = snprintf(out, len, "%s %s chunk=%s disks=%d", names.meta, names.level,
                         chunk.c_str(), names.ndisks);
        return n < 0 ? -1 : 0;
    });
}

int64_t raid_size(raid_ctx *ctx) noexcept {
    return ctx ? static_cast<int64_t>(ctx->raid_blocks * static_cast<uint64_t>(ctx->sector_size))
               : -1;
}

int32_t raid_sector_size(raid_ctx *ctx) noexcept {
    return ctx ? ctx->sector_size : -1;
}

int32_t raid_members_sync(raid_ctx *ctx) noexcept {
    // A member whose sync fails may have lost what it took since its last sync (the kernel
    // drops the pages whose writeback failed and reports it once, so a later sync succeeds):
    // it leaves service as after a failed write, recorded faulty on the others.
    int32_t rc = 0;
    verr_info first; // filled before use (failure path only)
    for (int32_t i = 0; i < ctx->ndisks && i < RAID_MAX_DISKS; i++) {
        void *h = ctx->disk[i].h;
        if (!h || ctx->ops.sync(h) == 0) continue;
        verr_info_clear(raid_errp(ctx));
        ctx->ops.copy_error(h, raid_errp(ctx));
        if (!raid_errp(ctx)->code)
            VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR, "idx=%d sync failed", i);
        log_err(RAID_TAG, "raid%d sync failed, member out of service disk=%d: %s", ctx->level, i,
                verr_info_str(raid_errp(ctx)));
        if (rc == 0) first = *raid_errp(ctx);
        rc = -1;
        disk_array_fail_disk(ctx, i);
    }
    if (rc != 0) *raid_errp(ctx) = first;
    return rc;
}

int32_t raid_sync(raid_ctx *ctx) noexcept {
    if (!ctx) return -1;
    raid_state_follow(ctx);
    const bool member_failed = raid_members_sync(ctx) != 0;
    // A flush promises the writes before it to the next open, which would take in a member
    // that left service without its failure recorded.
    if (raid_state_losses_recorded(ctx) != 0) return -1;
    // As md, a set whose members in service still hold all of its data answers the flush once
    // a failed member is recorded out of service; a set without superblocks (or a handle
    // without the set's shared state) cannot record it, and reports the failure.
    if (member_failed && !ctx->state) return -1;
    return raid_check_data_in_service(ctx);
}
