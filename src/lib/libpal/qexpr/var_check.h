// Bounds check of integer settings.
#pragma once

#include <cstdint>

// v below min, or above max when max is not 0, gives fix (logged when name is given); else v.
int32_t var_int_check(int32_t v, const char *name, int32_t min, int32_t max, int32_t fix) noexcept;
