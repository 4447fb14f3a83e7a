// A text of whole lines in a caller buffer that keeps the newest ones.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_line_ring {
    char *buf;
    uint32_t size;
    uint32_t len;
};

// Binds buf (text "").
void str_line_ring_init(str_line_ring *r, char *buf, size_t size) noexcept;
// Appends text, first dropping the oldest whole lines when it does not fit; NULL (nothing
// added) when dropping every line ended by '\n' does not free enough room.
const char *str_line_ring_add(str_line_ring *r, const char *text) noexcept;
