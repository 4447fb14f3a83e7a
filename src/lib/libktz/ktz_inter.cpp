// The offset index on a ktz handle: the memory index at read-only opens, the tail index
// record, and turning the side file into that record.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libktz/ktz_internal.h"
#include "libktz/libktz.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"

namespace {

// Owns a buffer from os_malloc or write_cache_info_get, so that every early return below releases
// it.
struct mem_owner {
    uint8_t *p = nullptr;
    ~mem_owner() { os_free(p); }
};

// Entries are record positions: inside the chain, 4-aligned and increasing. Anything else
// would send the walk into the middle of a record. The index of the first bad entry goes to
// bad.
bool entries_ok(const ktz *h, const uint8_t *buf, uint32_t len, uint64_t end,
                uint32_t *bad = nullptr) {
    // Starting from the header size means the first entry must lie past the header: an entry of 64
    // is refused, since only block 0 starts there and it needs no entry.
    uint64_t prev = KTZ_HEAD_SIZE;
    for (uint32_t at = 0; at < len; at += KTZ_INDEX_ENTRY) {
        uint64_t p = mem_get_u64(h->byte_order, buf, at);
        // end is exclusive, so an entry may not point at the end itself; the strict p <= prev also
        // refuses duplicates.
        if (p <= prev || p >= end || p % 4 != 0) {
            log_dbg(kKtzTag, "entry=%u foff=%llu error\n", at / KTZ_INDEX_ENTRY,
                    static_cast<unsigned long long>(p));
            if (bad) *bad = at / KTZ_INDEX_ENTRY;
            return false;
        }
        prev = p;
    }
    return true;
}

// Returns 0 on every path: a missing, empty or inconsistent side file, or a failed load, only
// leaves the memory index to be filled as reads walk.
int load_side_file(ktz *h) {
    log_dbg(kKtzTag, "load woff_name %s\n", h->side_name);
    mem_owner b;
    uint32_t len = 0;
    if (write_cache_info_get(h->side_name, h->guid, &b.p, &len) != 0 || len == 0) return 0;
    int64_t size = os_file_size(h->f);
    // Side file entries are bounded by the current file size, since an image with a side file has
    // no tail record to bound them.
    if (size < 0 || !entries_ok(h, b.p, len, static_cast<uint64_t>(size))) return 0;
    // The result of the load is only logged.
    int r = off_cache_set_buf(&h->oc, OFF_CACHE_LOAD, h->byte_order, b.p, len);
    log_dbg(kKtzTag, "off_cache_set_buf woff_wlen=%u ret=%d\n", len, r);
    return 0;
}

} // namespace

int ktz_off_cache_init_mem(ktz *h) noexcept {
    // A header with no index step gets the default of 128 MiB.
    if (h->off_blksize == 0) h->off_blksize = KTZ_DEF_OFF_BLKSIZE;
    // The header's length is outside input: the index covers no more than the records the
    // file can hold (each at least KTZ_REC_MIN bytes) and no more entries than a tail record.
    int64_t size = os_file_size(h->f);
    if (size < 0) size = 0;
    // Example: a file of 64 + 1200 bytes can hold at most 100 records, so with block_len 65536 the
    // index covers at most 6,553,600 bytes whatever file_len claims.
    uint64_t recs =
        size > KTZ_HEAD_SIZE ? (static_cast<uint64_t>(size) - KTZ_HEAD_SIZE) / KTZ_REC_MIN : 0;
    uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(h->file_len), recs * h->block_len);
    const uint64_t step = ktz_index_step(h->off_blksize, h->block_len);
    // One tail record holds at most 13,107,200 entries, so the covered length stops at that many
    // steps.
    if (step) len = std::min<uint64_t>(len, step * KTZ_INDEX_ENTRIES_MAX);
    return off_cache_init(&h->oc, static_cast<int64_t>(len), h->off_blksize, h->block_len);
}

// A second call does nothing. A tail record named by the header takes precedence; the side file is
// read only when there is none.
int ktz_off_cache_enable(ktz *h) noexcept {
    if (h->index_on) return 0;
    h->index_on = true;
    if (ktz_off_cache_init_mem(h) != 0) {
        KTZ_ERR(h, KTZ_ERR_NO_MEMORY, "%s", verr2str(KTZ_ERR_NO_MEMORY));
        return -1;
    }
    if (h->off_cache) {
        int r = ktz_off_cache_file(h, OFF_CACHE_LOAD);
        if (r != 0) log_dbg(kKtzTag, "ktz_off_cache_init_form_file failed\n");
        return r;
    }
    return load_side_file(h);
}

// The checks go from cheap to costly: position against the file size, both length words, the flag
// and bounds, then the entries themselves. Damage returns -2 through damaged; failed system calls
// return -1.
int ktz_off_cache_file(ktz *h, int mode) noexcept {
    if (!h->off_cache) return 0;
    // Each way the record can be damaged is named in the error record and the log: the caller
    // refuses the image for it, and the operator must be able to tell why.
    auto damaged = [h](const char *fmt, unsigned long long a = 0, unsigned long long b = 0) {
        char what[160];
        snprintf(what, sizeof what, fmt, a, b);
        log_err(kKtzTag, "tail index record at %llu damaged: %s\n",
                static_cast<unsigned long long>(h->off_cache), what);
        KTZ_ERR(h, KTZ_ERR_BAD_DATA, "tail index record at %llu damaged: %s",
                static_cast<unsigned long long>(h->off_cache), what);
        return -2;
    };
    int64_t ssize = os_file_size(h->f);
    if (ssize < 0) {
        KTZ_SYS_ERR(h, errno);
        return -1;
    }
    const uint64_t size = static_cast<uint64_t>(ssize);
    // The record needs both length words and at least one body byte between the header and the end
    // of the file.
    if (h->off_cache < KTZ_HEAD_SIZE || h->off_cache + KTZ_REC_OVERHEAD >= size)
        return damaged("it lies outside the file of %llu bytes", size);
    // The record must end the file; its two words together take 8 bytes, so a body of whole 8-byte
    // entries leaves a distance that is a multiple of 8.
    if ((size - h->off_cache) % KTZ_INDEX_ENTRY != 0)
        return damaged("it lies %llu bytes before the end of the file, not a whole number of "
                       "entries",
                       size - h->off_cache);
    // Example: size 1000 and off_cache 904 give body 88, which needs a leading word of 0x80000058
    // (tlen 88, 11 entries).
    const uint64_t body = size - h->off_cache - KTZ_REC_OVERHEAD;
    uint8_t b[4];
    uint32_t t0, t1;
    if (os_file_pread(h->f, b, 4, static_cast<int64_t>(h->off_cache)) != 4) {
        KTZ_SYS_ERR(h, errno ? errno : EIO);
        return -1;
    }
    t0 = mem_get_u32(h->byte_order, b, 0);
    // This position is size - 4, the last word of the file.
    if (os_file_pread(h->f, b, 4, static_cast<int64_t>(h->off_cache + KTZ_ZLEN_WORD + body)) != 4) {
        KTZ_SYS_ERR(h, errno ? errno : EIO);
        return -1;
    }
    t1 = mem_get_u32(h->byte_order, b, 0);
    if (t0 != t1) {
        log_dbg(kKtzTag, "off_cache tlen=%x != tlen1=%x\n", t0, t1);
        return damaged("its length words 0x%llx and 0x%llx differ", t0, t1);
    }
    if (!(t0 & KTZ_TAIL_FLAG)) {
        log_dbg(kKtzTag, "off cache len data error\n");
        return damaged("its length word 0x%llx lacks the index flag", t0);
    }
    const uint32_t tlen = t0 & ~KTZ_TAIL_FLAG;
    if (tlen < KTZ_TAIL_MIN || tlen > KTZ_TAIL_MAX || tlen % KTZ_INDEX_ENTRY != 0) {
        log_dbg(kKtzTag, "tlen=%u off cache len data error2\n", tlen);
        return damaged("its length %llu is not a whole number of entries within bounds", tlen);
    }
    // The length must match the bytes actually present, so a record cut short or followed by extra
    // bytes is refused.
    if (tlen != body) {
        log_dbg(kKtzTag, "len=%u tlen=%u off cache len data error3\n", static_cast<uint32_t>(body),
                tlen);
        return damaged("its length %llu does not reach the end of the file (%llu bytes)", tlen,
                       body);
    }
    mem_owner buf;
    buf.p = static_cast<uint8_t *>(os_malloc(tlen));
    if (!buf.p) {
        KTZ_ERR(h, KTZ_ERR_NO_MEMORY, "%s", verr2str(KTZ_ERR_NO_MEMORY));
        return -1;
    }
    int32_t r =
        os_file_pread(h->f, buf.p, tlen, static_cast<int64_t>(h->off_cache + KTZ_ZLEN_WORD));
    if (r < 0 || static_cast<uint32_t>(r) != tlen) {
        KTZ_SYS_ERR(h, r < 0 ? errno : EIO);
        return -1;
    }
    uint32_t bad = 0;
    // Entries must lie below the tail record itself, since records after it are not blocks.
    if (!entries_ok(h, buf.p, tlen, h->off_cache, &bad))
        return damaged("entry %llu (file position %llu) is not a record position", bad,
                       mem_get_u64(h->byte_order, buf.p, bad * KTZ_INDEX_ENTRY));
    // Entries are claims until the chain proves them; a count other than the image's length
    // and index step give means the record was not written for this header.
    const uint64_t want = ktz_index_entries(h->file_len, h->oc.step);
    // This check applies only when loading into an existing memory index; a check-only pass skips
    // it.
    if (mode == OFF_CACHE_LOAD && h->oc.entries && tlen / KTZ_INDEX_ENTRY != want)
        return damaged("it holds %llu entries where the image's length and index step give %llu",
                       tlen / KTZ_INDEX_ENTRY, want);
    int sr = off_cache_set_buf(&h->oc, mode, h->byte_order, buf.p, tlen);
    // In LOAD mode, -2 from the index means more entries than its sized length allows.
    if (sr == -2 && mode == OFF_CACHE_LOAD)
        return damaged("its %llu entries are more than the image's length needs",
                       tlen / KTZ_INDEX_ENTRY);
    return sr;
}

// Writes lead word (length with the tail flag), entries, then the same word; with no tail record
// yet it goes at the current end of the file.
int ktz_off_cache_write(ktz *h, const void *buf, uint32_t len) noexcept {
    if (len == 0 || len > KTZ_TAIL_MAX || len % KTZ_INDEX_ENTRY != 0) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "%s", verr2str(KTZ_ERR_PARAM));
        return -1;
    }
    if (!h->off_cache) {
        int64_t size = os_file_size(h->f);
        if (size < 0) {
            KTZ_SYS_ERR(h, errno);
            return -1;
        }
        h->off_cache = static_cast<uint64_t>(size);
    }
    uint8_t word[4];
    mem_set_u32(h->byte_order, word, 0, len | KTZ_TAIL_FLAG);
    // No padding is needed: len is a multiple of 8, so the record stays 4-aligned.
    os_iovec iov[3] = {{word, sizeof word}, {const_cast<void *>(buf), len}, {word, sizeof word}};
    const uint64_t end = h->off_cache + len + KTZ_REC_OVERHEAD;
    errno = 0;
    int32_t w = os_file_pwritv(h->f, iov, 3, static_cast<int64_t>(h->off_cache));
    if (w < 0 || static_cast<uint64_t>(w) != len + KTZ_REC_OVERHEAD) {
        KTZ_SYS_ERR(h, errno ? errno : EIO);
        return -1;
    }
    // A record written over an older, longer one must still end the file.
    int64_t size = os_file_size(h->f);
    // Truncation happens only when the file extends past the new record.
    if (size > static_cast<int64_t>(end) && !os_file_ftruncate(h->f, static_cast<int64_t>(end))) {
        KTZ_SYS_ERR(h, errno);
        return -1;
    }
    uint8_t pos[8];
    mem_set_u64(h->byte_order, pos, 0, h->off_cache);
    // Only after the whole record is on disk does the header point at it.
    if (os_file_pwrit(h->f, pos, sizeof pos, KTZ_HEAD_OFF_CACHE_OFF) != sizeof pos) {
        KTZ_SYS_ERR(h, errno ? errno : EIO);
        return -1;
    }
    h->off_cache_size = len;
    h->append_pos = end;
    return 0;
}

// Must run on a writable, sealed image. The side file writer is closed before its contents are
// read back.
int ktz_woff_cache_write_to_file(ktz *h) noexcept {
    log_verb(kKtzTag, "==>\n");
    if (!h->writable) {
        KTZ_ERR(h, KTZ_ERR_WRITE_PROTECT, "%s", verr2str(KTZ_ERR_WRITE_PROTECT));
        return -1;
    }
    // Appends after the tail record would be walked as blocks: only a sealed image gets one.
    if (!h->sealed) {
        KTZ_ERR(h, KTZ_ERR_PARAM, "image is not sealed");
        return -1;
    }
    write_cache_info_close(&h->wc);
    mem_owner b;
    uint32_t len = 0;
    if (write_cache_info_get(h->side_name, h->guid, &b.p, &len) != 0) {
        KTZ_ERR(h, KTZ_ERR_GENERAL, "cannot read %s", h->side_name);
        return -1;
    }
    if (len) {
        // A tail record present already is the bound for entries and is rewritten in place;
        // otherwise the records end at append_pos.
        uint64_t end = h->off_cache ? h->off_cache : h->append_pos;
        // The reader refuses a tail record that does not hold an entry for every step.
        const uint64_t want =
            ktz_index_entries(h->file_len, ktz_index_step(h->off_blksize, h->block_len));
        // Example: file_len 300 MiB with a 128 MiB step gives (300 MiB - 1) / 128 MiB = 2 entries,
        // so len must be 16.
        if (!entries_ok(h, b.p, len, end) || len / KTZ_INDEX_ENTRY != want) {
            KTZ_ERR(h, KTZ_ERR_BAD_DATA, "%s", verr2str(KTZ_ERR_BAD_DATA));
            return -1;
        }
        if (ktz_off_cache_write(h, b.p, len) != 0) return -1;
    }
    // Only now that the record is down is the side file no longer needed.
    os_unlink(h->side_name);
    return 0;
}

// Memory entry 0 is the first record, right after the header, and is not stored: filled 3 writes 2
// entries (16 bytes). Fewer than 2 filled writes nothing.
int ktz_off_cache_save(ktz *h) noexcept {
    if (h->oc.filled < 2) return 0;
    uint32_t len = (h->oc.filled - 1) * KTZ_INDEX_ENTRY;
    mem_owner b;
    b.p = static_cast<uint8_t *>(os_malloc(len));
    if (!b.p) {
        KTZ_ERR(h, KTZ_ERR_NO_MEMORY, "%s", verr2str(KTZ_ERR_NO_MEMORY));
        return -1;
    }
    // STORE copies the memory entries into b in the image's byte order; its result is not checked.
    off_cache_set_buf(&h->oc, OFF_CACHE_STORE, h->byte_order, b.p, len);
    return ktz_off_cache_write(h, b.p, len);
}

int ktz_off_cache_verify(ktz *h) noexcept {
    return ktz_off_cache_file(h, OFF_CACHE_CHECK);
}

bool ktz_off_cache_has_tail(ktz *h) noexcept {
    return h->off_cache != 0;
}

// Reads the block of each filled entry into a buffer of twice block_len and logs failures; returns
// the result of the last read only.
int32_t ktz_off_cache_test(ktz *h) noexcept {
    log_dbg(kKtzTag, "count=%d\n", static_cast<int>(h->oc.filled));
    if (!h->block_len) return 0;
    mem_owner b;
    b.p = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(h->block_len) * 2));
    if (!b.p) return -1;
    int32_t r = 0;
    // Bounded by both filled and count, so entries past the allocated table are never touched.
    for (uint32_t i = 0; i < h->oc.filled && i < h->oc.count; i++) {
        const off_cache_entry &e = h->oc.entries[i];
        log_dbg(kKtzTag, "off=%llu foff=%llu\n", static_cast<unsigned long long>(e.offset),
                static_cast<unsigned long long>(e.pos));
        r = ktz_pread_block(h, static_cast<int64_t>(e.offset), b.p, h->block_len * 2);
        if (r < 0 && h->errp)
            log_dbg(kKtzTag, "read errno=%d error:%s\n", h->errp->code, verr_info_str(h->errp));
    }
    return r;
}

// Drops the tail record: a position where a read met one takes precedence over the header's
// pointer. The header pointer is zeroed before the file is truncated to that position.
int ktz_off_cache_fix_del(ktz *h) noexcept {
    if (h->tail_reached && h->tail_pos != h->off_cache) h->off_cache = h->tail_pos;
    if (!h->off_cache) return 0;
    uint8_t z[8] = {};
    if (os_file_pwrit(h->f, z, sizeof z, KTZ_HEAD_OFF_CACHE_OFF) != sizeof z) {
        KTZ_SYS_ERR(h, errno ? errno : EIO);
        return -1;
    }
    int64_t size = os_file_size(h->f);
    // At this point the header pointer is already zero, and this -1 records no error.
    if (size < 0 || h->off_cache > static_cast<uint64_t>(size)) return -1;
    if (!os_file_ftruncate(h->f, static_cast<int64_t>(h->off_cache))) {
        log_err(kKtzTag, "truncate error: %s\n", os_errno_msg(errno));
        return -1;
    }
    // Appends resume where the tail record began.
    h->append_pos = h->off_cache;
    h->off_cache = 0;
    h->off_cache_size = 0;
    h->tail_reached = false;
    return 0;
}
