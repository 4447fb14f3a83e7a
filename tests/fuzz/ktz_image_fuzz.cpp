// Opening a ktz image of arbitrary bytes: a read-only open either fails with its error
// recorded or reads every range within bounds, and never changes the file; a writable open
// that fails leaves the file as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libktz/libktz.h"
#include "libpal/os/os_file.h"

namespace {

// Images whose header asks for larger blocks are still opened, but not read: each read would
// allocate three times the block length.
constexpr uint32_t FUZZ_READ_BLOCK_MAX = 1u << 20;
constexpr size_t BLOCK_LEN_AT = 12;
constexpr uint32_t FUZZ_READ_LEN = 70000;

uint32_t block_len_of(const uint8_t *data, size_t size) {
    if (size < BLOCK_LEN_AT + 4) return 0;
    uint32_t le = data[12] | data[13] << 8 | data[14] << 16 | static_cast<uint32_t>(data[15]) << 24;
    uint32_t be = data[15] | data[14] << 8 | data[13] << 16 | static_cast<uint32_t>(data[12]) << 24;
    return data[3] == '1' ? be : le;
}

void read_all_ranges(ktz *h) {
    int64_t size = ktz_size(h);
    if (size <= 0) return;
    static std::vector<uint8_t> buf(FUZZ_READ_LEN);
    int64_t off = 0;
    int guard = 0;
    while (off < size && guard++ < 64) {
        int32_t r = ktz_pread(h, off, buf.data(), FUZZ_READ_LEN);
        if (r < 0 || static_cast<uint32_t>(r) > FUZZ_READ_LEN) {
            if (r > static_cast<int32_t>(FUZZ_READ_LEN)) abort();
            break;
        }
        if (r == 0) break;
        off += r;
    }
    // A few unaligned reads near the start and the end.
    const int64_t at[] = {1, size / 2 + 3, size > 5 ? size - 5 : 0};
    for (int64_t a : at) {
        int32_t r = ktz_pread(h, a, buf.data(), 10);
        if (r > 10) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0; // an empty file is a new image, not one to read
    const std::string &path = fuzz::scratch_path("ktz_image_fuzz", "_off");
    const std::string side = path + "_off";
    unlink(side.c_str());
    if (!fuzz::put_file(path, data, size)) return 0;
    const std::string before(reinterpret_cast<const char *>(data), size);

    verr_info e{};
    ktz *h = ktz_open(path.c_str(), OS_O_RO, &e);
    if (!h) {
        if (e.code == 0) abort(); // a failure always says why
    } else {
        if (block_len_of(data, size) <= FUZZ_READ_BLOCK_MAX) read_all_ranges(h);
        ktz_close(h);
    }
    if (fuzz::get_file(path) != before) abort(); // reading never writes

    verr_info w{};
    h = ktz_open(path.c_str(), OS_O_RW | OS_O_APPEND, &w);
    if (!h) {
        if (w.code == 0) abort();
        if (fuzz::get_file(path) != before) abort(); // a refused writer leaves the image alone
    } else {
        ktz_close(h);
    }
    unlink(side.c_str());
    return 0;
}
