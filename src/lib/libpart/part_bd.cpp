// Registers the volume reader of this library with the block layer, which asks it for the
// window of a device string with "vol_idx". The registration runs at start-up wherever this
// library is linked: its link interface names part_bd_registered, which pulls this file in.
#include "libblock/bd_deps.h"
#include "libpart/part.h"

namespace {

int32_t part_bd_get_vol(const char *str, int32_t vol_idx, uint64_t *start, uint64_t *size,
                        char *err_text) noexcept {
    part_vol vol{};
    if (libpart_get_vol(str, vol_idx, &vol, err_text) != 0) return -1;
    *start = vol.start;
    *size = vol.size;
    return 0;
}

} // namespace

extern const bool part_bd_registered;
const bool part_bd_registered = (bd_part_vol_fn = part_bd_get_vol, true);
