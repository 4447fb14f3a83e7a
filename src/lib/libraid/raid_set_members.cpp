// Handles of one md set opened at once must have opened the same members: copies of a set's
// members (the same uuid, other devices) would otherwise share one record of marks that covers
// only one of them.
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/utils/url_parser.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_set_state.h"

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

} // namespace

int32_t raid_set_check_members(raid_ctx *ctx, raid_set_state *st) {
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
                 raid_set_uuid_text(ctx).c_str(), st->members_shown.c_str(),
                 members_shown(ctx).c_str());
        log_err(RAID_TAG, "%s", verr_info_str(raid_errp(ctx)));
        return -1;
    }
    return 0;
}
