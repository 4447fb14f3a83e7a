// Reads and writes of an open set by level: range checks, the run list, scratch buffers, and
// byte ranges for the image back-end.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "libblock/sector_span.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"

namespace {

constexpr uint32_t RUNS_INITIAL = 16;
constexpr const char *WRITE_FUNC = "raid_write"; // the write logs under its historic name
constexpr uint32_t MAX_BYTES = INT32_MAX;        // results are lengths in an int32_t

} // namespace

bool raid_role_ok(const raid_ctx *ctx, int32_t role) noexcept {
    if (role < 0 || role >= ctx->ndisks || role >= RAID_MAX_DISKS) return false;
    const int32_t slot = ctx->disk[role].map;
    if (slot < 0 || slot >= RAID_MAX_DISKS) return false;
    return ctx->disk[role].failed == RAID_DISK_OK && ctx->disk[slot].h != nullptr;
}

uint64_t raid_role_blocks(const raid_ctx *ctx, int32_t role) noexcept {
    if (role < 0 || role >= RAID_MAX_DISKS) return 0;
    const int32_t slot = ctx->disk[role].map;
    if (slot < 0 || slot >= RAID_MAX_DISKS) return 0;
    return ctx->disk[slot].blocks;
}

int32_t raid_failed_count(const raid_ctx *ctx) noexcept {
    int32_t n = 0;
    for (int32_t r = 0; r < ctx->ndisks && r < RAID_MAX_DISKS; r++)
        if (!raid_role_ok(ctx, r)) n++;
    return n;
}

int32_t raid_check_data_in_service(raid_ctx *ctx) noexcept {
    const int32_t failed = raid_failed_count(ctx);
    if (failed == 0) return 0;
    bool whole = false;
    switch (ctx->level) {
    case RAID_LEVEL_1:
        whole = failed < ctx->ndisks;
        break;
    case RAID_LEVEL_4:
    case RAID_LEVEL_5:
        whole = failed <= 1;
        break;
    case RAID_LEVEL_6:
        whole = failed <= 2;
        break;
    case RAID_LEVEL_10:
        whole = raid10_copies_in_service(ctx);
        break;
    default:
        break;
    }
    if (whole) return 0;
    VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
             "raid%d lost data: %d of its %d members are out of service", ctx->level, failed,
             ctx->ndisks);
    return -1;
}

void raid_role_fail(raid_ctx *ctx, int32_t role) noexcept {
    if (role < 0 || role >= RAID_MAX_DISKS) return;
    const int32_t slot = ctx->disk[role].map;
    log_err(RAID_TAG, "write failed, member out of service idx=%d disk=%d", role, slot);
    if (slot >= 0 && slot < RAID_MAX_DISKS && ctx->disk[slot].h) {
        // Closing keeps the member out of every later read until it is recovered; the set's
        // error record keeps the write's own error.
        verr_info keep = *raid_errp(ctx);
        disk_array_fail_disk(ctx, slot);
        *raid_errp(ctx) = keep;
    }
    ctx->disk[role].failed = RAID_DISK_FAILED;
}

void raid_runs_reset(raid_ctx *ctx) noexcept {
    ctx->nruns = 0;
}

int32_t raid_run_add(raid_ctx *ctx, int32_t disk, uint64_t block, uint64_t lba, uint32_t count,
                     uint32_t buf_off, int32_t disk2, int32_t disk3) noexcept {
    if (ctx->nruns > 0) {
        raid_io_run &last = ctx->runs[ctx->nruns - 1];
        if (last.disk == disk && last.disk2 == disk2 && last.disk3 == disk3 &&
            last.block + last.count == block && last.lba + last.count == lba) {
            last.count += count;
            return 0;
        }
    }
    if (ctx->nruns == ctx->runs_cap) {
        const uint32_t cap = ctx->runs_cap ? ctx->runs_cap * 2 : RUNS_INITIAL;
        auto *grown = static_cast<raid_io_run *>(os_realloc(ctx->runs, cap * sizeof(raid_io_run)));
        if (!grown) {
            VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "run list of %u runs", cap);
            return -1;
        }
        ctx->runs = grown;
        ctx->runs_cap = cap;
    }
    ctx->runs[ctx->nruns++] = {disk, block, lba, count, buf_off, disk2, disk3};
    return 0;
}

int32_t raid_runs_check(raid_ctx *ctx) noexcept {
    for (uint32_t i = 0; i < ctx->nruns; i++) {
        const raid_io_run &run = ctx->runs[i];
        for (int32_t role : {run.disk, run.disk2, run.disk3}) {
            if (role < 0 || !raid_role_ok(ctx, role)) continue;
            const uint64_t blocks = raid_role_blocks(ctx, role);
            if (run.block > blocks || blocks - run.block < run.count) {
                VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER,
                         "run beyond member idx=%d lba=%llu block=%llu count=%u blocks=%llu", role,
                         static_cast<unsigned long long>(run.lba),
                         static_cast<unsigned long long>(run.block), run.count,
                         static_cast<unsigned long long>(blocks));
                return -1;
            }
        }
    }
    return 0;
}

void raid_locks_init(raid_ctx *ctx) noexcept {
    if (!ctx->ops.dev_id) return;
    bd_dev_id members[RAID_MAX_DISKS] = {};
    bool named = ctx->type == RAID_TYPE_MDADM;
    for (int32_t slot = 0; slot < ctx->ndisks && slot < RAID_MAX_DISKS; slot++) {
        raid_disk &d = ctx->disk[slot];
        bd_dev_id &id = members[slot];
        if (!d.h || ctx->ops.dev_id(d.h, &id) < 0 || !bd_dev_id_valid(id)) {
            id = bd_dev_id{};
            continue;
        }
        named = true;
        // The set patches member sectors larger than its own under the member's locks.
        if (d.sector_size > RAID_SECTOR_SIZE) ctx->member_locks[slot] = bd_lock_tab_get(id);
    }
    if (!named) return;
    ctx->set_id = raid_set_id_join(ctx, members);
    ctx->id = bd_dev_id_derive(ctx->set_id, BD_ID_TAG_SET);
    ctx->set_locks = bd_lock_tab_get(ctx->id);
    ctx->stripe_locks = bd_lock_tab_get(bd_dev_id_derive(ctx->set_id, BD_ID_TAG_STRIPES));
}

void raid_locks_exit(raid_ctx *ctx) noexcept {
    raid_set_id_leave(ctx, ctx->set_id);
    ctx->set_id = bd_dev_id{};
    bd_lock_tab_put(ctx->stripe_locks);
    bd_lock_tab_put(ctx->set_locks);
    ctx->stripe_locks = ctx->set_locks = nullptr;
    for (bd_lock_tab *&t : ctx->member_locks) {
        bd_lock_tab_put(t);
        t = nullptr;
    }
}

namespace {

uint64_t stripe_of(const raid_ctx *ctx, uint64_t member_sector) {
    return ctx->chunk > 0 ? member_sector / static_cast<uint64_t>(ctx->chunk) : 0;
}

} // namespace

raid_stripe_lock::raid_stripe_lock(raid_ctx *ctx, const raid_io_run &run) noexcept
    : held(ctx->stripe_locks, stripe_of(ctx, run.block),
           stripe_of(ctx, run.block + (run.count ? run.count - 1 : 0))) {}

int32_t raid_dev_id(raid_ctx *ctx, bd_dev_id *out) noexcept {
    if (!ctx || !bd_dev_id_valid(ctx->id)) return -1;
    *out = ctx->id;
    return 0;
}

int32_t raid_range_check(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept {
    if (count > MAX_BYTES / RAID_SECTOR_SIZE) {
        VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "count=%u too large", count);
        return -1;
    }
    if (set_sector > ctx->raid_blocks || ctx->raid_blocks - set_sector < count) {
        VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER,
                 "lba=%llu count=%u beyond the set's %llu sectors",
                 static_cast<unsigned long long>(set_sector), count,
                 static_cast<unsigned long long>(ctx->raid_blocks));
        return -1;
    }
    return 0;
}

uint8_t *raid_scratch(raid_ctx *ctx, uint8_t **buf, size_t *cur, size_t size) noexcept {
    if (*buf && *cur >= size) return *buf;
    auto *grown = static_cast<uint8_t *>(os_realloc(*buf, size));
    if (!grown) {
        VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "scratch buffer of %zu bytes", size);
        return nullptr;
    }
    *buf = grown;
    *cur = size;
    return grown;
}

void raid_xor(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t a, b;
        memcpy(&a, dst + i, sizeof a);
        memcpy(&b, src + i, sizeof b);
        a ^= b;
        memcpy(dst + i, &a, sizeof a);
    }
    for (; i < n; i++)
        dst[i] ^= src[i];
}

namespace {

// The read and write of each level.
struct level_io {
    int32_t level;
    int32_t (*read)(raid_ctx *, uint64_t, void *, uint32_t) noexcept;
    int32_t (*write)(raid_ctx *, uint64_t, const void *, uint32_t) noexcept;
};

constexpr level_io LEVEL_IO[] = {
    {RAID_LEVEL_JBOD, raid_read_jbod, raid_write_jbod},
    {RAID_LEVEL_0, raid_read_0, raid_write_0},
    {RAID_LEVEL_1, raid_read_1, raid_write_1},
    {RAID_LEVEL_10, raid_read_10, raid_write_10},
    {RAID_LEVEL_4, raid_read_45, raid_write_45},
    {RAID_LEVEL_5, raid_read_45, raid_write_45},
    {RAID_LEVEL_6, raid_read_6, raid_write_6},
};

// The level's operations after the range check; NULL with the error set.
const level_io *checked_level_io(raid_ctx *ctx, uint64_t set_sector, uint32_t count) {
    if (raid_range_check(ctx, set_sector, count) != 0) return nullptr;
    for (const level_io &l : LEVEL_IO)
        if (l.level == ctx->level) return &l;
    VERR_SET(raid_errp(ctx), VERR_NOT_SUPPORTED, "unknown raid level=%d", ctx->level);
    return nullptr;
}

} // namespace

int32_t raid_read(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept {
    if (count == 0) return 0;
    raid_state_follow(ctx);
    const level_io *io = checked_level_io(ctx, set_sector, count);
    if (!io || io->read(ctx, set_sector, buf, count) < 0) {
        log_err(RAID_TAG, "failed level=%d lba=%lld size=%d err=%s", ctx->level,
                static_cast<long long>(set_sector), static_cast<int>(count),
                verr_info_str(raid_errp(ctx)));
        raid_debug_dump_ctx(ctx, "raid_read_err");
        return -1;
    }
    return 0;
}

namespace {

// Levels 4, 5 and 6 take no write with a member out of service: a set that lost data answers
// an I/O error, as its reads do; one merely degraded refuses the write, with an I/O error too
// (the request is sound, the set cannot take it). -1 (error recorded).
int32_t refuse_degraded_write(raid_ctx *ctx) {
    if (!raid_parity_level(ctx->level)) return 0;
    const int32_t missing = raid_failed_count(ctx);
    if (missing == 0) return 0;
    if (raid_check_data_in_service(ctx) != 0) return -1;
    log2_print(nullptr, LOG2_DBG, RAID_TAG, __FILE__, __LINE__, WRITE_FUNC,
               "raid%d degraded write rejected, missing disks=%d", ctx->level, missing);
    VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
             "raid%d degraded write not supported, missing disks=%d", ctx->level, missing);
    return -1;
}

// A member that another handle took out while this one waited for the marks (its superblock
// refused them, or a write or flush failed there) is out here too before any byte is written.
int32_t follow_after_marks(raid_ctx *ctx) {
    raid_state_follow(ctx);
    return refuse_degraded_write(ctx);
}

// Whether members in service still hold the write just made, by the set's shared record:
// another handle may have taken out a member while it took the write, and the write's own
// failures the rest. Members only leave service and each level writes every member in service
// it maps the write to, so a member in service now took it. A mirror holds it while any member
// is in service; a parity set (which takes no write with a member out, and fails one a member
// did not take) while the members out can be rebuilt; the levels that plan runs while each run
// keeps a copy in service. 0, or -1 with an I/O error recorded.
int32_t write_held(raid_ctx *ctx, uint64_t set_sector) {
    raid_state_follow(ctx);
    if (raid_failed_count(ctx) == 0) return 0;
    if (ctx->level == RAID_LEVEL_1 || raid_parity_level(ctx->level))
        return raid_check_data_in_service(ctx);
    bool held = true;
    if (ctx->level == RAID_LEVEL_10)
        held = raid10_runs_held(ctx);
    else
        for (uint32_t i = 0; i < ctx->nruns && held; i++)
            held = raid_role_ok(ctx, ctx->runs[i].disk);
    if (held) return 0;
    VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
             "raid%d lba=%llu: no member in service holds the write", ctx->level,
             static_cast<unsigned long long>(set_sector));
    return -1;
}

} // namespace

int32_t raid_check_write_state(raid_ctx *ctx, uint64_t set_sector, uint32_t count,
                               const void *buf) noexcept {
    if (count == 0) return 0;
    raid_state_follow(ctx);
    if (refuse_degraded_write(ctx) != 0) return -1;
    const level_io *io = checked_level_io(ctx, set_sector, count);
    // Copies the background resync has not reached yet are written under its units, so that
    // it never writes back a copy it read before this write.
    std::optional<bd_unit_lock> resync_hold;
    if (io && !raid_parity_level(ctx->level) && !raid_state_in_line(ctx, set_sector + count))
        resync_hold.emplace(ctx->stripe_locks, raid_resync_unit(set_sector),
                            raid_resync_unit(set_sector + count - 1));
    // md marks the set active on its members before the first write after an open; a write
    // that fails on a member keeps it from being marked clean again. A copy that failed is
    // answered only once its member is recorded out of service: else the next open would take
    // that member in and its resync might copy the old data over the write. Members checked
    // before their write may leave service in another handle during it: the write is answered
    // by what the set's record says after it.
    bool member_failed = false;
    if (!io || raid_state_before_write(ctx, set_sector) != 0 || follow_after_marks(ctx) != 0 ||
        (member_failed = io->write(ctx, set_sector, buf, count) < 0 ||
                         write_held(ctx, set_sector) != 0 ||
                         raid_state_losses_recorded(ctx) != 0)) {
        if (member_failed) raid_state_write_failed(ctx);
        log2_print(nullptr, LOG2_ERR, RAID_TAG, __FILE__, __LINE__, WRITE_FUNC,
                   "failed level=%d lba=%lld size=%d err=%s", ctx->level,
                   static_cast<long long>(set_sector), static_cast<int>(count),
                   verr_info_str(raid_errp(ctx)));
        raid_debug_dump_ctx(ctx, "raid_write_err");
        return -1;
    }
    return 0;
}

namespace {

// A byte range of the set, checked; -1 (error recorded) when it cannot be one.
int32_t byte_range_check(raid_ctx *ctx, uint32_t len, int64_t offset) {
    if (len > MAX_BYTES) {
        VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "length %u too large", len);
        return -1;
    }
    if (offset < 0) {
        VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER, "negative offset %lld",
                 static_cast<long long>(offset));
        return -1;
    }
    return 0;
}

int32_t read_bytes(raid_ctx *ctx, uint64_t at, uint8_t *to, uint32_t n) {
    return raid_read(ctx, at / RAID_SECTOR_SIZE, to, n / RAID_SECTOR_SIZE);
}

} // namespace

int32_t raid_pread(raid_ctx *ctx, void *buf, uint32_t len, int64_t offset) noexcept {
    if (byte_range_check(ctx, len, offset) < 0) return -1;
    uint8_t one[RAID_SECTOR_SIZE];
    auto rd = [ctx](span_step, uint64_t at, uint8_t *to, uint32_t n, uint32_t) {
        return read_bytes(ctx, at, to, n);
    };
    const span_req req{static_cast<uint64_t>(offset), len, RAID_SECTOR_SIZE, SPAN_NO_END};
    return span_read(req, static_cast<uint8_t *>(buf), one, rd) < 0 ? -1
                                                                    : static_cast<int32_t>(len);
}

int32_t raid_pwrite(raid_ctx *ctx, const void *buf, uint32_t len, int64_t offset) noexcept {
    if (byte_range_check(ctx, len, offset) < 0) return -1;
    uint8_t one[RAID_SECTOR_SIZE];
    auto rd = [ctx](span_step, uint64_t at, uint8_t *to, uint32_t n, uint32_t) {
        return read_bytes(ctx, at, to, n);
    };
    // Whole sectors wait for patches of them by other opens of the set; a patch's own
    // write-back does not.
    auto wr = [ctx](span_step step, uint64_t at, const uint8_t *from, uint32_t n) {
        std::optional<bd_whole_write> guard;
        if (span_step_whole(step)) guard.emplace(ctx->set_locks, at, n);
        return raid_check_write_state(ctx, at / RAID_SECTOR_SIZE, n / RAID_SECTOR_SIZE, from);
    };
    // A partial sector is patched under the set's sector lock, as the block layer patches the
    // set's sectors for its handles.
    auto lock = [ctx](uint64_t at) { return bd_patch_lock(ctx->set_locks, at, RAID_SECTOR_SIZE); };
    const span_req req{static_cast<uint64_t>(offset), len, RAID_SECTOR_SIZE, SPAN_NO_END};
    return span_write(req, static_cast<const uint8_t *>(buf), one, rd, wr, lock) < 0
               ? -1
               : static_cast<int32_t>(len);
}
