// Bounds check of integer settings.
#include "libpal/qexpr/var_check.h"

#include "liblog/log2.h"

// min is checked first and a max of 0 means no upper bound: with min 1, max 0 and fix 10, v 5
// returns 5 and v 0 returns 10.
int32_t var_int_check(int32_t v, const char *name, int32_t min, int32_t max, int32_t fix) noexcept {
    if (v < min) {
        if (name)
            log2_print(nullptr, LOG2_WARN, "pal", __FILE__, __LINE__, __func__,
                       "[%s]=%d < min=%d fix=%d", name, v, min, fix);
        return fix;
    }
    if (max != 0 && v > max) {
        if (name)
            log2_print(nullptr, LOG2_WARN, "pal", __FILE__, __LINE__, __func__,
                       "[%s]=%d > max=%d fix=%d", name, v, max, fix);
        return fix;
    }
    return v;
}
