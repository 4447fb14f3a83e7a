// Checksums: CRC-8, CRC-16, CRC-32, CRC-64 and CRC32C, with file helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// Each takes the previous result as crc (0 to start), so data can be fed in pieces.

// CRC-8, polynomial 0x07, not reflected, no final XOR: "123456789" gives 0xF4.
uint8_t hash_crc8(const void *data, size_t len, uint8_t crc) noexcept;
// CRC-16/UMTS kept in byte-swapped form: "123456789" gives 0xE8FE. crc is the previous result (0 to
// start).
uint32_t hash_crc16(const void *data, size_t len, uint32_t crc) noexcept;
// CRC-32 (zlib's): "123456789" gives 0xCBF43926.
uint32_t hash_crc32(const void *data, size_t len, uint32_t crc) noexcept;
// CRC-64/REDIS (reflected Jones polynomial, initial 0, no final XOR): 0xE9C6D914C4B8D9CA.
uint64_t hash_crc64(const void *data, size_t len, uint64_t crc) noexcept;
// CRC-32C (Castagnoli): "123456789" gives 0xE3069283. Uses the SSE4.2 instruction when the
// processor has it, the table otherwise; both give the same results.
uint32_t hash_crc32c(const void *data, size_t len, uint32_t crc) noexcept;
uint32_t hash_crc32c_sw(const void *data, size_t len, uint32_t crc) noexcept;
// Only valid when cpu_has_sse42() answers 1.
uint32_t hash_crc32c_hw(const void *data, size_t len, uint32_t crc) noexcept;
// 1 when the processor has SSE4.2 (asked once per process), else 0.
int cpu_has_sse42() noexcept;
// Prints the CRC32C consistency report to standard output.
void hash_crc32c_selftest() noexcept;

// hash_crc32 from 0 as "%x" in a per-thread buffer that the thread's next call overwrites.
const char *hash_crc32_hex(const void *data, size_t len) noexcept;
// CRC-32 of a whole file; 0 or -1 (open, allocation or read failure).
int hash_crc32_file(const char *path, uint32_t *crc) noexcept;
