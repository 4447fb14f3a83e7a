// Opening a ktz image of arbitrary bytes: a read-only open either fails with its error
// recorded or reads every range within bounds, and never changes the file; a writable open
// that fails leaves the file as it was. Reads of one range in different ways (forward,
// backward, unaligned, across record boundaries) give the same bytes wherever both succeed,
// unless the tail index names other records than the chain does (entries shifted alike from
// some step on agree with their steps' records, and only the steps at the shift's ends tell);
// a read made again at once gives what it gave the first time, failure included; the seeds,
// made by bench/ktz_make from source_byte's pattern, read back as that pattern in full; and an
// image without a tail index, given a side file of the entries its chain holds with one of them
// moved one record on or back (the last one of a full or a cut side file among them), reads
// through it either the bytes it reads without it, or fails.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "fuzz/fuzz_util.h"
#include "libktz/ktz_format.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace {

// Images whose header asks for larger blocks are still opened, but not read: each read would
// allocate three times the block length.
constexpr uint32_t FUZZ_READ_BLOCK_MAX = 1u << 20;
constexpr size_t BLOCK_LEN_AT = 12;
constexpr uint32_t FUZZ_READ_LEN = 70000;
// Reads of the order checks: pieces of the block length, at most this size, over the first
// FUZZ_CHUNKS of them.
constexpr uint32_t FUZZ_CHUNK = 4096;
constexpr uint64_t FUZZ_CHUNKS = 64;
// Record boundaries read across: the first ones of the span, the last of them first.
constexpr uint64_t FUZZ_BOUNDARIES = 16;

uint32_t block_len_of(const uint8_t *data, size_t size) {
    if (size < BLOCK_LEN_AT + 4) return 0;
    uint32_t le = data[12] | data[13] << 8 | data[14] << 16 | static_cast<uint32_t>(data[15]) << 24;
    uint32_t be = data[15] | data[14] << 8 | data[13] << 16 | static_cast<uint32_t>(data[12]) << 24;
    return data[3] == '1' ? be : le;
}

// The source bytes of the seeds in corpus/ktz_image_fuzz: images made with bench/ktz_make, and
// with the tests' reference writer (tests/libktz/ktz_ref.h, which adds a tail index, or for one
// of them, whole blocks of 512 bytes and an index step of 4 blocks, leaves it out so that the
// side file is read; copies of it whose reserved header bytes choose other entries to move are
// seeds too), from files of this pattern (runs that compress, runs that do not). Copies of those
// with a tail index entry moved onto the previous record's trailing word are seeds too, with no
// known source, and so are copies of the side-file seed whose last entry is moved one record
// back, with the image's last record cut off or its leading word's bit 31 set (counted from that
// entry, the last step's records end exactly at the end of the file, or on that word). Three
// images of 3 stored blocks of 4096 bytes and a step of 2 blocks, whose one tail entry is moved
// 20 bytes into the record it names, one record back, or onto the trailing word before it, are
// seeds too: a read that reaches that step from the records before it must answer as one that
// needs the entry.
uint8_t source_byte(uint64_t i) {
    return i % 251 < 128 ? static_cast<uint8_t>("ktbd"[i % 4])
                         : static_cast<uint8_t>(((i * 2654435761u) & 0xFFFFFFFFu) >> 24);
}

// The seeds by whole-file CRC-32 and size, with the length of their source.
struct known_seed {
    size_t size;
    uint32_t crc;
    uint64_t source_len;
};
constexpr known_seed kSeeds[] = {
    {3396, 0xc5e7ca22, 5000},   {6692, 0x16209f0c, 12345}, {6624, 0xf711d0fa, 12288},
    {16668, 0x86701fce, 70000}, {696, 0x05bf996e, 1000},   {404, 0x2b76d4f5, 600},
    {6444, 0x1c3bb1bf, 6244},   {3660, 0x5e4fdd4c, 6244},  {6360, 0x46d2d8ec, 11264},
    {6360, 0x14aaaae2, 11264},  {6360, 0x8bea667e, 11264}, {6360, 0xa3224795, 11264},
    {6360, 0xc54414aa, 11264},
};

const known_seed *seed_of(const uint8_t *data, size_t size) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
    for (const known_seed &k : kSeeds)
        if (k.size == size && k.crc == crc) return &k;
    return nullptr;
}

// Whether every tail index entry names the record that the chain, walked from the first
// record, holds at its step (true without a tail index). Anything that does not parse is not
// such an index.
bool index_follows_chain(const uint8_t *d, size_t size) {
    if (size < KTZ_HEAD_SIZE) return true;
    const int bo = d[3] == '1' ? KTZ_ORDER_BE : KTZ_ORDER_LE;
    const uint32_t bl = mem_get_u32(bo, d, offsetof(ktz_disk_head, block_len));
    uint32_t ob = mem_get_u32(bo, d, offsetof(ktz_disk_head, off_blksize));
    if (ob == 0) ob = KTZ_DEF_OFF_BLKSIZE;
    const uint64_t oc = mem_get_u64(bo, d, offsetof(ktz_disk_head, off_cache));
    const uint64_t step = ktz_index_step(ob, bl);
    if (oc == 0 || step == 0) return true;
    if (oc >= size || size - oc < KTZ_REC_OVERHEAD) return false;
    const uint32_t tlen = mem_get_u32(bo, d, oc) & ~KTZ_TAIL_FLAG;
    if (tlen > size - oc - KTZ_REC_OVERHEAD) return false;
    uint64_t pos = KTZ_HEAD_SIZE, off = 0;
    for (uint32_t at = 0; at + KTZ_INDEX_ENTRY <= tlen; at += KTZ_INDEX_ENTRY) {
        for (const uint64_t want = step * (at / KTZ_INDEX_ENTRY + 1); off < want; off += bl) {
            if (pos >= size || size - pos < KTZ_ZLEN_WORD) return false;
            const uint32_t z = mem_get_u32(bo, d, pos);
            if (z == 0 || (z & KTZ_TAIL_FLAG) || z > 2ull * bl) return false;
            pos += ktz_rec_size(z);
        }
        if (mem_get_u64(bo, d, oc + KTZ_ZLEN_WORD + at) != pos) return false;
    }
    return true;
}

// The record position of every block of the chain walked from the first record as a reader
// checks it (length within bounds and without the index flag, both length words alike, inside
// the file), until a record that is not one or the header's length; then the position after
// the last one.
std::vector<uint64_t> chain_positions(const uint8_t *d, size_t size, uint32_t bl,
                                      uint64_t file_len) {
    const int bo = d[3] == '1' ? KTZ_ORDER_BE : KTZ_ORDER_LE;
    std::vector<uint64_t> p;
    uint64_t pos = KTZ_HEAD_SIZE;
    for (uint64_t off = 0; off < file_len && pos + KTZ_REC_OVERHEAD <= size; off += bl) {
        const uint32_t z = mem_get_u32(bo, d, pos);
        if (z == 0 || (z & KTZ_TAIL_FLAG) || z > 2ull * bl) break;
        const uint64_t rs = ktz_rec_size(z);
        if (rs > size - pos || mem_get_u32(bo, d, pos + rs - KTZ_ZLEN_WORD) != z) break;
        p.push_back(pos);
        pos += rs;
    }
    p.push_back(pos);
    return p;
}

// Writes a side file for an image without a tail index: the entries its chain holds, one of
// them (chosen by the header's reserved bytes) moved one record on or back, the file cut after
// it when those say so. False when the chain holds no entry.
bool put_wrong_side_file(const uint8_t *d, size_t size, const std::string &side) {
    if (size < KTZ_HEAD_SIZE + 2) return false;
    const int bo = d[3] == '1' ? KTZ_ORDER_BE : KTZ_ORDER_LE;
    const uint32_t bl = mem_get_u32(bo, d, offsetof(ktz_disk_head, block_len));
    uint32_t ob = mem_get_u32(bo, d, offsetof(ktz_disk_head, off_blksize));
    if (ob == 0) ob = KTZ_DEF_OFF_BLKSIZE;
    const int64_t file_len =
        static_cast<int64_t>(mem_get_u64(bo, d, offsetof(ktz_disk_head, file_len)));
    const uint64_t step = ktz_index_step(ob, bl);
    if (step == 0 || file_len <= 0 || bl == 0) return false;
    const std::vector<uint64_t> p = chain_positions(d, size, bl, static_cast<uint64_t>(file_len));
    const uint64_t per_step = step / bl, walked = p.size() - 1;
    std::vector<uint64_t> blocks; // the block each entry names
    for (uint64_t b = per_step; b < walked && b * bl < static_cast<uint64_t>(file_len);
         b += per_step)
        blocks.push_back(b);
    if (blocks.empty()) return false;
    // The header's first reserved word, which readers ignore, chooses.
    const uint8_t pick = d[offsetof(ktz_disk_head, reserved1)],
                  how = d[offsetof(ktz_disk_head, reserved1) + 1];
    const size_t wrong = pick % blocks.size();
    blocks[wrong] = (how & 1) ? blocks[wrong] + 1 : blocks[wrong] - 1;
    if (how & 2) blocks.resize(wrong + 1);
    std::string s(reinterpret_cast<const char *>(d) + offsetof(ktz_disk_head, guid), KTZ_GUID_SIZE);
    for (uint64_t b : blocks) {
        char e[KTZ_INDEX_ENTRY];
        mem_set_u64(bo, e, 0, p[std::min<uint64_t>(b, walked)]);
        s.append(e, sizeof e);
    }
    return fuzz::put_file(side, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// What one pass of chunk reads gave: the bytes of each chunk that was read.
struct pass {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> got; // per chunk: the count read, or -1
};

// Reads the image forward through h and backward through a handle of its own (so that every
// backward read starts where no earlier read left the cursor, and finds its record through the
// index), in pieces of the block length up to FUZZ_CHUNK. Reads through the index must agree
// with the others only when it follows the chain (same_bytes).
void read_all_ranges(ktz *h, const std::string &path, const known_seed *seed, bool same_bytes,
                     const uint8_t *data, size_t size_in) {
    int64_t size = ktz_size(h);
    if (size <= 0) return;
    static std::vector<uint8_t> buf(FUZZ_READ_LEN), buf2(FUZZ_READ_LEN);
    const uint32_t chunk = std::max<uint32_t>(1, std::min(ktz_get_block_len(h), FUZZ_CHUNK));
    const uint64_t chunks =
        std::min<uint64_t>((static_cast<uint64_t>(size) + chunk - 1) / chunk, FUZZ_CHUNKS);
    const uint64_t span = std::min<uint64_t>(static_cast<uint64_t>(size), chunks * chunk);
    pass fwd{std::vector<uint8_t>(span), std::vector<int32_t>(chunks, -1)};
    pass back = fwd;
    auto read_chunk = [&](ktz *on, pass &p, uint64_t c) {
        uint64_t off = c * chunk;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, span - off));
        int32_t r = ktz_pread(on, static_cast<int64_t>(off), p.bytes.data() + off, n);
        if (r > static_cast<int32_t>(n)) fuzz::fail("a read returned more than asked", "");
        // A failed read made again at once, from where it left the cursor, fails again.
        if (r < 0 && ktz_pread(on, static_cast<int64_t>(off), p.bytes.data() + off, n) >= 0)
            fuzz::fail("a failed read made again succeeded", std::to_string(off));
        p.got[c] = r;
    };
    for (uint64_t c = 0; c < chunks; c++)
        read_chunk(h, fwd, c);
    verr_info e{};
    ktz *h2 = ktz_open(path.c_str(), OS_O_RO, &e);
    if (!h2) fuzz::fail("a second read-only open failed", e.msg);
    for (uint64_t c = chunks; c-- > 0;)
        read_chunk(h2, back, c);
    ktz_close(h2);
    for (uint64_t c = 0; c < chunks; c++) {
        if (fwd.got[c] < 0 || back.got[c] < 0) continue;
        uint64_t off = c * chunk;
        int32_t n = std::min(fwd.got[c], back.got[c]);
        if (same_bytes &&
            (fwd.got[c] != back.got[c] ||
             memcmp(fwd.bytes.data() + off, back.bytes.data() + off, static_cast<size_t>(n)) != 0))
            fuzz::fail("forward and backward reads differ", std::to_string(off));
    }
    // The chain's own entries with one moved, as a side file: every read through a handle that
    // loads it, backward so that each finds its record through the index, gives what the
    // forward pass read without it, or fails.
    const std::string side = path + "_off";
    if (mem_get_u64(data[3] == '1' ? KTZ_ORDER_BE : KTZ_ORDER_LE, data,
                    offsetof(ktz_disk_head, off_cache)) == 0 &&
        put_wrong_side_file(data, size_in, side)) {
        pass with = fwd;
        verr_info e4{};
        ktz *h4 = ktz_open(path.c_str(), OS_O_RO, &e4);
        if (!h4) fuzz::fail("a read-only open with a side file failed", e4.msg);
        for (uint64_t c = chunks; c-- > 0;) {
            const uint64_t off = c * chunk;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, span - off));
            const int32_t r = ktz_pread(h4, static_cast<int64_t>(off), with.bytes.data() + off, n);
            if (r < 0 || fwd.got[c] < 0) continue;
            if (r != fwd.got[c] ||
                memcmp(with.bytes.data() + off, fwd.bytes.data() + off, static_cast<size_t>(r)))
                fuzz::fail("a side file with one entry moved changed the bytes of a read",
                           std::to_string(off));
        }
        ktz_close(h4);
        unlink(side.c_str());
    }
    if (seed) {
        if (static_cast<uint64_t>(size) != seed->source_len)
            fuzz::fail("a seed's size differs from its source", std::to_string(size));
        for (uint64_t c = 0; c < chunks; c++) {
            uint64_t off = c * chunk;
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, span - off));
            if (fwd.got[c] != static_cast<int32_t>(n))
                fuzz::fail("a seed's read failed", std::to_string(off));
            for (uint32_t i = 0; i < n; i++)
                if (fwd.bytes[off + i] != source_byte(off + i))
                    fuzz::fail("a seed reads other bytes than its source", std::to_string(off + i));
        }
    }
    // Reads across record boundaries, through a handle of their own going backward (so that
    // each finds its first record through the index): a few bytes either side of a boundary,
    // and a whole block's length with a piece of each neighbour, each made twice. Where the
    // forward pass read the same bytes they agree with it, and a seed's match its source.
    const uint64_t bl = ktz_get_block_len(h);
    const uint64_t bounds = std::min<uint64_t>((span - 1) / bl, FUZZ_BOUNDARIES);
    verr_info e3{};
    ktz *h3 = bounds ? ktz_open(path.c_str(), OS_O_RO, &e3) : nullptr;
    if (bounds && !h3) fuzz::fail("a third read-only open failed", e3.msg);
    auto fwd_has = [&](uint64_t from, uint64_t n) {
        for (uint64_t c = from / chunk; c <= (from + n - 1) / chunk; c++) {
            uint64_t want = std::min<uint64_t>(chunk, span - c * chunk);
            if (c >= chunks || fwd.got[c] != static_cast<int32_t>(want)) return false;
        }
        return true;
    };
    for (uint64_t k = bounds; k >= 1; k--) {
        const uint64_t edge = k * bl;
        const struct {
            uint64_t before, after;
        } reads[] = {{std::min<uint64_t>(bl, 3), std::min<uint64_t>(5, span - edge)},
                     {std::min<uint64_t>(bl, 7), std::min<uint64_t>(bl + 7, span - edge)}};
        for (const auto &rd : reads) {
            const uint64_t from = edge - rd.before, n = rd.before + rd.after;
            if (n > FUZZ_READ_LEN) continue;
            int32_t r =
                ktz_pread(h3, static_cast<int64_t>(from), buf.data(), static_cast<uint32_t>(n));
            if (r > static_cast<int32_t>(n)) fuzz::fail("a read returned more than asked", "");
            // Made again at once, the read meets what it met: a failure is no cursor position
            // from which other bytes follow.
            int32_t again =
                ktz_pread(h3, static_cast<int64_t>(from), buf2.data(), static_cast<uint32_t>(n));
            if (again != r ||
                (r > 0 && memcmp(buf.data(), buf2.data(), static_cast<size_t>(r)) != 0))
                fuzz::fail("a read made again gave another result", std::to_string(from));
            if (seed) {
                if (r != static_cast<int32_t>(n))
                    fuzz::fail("a seed's read across records failed", std::to_string(from));
                for (uint64_t i = 0; i < n; i++)
                    if (buf[i] != source_byte(from + i))
                        fuzz::fail("a seed's read across records differs from its source",
                                   std::to_string(from + i));
            }
            if (r <= 0 || !same_bytes || !fwd_has(from, static_cast<uint64_t>(r))) continue;
            if (memcmp(buf.data(), fwd.bytes.data() + from, static_cast<size_t>(r)) != 0)
                fuzz::fail("a read across records differs from the forward pass",
                           std::to_string(from));
        }
    }
    if (h3) ktz_close(h3);
    // A few unaligned reads near the start, the middle and the end: where the forward pass
    // read the same bytes, they agree with it.
    const int64_t at[] = {1, size / 2 + 3, size > 5 ? size - 5 : 0};
    for (int64_t a : at) {
        int32_t r = ktz_pread(h, a, buf.data(), 10);
        if (r > 10) abort();
        uint64_t c0 = static_cast<uint64_t>(a) / chunk,
                 c1 = (static_cast<uint64_t>(a) + (r > 0 ? r : 1) - 1) / chunk;
        if (r <= 0 || !same_bytes || c1 >= chunks || fwd.got[c0] < 0 || fwd.got[c1] < 0) continue;
        if (static_cast<uint64_t>(a) + static_cast<uint64_t>(r) > span) continue;
        if (memcmp(buf.data(), fwd.bytes.data() + a, static_cast<size_t>(r)) != 0)
            fuzz::fail("an unaligned read differs from the forward pass", std::to_string(a));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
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
        if (seed_of(data, size)) fuzz::fail("a seed was refused", e.msg);
    } else {
        const known_seed *seed = seed_of(data, size);
        if (block_len_of(data, size) <= FUZZ_READ_BLOCK_MAX)
            read_all_ranges(h, path, seed, index_follows_chain(data, size), data, size);
        else if (seed)
            fuzz::fail("a seed was not read", "");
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
