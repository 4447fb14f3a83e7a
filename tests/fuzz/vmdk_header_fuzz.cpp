// Reopening an existing VMDK image of arbitrary bytes: vmdk_open either fails with its error
// recorded and the file untouched, or succeeds and then writes and closes without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_util.h"
#include "libvmdk/vmdk.h"

namespace {

// Largest image size tried, so that the grain tables stay small.
constexpr uint64_t FUZZ_MAX_FSIZE = 64ull << 20;
constexpr uint64_t FUZZ_DEFAULT_FSIZE = 1ull << 20;
constexpr size_t CAPACITY_AT = 12;

// One scratch file per process, removed when the process ends.
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0; // an empty file is a new image, not a header to read
    const std::string &path = fuzz::scratch_path("vmdk_header_fuzz");
    if (!fuzz::put_file(path, data, size)) return 0;

    // Take the size from the header's capacity where it is plausible, to get past that check.
    uint64_t fsize = FUZZ_DEFAULT_FSIZE;
    if (size >= CAPACITY_AT + 8) {
        uint64_t capacity;
        memcpy(&capacity, data + CAPACITY_AT, sizeof capacity);
        if (capacity > 0 && capacity <= FUZZ_MAX_FSIZE / 512) fsize = capacity * 512;
    }
    std::string name = path + "?fsize=" + std::to_string(fsize);
    verr_info err{};
    vmdk_ctx *h = vmdk_open(name.c_str(), 0x4, &err);
    if (!h) {
        // A failed open records why and never writes.
        if (err.code == 0) abort();
        if (fuzz::get_file(path) != std::string(reinterpret_cast<const char *>(data), size))
            abort();
        return 0;
    }
    uint64_t at = vmdk_size(h);
    if (at > fsize) abort();
    static uint8_t block[70000];
    memset(block, 0x5A, sizeof block);
    int64_t n = vmdk_pwrite(h, block, sizeof block, at);
    if (n < -1 || n > (int64_t)sizeof block) abort();
    vmdk_close(h);
    return 0;
}
