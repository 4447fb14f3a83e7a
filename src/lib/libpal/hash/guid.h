// Random 16-byte identities (GUIDs) and their text form.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { PL_GUID_MAX_STR = 40 };

struct guid {
    uint8_t bytes[16];
};
static_assert(sizeof(guid) == 16, "a GUID is 16 bytes");

// Fills g (len must be 16) with bytes from the kernel's random source; 0, or -1 when that fails.
int guid_get_buf(void *g, size_t len) noexcept;
// "{%08X-%04X-%04X-%04X-%04X%04X%04X}" of the first 32-bit word and six 16-bit words in the
// processor's byte order; len must be at least PL_GUID_MAX_STR. Returns out.
char *guid_fmt_str(const void *g, char *out, size_t len) noexcept;
// A new GUID in text form; out is empty when no GUID could be made.
char *guid_new_str(char *out, size_t len) noexcept;
