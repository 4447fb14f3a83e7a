// Handles of one md set share one assembly: the members the first handle took in. Another
// handle must have opened the same devices in the roles in service (copies of a set's members,
// the same uuid on other devices, would otherwise share one record of marks that covers only
// one of them), and leaves out the roles out of service.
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

// The member of each role as listed, masked for messages ("" for an absent role).
std::vector<std::string> role_shown(const raid_ctx *ctx) {
    std::vector<std::string> shown_by_role;
    for (int32_t r = 0; r < ctx->ndisks; r++) {
        const int32_t slot = ctx->disk[r].map;
        char shown[URL_BUF_SIZE];
        shown_by_role.emplace_back(slot < 0 || slot >= RAID_MAX_DISKS || !ctx->disk[slot].h
                                       ? ""
                                       : raid_safe_name(raid_member_str(ctx, slot), shown));
    }
    return shown_by_role;
}

// The present members in role order, masked for messages.
std::string members_shown(const raid_ctx *ctx) {
    std::string text;
    for (const std::string &m : role_shown(ctx)) {
        if (m.empty()) continue;
        if (!text.empty()) text += ", ";
        text += m;
    }
    return text;
}

} // namespace

int32_t raid_set_check_members(raid_ctx *ctx, raid_set_state *st) {
    if (st->member_ids.empty()) return 0;
    std::vector<std::string> ids = member_ids(ctx);
    for (size_t r = 0; r < ids.size() && r < st->member_ids.size() && r < st->lost.size(); r++) {
        // A role out of service in the assembly is left out by this handle too.
        if (st->lost[r] || ids[r] == st->member_ids[r]) continue;
        if (ids[r].empty()) {
            // Served without it, this handle would write beside the handles that write that
            // member, which would then hold data the set's other members never saw.
            VERR_SET(raid_errp(ctx), VERR_RESOURCE_BUSY,
                     "md set %s is open with member [%s] in service in role %zu, which this "
                     "project does not have (missing or out of date): a set is assembled once, "
                     "and is not opened without a member its open handles use",
                     raid_set_uuid_text(ctx).c_str(), st->role_shown[r].c_str(), r);
        } else {
            VERR_SET(raid_errp(ctx), VERR_RESOURCE_BUSY,
                     "md set %s is already open with members [%s]; members [%s] carry the same "
                     "set uuid: one of them is a copy and is not opened at the same time",
                     raid_set_uuid_text(ctx).c_str(), st->members_shown.c_str(),
                     members_shown(ctx).c_str());
        }
        log_err(RAID_TAG, "%s", verr_info_str(raid_errp(ctx)));
        return -1;
    }
    return 0;
}

void raid_set_record_members(raid_ctx *ctx, raid_set_state *st) {
    if (!st->member_ids.empty()) return;
    st->member_ids = member_ids(ctx);
    st->members_shown = members_shown(ctx);
    st->role_shown = role_shown(ctx);
    // A role missing from the assembly is out of service for every handle: each leaves its
    // member out, and the first write records it faulty on the members in service.
    bool lost = false;
    for (size_t r = 0; r < st->member_ids.size() && r < st->lost.size(); r++) {
        if (!st->member_ids[r].empty() || st->lost[r]) continue;
        st->lost.set(r);
        lost = true;
    }
    if (!lost) return;
    st->missing_unrecorded.store(true, std::memory_order_release);
    st->lost_gen.fetch_add(1, std::memory_order_release);
}
