// Helpers shared by the set's opening and the superblock writer.
#pragma once

#include <cstdint>
#include <string>

#include "libraid/libraid.h"

// Opens a member string with the given operations: a relative path is joined to work_dir and
// a block device is opened exclusively by itself (the kernel's md driver or udev must not claim a
// member while the set uses it). The joined string goes to *path. NULL on failure (errp filled,
// "open [%s] error: %s" logged under caller with the string's secrets masked).
void *raid_open_member(const raid_ops &ops, const char *work_dir, const char *str, uint32_t flags,
                       const char *caller, std::string *path, verr_info *errp) noexcept;

// Opens the member of a slot of the set for ctx->disk[slot].h: as raid_open_member, but a block
// device is held exclusively by this process's claim on it (ctx->disk[slot].claim), so that the
// handles of one set in this process (connections, the resync) do not exclude one another while
// other processes stay out. Closed by raid_close_set_member.
void *raid_open_set_member(raid_ctx *ctx, int32_t slot, const char *caller, std::string *path,
                           verr_info *errp) noexcept;
// Closes the handle of a slot, if open, and releases its claim.
void raid_close_set_member(raid_ctx *ctx, int32_t slot) noexcept;
// Ties the claims of the set's members to the set (ctx->set_id): a device that serves another
// set of this process is refused, -1 with the error recorded.
int32_t raid_bind_members(raid_ctx *ctx) noexcept;

// Refuses a set whose open members include one device twice (by identity, whatever names list
// it), naming both: -1 with the error recorded.
int32_t raid_members_distinct(raid_ctx *ctx) noexcept;

// A member string as opened: a relative path joined to work_dir.
std::string raid_member_path(const char *work_dir, const char *str);
// The member string of a slot as listed ("" when there is none).
const char *raid_member_str(const raid_ctx *ctx, int32_t slot) noexcept;

// Replaces cfg->report_text with a copy of report (left NULL without memory).
void raid_report_set(raid_cfg *cfg, const std::string &report) noexcept;

// "1K", "64K", "1M" ... for a byte count (exact units only, else the plain number).
std::string raid_size_text(uint64_t bytes);
