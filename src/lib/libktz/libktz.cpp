// Opening, reading and appending ktz images.
#include "libktz/libktz.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libktz/ktz_internal.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/guid.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_peer_file.h"

namespace {

constexpr uint32_t kAccessBits = OS_O_WO | OS_O_RW;
const uint8_t kZeroPad[4] = {0, 0, 0, 0};

void head_encode(const ktz *h, uint8_t *b) {
    memset(b, 0, KTZ_HEAD_SIZE);
    memcpy(b, h->byte_order == KTZ_ORDER_BE ? KTZ_MAGIC_BE : KTZ_MAGIC_LE, 4);
    const int s = h->byte_order;
    mem_set_u16(s, b, offsetof(ktz_disk_head, major_ver), h->major_ver);
    mem_set_u16(s, b, offsetof(ktz_disk_head, minor_ver), h->minor_ver);
    mem_set_u32(s, b, offsetof(ktz_disk_head, pack_type), h->pack_type);
    mem_set_u32(s, b, offsetof(ktz_disk_head, block_len), h->block_len);
    mem_set_u32(s, b, offsetof(ktz_disk_head, sector_size), h->sector_size);
    mem_set_u64(s, b, offsetof(ktz_disk_head, file_len), static_cast<uint64_t>(h->file_len));
    mem_set_u32(s, b, offsetof(ktz_disk_head, off_blksize), h->off_blksize);
    mem_set_u64(s, b, offsetof(ktz_disk_head, off_cache), h->off_cache);
    memcpy(b + offsetof(ktz_disk_head, guid), h->guid, KTZ_GUID_SIZE);
}

void head_decode(ktz *h, const uint8_t *b) {
    const int s = h->byte_order;
    h->major_ver = mem_get_u16(s, b, offsetof(ktz_disk_head, major_ver));
    h->minor_ver = mem_get_u16(s, b, offsetof(ktz_disk_head, minor_ver));
    h->pack_type = mem_get_u32(s, b, offsetof(ktz_disk_head, pack_type));
    h->block_len = mem_get_u32(s, b, offsetof(ktz_disk_head, block_len));
    h->sector_size = mem_get_u32(s, b, offsetof(ktz_disk_head, sector_size));
    h->file_len = static_cast<int64_t>(mem_get_u64(s, b, offsetof(ktz_disk_head, file_len)));
    h->off_blksize = mem_get_u32(s, b, offsetof(ktz_disk_head, off_blksize));
    h->off_cache = mem_get_u64(s, b, offsetof(ktz_disk_head, off_cache));
    memcpy(h->guid, b + offsetof(ktz_disk_head, guid), KTZ_GUID_SIZE);
}

void handle_free(ktz *h) {
    if (!h) return;
    os_free(h->blk_pos);
    off_cache_free(&h->oc);
    write_cache_info_close(&h->wc);
    zcomp_close_ex(&h->zctx);
    os_free(h->dbuf);
    os_free(h->zbuf);
    os_free(h->side_name);
    if (h->f) os_file_close(h->f);
    os_free(h);
}

void pack_release(ktz *h) {
    zcomp_close_ex(&h->zctx);
    os_free(h->dbuf);
    os_free(h->zbuf);
    h->dbuf = h->zbuf = nullptr;
    h->pack_ready = false;
    h->cache_valid = false;
}

// Codec and buffers, on the first read or write.
int pack_init(ktz *h) {
    if (h->pack_ready) return 0;
    if (h->block_len == 0 || h->block_len >= KTZ_BLOCK_LEN_LIMIT) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    h->zctx = zcomp_ex{};
    h->zctx.pack_type = static_cast<int32_t>(h->pack_type);
    if (zcomp_open_ex(&h->zctx) != 0) {
        log_dbg(kKtzTag, "zcomp_open_ex pack_type=%d failed\n", static_cast<int>(h->pack_type));
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    h->dbuf = static_cast<uint8_t *>(os_malloc(h->block_len));
    h->zbuf = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(h->block_len) * 2));
    if (!h->dbuf || !h->zbuf) {
        pack_release(h);
        KTZ_ERR(h, KTZ_ERR_NO_MEMORY, "%s", verr2str(KTZ_ERR_NO_MEMORY));
        return -1;
    }
    h->cache_valid = false;
    h->pack_ready = true;
    return 0;
}

uint32_t zlen_max(const ktz *h) {
    return h->block_len * 2;
}

// Reads exactly len bytes; 1 done, 0 end of file or short, -1 error (recorded).
int read_exact(ktz *h, void *buf, uint32_t len, uint64_t pos) {
    int32_t r = os_file_pread(h->f, buf, len, static_cast<int64_t>(pos));
    if (r < 0) {
        KTZ_SYS_ERR(h, errno);
        return -1;
    }
    return static_cast<uint32_t>(r) == len ? 1 : 0;
}

// A record word during a walk, through the read-ahead window; as read_word.
int walk_word(ktz *h, uint64_t pos, uint32_t *w) {
    if (pos < h->walk_pos || pos + KTZ_ZLEN_WORD > h->walk_pos + h->walk_len) {
        h->walk_len = 0;
        int32_t r = os_file_pread(h->f, h->walk_buf, KTZ_WALK_BUF, static_cast<int64_t>(pos));
        if (r < 0) {
            KTZ_SYS_ERR(h, errno);
            return -1;
        }
        h->walk_pos = pos;
        h->walk_len = static_cast<uint32_t>(r);
        if (h->walk_len < KTZ_ZLEN_WORD) return 0;
    }
    *w = mem_get_u32(h->byte_order, h->walk_buf, pos - h->walk_pos);
    return 1;
}

// The record at pos during a walk: 1 with its length in w when it is a block record whose two
// length words agree, 0 when it is not (the chain ends there or is damaged), -1 on a read error
// (recorded). The trailing word lies just before the next record's leading one, so checking
// it costs no read of its own.
int walk_record(ktz *h, uint64_t pos, uint32_t *w) {
    int r = walk_word(h, pos, w);
    if (r <= 0) return r;
    if ((*w & KTZ_TAIL_FLAG) || *w == 0 || *w > zlen_max(h)) return 0;
    uint32_t w2 = 0;
    r = walk_word(h, pos + ktz_rec_size(*w) - KTZ_ZLEN_WORD, &w2);
    if (r <= 0) return r;
    return w2 == *w ? 1 : 0;
}

int read_word(ktz *h, uint64_t pos, uint32_t *w) {
    uint8_t b[4];
    int r = read_exact(h, b, sizeof b, pos);
    if (r == 1) *w = mem_get_u32(h->byte_order, b, 0);
    return r;
}

// Decodes the record at pos (compressed length zlen) into the block buffer; its decoded
// length or -1.
int32_t decode_at(ktz *h, uint64_t pos, uint32_t zlen) {
    if (read_exact(h, h->zbuf, zlen, pos + KTZ_ZLEN_WORD) != 1) return -1;
    h->cache_valid = false;
    return zcomp_unpack_ex(&h->zctx, h->zbuf, zlen, h->dbuf, h->block_len);
}

// The block map: made at the first random read for the blocks the image has then (records of
// blocks never move; appends add blocks past it). It holds the record of every block, or, for
// images of more blocks than it has room for, of every 2nd, 4th, ... block: a read then walks
// at most the records between two of them. Without memory, reads walk as before.
void blk_map_make(ktz *h) {
    if (h->blk_pos || h->block_len == 0 || h->file_len <= 0) return;
    const uint64_t n = (static_cast<uint64_t>(h->file_len) + h->block_len - 1) / h->block_len;
    uint32_t shift = 0;
    while (((n - 1) >> shift) + 1 > KTZ_BLOCK_MAP_MAX)
        shift++;
    const uint64_t slots = ((n - 1) >> shift) + 1;
    h->blk_pos = static_cast<uint64_t *>(os_calloc(slots, sizeof(uint64_t)));
    if (!h->blk_pos) return;
    h->blk_count = slots;
    h->blk_shift = shift;
}

void blk_map_note(ktz *h, uint64_t data_offset, uint64_t pos) {
    const uint64_t b = data_offset / h->block_len;
    if (!h->blk_pos || (b & ((uint64_t{1} << h->blk_shift) - 1)) != 0) return;
    if ((b >> h->blk_shift) < h->blk_count) h->blk_pos[b >> h->blk_shift] = pos;
}

// Forgets the positions of n blocks from data_offset on.
void blk_map_forget(ktz *h, uint64_t data_offset, uint64_t n) {
    if (!h->blk_pos || n == 0) return;
    const uint64_t first = data_offset / h->block_len, last = first + n - 1;
    const uint64_t g = uint64_t{1} << h->blk_shift;
    for (uint64_t s = (first + g - 1) >> h->blk_shift; s <= (last >> h->blk_shift); s++) {
        if (s >= h->blk_count) break;
        h->blk_pos[s] = 0;
    }
}

// The nearest block at or below data_offset whose record is known from the map, if nearer
// than start.
off_cache_entry blk_map_nearest(const ktz *h, uint64_t data_offset, off_cache_entry start) {
    if (!h->blk_pos) return start;
    const uint64_t s = (data_offset / h->block_len) >> h->blk_shift;
    if (s >= h->blk_count) return start;
    const uint64_t from = start.offset / h->block_len;
    uint64_t low = (from + (uint64_t{1} << h->blk_shift) - 1) >> h->blk_shift;
    if (s > low + KTZ_BLOCK_MAP_LOOKBACK) low = s - KTZ_BLOCK_MAP_LOOKBACK;
    for (uint64_t i = s; i >= low; i--) {
        if (h->blk_pos[i] != 0) return {(i << h->blk_shift) * h->block_len, h->blk_pos[i]};
        if (i == 0) break;
    }
    return start;
}

// Records that index entry k, from which a read's step starts, disagrees with the record chain;
// the log gets it only when logged is set, so that the proof that finds it says so once and the
// reads it fails later do not repeat it.
int index_refuse(ktz *h, uint32_t k, bool logged, const char *why) {
    // Entry k of the memory index is entry k-1 of the tail record and the side file.
    const unsigned long long claim = h->oc.entries[k].pos;
    if (logged)
        log_err(kKtzTag, "index entry %u foff=%llu disagrees with the record chain: %s\n", k - 1,
                claim, why);
    KTZ_ERR(h, KTZ_ERR_BAD_DATA,
            "index entry %u (file position %llu) disagrees with the record chain: %s", k - 1, claim,
            why);
    return -1;
}

// Fails a read whose step starts at index entry k, which the record chain does not confirm;
// what is wrong goes into the error record and the log after the entry's name.
int index_fail(ktz *h, uint32_t k, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int index_fail(ktz *h, uint32_t k, const char *fmt, ...) {
    char why[192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    return index_refuse(h, k, true, why);
}

// Whether the record chain ends at pos: with no tail record, exactly at the end of the file;
// with one, at that record, whole (both length words alike) and ending exactly at the end of
// the file. Any other stop (a word with bit 31 set inside a block's data, a short read, bytes
// after the records) is no end: records counted from inside a block's data can stop there.
// 1 yes, 0 no (why says where the chain stops instead), -1 on a failed call (recorded).
int chain_ends_at(ktz *h, uint64_t pos, char *why, size_t why_len) {
    const int64_t ssize = os_file_size(h->f);
    if (ssize < 0) {
        KTZ_SYS_ERR(h, errno);
        return -1;
    }
    const uint64_t size = static_cast<uint64_t>(ssize);
    const auto p = static_cast<unsigned long long>(pos), n = static_cast<unsigned long long>(size);
    if (!h->off_cache) {
        if (pos == size) return 1;
        snprintf(why, why_len,
                 "the records of the image's last step end at file position %llu, not at the end "
                 "of the file (%llu bytes)",
                 p, n);
        return 0;
    }
    if (pos != h->off_cache) {
        snprintf(why, why_len,
                 "the records of the image's last step end at file position %llu, not at the tail "
                 "record (%llu)",
                 p, static_cast<unsigned long long>(h->off_cache));
        return 0;
    }
    uint32_t lead = 0, trail = 0;
    int r = walk_word(h, pos, &lead);
    if (r < 0) return -1;
    if (r == 1 && (lead & KTZ_TAIL_FLAG) &&
        pos + KTZ_REC_OVERHEAD + (lead & ~KTZ_TAIL_FLAG) == size) {
        r = read_word(h, size - KTZ_ZLEN_WORD, &trail);
        if (r < 0) return -1;
        if (r == 1 && trail == lead) return 1;
    }
    snprintf(why, why_len,
             "the records of the image's last step end at file position %llu, where no whole tail "
             "record ends at the end of the file (%llu bytes)",
             p, n);
    return 0;
}

// The records of step k counted from entry k's position: as many as the step holds (in the
// image's last step, as its length leaves). Their positions go into the block map. 1 when all
// are block records (*end: where they lead), 0 when they are not (why says how; the map
// forgets them), -1 on a read error (recorded; the map forgets them).
int walk_step(ktz *h, uint32_t k, uint64_t stop, uint64_t *end, char *why, size_t why_len) {
    const off_cache_ctx &c = h->oc;
    const uint64_t bl = h->block_len;
    const uint64_t first = c.entries[k].offset;
    const uint64_t left = static_cast<uint64_t>(h->file_len) - first;
    const uint64_t recs = (std::min<uint64_t>(left, c.step) + bl - 1) / bl;
    const uint64_t from = k == 0 ? uint64_t{KTZ_HEAD_SIZE} : c.entries[k].pos;
    uint64_t pos = from;
    blk_map_make(h);
    h->walk_len = 0;
    for (uint64_t i = 0; i < recs; i++) {
        if (stop && pos >= stop) {
            snprintf(why, why_len,
                     "the %llu records of its step reach file position %llu after %llu",
                     static_cast<unsigned long long>(recs), static_cast<unsigned long long>(stop),
                     static_cast<unsigned long long>(i));
            blk_map_forget(h, first, recs);
            return 0;
        }
        uint32_t w = 0;
        int r = walk_record(h, pos, &w);
        if (r <= 0) {
            blk_map_forget(h, first, recs);
            h->want_pos = 0;
            if (r < 0) return -1;
            snprintf(why, why_len,
                     "record %llu of the step from file position %llu, at file position %llu, is "
                     "no block record",
                     static_cast<unsigned long long>(i), static_cast<unsigned long long>(from),
                     static_cast<unsigned long long>(pos));
            return 0;
        }
        blk_map_note(h, first + i * bl, pos);
        if (first + i * bl == h->want_off) h->want_pos = pos;
        pos += ktz_rec_size(w);
    }
    *end = pos;
    return 1;
}

int prove_step(ktz *h, uint32_t k);

// Whether the records of the step before claimed entry k, counted from entry k-1 (from the
// first record when k is 1), lead to it; entry k-1 is proven by them on the way when it is a
// claim itself. 0 (entry k is then at least reached), or -1 recorded (entry k disproven).
int reach_by_step_before(ktz *h, uint32_t k) {
    off_cache_ctx &c = h->oc;
    const uint32_t j = k - 1;
    if (c.state[k] == OFF_CACHE_REACHED) return 0;
    if (c.state[j] == OFF_CACHE_DISPROVEN) {
        off_cache_judge(&c, k, false);
        return index_fail(h, k,
                          "the entry before it, from which the records of its step must lead to "
                          "it, is disproven");
    }
    if (c.state[j] == OFF_CACHE_CLAIMED) {
        if (prove_step(h, j) == 0) return 0;
        // Entry j disagrees with it (or a read failed): it is not confirmed either.
        if (c.state[j] == OFF_CACHE_DISPROVEN) off_cache_judge(&c, k, false);
        return -1;
    }
    uint64_t end = 0;
    char why[160];
    int r = walk_step(h, j, c.entries[k].pos, &end, why, sizeof why);
    if (r < 0) return -1;
    if (r == 0 || end != c.entries[k].pos) {
        off_cache_judge(&c, j, false);
        off_cache_judge(&c, k, false);
        if (r == 0) return index_fail(h, k, "%s", why);
        return index_fail(h, k, "the records of the step before it end at file position %llu",
                          static_cast<unsigned long long>(end));
    }
    off_cache_judge(&c, j, true);
    return 0;
}

// Confirms claimed entry k, the last of an index that stops short of the image's end (no entry
// after it to lead to): the records of the step before it must lead to it. 0, or -1 recorded.
int prove_by_step_before(ktz *h, uint32_t k) {
    if (reach_by_step_before(h, k) != 0) return -1;
    off_cache_judge(&h->oc, k, true);
    return 0;
}

// Proves claimed index entry k by the record chain: counted from the entry, exactly as many
// block records as its step holds must lead to the next entry's position, or, in the image's
// last step, to the end of the chain: a whole tail record ending at the end of the file, or,
// with none, exactly the end of the file. An entry with no next one short of the image's end
// is checked from the step before it, and so is, after its own step, the last entry of an
// image without a tail record: counted from one record back, the last step's records end at
// the end of a file that lacks its last record alike. The step's record positions go into the
// block map; a step that fails leaves none there, and its entry is never used. 0, or -1
// recorded.
int prove_step(ktz *h, uint32_t k) {
    off_cache_ctx &c = h->oc;
    const uint64_t left = static_cast<uint64_t>(h->file_len) - c.entries[k].offset;
    const bool last = left <= c.step;
    // An entry past the image's length leads nowhere the last step's records must go.
    const bool has_next = !last && k + 1 < c.filled && k + 1 < c.count;
    if (!has_next && !last) return prove_by_step_before(h, k);
    const uint64_t next = has_next ? c.entries[k + 1].pos : 0;
    const uint64_t recs = (std::min(left, c.step) + h->block_len - 1) / h->block_len;
    uint64_t pos = 0;
    char why[192];
    int r = walk_step(h, k, next, &pos, why, sizeof why);
    if (r < 0) return -1;
    auto disproved = [&](const char *fmt, auto... args) {
        blk_map_forget(h, c.entries[k].offset, recs);
        off_cache_judge(&c, k, false);
        h->want_pos = 0;
        return index_fail(h, k, fmt, args...);
    };
    if (r == 0) return disproved("%s", why);
    if (has_next) {
        if (pos != next)
            return disproved("its step's records end at file position %llu, where entry %u "
                             "claims %llu",
                             static_cast<unsigned long long>(pos), k,
                             static_cast<unsigned long long>(next));
        off_cache_note(&c, c.entries[k + 1].offset, pos);
    } else {
        // Records past the length the header gives (a writer still appending, or stopped
        // before closing) leave the last entry unconfirmed too: from one record back, the
        // step's records would lead to the last record alike.
        r = chain_ends_at(h, pos, why, sizeof why);
        if (r == 0) return disproved("%s", why);
        if (r < 0 || (!h->off_cache && reach_by_step_before(h, k) != 0)) {
            blk_map_forget(h, c.entries[k].offset, recs);
            h->want_pos = 0;
            return -1;
        }
    }
    off_cache_judge(&c, k, true);
    return 0;
}

// Makes the index entry a read at off will start from trustworthy: the last entry with a
// position at or below the offset's step is proven by the record chain the first time a read
// needs it; an entry the chain has disproven fails the read. 0, or -1 recorded. A proof that
// passed the block at off leaves its record's position in *at (else 0).
int step_ready(ktz *h, uint64_t off, uint64_t *at) {
    const off_cache_ctx &c = h->oc;
    *at = 0;
    if (!h->index_on || !c.entries) return 0;
    const uint64_t k = std::min<uint64_t>({off / c.step, c.count - 1, c.filled - 1});
    if (k == 0) return 0;
    switch (c.state[k]) {
    case OFF_CACHE_CLAIMED:
    case OFF_CACHE_REACHED: {
        h->want_off = off;
        h->want_pos = 0;
        const int r = prove_step(h, static_cast<uint32_t>(k));
        *at = r == 0 ? h->want_pos : 0;
        h->want_off = h->want_pos = 0;
        return r;
    }
    case OFF_CACHE_DISPROVEN:
        // The proof that disproved it logged why; each read it fails only records it.
        return index_refuse(h, static_cast<uint32_t>(k), false,
                            "the record chain does not lead to it where it must");
    default:
        return 0;
    }
}

// The record position of the block at off when an index entry, proven, names it: off is the
// first block of that entry's step. 0 otherwise.
uint64_t entry_pos_at(const ktz *h, uint64_t off) {
    const off_cache_ctx &c = h->oc;
    if (!h->index_on || !c.entries || off % c.step != 0) return 0;
    const uint64_t i = off / c.step;
    return i < c.count && c.state[i] == OFF_CACHE_PROVEN ? c.entries[i].pos : 0;
}

// A writable open of an image whose header lags behind its records (a crash before close)
// or whose last append was torn: walks the whole chain, cuts a torn or index record off the
// end and writes the length the records hold into the header, so that appends continue after
// the last block and old records are never taken for current data.
int repair_tail(ktz *h, uint64_t size) {
    uint64_t pos = KTZ_HEAD_SIZE, last_pos = 0;
    uint64_t n = 0;
    uint32_t last_zlen = 0;
    bool cut_index = false;
    while (pos < size) {
        uint32_t w = 0, w2 = 0;
        if (size - pos < KTZ_REC_OVERHEAD) break;
        int r = read_word(h, pos, &w);
        if (r < 0) return -1;
        if (r == 0) break;
        if (w & KTZ_TAIL_FLAG) {
            cut_index = true;
            break;
        }
        if (w == 0 || w > zlen_max(h) || ktz_rec_size(w) > size - pos) break;
        r = read_word(h, pos + ktz_rec_size(w) - KTZ_ZLEN_WORD, &w2);
        if (r < 0) return -1;
        if (r == 0 || w2 != w) break;
        last_pos = pos;
        last_zlen = w;
        n++;
        pos += ktz_rec_size(w);
    }
    const uint64_t held = static_cast<uint64_t>(h->file_len) / h->block_len;
    if (n < held) {
        log_err(kKtzTag, "records=%llu < file_len=%lld error\n", static_cast<unsigned long long>(n),
                static_cast<long long>(h->file_len));
        KTZ_ERR(h, KTZ_ERR_BAD_DATA, "%s", verr2str(KTZ_ERR_BAD_DATA));
        return -1;
    }
    int64_t len = h->file_len;
    if (n > held) {
        if (pack_init(h) != 0) return -1;
        int32_t d = decode_at(h, last_pos, last_zlen);
        if (d <= 0 || static_cast<uint32_t>(d) > h->block_len) {
            // The last record does not decode: it was torn; drop it.
            pos = last_pos;
            n--;
            d = static_cast<int32_t>(h->block_len);
        }
        len = static_cast<int64_t>((n - 1) * h->block_len + static_cast<uint32_t>(d));
        if (n == held) len = h->file_len;
    }
    if (pos < size) {
        if (cut_index || h->off_cache) {
            uint8_t z[8] = {};
            if (os_file_pwrit(h->f, z, sizeof z, KTZ_HEAD_OFF_CACHE_OFF) != sizeof z) {
                KTZ_SYS_ERR(h, errno);
                return -1;
            }
            h->off_cache = 0;
        }
        log_warn(kKtzTag, "cut size=%llu to %llu\n", static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(pos));
        if (!os_file_ftruncate(h->f, static_cast<int64_t>(pos))) {
            KTZ_SYS_ERR(h, errno);
            return -1;
        }
    }
    h->append_pos = pos;
    if (len != h->file_len) {
        log_warn(kKtzTag, "file_len=%lld repaired to %lld\n", static_cast<long long>(h->file_len),
                 static_cast<long long>(len));
        if (!ktz_update_len(h, len)) return -1;
        h->sealed = len % h->block_len != 0;
    }
    return 0;
}

// The first failure after allocation releases everything; the open then returns NULL.
ktz *open_fail(ktz *h) {
    handle_free(h);
    return nullptr;
}

void new_image(ktz *h) {
    h->byte_order = KTZ_ORDER_LE;
    h->major_ver = KTZ_MAJOR_VER;
    h->minor_ver = KTZ_MINOR_VER;
    h->pack_type = KTZ_PACK_LZ4;
    h->block_len = 0;
    h->sector_size = KTZ_DEF_SECTOR_SIZE;
    h->file_len = 0;
    h->off_blksize = KTZ_DEF_OFF_BLKSIZE;
    h->off_cache = 0;
    guid_get_buf(h->guid, KTZ_GUID_SIZE);
    h->is_new = true;
    h->head_pending = true;
    h->append_pos = 0;
}

} // namespace

void ktz_sys_error(ktz *h, const char *file, int line, const char *func, int eno) noexcept {
    verr_info_set(h->errp, file, line, func, os_verr_get(eno), "%s", os_errno_msg(eno));
}

ktz *ktz_open(const char *path, uint32_t flags, verr_info *errp) noexcept {
    if (!path) {
        VERR_SET(errp, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return nullptr;
    }
    const bool writable = (flags & kAccessBits) != 0;
    uint32_t eff = writable ? (flags & ~(kAccessBits | OS_O_APPEND)) | OS_O_RW : flags;
    os_file *f = os_file_open(path, eff);
    if (!f) {
        int eno = errno;
        // The judge's reason when it refused the file (a FIFO, a file of /proc), naming it.
        VERR_SET(errp, os_verr_get(eno), "%s", os_file_open_error_text(eno));
        return nullptr;
    }
    auto *h = static_cast<ktz *>(os_calloc(1, sizeof(ktz)));
    if (!h) {
        os_file_close(f);
        VERR_SET(errp, KTZ_ERR_NO_MEMORY, "%s", verr2str(KTZ_ERR_NO_MEMORY));
        return nullptr;
    }
    h->f = f;
    h->flags = eff;
    h->errp = errp;
    h->writable = writable;
    h->side_afresh = writable && !(flags & OS_O_APPEND);
    h->cur_pos = KTZ_HEAD_SIZE;
    size_t pn = strlen(path);
    h->side_name = static_cast<char *>(os_malloc(pn + KTZ_SIDE_SUFFIX_LEN + 1));
    if (!h->side_name) {
        KTZ_ERR(h, KTZ_ERR_NO_MEMORY, "%s", verr2str(KTZ_ERR_NO_MEMORY));
        return open_fail(h);
    }
    memcpy(h->side_name, path, pn);
    memcpy(h->side_name + pn, "_off", KTZ_SIDE_SUFFIX_LEN + 1);

    int64_t size = os_file_size(f);
    if (size < 0) {
        KTZ_SYS_ERR(h, errno);
        return open_fail(h);
    }
    if (size > 0 && size < static_cast<int64_t>(KTZ_HEAD_SIZE)) {
        KTZ_ERR(h, KTZ_ERR_BAD_HEAD, "%s", verr2str(KTZ_ERR_BAD_HEAD));
        return open_fail(h);
    }
    if (size == 0) {
        new_image(h);
        return h;
    }
    uint8_t head[KTZ_HEAD_SIZE];
    int r = read_exact(h, head, sizeof head, 0);
    if (r < 0) return open_fail(h);
    if (r == 0) {
        KTZ_ERR(h, KTZ_ERR_BAD_HEAD, "%s", verr2str(KTZ_ERR_BAD_HEAD));
        return open_fail(h);
    }
    if (memcmp(head, KTZ_MAGIC_LE, 4) == 0) {
        h->byte_order = KTZ_ORDER_LE;
    } else if (memcmp(head, KTZ_MAGIC_BE, 4) == 0) {
        h->byte_order = KTZ_ORDER_BE;
    } else {
        KTZ_ERR(h, KTZ_ERR_BAD_MAGIC, "%s", "");
        return open_fail(h);
    }
    head_decode(h, head);
    if (h->block_len == 0 || h->block_len >= KTZ_BLOCK_LEN_LIMIT) {
        log_err(kKtzTag, "block_len=%u error\n", h->block_len);
        KTZ_ERR(h, KTZ_ERR_BAD_HEAD, "%s", verr2str(KTZ_ERR_BAD_HEAD));
        return open_fail(h);
    }
    if (h->file_len < 0) {
        log_err(kKtzTag, "file_len=%lld < 0 error\n", static_cast<long long>(h->file_len));
        KTZ_ERR(h, KTZ_ERR_BAD_HEAD, "%s", verr2str(KTZ_ERR_BAD_HEAD));
    }
    // A damaged tail pointer is one rule whatever its damage: a read-only open refuses the
    // image (the index names why); a writable one drops it, as its reads never take positions
    // from the file.
    if (static_cast<int64_t>(h->off_cache) < 0) {
        log_err(kKtzTag, "off_cache=%lld < 0 error\n", static_cast<long long>(h->off_cache));
        KTZ_ERR(h, KTZ_ERR_BAD_HEAD, "%s", verr2str(KTZ_ERR_BAD_HEAD));
        if (writable) h->off_cache = 0;
    }
    const uint64_t usize = static_cast<uint64_t>(size);
    if (h->off_cache) {
        if (h->off_cache < KTZ_HEAD_SIZE || h->off_cache + KTZ_REC_OVERHEAD >= usize) {
            log_err(kKtzTag, "off_cache=%llu error\n",
                    static_cast<unsigned long long>(h->off_cache));
            if (writable) h->off_cache = 0;
        } else if ((usize - h->off_cache) % KTZ_INDEX_ENTRY != 0) {
            log_err(kKtzTag, "off_cache=%llu error2\n",
                    static_cast<unsigned long long>(h->off_cache));
            if (writable) h->off_cache = 0;
        } else {
            h->off_cache_size = static_cast<uint32_t>(
                std::min<uint64_t>(usize - h->off_cache - KTZ_REC_OVERHEAD, UINT32_MAX));
        }
    }
    h->sealed = h->file_len >= 0 && h->file_len % h->block_len != 0;
    h->append_pos = usize;

    if (!writable) {
        log_dbg(kKtzTag, "ro flag\n");
        // The index records its own failure: no memory, a failed read, or what is damaged.
        if (h->file_len >= 0 && ktz_off_cache_enable(h) != 0) return open_fail(h);
    } else if (!h->sealed && h->file_len >= 0) {
        // The side file first: an open refused for it leaves the image untouched.
        if (write_cache_info_init(&h->wc, h->side_name, h->guid, h->byte_order, h->off_blksize,
                                  h->block_len, h->side_afresh) != 0) {
            KTZ_ERR(h, KTZ_ERR_BAD_HEAD, "%s", verr2str(KTZ_ERR_BAD_HEAD));
            return open_fail(h);
        }
        if (repair_tail(h, usize) != 0) return open_fail(h);
        if (h->sealed) write_cache_info_close(&h->wc);
        // Readers of a writable handle get an index too, filled as reads walk, so that random
        // reads do not walk from the first record every time.
        if (ktz_off_cache_init_mem(h) != 0) {
            KTZ_ERR(h, KTZ_ERR_NO_MEMORY, "%s", verr2str(KTZ_ERR_NO_MEMORY));
            return open_fail(h);
        }
        h->index_on = true;
    }
    log_dbg(kKtzTag, "endian=%d major_ver=%u minor_ver=%u\n", h->byte_order, h->major_ver,
            h->minor_ver);
    log_dbg(kKtzTag, "pack_type=%u block_len=%u  read_only=%u\n", h->pack_type, h->block_len,
            h->sealed ? 1u : 0u);
    log_dbg(kKtzTag, "file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(h->file_len),
            h->sector_size);
    log_dbg(kKtzTag, "off_cache=%llu off_cache_size=%u off_blksize=%u\n",
            static_cast<unsigned long long>(h->off_cache), h->off_cache_size, h->off_blksize);
    return h;
}

int ktz_close(ktz *h) noexcept {
    if (!h) return 0;
    log_dbg(kKtzTag, "h=0x%p oflag=%x\n", static_cast<void *>(h), h->flags);
    if (h->writable) {
        if (h->len_dirty) ktz_update_len(h, -1);
        write_cache_info_close(&h->wc);
    }
    handle_free(h);
    return 0;
}

int32_t ktz_preadz_imp(ktz *h, int64_t offset, void *buf, uint32_t cap, uint32_t *zlen,
                       bool no_data) noexcept {
    if (cap == 0) return 0;
    if (offset == -1) offset = static_cast<int64_t>(h->cur_off);
    if (offset < 0) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    const uint64_t off = static_cast<uint64_t>(offset);
    if (offset >= h->file_len) {
        log_dbg(kKtzTag, "offset=%llu>=f_len return 0\n", static_cast<unsigned long long>(off));
        return 0;
    }
    if (h->block_len == 0 || off % h->block_len != 0) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    uint64_t pos;
    // Whether a block is read, and from which record, is decided by its step's index entry
    // alone, never by where the handle's cursor happens to be: a step whose entry the record
    // chain disproves fails every read, the one that would go on from the step before included,
    // and a step's first block is read from its entry. So a read answers alike whatever the
    // handle read before it.
    uint64_t at = 0;
    if (off != 0 && step_ready(h, off, &at) != 0) return -1;
    if (off == 0) {
        h->cur_off = 0;
        h->cur_pos = KTZ_HEAD_SIZE;
        pos = KTZ_HEAD_SIZE;
    } else if (const uint64_t known = at ? at : entry_pos_at(h, off); known != 0) {
        h->cur_off = off;
        h->cur_pos = known;
        pos = known;
    } else if (off == h->cur_off) {
        pos = h->cur_pos;
        // Within a step the cursor is the chain's own; at the first block of a step the index
        // has no position for yet, it fills that entry.
        if (h->index_on) off_cache_note(&h->oc, off, pos);
    } else {
        // ktz_get_block_offset: walk from the nearest proven record. A claimed index entry is
        // proven by its own step first, so the walk never starts from a claim.
        off_cache_entry start{0, KTZ_HEAD_SIZE};
        if (h->index_on) {
            off_cache_entry e = off_cache_find(&h->oc, off);
            if (e.pos) start = e;
        }
        blk_map_make(h);
        start = blk_map_nearest(h, off, start);
        if (start.offset > off) {
            log_err(kKtzTag, "op.boff=%llu > offset=%llu error\n",
                    static_cast<unsigned long long>(start.offset),
                    static_cast<unsigned long long>(off));
            KTZ_ERR(h, KTZ_ERR_BAD_DATA, "%s", verr2str(KTZ_ERR_BAD_DATA));
            return -1;
        }
        uint64_t boff = start.offset;
        pos = start.pos;
        h->walk_len = 0; // appends may have changed the file since the last walk
        while (boff < off) {
            uint32_t w = 0;
            int r = walk_record(h, pos, &w);
            if (r < 0) return -1;
            // A record that ends the chain early or is not a block: the chain is damaged.
            if (r == 0) {
                log_err(kKtzTag, "zlen=0x%x data baby error!\n", w);
                KTZ_ERR(h, KTZ_ERR_BAD_DATA, "%s", verr2str(KTZ_ERR_BAD_DATA));
                return -1;
            }
            pos += ktz_rec_size(w);
            boff += h->block_len;
            // Only entries without a position lie on the way: the walk fills them.
            if (h->index_on) off_cache_note(&h->oc, boff, pos);
            blk_map_note(h, boff, pos);
        }
        h->cur_off = off;
        h->cur_pos = pos;
    }
    uint32_t w = 0;
    int r = read_word(h, pos, &w);
    if (r < 0) return -1;
    if (r == 0) {
        log_dbg(kKtzTag, "offset=%llu foffset=%llu pread ret=0\n",
                static_cast<unsigned long long>(off), static_cast<unsigned long long>(pos));
        return 0;
    }
    if (w & KTZ_TAIL_FLAG) {
        h->tail_reached = true;
        h->tail_pos = pos;
        if ((w & ~KTZ_TAIL_FLAG) > zlen_max(h))
            log_err(kKtzTag, "offset=%llu foffset=%llu zlen=0x%x baby_error\n",
                    static_cast<unsigned long long>(off), static_cast<unsigned long long>(pos), w);
        else
            log_dbg(kKtzTag, "offset=%llu foffset=%llu last_file_off ret=0\n",
                    static_cast<unsigned long long>(off), static_cast<unsigned long long>(pos));
        return 0;
    }
    // After a failure the cursor stays at the damaged record's start: a read of the same block
    // meets the same damage, never bytes from inside the record taken for another one.
    if (w == 0) {
        log_err(kKtzTag, "zlen==0 bad block\n");
        KTZ_ERR(h, KTZ_ERR_IO, "%s", verr2str(KTZ_ERR_IO));
        return -1;
    }
    if (w > zlen_max(h)) {
        log_err(kKtzTag, "offset=%llu foffset=%llu zlen=0x%x baby_error\n",
                static_cast<unsigned long long>(off), static_cast<unsigned long long>(pos), w);
        KTZ_ERR(h, KTZ_ERR_BAD_DATA, "%s", verr2str(KTZ_ERR_BAD_DATA));
        return -1;
    }
    // The trailing length word comes in the same read as the data: a record whose two words
    // differ is not a record start (a damaged index entry or chain), and its bytes are no block.
    uint32_t w2 = 0;
    if (!no_data) {
        if (cap < w) {
            KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
            return -1;
        }
        uint8_t tail[KTZ_REC_OVERHEAD];
        const uint32_t rest = static_cast<uint32_t>(ktz_rec_size(w) - KTZ_ZLEN_WORD - w);
        os_iovec iov[2] = {{buf, w}, {tail, rest}};
        errno = 0;
        int32_t got = os_file_preadv(h->f, iov, 2, static_cast<int64_t>(pos + KTZ_ZLEN_WORD));
        if (got < 0) {
            KTZ_SYS_ERR(h, errno ? errno : EIO);
            return -1;
        }
        if (static_cast<uint32_t>(got) != w + rest) {
            KTZ_ERR(h, KTZ_ERR_IO, "%s", verr2str(KTZ_ERR_IO));
            return -1;
        }
        w2 = mem_get_u32(h->byte_order, tail, rest - KTZ_ZLEN_WORD);
    } else {
        r = read_word(h, pos + ktz_rec_size(w) - KTZ_ZLEN_WORD, &w2);
        if (r < 0) return -1;
        if (r == 0) {
            KTZ_ERR(h, KTZ_ERR_IO, "%s", verr2str(KTZ_ERR_IO));
            return -1;
        }
    }
    if (w2 != w) {
        log_err(kKtzTag, "offset=%llu foffset=%llu zlen=0x%x trailing zlen=0x%x error\n",
                static_cast<unsigned long long>(off), static_cast<unsigned long long>(pos), w, w2);
        KTZ_ERR(h, KTZ_ERR_BAD_DATA,
                "no record at file position %llu for offset %llu: length words 0x%x and 0x%x "
                "differ",
                static_cast<unsigned long long>(pos), static_cast<unsigned long long>(off), w, w2);
        return -1;
    }
    uint64_t left = static_cast<uint64_t>(h->file_len) - off;
    uint32_t dlen = left < h->block_len ? static_cast<uint32_t>(left) : h->block_len;
    blk_map_note(h, off, pos);
    if (zlen) *zlen = w;
    h->cur_off = off + dlen;
    h->cur_pos = pos + ktz_rec_size(w);
    return static_cast<int32_t>(dlen);
}

int32_t ktz_preadz(ktz *h, int64_t offset, void *buf, uint32_t cap, uint32_t *zlen) noexcept {
    return ktz_preadz_imp(h, offset, buf, cap, zlen, false);
}

int32_t ktz_pread_block(ktz *h, int64_t offset, void *buf, uint32_t cap) noexcept {
    if (pack_init(h) != 0) return -1;
    if (offset == -1) offset = static_cast<int64_t>(h->cur_off);
    const bool to_cache = buf == h->dbuf;
    if (to_cache && h->cache_valid && h->cache_off == static_cast<uint64_t>(offset))
        return static_cast<int32_t>(h->cache_len);
    if (to_cache) h->cache_valid = false;
    uint32_t zlen = 0;
    int32_t n = ktz_preadz_imp(h, offset, h->zbuf, zlen_max(h), &zlen, false);
    if (n <= 0) return n;
    int d = zcomp_unpack_ex(&h->zctx, h->zbuf, zlen, buf, cap);
    // A block must decode to exactly its length; anything else is damage, not data.
    if (d != n) {
        log_err(kKtzTag, "offset=%lld zlen=0x%x unpack=%d want=%d error\n",
                static_cast<long long>(offset), zlen, d, n);
        KTZ_ERR(h, KTZ_ERR_IO, "%s", verr2str(KTZ_ERR_IO));
        return -1;
    }
    if (to_cache) {
        h->cache_valid = true;
        h->cache_off = static_cast<uint64_t>(offset);
        h->cache_len = static_cast<uint32_t>(n);
    }
    return n;
}

int32_t ktz_pread(ktz *h, int64_t offset, void *buf, uint32_t len) noexcept {
    if (offset == -1) offset = static_cast<int64_t>(h->offset);
    if (offset < 0) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    if (offset >= h->file_len) return 0;
    uint64_t left = static_cast<uint64_t>(h->file_len - offset);
    if (len > left) len = static_cast<uint32_t>(left);
    if (len == 0) return 0;
    if (pack_init(h) != 0) return -1;
    const uint32_t bl = h->block_len;
    auto *out = static_cast<uint8_t *>(buf);
    // A block the header counts but the file lacks is damage.
    auto missing = [h]() {
        KTZ_ERR(h, KTZ_ERR_IO, "%s", verr2str(KTZ_ERR_IO));
        return -1;
    };
    uint64_t cur = static_cast<uint64_t>(offset);
    uint32_t done = 0;
    uint32_t in = static_cast<uint32_t>(cur % bl);
    if (in == 0 && (len == bl || (len < bl && len == left))) {
        int32_t r = ktz_pread_block(h, offset, out, len);
        if (r < 0) return -1;
        if (r == 0) return missing();
        done = static_cast<uint32_t>(r);
    } else {
        if (in != 0) {
            int32_t r = ktz_pread_block(h, static_cast<int64_t>(cur - in), h->dbuf, bl);
            if (r < 0) return -1;
            if (static_cast<uint32_t>(r) <= in) return missing();
            uint32_t n = std::min(len, static_cast<uint32_t>(r) - in);
            memcpy(out, h->dbuf + in, n);
            done += n;
            cur += n;
        }
        while (len - done >= bl) {
            int32_t r = ktz_pread_block(h, static_cast<int64_t>(cur), out + done, bl);
            if (r < 0) return -1;
            if (r == 0) return missing();
            done += static_cast<uint32_t>(r);
            cur += static_cast<uint32_t>(r);
        }
        if (done < len) {
            int32_t r = ktz_pread_block(h, static_cast<int64_t>(cur), h->dbuf, bl);
            if (r < 0) return -1;
            if (static_cast<uint32_t>(r) < len - done) return missing();
            memcpy(out + done, h->dbuf, len - done);
            done = len;
        }
    }
    h->offset = static_cast<uint64_t>(offset) + done;
    return static_cast<int32_t>(done);
}

int32_t ktz_pwritez(ktz *h, int64_t offset, const void *zbuf, uint32_t len,
                    uint32_t zlen) noexcept {
    if (!h->writable || h->sealed) {
        KTZ_ERR(h, KTZ_ERR_WRITE_PROTECT, "%s", verr2str(KTZ_ERR_WRITE_PROTECT));
        return -1;
    }
    if (zlen == 0) return ktz_pwrite(h, offset, zbuf, len);
    if (!h->wc.f &&
        write_cache_info_init(&h->wc, h->side_name, h->guid, h->byte_order, h->off_blksize,
                              h->block_len, h->head_pending || h->side_afresh) != 0) {
        KTZ_ERR(h, KTZ_ERR_WRITE_PROTECT, "%s", verr2str(KTZ_ERR_WRITE_PROTECT));
        return -1;
    }
    if (h->file_len < 0 || (offset != -1 && offset != h->file_len)) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "Only supports tail write data");
        return -1;
    }
    if (len == 0) return 0;
    if (len > h->block_len || zlen > zlen_max(h)) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    const uint64_t rec_at = h->append_pos;
    auto fail = [h, rec_at](int eno) {
        os_file_ftruncate(h->f, static_cast<int64_t>(rec_at));
        KTZ_SYS_ERR(h, eno);
        return -1;
    };
    if (h->head_pending) {
        uint8_t head[KTZ_HEAD_SIZE];
        head_encode(h, head);
        if (os_file_pwrit(h->f, head, sizeof head, 0) != static_cast<int32_t>(sizeof head))
            return fail(errno ? errno : EIO);
        h->head_pending = false;
        h->append_pos = KTZ_HEAD_SIZE;
    }
    const uint64_t at = h->append_pos;
    uint8_t lead[4];
    mem_set_u32(h->byte_order, lead, 0, zlen);
    const uint32_t pad = static_cast<uint32_t>(ktz_rec_size(zlen) - KTZ_REC_OVERHEAD - zlen);
    os_iovec iov[4] = {{lead, sizeof lead},
                       {const_cast<void *>(zbuf), zlen},
                       {const_cast<uint8_t *>(kZeroPad), pad},
                       {lead, sizeof lead}};
    const uint64_t rec = ktz_rec_size(zlen);
    errno = 0;
    int32_t w = os_file_pwritv(h->f, iov, 4, static_cast<int64_t>(at));
    if (w < 0 || static_cast<uint64_t>(w) != rec) {
        int eno = errno ? errno : EIO;
        os_file_ftruncate(h->f, static_cast<int64_t>(at));
        KTZ_SYS_ERR(h, eno);
        return -1;
    }
    const int64_t old_len = h->file_len;
    h->file_len += len;
    h->len_dirty = true;
    if (len < h->block_len) {
        h->sealed = true;
        if (!ktz_update_len(h, -1)) {
            os_file_ftruncate(h->f, static_cast<int64_t>(at));
            h->file_len = old_len;
            h->sealed = false;
            return -1;
        }
    }
    write_cache_info_set(&h->wc, static_cast<uint64_t>(old_len), at);
    h->append_pos = at + rec;
    h->offset += len;
    return static_cast<int32_t>(len);
}

int32_t ktz_pwrite(ktz *h, int64_t offset, const void *buf, uint32_t len) noexcept {
    if (!h->writable || h->sealed) {
        KTZ_ERR(h, KTZ_ERR_WRITE_PROTECT, "%s", verr2str(KTZ_ERR_WRITE_PROTECT));
        return -1;
    }
    if (len == 0) return 0;
    if (len > h->block_len) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    if (pack_init(h) != 0) return -1;
    int n = zcomp_pack_ex(&h->zctx, buf, len, h->zbuf, zlen_max(h));
    if (n <= 0) {
        KTZ_ERR(h, KTZ_ERR_GENERAL, "compression failed");
        return -1;
    }
    return ktz_pwritez(h, offset, h->zbuf, len, static_cast<uint32_t>(n));
}

int64_t ktz_size(ktz *h) noexcept {
    log_dbg(kKtzTag, "file_len=%lld\n", static_cast<long long>(h->file_len));
    return h->file_len;
}

bool ktz_update_len(ktz *h, int64_t len) noexcept {
    if (len != -1) h->file_len = len;
    // Before the header is on disk it carries the length itself.
    if (h->head_pending) {
        h->len_dirty = false;
        return true;
    }
    uint8_t b[8];
    mem_set_u64(h->byte_order, b, 0, static_cast<uint64_t>(h->file_len));
    if (os_file_pwrit(h->f, b, sizeof b, KTZ_HEAD_FILE_LEN_OFF) != static_cast<int32_t>(sizeof b)) {
        int eno = errno ? errno : EIO;
        log_dbg(kKtzTag, "os_file_pwrit 8 error\n");
        KTZ_SYS_ERR(h, eno);
        return false;
    }
    h->len_dirty = false;
    return true;
}

bool ktz_truncate(ktz *h, int64_t len) noexcept {
    if (len != 0) {
        KTZ_ERR(h, KTZ_ERR_NOT_IMPLEMENTED, "%s", verr2str(KTZ_ERR_NOT_IMPLEMENTED));
        return false;
    }
    if (!h->writable) {
        KTZ_ERR(h, KTZ_ERR_WRITE_PROTECT, "%s", verr2str(KTZ_ERR_WRITE_PROTECT));
        return false;
    }
    if (!os_file_ftruncate(h->f, 0)) {
        KTZ_SYS_ERR(h, errno);
        return false;
    }
    // The image is empty again: the next write puts a header down first, and the side file
    // starts afresh.
    write_cache_info_close(&h->wc);
    off_cache_free(&h->oc);
    os_free(h->blk_pos);
    h->blk_pos = nullptr;
    h->blk_count = 0;
    h->blk_shift = 0;
    h->index_on = false;
    h->file_len = 0;
    h->sealed = false;
    h->head_pending = true;
    h->is_new = true;
    h->len_dirty = false;
    h->append_pos = 0;
    h->off_cache = 0;
    h->tail_reached = false;
    h->cur_off = 0;
    h->cur_pos = KTZ_HEAD_SIZE;
    h->offset = 0;
    h->cache_valid = false;
    return true;
}

bool ktz_sync(ktz *h) noexcept {
    if (h->sealed) return false;
    if (!os_file_fsync(h->f)) {
        KTZ_SYS_ERR(h, errno);
        return false;
    }
    return true;
}

int ktz_set_offset(ktz *h, int64_t offset) noexcept {
    if (offset < 0 || (h->writable && offset > h->file_len)) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "Offset cannot be greater than file length");
        return -1;
    }
    h->offset = static_cast<uint64_t>(offset);
    return 0;
}

int64_t ktz_get_offset(ktz *h) noexcept {
    return static_cast<int64_t>(h->offset);
}

uint32_t ktz_get_sector_size(ktz *h) noexcept {
    return h->sector_size;
}
void ktz_set_sector_size(ktz *h, uint32_t size) noexcept {
    h->sector_size = size;
}
uint32_t ktz_get_pack_type(ktz *h) noexcept {
    return h->pack_type;
}
void ktz_set_pack_type(ktz *h, uint32_t type) noexcept {
    // Records already written were made with the codec the header names.
    if (!h->head_pending) return;
    if (h->pack_ready && type != h->pack_type) pack_release(h);
    h->pack_type = type;
}
uint32_t ktz_get_block_len(ktz *h) noexcept {
    return h->block_len;
}
int ktz_set_block_len(ktz *h, uint32_t len) noexcept {
    if (!h->is_new || !h->head_pending) return -1;
    if (len >= KTZ_BLOCK_LEN_LIMIT) {
        log_err(kKtzTag, "len=%u error: max=%u\n", len, static_cast<uint32_t>(KTZ_BLOCK_LEN_LIMIT));
        return -1;
    }
    if (h->pack_ready && len != h->block_len) pack_release(h);
    h->block_len = len;
    return 0;
}
bool ktz_is_new(ktz *h) noexcept {
    return h->is_new;
}
int32_t ktz_dev_kind(ktz *h) noexcept {
    return h->sealed ? KTZ_KIND_SEALED : KTZ_KIND_GROWING;
}
