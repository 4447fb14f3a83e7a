// A set lists each of its members once. One device listed twice (by one name, or by two names
// of one device such as a node and a link to it) would be read and written as two members, and
// an md set would take it as one member plus a missing one whose real device is then recorded
// faulty at the first write.
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/utils/url_parser.h"
#include "libraid/raid_internal.h"

namespace {

// What the open member of a slot is: its device identity where the member operations or the
// file system give one, else the string it was opened by.
std::string member_identity(const raid_ctx *ctx, int32_t slot) {
    const raid_disk &d = ctx->disk[slot];
    bd_dev_id id{};
    if (!ctx->ops.dev_id || ctx->ops.dev_id(d.h, &id) != 0 || !bd_dev_id_valid(id)) {
        os_file_stat st{};
        const std::string path = raid_member_path(ctx->work_dir, raid_member_str(ctx, slot));
        if (os_stat(path.c_str(), &st) != 0) return "path " + path;
        id = bd_dev_id_of_stat(st);
    }
    return "id " + std::to_string(id.space) + ":" + std::to_string(id.a) + ":" +
           std::to_string(id.b);
}

} // namespace

int32_t raid_members_distinct(raid_ctx *ctx) noexcept {
    return nothrow_or_else(
        [&] {
            std::vector<std::string> ids(RAID_MAX_DISKS);
            for (int32_t i = 0; i < ctx->ndisks && i < RAID_MAX_DISKS; i++) {
                if (!ctx->disk[i].h) continue;
                ids[static_cast<size_t>(i)] = member_identity(ctx, i);
                for (int32_t j = 0; j < i; j++) {
                    if (ids[static_cast<size_t>(j)] != ids[static_cast<size_t>(i)]) continue;
                    char first[URL_BUF_SIZE], second[URL_BUF_SIZE];
                    VERR_SET(raid_errp(ctx), VERR_INVALID_PARAMETER,
                             "member %d [%s] and member %d [%s] are one device: a set lists each "
                             "of its members once",
                             j, raid_safe_name(raid_member_str(ctx, j), first), i,
                             raid_safe_name(raid_member_str(ctx, i), second));
                    log_err(RAID_TAG, "%s", verr_info_str(raid_errp(ctx)));
                    return -1;
                }
            }
            return 0;
        },
        [&] {
            VERR_SET(raid_errp(ctx), VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}
