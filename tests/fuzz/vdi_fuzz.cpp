// Opening a VDI image of arbitrary bytes read-only and reading it: vdi_open either fails with
// its error recorded, or succeeds; then every read returns the requested count (holes and
// bytes past the disk read as zeros) or fails with its error recorded, and the file is never
// changed. A range read whole and the same range read in pieces (of a size that crosses blocks
// and map pages unevenly) give the same bytes: a whole read that succeeds has pieces that do.
// Checked against the header and map read here: an image opens only when it needs no parent
// (type normal or fixed, null link and parent UUIDs), and a read that reaches data the file does
// not hold (a block mapped past its end) fails rather than giving zeros.
#include <algorithm>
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
// The range read again in pieces: up to this many bytes.
constexpr size_t FUZZ_PIECES_MAX = 64 << 10;

// Map pieces followed at most by the check below; beyond, it gives no answer.
constexpr uint32_t FUZZ_PIECES_CHECKED = 4096;

struct image {
    const uint8_t *data;
    size_t size;
};

uint64_t le(const image &im, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (at + i < im.size ? im.data[at + i] : 0);
    return v;
}

// Whether the image needs another file: a type other than normal (1) and fixed (2), or a
// link or parent UUID that is not null.
bool needs_parent(const image &im) {
    uint64_t type = le(im, 76, 4);
    bool uuids = false;
    for (size_t i = 424; i < 456; i++)
        uuids = uuids || (i < im.size && im.data[i] != 0);
    return (type != 1 && type != 2) || uuids;
}

// Whether a read of n bytes at off reaches, through an allocated map entry, bytes past the end
// of the file.
bool reads_past_file(const image &im, uint64_t off, size_t n) {
    const uint64_t disk = le(im, 368, 8), bs = le(im, 376, 4), map = le(im, 340, 4),
                   at_data = le(im, 344, 4), allocated = le(im, 388, 4);
    if (bs == 0) return false;
    const uint64_t end = std::min<uint64_t>(off + n, disk);
    uint32_t pieces = 0;
    for (uint64_t pos = off; pos < end && pieces < FUZZ_PIECES_CHECKED; pieces++) {
        const uint64_t b = pos / bs, piece_end = std::min(end, (b + 1) * bs);
        const uint64_t entry = le(im, map + 4 * b, 4);
        if (entry < allocated && entry < 0xFFFFFFFEu &&
            at_data + entry * bs + pos % bs + (piece_end - pos) > im.size)
            return true;
        pos = piece_end;
    }
    return false;
}

// A read of n bytes at off: the count or a recorded failure.
void check_read(vdi_file *h, verr_info *err, const image &im, uint64_t off, size_t n,
                uint8_t *buf) {
    if (vdi_seek(h, (int64_t)off, 0) != (int64_t)off) return;
    err->code = 0;
    int64_t r = vdi_read(h, buf, n);
    if (r == -1) {
        if (err->code == 0) fuzz::fail("a failed read records no error", std::to_string(off));
        return;
    }
    if (r != (int64_t)n) fuzz::fail("a read returned a short count", std::to_string(r));
    if (reads_past_file(im, off, n))
        fuzz::fail("a read of data past the end of the file succeeded", std::to_string(off));
}

// The first bytes of the disk read in pieces of piece bytes: they must equal whole, which one
// read of the range gave.
void check_pieces(vdi_file *h, verr_info *err, const uint8_t *whole, size_t n, size_t piece,
                  uint8_t *buf) {
    for (size_t off = 0; off < n; off += piece) {
        size_t len = std::min(piece, n - off);
        if (vdi_seek(h, (int64_t)off, 0) != (int64_t)off)
            fuzz::fail("a seek inside the disk failed", std::to_string(off));
        err->code = 0;
        int64_t r = vdi_read(h, buf, len);
        if (r != (int64_t)len)
            fuzz::fail("a piece of a range read whole failed", std::to_string(off));
        if (memcmp(buf, whole + off, len) != 0)
            fuzz::fail("a piece differs from the range read whole", std::to_string(off));
    }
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
    const image im{data, size};
    if (needs_parent(im)) fuzz::fail("an image that needs a parent opened", "");
    static uint8_t buf[FUZZ_READ_MAX];
    const uint64_t disk = vdi_size(h);
    const size_t n = (size_t)std::min<uint64_t>(disk, FUZZ_READ_MAX);
    check_read(h, &err, im, 0, n, buf);
    // The range read whole once more, kept, then in pieces.
    static uint8_t whole[FUZZ_PIECES_MAX];
    const size_t span = std::min(n, FUZZ_PIECES_MAX);
    if (span > 0 && vdi_seek(h, 0, 0) == 0 && vdi_read(h, whole, span) == (int64_t)span)
        check_pieces(h, &err, whole, span, 512 + (size % 4096), buf);
    if (disk > 1)
        check_read(h, &err, im, disk / 2, (size_t)std::min<uint64_t>(disk / 2, 4096), buf);
    if (disk > 0) check_read(h, &err, im, disk - 1, 4096, buf);
    if (vdi_close(h) != 0) fuzz::fail("a read-only close failed", "");
    if (fuzz::get_file(path) != std::string(reinterpret_cast<const char *>(data), size))
        fuzz::fail("the image changed", "");
    return 0;
}
