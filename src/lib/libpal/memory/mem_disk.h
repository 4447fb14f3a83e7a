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

// NULL when the page table would need a page size of 2 GiB or more, or without memory.
mem_disk *mem_disk_alloc(uint64_t size) noexcept;
// The count copied (cut at the disk's end), or -1 when offset >= size or a page cannot be had.
int64_t mem_disk_read(mem_disk *d, void *buf, size_t len, uint64_t offset) noexcept;
int64_t mem_disk_write(mem_disk *d, const void *buf, size_t len, uint64_t offset) noexcept;
void mem_disk_free(mem_disk *d) noexcept;
