// Member I/O in the set's 512-byte sectors: md roles to member slots, the data offset, and
// members with larger sectors through a bounce buffer for the partial head and tail.
#include <cstring>
#include <optional>

#include "libblock/sector_span.h"
#include "liblog/log2.h"
#include "libraid/libraid.h"
#include "libraid/raid_io.h"

namespace {

// One member access: slot, its sector ratio and the split of the request.
struct member_io {
    raid_ctx *ctx;
    const char *func;
    int32_t idx;    // as asked (role for md sets)
    int32_t slot;   // member slot
    uint64_t asked; // member sector as asked
    uint32_t count;
    uint64_t pos;  // 512-byte sector on the member, data offset included
    uint64_t byte; // pos in bytes
    int32_t ssize;
    int32_t ratio;
    uint32_t head, middle, tail;
};

// Resolves the slot and splits the request; -1 (recorded and logged) when the slot is unusable.
int32_t member_prepare(member_io *io) {
    raid_ctx *ctx = io->ctx;
    int32_t slot = io->idx;
    uint64_t pos = io->asked;
    if (ctx->type == RAID_TYPE_MDADM) {
        // Every member access checks the set's shared record of members out of service (one
        // atomic read while it is unchanged): a request that waited (for the resync, a stripe,
        // the marks) must not read or write a member that another handle took out meanwhile.
        raid_state_follow(ctx);
        slot = io->idx >= 0 && io->idx < RAID_MAX_DISKS ? ctx->disk[io->idx].map : -1;
        if (slot < 0 || slot >= RAID_MAX_DISKS) {
            log_err(RAID_TAG, "idx=%d missing mdadm member", io->idx);
            VERR_SET(raid_errp(ctx), VERR_IO_NO_SUCH_DEVICE, "idx=%d missing mdadm member",
                     io->idx);
            raid_debug_log_io_error(ctx, io->func, "map", io->idx, slot, io->asked, io->count,
                                    io->asked, 0, 0, 0, 0, 0, 0);
            return -1;
        }
        if (ctx->disk[io->idx].failed != RAID_DISK_OK) {
            VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR, "idx=%d member out of service", io->idx);
            return -1;
        }
    }
    io->slot = slot;
    io->pos = pos;
    if (slot < 0 || slot >= ctx->ndisks || slot >= RAID_MAX_DISKS || !ctx->disk[slot].h) {
        log_err(RAID_TAG, "idx=%d invalid disk", io->idx);
        VERR_SET(raid_errp(ctx), VERR_INVALID_HANDLE, "idx=%d invalid disk", io->idx);
        raid_debug_log_io_error(ctx, io->func, "validate", io->idx, slot, io->asked, io->count, pos,
                                0, 0, 0, 0, 0, 0);
        return -1;
    }
    // The member's data area (from its superblock for md sets) bounds every access, and its
    // byte positions are computed without wrapping: a position past it would land on the
    // superblock or beyond the member instead.
    const raid_disk &d = ctx->disk[slot];
    if (io->asked > d.blocks || io->count > d.blocks - io->asked ||
        io->count > UINT32_MAX / RAID_SECTOR_SIZE || __builtin_add_overflow(pos, d.offset, &pos) ||
        __builtin_mul_overflow(pos, uint64_t{RAID_SECTOR_SIZE}, &io->byte)) {
        log_err(RAID_TAG, "idx=%d sectors %llu+%u outside the member's data area", io->idx,
                static_cast<unsigned long long>(io->asked), io->count);
        VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER,
                 "idx=%d sectors %llu+%u outside the member's data area of %llu sectors", io->idx,
                 static_cast<unsigned long long>(io->asked), io->count,
                 static_cast<unsigned long long>(d.blocks));
        return -1;
    }
    io->pos = pos;
    int32_t ssize = ctx->disk[slot].sector_size;
    if (ssize <= 0) ssize = RAID_SECTOR_SIZE;
    if (ssize % RAID_SECTOR_SIZE != 0 || ssize > RAID_MAX_MEMBER_SECTOR) {
        VERR_SET(raid_errp(ctx), VERR_NOT_SUPPORTED, "idx=%d unsupported sector size %d", io->idx,
                 ssize);
        return -1;
    }
    io->ssize = ssize;
    io->ratio = ssize / RAID_SECTOR_SIZE;
    // The split in the set's sectors, for the failure log.
    const span_parts parts = span_split(pos, io->count, static_cast<uint32_t>(io->ratio));
    io->head = parts.head;
    io->middle = parts.middle;
    io->tail = parts.tail;
    return 0;
}

// Checks one member call's result; records and logs the failure.
int32_t member_result(member_io *io, const char *stage, bool writing, int32_t got, uint32_t want,
                      int64_t off) {
    raid_ctx *ctx = io->ctx;
    if (got == static_cast<int32_t>(want)) return 0;
    if (got < 0) {
        ctx->ops.copy_error(ctx->disk[io->slot].h, raid_errp(ctx));
    } else {
        VERR_SET(raid_errp(ctx), VERR_DEV_IO_ERROR,
                 writing ? "partial write: expected %d bytes, got %d bytes"
                         : "partial read: expected %d bytes, got %d bytes",
                 static_cast<int>(want), got);
    }
    raid_debug_log_io_error(ctx, io->func, stage, io->idx, io->slot, io->asked, io->count, io->pos,
                            io->ssize, io->ratio, static_cast<int32_t>(io->head),
                            static_cast<int32_t>(io->middle), static_cast<int32_t>(io->tail), off);
    return -1;
}

uint8_t *bounce(raid_ctx *ctx) {
    return raid_scratch(ctx, &ctx->bounce, &ctx->bounce_size, RAID_MAX_MEMBER_SECTOR);
}

} // namespace

namespace {

// The member's bytes of the request, in its own sectors.
span_req member_span(const member_io &io) {
    return {io.byte, io.count * RAID_SECTOR_SIZE, static_cast<uint32_t>(io.ssize), SPAN_NO_END};
}

const char *read_stage(span_step step) {
    switch (step) {
    case span_step::head:
        return "head";
    case span_step::middle:
        return "middle";
    case span_step::short_last:
    case span_step::tail:
        break;
    }
    return "tail";
}

} // namespace

int32_t disk_array_read(raid_ctx *ctx, int32_t slot, uint64_t member_sector, void *buf,
                        uint32_t count) noexcept {
    member_io io{ctx, "disk_array_read", slot, -1, member_sector, count, 0, 0, 0, 0, 0, 0, 0};
    if (member_prepare(&io) < 0) return -1;
    void *h = ctx->disk[io.slot].h;
    uint8_t *b = io.ratio > 1 ? bounce(ctx) : nullptr;
    if (io.ratio > 1 && !b) return -1;
    auto rd = [&io, h](span_step step, uint64_t at, uint8_t *to, uint32_t n, uint32_t) {
        const auto off = static_cast<int64_t>(at);
        return member_result(&io, read_stage(step), false, io.ctx->ops.pread(h, to, n, off), n,
                             off);
    };
    return span_read(member_span(io), static_cast<uint8_t *>(buf), b, rd) < 0 ? -1 : 0;
}

int32_t disk_array_write(raid_ctx *ctx, int32_t slot, uint64_t member_sector, const void *buf,
                         uint32_t count) noexcept {
    member_io io{ctx, "disk_array_write", slot, -1, member_sector, count, 0, 0, 0, 0, 0, 0, 0};
    if (member_prepare(&io) < 0) return -1;
    void *h = ctx->disk[io.slot].h;
    uint8_t *b = io.ratio > 1 ? bounce(ctx) : nullptr;
    if (io.ratio > 1 && !b) return -1;
    auto rd = [&io, h](span_step step, uint64_t at, uint8_t *to, uint32_t n, uint32_t) {
        const auto off = static_cast<int64_t>(at);
        const char *stage = step == span_step::head ? "head-read" : "tail-read";
        return member_result(&io, stage, false, io.ctx->ops.pread(h, to, n, off), n, off);
    };
    // Whole member sectors wait for patches of them by other opens of the set; a patch's own
    // write-back does not.
    auto wr = [&io, h](span_step step, uint64_t at, const uint8_t *from, uint32_t n) {
        const auto off = static_cast<int64_t>(at);
        const char *stage = step == span_step::head     ? "head-write"
                            : step == span_step::middle ? "middle"
                                                        : "tail-write";
        std::optional<bd_whole_write> guard;
        if (span_step_whole(step)) guard.emplace(io.ctx->member_locks[io.slot], at, n);
        return member_result(&io, stage, true, io.ctx->ops.pwrite(h, from, n, off), n, off);
    };
    // A member sector larger than the set's is patched under the locks of its bytes on the
    // member.
    auto lock = [&io](uint64_t at) {
        return bd_patch_lock(io.ctx->member_locks[io.slot], at, static_cast<uint32_t>(io.ssize));
    };
    return span_write(member_span(io), static_cast<const uint8_t *>(buf), b, rd, wr, lock) < 0 ? -1
                                                                                               : 0;
}
