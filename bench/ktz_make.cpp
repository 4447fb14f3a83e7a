// Makes a ktz image from a raw file for the benchmark: block-sized appends, then the tail index
// when the image ends sealed.
//   ktz_make <raw file> <image.ktz> [block length, default 65536]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libktz/libktz.h"
#include "libpal/os/os_file.h"

namespace {

constexpr uint32_t kDefaultBlockLen = 65536;

int fail(const char *what, const verr_info &e) {
    fprintf(stderr, "ktz_make: %s: %s\n", what, e.msg);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: ktz_make <raw file> <image.ktz> [block length]\n");
        return 2;
    }
    // strtoul with base 0 also accepts hex or octal forms, so 0x10000 gives the same 65536 as the
    // default.
    const uint32_t block_len =
        argc == 4 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)) : kDefaultBlockLen;
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        fprintf(stderr, "ktz_make: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    // Opening with "wb" creates the image file or truncates an existing one to zero length.
    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "ktz_make: %s: %s\n", argv[2], strerror(errno));
        fclose(in);
        return 1;
    }
    // The stream is closed at once, so ktz_open below starts from an empty file.
    fclose(out);
    verr_info e{};
    ktz *h = ktz_open(argv[2], OS_O_RW | OS_O_CREAT, &e);
    if (!h) {
        fclose(in);
        return fail("open", e);
    }
    int rc = 0;
    if (ktz_set_block_len(h, block_len) != 0) rc = fail("block length", e);
    std::vector<char> buf(block_len);
    bool sealed = false;
    while (rc == 0) {
        size_t n = fread(buf.data(), 1, buf.size(), in);
        if (n == 0) break;
        if (ktz_pwrite(h, -1, buf.data(), static_cast<uint32_t>(n)) != static_cast<int32_t>(n))
            rc = fail("write", e);
        // Only the last read before EOF can be short. A 100000-byte raw file with 65536-byte
        // blocks ends on a 34464-byte read and counts as sealed. A file of exactly 131072 bytes
        // ends on a full block and gets no tail index.
        sealed = n < buf.size();
    }
    if (rc == 0 && ferror(in)) {
        fprintf(stderr, "ktz_make: %s: read error\n", argv[1]);
        rc = 1;
    }
    if (rc == 0 && sealed && ktz_woff_cache_write_to_file(h) != 0) rc = fail("tail index", e);
    // ktz_close runs even after an earlier failure so the handle is released; its own error is
    // reported only when nothing failed before.
    if (ktz_close(h) != 0 && rc == 0) rc = fail("close", e);
    fclose(in);
    return rc;
}
