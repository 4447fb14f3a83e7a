// Opening one member: the work directory, exclusive opens of block devices (by themselves, or
// under this process's claim for the members of its sets), masked logging.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_member_claim.h"

// A null string is shown as empty; the masked text goes into out, which every caller here sizes at
// URL_BUF_SIZE.
const char *raid_safe_name(const char *str, char *out) noexcept {
    return url_hide_secret(str ? str : "", out);
}

// Gives "" for a missing list, a slot out of range or a null entry, so its result can always be
// passed to path, stat and message code.
const char *raid_member_str(const raid_ctx *ctx, int32_t slot) noexcept {
    if (!ctx->disk_list || slot < 0 || static_cast<uint32_t>(slot) >= ctx->disk_list->count)
        return "";
    return ctx->disk_list->items[slot] ? ctx->disk_list->items[slot] : "";
}

// Only a relative string without a URL scheme is joined to a non-empty work_dir, with one slash
// between them: "d/m" under "/w" or "/w/" gives "/w/d/m". Absolute paths and URLs come back
// unchanged.
std::string raid_member_path(const char *work_dir, const char *str) {
    std::string full = str;
    if (work_dir && *work_dir && path_is_relative(str) && url_has_no_scheme(str)) {
        full = work_dir;
        if (full.back() != '/') full += '/';
        full += str;
    }
    return full;
}

namespace {

// Opens a member; a block device exclusively, either by itself (no claim asked for) or under
// this process's claim on it (*claim, released by the caller after the handle's close).
void *open_member(const raid_ops &ops, const char *work_dir, const char *str, uint32_t flags,
                  const char *caller, std::string *path, raid_claim **claim, verr_info *errp) {
    // An allocation failure in the path or log buffer becomes VERR_NO_MEMORY and a null handle,
    // keeping the callers noexcept.
    return nothrow_or_else(
        [&]() -> void * {
            std::string full = raid_member_path(work_dir, str);
            if (path) *path = full;
            void *h = nullptr;
            // Without a claim, the open itself is exclusive, and only for a block device. Regular
            // files, and names that fail stat, are opened with the flags as given.
            if (!claim) {
                os_file_stat st{};
                if (os_stat(full.c_str(), &st) == 0 && S_ISBLK(st.mode)) flags |= OS_O_EXCL;
                h = ops.open(full.c_str(), flags, 0, errp);
            } else if (raid_claim_get(full.c_str(), claim, errp) == 0) {
                h = ops.open(full.c_str(), flags, 0, errp);
                if (!h) {
                    raid_claim_put(*claim);
                    *claim = nullptr;
                }
            }
            if (!h) {
                // On the heap: a frame the member's open (a set again, perhaps) nests under.
                std::vector<char> shown(URL_BUF_SIZE);
                log_dbg(RAID_TAG, "%s: open [%s] error: %s", caller,
                        raid_safe_name(full.c_str(), shown.data()), verr_info_str(errp));
            }
            return h;
        },
        [&]() -> void * {
            VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
            return nullptr;
        });
}

} // namespace

void *raid_open_member(const raid_ops &ops, const char *work_dir, const char *str, uint32_t flags,
                       const char *caller, std::string *path, verr_info *errp) noexcept {
    return open_member(ops, work_dir, str, flags, caller, path, nullptr, errp);
}

void *raid_open_set_member(raid_ctx *ctx, int32_t slot, const char *caller, std::string *path,
                           verr_info *errp) noexcept {
    // Any claim the slot still holds is released first, so reopening a slot does not count the
    // device twice. The caller keeps slot in range.
    raid_disk &d = ctx->disk[slot];
    raid_claim_put(d.claim);
    d.claim = nullptr;
    return open_member(ctx->ops, ctx->work_dir, raid_member_str(ctx, slot), ctx->flags, caller,
                       path, &d.claim, errp);
}

// The handle is closed before the claim is released, so the exclusive handle outlives every member
// open that counts on it.
void raid_close_set_member(raid_ctx *ctx, int32_t slot) noexcept {
    raid_disk &d = ctx->disk[slot];
    if (d.h) ctx->ops.close(d.h);
    d.h = nullptr;
    raid_claim_put(d.claim);
    d.claim = nullptr;
}

// Slots without a claim are skipped: they are not block devices, or are not open. The first member
// already serving another set stops the walk with -1, leaving the error in the set's record.
int32_t raid_bind_members(raid_ctx *ctx) noexcept {
    for (int32_t i = 0; i < ctx->ndisks && i < RAID_MAX_DISKS; i++) {
        char shown[URL_BUF_SIZE];
        if (ctx->disk[i].claim &&
            raid_claim_bind(ctx->disk[i].claim, ctx->set_id,
                            raid_safe_name(raid_member_str(ctx, i), shown), raid_errp(ctx)) != 0) {
            log_err(RAID_TAG, "%s", verr_info_str(raid_errp(ctx)));
            return -1;
        }
    }
    return 0;
}

// Divides by 1024 only while the division is exact, up to T. For example, 3145728 gives "3M", 1536
// gives "1536" and 0 gives "0".
std::string raid_size_text(uint64_t bytes) {
    static const char *const units[] = {"", "K", "M", "G", "T"};
    size_t u = 0;
    while (u + 1 < sizeof(units) / sizeof(units[0]) && bytes && bytes % 1024 == 0) {
        bytes /= 1024;
        u++;
    }
    return std::to_string(bytes) + units[u];
}
