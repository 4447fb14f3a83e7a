// Sparse paged memory disk behind the memory-disk block drivers.
#include "libpal/memory/mem_disk.h"

#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_sysinfo.h"

#include <atomic>

namespace {

// Caps the page table at 2^28 pointers; a larger disk gets larger pages instead.
constexpr uint64_t MEM_DISK_MAX_PAGES = 1ull << 28;
// Keeps page_size within uint32_t and every offset inside a page within the 32-bit in variable.
constexpr uint64_t MEM_DISK_PAGE_LIMIT = 1ull << 31; // page sizes must stay below this

uint64_t first_page_size(uint64_t size) {
    // Larger disks start with larger pages: 64 KiB below 1 GiB, 256 KiB from 1 GiB, 1 MiB from 1
    // TiB and 16 MiB from 1 PiB; a 1 TiB disk thus needs 2^20 pages.
    if (size >= (1ull << 50)) return 16ull << 20;
    if (size >= (1ull << 40)) return 1ull << 20;
    if (size >= (1ull << 30)) return 256ull << 10;
    return 64ull << 10;
}

// Bytes that fit between offset and the disk's end.
size_t cut_len(const mem_disk *d, size_t len, uint64_t offset) {
    // Callers check offset < size first, so left is at least 1 and cannot wrap.
    uint64_t left = d->size - offset;
    return len > left ? (size_t)left : len;
}

uint64_t default_limit() {
    uint64_t total = os_mem_get_total();
    // An unknown total (0) leaves the disks without a limit.
    return total ? total / MEM_DISK_LIMIT_SHARE : UINT64_MAX;
}

// The pages held by every disk, against the shared limit.
struct page_account {
    std::atomic<uint64_t> used{0};
    // Declared before limit so that it is set first, because limit starts from it.
    const uint64_t full_limit = default_limit();
    std::atomic<uint64_t> limit{full_limit};
};

page_account &account() {
    // Built on first use; C++ makes the initialization of a function-local static thread-safe.
    static page_account a;
    return a;
}

bool charge(uint64_t n) {
    page_account &a = account();
    uint64_t cur = a.used.load();
    do {
        // On failure the compare-exchange reloads cur with the value another thread stored, and
        // the check is redone against it; a sum that would wrap is refused like one above the
        // limit.
        if (cur + n > a.limit.load() || cur + n < cur) return false;
    } while (!a.used.compare_exchange_weak(cur, cur + n));
    return true;
}

} // namespace

uint64_t mem_disk_limit() noexcept {
    return account().limit.load();
}

void mem_disk_set_limit(uint64_t bytes) noexcept {
    page_account &a = account();
    // A limit below the bytes already used keeps the existing pages but makes every new page fail.
    a.limit.store(bytes && bytes < a.full_limit ? bytes : a.full_limit);
}

uint64_t mem_disk_used() noexcept {
    return account().used.load();
}

mem_disk *mem_disk_alloc(uint64_t size) noexcept {
    uint64_t page_size = first_page_size(size);
    uint64_t count = (size + page_size - 1) / page_size;
    // Doubles the page size until the table fits; a disk of 2^60 bytes would need pages of 2^32,
    // which passes the 2^31 limit, so it is refused.
    while (count > MEM_DISK_MAX_PAGES) {
        page_size *= 2;
        if (page_size >= MEM_DISK_PAGE_LIMIT) {
            log2_print(nullptr, LOG2_DBG, "pal", __FILE__, __LINE__, __func__,
                       "size=%lld page_size overflow\n", (long long)size);
            return nullptr;
        }
        count = (size + page_size - 1) / page_size;
    }
    log2_print(nullptr, LOG2_DBG, "pal", __FILE__, __LINE__, __func__,
               "size=%lld disk->page_size=%d\n", (long long)size, (int)page_size);
    auto *d = static_cast<mem_disk *>(os_malloc0(sizeof(mem_disk)));
    if (!d) return nullptr;
    // The C library's calloc takes fresh zero pages from the kernel for a large table, so the
    // table of a huge sparse disk costs only the pages that are used.
    d->pages = static_cast<uint8_t **>(calloc(count ? count : 1, sizeof(uint8_t *)));
    if (!d->pages) {
        os_free(d);
        return nullptr;
    }
    d->page_count = count;
    d->size = size;
    d->page_size = (uint32_t)page_size;
    return d;
}

int64_t mem_disk_read(mem_disk *d, void *buf, size_t len, uint64_t offset) noexcept {
    if (!d || offset >= d->size) return -1;
    size_t n = cut_len(d, len, offset);
    auto *out = static_cast<uint8_t *>(buf);
    for (size_t done = 0; done < n;) {
        uint64_t pos = offset + done;
        uint64_t page = pos / d->page_size;
        // With 64 KiB pages, offset 65000 and length 1000 read 536 bytes from the end of page 0,
        // then 464 from the start of page 1.
        uint32_t in = (uint32_t)(pos - page * d->page_size);
        size_t step = d->page_size - in;
        if (step > n - done) step = n - done;
        if (d->pages[page])
            memcpy(out + done, d->pages[page] + in, step);
        else
            memset(out + done, 0, step);
        done += step;
    }
    return (int64_t)n;
}

int64_t mem_disk_write(mem_disk *d, const void *buf, size_t len, uint64_t offset) noexcept {
    if (!d || offset >= d->size) return -1;
    size_t n = cut_len(d, len, offset);
    auto *in_buf = static_cast<const uint8_t *>(buf);
    for (size_t done = 0; done < n;) {
        uint64_t pos = offset + done;
        uint64_t page = pos / d->page_size;
        uint32_t in = (uint32_t)(pos - page * d->page_size);
        size_t step = d->page_size - in;
        if (step > n - done) step = n - done;
        if (!d->pages[page]) {
            // The page is charged before it is allocated, and the charge is returned if the
            // allocation fails, so the shared count matches the pages held.
            if (!charge(d->page_size)) return MEM_DISK_FULL;
            d->pages[page] = static_cast<uint8_t *>(os_malloc0(d->page_size));
            if (!d->pages[page]) {
                account().used.fetch_sub(d->page_size);
                return -1;
            }
            // allocated lets mem_disk_free stop early and return exactly the bytes this disk
            // charged.
            d->allocated++;
        }
        memcpy(d->pages[page] + in, in_buf + done, step);
        done += step;
    }
    return (int64_t)n;
}

void mem_disk_free(mem_disk *d) noexcept {
    if (!d) return;
    // The table of a large disk is mostly untouched: stop at the last written page.
    for (uint64_t i = 0, left = d->allocated; left && i < d->page_count; i++) {
        if (!d->pages[i]) continue;
        os_free(d->pages[i]);
        left--;
    }
    // Gives back to the shared account every page this disk charged.
    account().used.fetch_sub(d->allocated * d->page_size);
    // The table came from calloc, so it is released with free rather than os_free.
    free(d->pages);
    os_free(d);
}
