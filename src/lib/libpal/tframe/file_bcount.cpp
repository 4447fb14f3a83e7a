// The byte-value counter: blocks read from the range and counted on a worker pool or one
// counting thread, the 256 counts summed, saved as text and resumed.

#include "libpal/tframe/file_bcount.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"
#include "libpal/tframe/block_ring.h"
#include "libpal/tframe/thread_pool.h"

// The ring is derived under its own name so the header can declare bcount_ring as an incomplete
// struct; it inherits block_ring's constructors.
struct bcount_ring : block_ring {
    using block_ring::block_ring;
};

namespace {

// Blocks in flight beyond the workers: the reader fills one while the others are counted.
constexpr uint32_t kSpareBlocks = 2;

// hardware_concurrency may report 0 when unknown; at least one worker is assumed.
uint32_t worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// Counts 32 bytes per step into four tables, so that runs of one value do not serialise on
// one counter.
void count_bytes(const uint8_t *p, size_t n, uint64_t out[FILE_BCOUNT_VALUES]) {
    // Four tables of 256 32-bit counters come to 4 KiB on the stack. Spreading neighbouring bytes
    // over separate tables lets the four increments of a step proceed independently.
    uint32_t t[4][FILE_BCOUNT_VALUES] = {};
    while (n) {
        // Each 32-bit table counts at most 2^32 - 1 bytes; flush well before that.
        size_t chunk = n < (1u << 30) ? n : (1u << 30);
        size_t i = 0;
        for (; i + 32 <= chunk; i += 32)
            for (size_t k = 0; k < 32; k += 4) {
                t[0][p[i + k]]++;
                t[1][p[i + k + 1]]++;
                t[2][p[i + k + 2]]++;
                t[3][p[i + k + 3]]++;
            }
        // The tail of fewer than 32 bytes goes into t[0] alone.
        for (; i < chunk; i++)
            t[0][p[i]]++;
        for (int v = 0; v < int(FILE_BCOUNT_VALUES); v++) {
            // The sum is widened to 64 bits before adding. The tables are then cleared for the
            // next chunk.
            out[v] += uint64_t(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
            t[0][v] = t[1][v] = t[2][v] = t[3][v] = 0;
        }
        p += chunk;
        n -= chunk;
    }
}

// The text is split on commas and each item is read as hex by strtoull, so an empty or non-hex
// item counts as 0. Only exactly 256 items is a success: "1,2" gives two values and false, and
// NULL gives an empty vector and false.
bool split_counts(const char *text, std::vector<uint64_t> &out) {
    out.clear();
    if (!text) return false;
    const char *p = text;
    for (;;) {
        const char *comma = strchr(p, ',');
        std::string item = comma ? std::string(p, size_t(comma - p)) : std::string(p);
        out.push_back(strtoull(item.c_str(), nullptr, 16));
        if (!comma) break;
        p = comma + 1;
    }
    return out.size() == FILE_BCOUNT_VALUES;
}

// The block is counted into a private array without the lock, and only the merge takes the mutex.
// The block is given back after the merge, so a wait_all_back that returns true sees complete
// counters.
int count_task(void *arg) {
    auto *blk = static_cast<ring_block *>(arg);
    auto *b = static_cast<file_bcount *>(blk->owner);
    uint64_t local[FILE_BCOUNT_VALUES] = {};
    count_bytes(blk->data, blk->len, local);
    {
        mutex_guard g(b->mx);
        for (uint32_t v = 0; v < FILE_BCOUNT_VALUES; v++)
            b->counts[v] += local[v];
    }
    b->ring->give_back(blk);
    return 0;
}

// The counting thread of the unthreaded mode: the only writer of the counters.
int count_loop(void *arg) {
    auto *b = static_cast<file_bcount *>(arg);
    // The loop ends only when take_filled returns NULL, which happens once stop is set and the
    // queue is empty. Blocks queued before the stop are still counted.
    while (ring_block *blk = b->ring->take_filled(&b->stop)) {
        count_bytes(blk->data, blk->len, b->counts);
        b->ring->give_back(blk);
    }
    return 0;
}

// The result is the byte count read. A read of 0 bytes is also a failure, with VERR_EOF. Without a
// callback the error comes from errno of os_file_pread; with one it comes from vperror.
int32_t read_block(file_bcount *b, uint8_t *buf, uint32_t len, uint64_t off) {
    int32_t n = b->read ? b->read(b->user, buf, len, off)
                        : os_file_pread(static_cast<os_file *>(b->user), buf, len, int64_t(off));
    if (n < 0) {
        if (!b->read) {
            int eno = errno;
            VERR_SET(&b->err, os_verr_get(eno), "%s", os_errno_msg(eno));
        } else {
            pl_assert(b->vperror != NULL);
            b->vperror(b->user, &b->err);
        }
        return -1;
    }
    if (n == 0) {
        VERR_SET(&b->err, VERR_EOF, "%s", verr2str(VERR_EOF));
        return -1;
    }
    return n;
}

// Makes the ring (and in unthreaded mode the counting thread) on first use.
int32_t ensure_ring(file_bcount *b) {
    // Setup runs once: a ring or a fallback buffer, once made, is kept until close.
    if (b->ring || b->fallback) return 0;
    // Example: with 8 hardware threads the threaded limit is 10 blocks; the unthreaded mode always
    // has 4.
    uint32_t limit = b->threaded ? worker_count() + kSpareBlocks : 2 + kSpareBlocks;
    auto *ring = new (std::nothrow) bcount_ring(b->block_size, limit);
    // A null stop means the probe cannot end on a stop, only on memory. Taking and giving back one
    // block proves that the ring can hold at least one block.
    ring_block *probe = ring ? ring->take_free(nullptr) : nullptr;
    if (probe) ring->give_back(probe);
    if (!probe) {
        delete ring;
        // Only the unthreaded mode falls back to a single buffer counted on the caller's thread;
        // the threaded mode fails.
        if (b->threaded) {
            VERR_SET(&b->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        log_err("pal", "mbuf_init(bs=%d) failed\n", int(b->block_size));
        b->fallback = static_cast<uint8_t *>(os_malloc(b->block_size));
        if (!b->fallback) {
            VERR_SET(&b->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        return 0;
    }
    b->ring = ring;
    if (!b->threaded) {
        // The thread starts only after b->ring is set, because count_loop reads it at once.
        b->thread = os_thread_init("bcount_cal", count_loop, b, b->stack_size);
        if (!b->thread) {
            delete b->ring;
            b->ring = nullptr;
            VERR_SET(&b->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
    }
    return 0;
}

} // namespace

file_bcount *file_bcount_open(const file_bcount_param *p, verr_info *errp) noexcept {
    if (!p) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    auto *b = new (std::nothrow) file_bcount{};
    if (!b) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    b->user = p->user;
    b->read = p->read;
    b->vperror = p->vperror;
    // A zero block size in the parameters means FILE_BCOUNT_BS_DEF.
    b->block_size = p->block_size ? p->block_size : FILE_BCOUNT_BS_DEF;
    b->threaded = p->threaded ? 1 : 0;
    b->stack_size = p->stack_size;
    if (b->threaded) {
        thread_pool_param tp{0, "bcount_thread_pool", nullptr};
        b->pool = thread_pool_init(&tp);
        b->mx = b->pool ? mutex_malloc() : nullptr;
        if (!b->pool || !b->mx) {
            log_err("pal", "thread_pool_init failed\n");
            VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            // Close is called on the half-built job, so it must accept null members.
            file_bcount_close(b);
            return nullptr;
        }
    }
    std::vector<uint64_t> saved;
    // Saved counts are taken only when the text has exactly 256 items; otherwise the counters
    // start at zero.
    if (split_counts(p->ctx, saved))
        for (uint32_t v = 0; v < FILE_BCOUNT_VALUES; v++)
            b->counts[v] = saved[v];
    return b;
}

int32_t file_bcount_close(file_bcount *b) noexcept {
    if (!b) return 0;
    // A task still queued or running (after a time-out) holds a block: let the pool finish it
    // before the pool and the ring go, since a stopped pool drops queued tasks unrun.
    if (b->ring && b->threaded) b->ring->wait_all_back(-1, nullptr);
    if (b->pool) thread_ctx_exit(b->pool);
    // The stop flag is set only after the pool has exited, and then wake() lets count_loop's
    // take_filled see it.
    b->stop.store(1, std::memory_order_release);
    if (b->ring) b->ring->wake();
    if (b->thread) {
        // The thread ends after the block it counts; the ring it reads must outlive it, so
        // the wait has no limit.
        os_thread_wait(b->thread, -1, nullptr);
        os_thread_exit(b->thread);
    }
    // The ring is deleted only after the counting thread has been waited for.
    delete b->ring;
    mutex_free(b->mx);
    os_free(b->fallback);
    delete b;
    return 0;
}

int32_t file_bcount_cal(file_bcount *b, uint64_t off, uint32_t len) noexcept {
    if (!b) return -1;
    verr_info_clear(&b->err);
    if (ensure_ring(b) < 0) return -1;
    uint64_t end = off + len;
    int32_t rc = 0;
    for (uint64_t pos = off; pos < end;) {
        // Example: with a 2 MiB block size and a 5 MiB range, the reads ask for 2, 2 and then 1
        // MiB.
        auto want = uint32_t(std::min<uint64_t>(b->block_size, end - pos));
        if (b->fallback) {
            int32_t n = read_block(b, b->fallback, want, pos);
            if (n < 0) return -1;
            count_bytes(b->fallback, uint32_t(n), b->counts);
            pos += uint32_t(n);
            // A short read ends the range with success, having counted what was read.
            if (uint32_t(n) < want) break;
            continue;
        }
        // When all blocks are out, this waits until one comes back. That wait bounds the memory
        // whatever the range length.
        ring_block *blk = b->ring->take_free(&b->stop);
        if (!blk) {
            log_err("pal", "alloc_wait_wctx failed\n");
            rc = -1;
            break;
        }
        int32_t n = read_block(b, blk->data, want, pos);
        if (n < 0) {
            // A block that was not filled goes straight back, so out_ can still reach zero.
            b->ring->give_back(blk);
            rc = -1;
            break;
        }
        blk->len = uint32_t(n);
        blk->off = pos;
        // count_task finds the job through owner.
        blk->owner = b;
        if (b->threaded) {
            if (thead_ctx_create(b->pool, count_task, blk) < 0) {
                b->ring->give_back(blk);
                VERR_SET(&b->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
                rc = -1;
                break;
            }
        } else {
            // In unthreaded mode the block is queued for count_loop, which counts blocks in read
            // order.
            b->ring->put_filled(blk);
        }
        pos += uint32_t(n);
        if (uint32_t(n) < want) break;
    }
    if (b->fallback) return rc;
    // Every queued block is counted before the call returns, also after a failure, so that no
    // task works on a block of a later call.
    if (!b->ring->wait_all_back(int32_t(FILE_BCOUNT_WAIT_MS), &b->stop)) {
        // After a stop no err is set; only the time-out fills it.
        if (b->stop.load()) return -1;
        if (b->threaded) log_err("pal", "thread_pool_wait_idle timeout !!!\n");
        VERR_SET(&b->err, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
        return -1;
    }
    return rc;
}

// Each counter is written as lowercase hex followed by a comma. snprintf cuts the text to fit size
// bytes; FILE_BCOUNT_CTX_TEXT_SIZE holds any full text.
int32_t file_bcount_get_ctx(file_bcount *b, char *out, uint32_t size) noexcept {
    if (!out || size == 0) return 0;
    std::string text;
    char item[24];
    {
        mutex_guard g(b->mx);
        for (uint32_t v = 0; v < FILE_BCOUNT_VALUES; v++) {
            snprintf(item, sizeof item, "%" PRIx64 ",", b->counts[v]);
            text += item;
        }
    }
    // The 256 items make the text non-empty, so this drops exactly the last comma.
    text.pop_back();
    snprintf(out, size, "%s", text.c_str());
    return 0;
}

// The result is one header line and one tab-separated line per byte value, each with its share of
// the summed counts. Values 32..126 are shown as characters, and others as '.'. A zero total gives
// 0.00% everywhere. The text is copied into os_malloc memory, and the result is NULL on a bad text
// or a failed allocation.
char *file_bcount_text_table(const char *ctx) noexcept {
    std::vector<uint64_t> c;
    if (!split_counts(ctx, c)) return nullptr;
    uint64_t total = 0;
    for (uint64_t x : c)
        total += x;
    std::string t = "Hex\tDec\tChr\tNo\t%\n";
    char line[96];
    for (int v = 0; v < int(FILE_BCOUNT_VALUES); v++) {
        double pct = total ? double(c[size_t(v)]) * 100.0 / double(total) : 0.0;
        snprintf(line, sizeof line, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, v,
                 (v >= 32 && v <= 126) ? v : '.', (unsigned long long)c[size_t(v)], pct);
        t += line;
    }
    char *out = static_cast<char *>(os_malloc(t.size() + 1));
    if (out) memcpy(out, t.c_str(), t.size() + 1);
    return out;
}

namespace {

// counts must hold 257 entries and pct 259. counts[256] gets the given total. pct[256] and
// pct[257] are the smallest and largest share over all values, and pct[258] is the largest over
// values 1..255, since hi1 starts at pct[1].
void fill_stats(const uint64_t *c, uint64_t total, uint64_t *counts, double *pct) {
    for (uint32_t v = 0; v < FILE_BCOUNT_VALUES; v++) {
        counts[v] = c[v];
        pct[v] = total ? double(c[v]) * 100.0 / double(total) : 0.0;
    }
    counts[FILE_BCOUNT_VALUES] = total;
    double lo = pct[0], hi = pct[0], hi1 = pct[1];
    for (uint32_t v = 1; v < FILE_BCOUNT_VALUES; v++) {
        lo = std::min(lo, pct[v]);
        hi = std::max(hi, pct[v]);
        hi1 = std::max(hi1, pct[v]);
    }
    pct[256] = lo;
    pct[257] = hi;
    pct[258] = hi1;
}

} // namespace

// The total passed on is the sum of the 256 items.
int32_t file_bcount_text_stats(const char *ctx, uint64_t *counts, double *percents) noexcept {
    std::vector<uint64_t> c;
    if (!counts || !percents || !split_counts(ctx, c)) return -1;
    uint64_t total = 0;
    for (uint64_t x : c)
        total += x;
    fill_stats(c.data(), total, counts, percents);
    return 0;
}

// The job is zero-initialised apart from user and block_size. So it reads through os_file_pread,
// counts on one thread, and starts from zero.
int32_t file_bcount_file_stats(const char *path, uint32_t block_size, uint64_t *counts,
                               double *percents) noexcept {
    if (!path || !counts || !percents) return -1;
    os_file *f = os_file_open(path, OS_O_RO);
    if (!f) return -1;
    int64_t size = os_file_size(f);
    file_bcount_param p{};
    p.user = f;
    p.block_size = block_size;
    file_bcount *b = size >= 0 ? file_bcount_open(&p, nullptr) : nullptr;
    if (!b) {
        os_file_close(f);
        return -1;
    }
    int32_t rc = 0;
    uint32_t piece = b->block_size;
    // Each call covers one block and waits until that block is counted before the next read. An
    // empty file skips the loop and reports all zeros.
    for (uint64_t pos = 0; rc == 0 && pos < uint64_t(size); pos += piece)
        rc = file_bcount_cal(b, pos, uint32_t(std::min<uint64_t>(piece, uint64_t(size) - pos)));
    // The total given is the file size, not the sum of the counters.
    if (rc == 0) fill_stats(b->counts, uint64_t(size), counts, percents);
    file_bcount_close(b);
    os_file_close(f);
    return rc;
}
