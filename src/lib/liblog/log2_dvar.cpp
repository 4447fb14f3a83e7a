// The settable variable "log.level": its registry item, and the set and get calls that read
// and change the process logger's level by name.

#include "liblog/log2_dvar.h"

#include <cstdio>

#include "liblog/log2.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/dvar.h"

namespace {

dvar_item g_log_level_item = {
    .name = "log.level",
    .kind = DVAR_KIND_ENUM,
    .reserved = 0,
    .range = log2_level_range,
    .desc = "Set log output level",
    .set = log2_dvar_set,
    .get = log2_dvar_get,
    .value = {},
};

} // namespace

int log2_add_dvar(dvar_mgr *mgr) noexcept {
    return dvar_mgr_add(mgr, &g_log_level_item);
}

int log2_dvar_set(const char *value, char *err) noexcept {
    if (value && log2_set_level_str(nullptr, value) == 0) return 0;
    if (err) snprintf(err, DVAR_ERR_SIZE, "invalid param [%s]\n", value ? value : "");
    return -1;
}

int log2_dvar_get(char *out) noexcept {
    if (!out) return -1;
    const char *name = log2_get_level_str(nullptr);
    str_safecopy2(out, DVAR_OUT_SIZE, name ? name : "");
    return 0;
}
