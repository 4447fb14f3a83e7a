// Checksums.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/UMTS kept in byte-swapped form: "123456789" gives 0xE8FE. crc is the previous result (0 to start).
uint32_t hash_crc16(const void *data, size_t len, uint32_t crc) noexcept;
