// Text form of incremental hash contexts: every number in lower-case hexadecimal without
// leading zeros, items joined by ",". Shared by the digest contexts.
#pragma once

#include <cstddef>
#include <cstdint>

// One field of a context: count numbers of width bytes (1, 4 or 8) at ptr.
struct ctx_text_field {
    void *ptr;
    uint8_t width;
    uint16_t count;
};

// Writes the fields into out; 0, or -1 and out "" when the text does not fit in size bytes.
int ctx_text_get(const ctx_text_field *fields, size_t nfields, char *out, size_t size) noexcept;
// Parses text into the fields: -1 (fields unchanged) unless it holds exactly the fields' item
// count, every item being 1 to 2 x width hexadecimal digits.
int ctx_text_set(const ctx_text_field *fields, size_t nfields, const char *text) noexcept;
