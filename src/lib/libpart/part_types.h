// Names of MBR partition types.
#pragma once

#include <cstddef>
#include <cstdint>

struct part_type_name {
    uint8_t type;
    const char *text;
};

// The rows in search order; *count receives their number.
const part_type_name *part_type_table(size_t *count) noexcept;
// The text of the first row of type; "unknown type or empty" for a type without a row.
const char *part_type_str(uint8_t type) noexcept;
