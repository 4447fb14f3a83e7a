// Sparse paged memory disk: pages are allocated on their first write, unwritten ranges read as 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_disk {
    uint8_t **pages; // one pointer per page, NULL = never written
    uint64_t page_count;
    uint64_t size;      // disk size in bytes
    uint32_t page_size; // bytes per page
    uint64_t allocated; // pages written so far
};

// The pages of every memory disk of the process together stay within a limit: a quarter of
// the physical memory, read on first use, so that a disk larger than the machine fails its
// writes instead of bringing the machine down.
constexpr uint32_t MEM_DISK_LIMIT_SHARE = 4; // physical memory / MEM_DISK_LIMIT_SHARE
// mem_disk_write's result when a new page would pass the limit.
constexpr int64_t MEM_DISK_FULL = -2;
uint64_t mem_disk_limit() noexcept;
// Lowers the limit to bytes (never above the default); 0 restores the default.
void mem_disk_set_limit(uint64_t bytes) noexcept;
// Bytes of pages held by every memory disk together.
uint64_t mem_disk_used() noexcept;

// NULL when the page table would need a page size of 2 GiB or more, or without memory.
mem_disk *mem_disk_alloc(uint64_t size) noexcept;
// The count copied (cut at the disk's end), or -1 when offset >= size or a page cannot be had
// (the write's pages before it are written); a write whose new page would pass the limit
// gives MEM_DISK_FULL.
int64_t mem_disk_read(mem_disk *d, void *buf, size_t len, uint64_t offset) noexcept;
int64_t mem_disk_write(mem_disk *d, const void *buf, size_t len, uint64_t offset) noexcept;
void mem_disk_free(mem_disk *d) noexcept;
