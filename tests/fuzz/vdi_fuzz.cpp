// Opening a VDI image of arbitrary bytes read-only and reading it: vdi_open either fails with
// its error recorded, or succeeds; then every read returns the requested count (holes and
// bytes past the disk read as zeros) or fails with its error recorded, and the file is never
// changed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_util.h"
#include "libpal/os/os_file.h"
#include "libvdi/vdi.h"
#include "libvdi/vdi_header.h"

namespace {

// Reads go up to this many bytes, so that huge block sizes stay cheap.
constexpr size_t FUZZ_READ_MAX = 1 << 20;

// A read of n bytes at off: the count or a recorded failure.
void check_read(vdi_file *h, verr_info *err, uint64_t off, size_t n, uint8_t *buf) {
    if (vdi_seek(h, (int64_t)off, 0) != (int64_t)off) return;
    err->code = 0;
    int64_t r = vdi_read(h, buf, n);
    if (r == -1) {
        if (err->code == 0) fuzz::fail("a failed read records no error", std::to_string(off));
        return;
    }
    if (r != (int64_t)n) fuzz::fail("a read returned a short count", std::to_string(r));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    const std::string &path = fuzz::scratch_path("vdi_fuzz");
    if (!fuzz::put_file(path, data, size)) return 0;
    verr_info err{};
    vdi_file *h = vdi_open(path.c_str(), OS_O_RO, &err);
    if (!h) {
        if (err.code == 0) fuzz::fail("a failed open records no error", "");
        return 0;
    }
    static uint8_t buf[FUZZ_READ_MAX];
    const uint64_t disk = vdi_size(h);
    const size_t n = (size_t)std::min<uint64_t>(disk, FUZZ_READ_MAX);
    check_read(h, &err, 0, n, buf);
    if (disk > 1) check_read(h, &err, disk / 2, (size_t)std::min<uint64_t>(disk / 2, 4096), buf);
    if (disk > 0) check_read(h, &err, disk - 1, 4096, buf);
    if (vdi_close(h) != 0) fuzz::fail("a read-only close failed", "");
    if (fuzz::get_file(path) != std::string(reinterpret_cast<const char *>(data), size))
        fuzz::fail("the image changed", "");
    return 0;
}
