// The "raid" back-end of kti projects ("raid_raw" and "raid_mdadm"): a RAID set whose members
// are opened through the block layer.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct conf_ctx;
struct kti_backend_ops;

const kti_backend_ops *kti_raid_backend() noexcept;
// Reads the set's configuration from a loaded project and opens the set. The handle, or NULL
// with errp filled.
void *kti_raid_open(conf_ctx *conf, const char *project_path, const char *type, uint32_t oflag,
                    uintptr_t user, verr_info *errp) noexcept;
