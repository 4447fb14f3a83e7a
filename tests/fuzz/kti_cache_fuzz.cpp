// Cache files of cached images are outside input (any file left in the cache directory). The
// header and table readers must refuse what no cache can hold and, on success, give a header
// that encodes back to the same bytes and a table whose copies all lie after the table, inside
// the file, without overlapping. A refused table leaves the caller's table unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "libkti/fcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    if (size < FCACHE_HEAD_SIZE) return 0;
    fcache_head h{};
    bool be = false;
    if (fcache_head_decode(data, &h, &be) != 0) return 0;
    uint8_t again[FCACHE_HEAD_SIZE];
    fcache_head_encode(&h, be, again);
    if (memcmp(again, data, FCACHE_HEAD_SIZE) != 0) fuzz::fail("head round trip", "");
    if (h.sector_size == 0 || h.block_size == 0 || h.block_size % h.sector_size != 0)
        fuzz::fail("accepted sizes", "");
    // The table: as many entries as the raw size asks for, or what the input holds.
    uint64_t n = fcache_block_count(&h);
    const size_t avail = (size - FCACHE_HEAD_SIZE) / FCACHE_ENTRY_SIZE;
    n = std::min<uint64_t>(n, avail);
    // The file's size: its last 8 bytes' worth of variety comes from the raw size field.
    const uint64_t file_size =
        FCACHE_HEAD_SIZE + n * FCACHE_ENTRY_SIZE + (h.raw_size % (1ull << 32));
    std::vector<uint64_t> table(n, 0xA5A5A5A5A5A5A5A5ull);
    int32_t r =
        fcache_table_decode(data + FCACHE_HEAD_SIZE, n, be, h.block_size, file_size, table.data());
    if (r != 0) {
        for (uint64_t e : table)
            if (e != 0xA5A5A5A5A5A5A5A5ull) fuzz::fail("table changed on failure", "");
        return 0;
    }
    std::vector<uint64_t> used;
    const uint64_t start = FCACHE_HEAD_SIZE + n * FCACHE_ENTRY_SIZE;
    for (uint64_t e : table) {
        if (!e) continue;
        if (e < start || e + h.block_size > file_size) fuzz::fail("copy outside the file", "");
        used.push_back(e);
    }
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); i++)
        if (used[i] - used[i - 1] < h.block_size) fuzz::fail("overlapping copies", "");
    return 0;
}
