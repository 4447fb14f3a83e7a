// Digest of a whole file as text.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    HASH_FILE_CRC32C = 0, // "%08x"
    HASH_FILE_MD5 = 2,    // 32 lower-case hexadecimal characters
    HASH_FILE_XXH3 = 3,   // 32 lower-case hexadecimal characters of the canonical form
};

// 0, or -1 for a bad argument, an unknown type, a too small out, or an open, allocation or
// read failure.
int hash_file_digest(const char *path, int32_t type, char *out, size_t size) noexcept;
