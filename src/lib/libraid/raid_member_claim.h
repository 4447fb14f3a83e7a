// This process's exclusive hold on the block devices that are members of its open sets. The
// kernel's md driver, a mount or another program must not take a member while a set uses it,
// so the device is held open exclusively; but every handle of one set (each connection's, the
// background resync's) opens the same members, and a second exclusive open of this process
// would be refused like anyone else's. So one exclusive handle per device holds the device for
// the whole process, counted by the member opens that need it, and the members themselves are
// opened without exclusion under it. A device serves one set of this process at a time.
#pragma once

#include <cstdint>

#include "libblock/bd_lock.h"
#include "libpal/comm/verr.h"

struct raid_claim;

// Claims the block device at path, or counts one more member open under this process's claim
// on it. 0 with *out NULL when path names no block device (nothing to hold); 0 with *out set
// (released by raid_claim_put); -1 with errp filled when the device cannot be held, such as
// when another process, a mount or the md driver holds it.
int32_t raid_claim_get(const char *path, raid_claim **out, verr_info *errp) noexcept;
// Ties the claim to the set that opened the member (its identity, raid_set_id_join): 0 when the
// claim was free or serves that set already, -1 with errp filled when it serves another set.
// name is the member as shown in the message.
int32_t raid_claim_bind(raid_claim *claim, const bd_dev_id &set, const char *name,
                        verr_info *errp) noexcept;
// Counts a member open out; the device is let go with the last one. NULL is ignored.
void raid_claim_put(raid_claim *claim) noexcept;
