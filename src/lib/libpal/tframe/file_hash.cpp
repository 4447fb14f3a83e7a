// The file hashing job: blocks read ahead and digested by every selected algorithm, whole-range
// contexts and per-block sums, the running state saved as text and resumed.

#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem_add.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/block_ring.h"
#include "libpal/tframe/hash_algo.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// Entries of hash_algos below this index are whole-range algorithms kept in whole[i]. The rest are
// per-block algorithms kept in sums[i - kWholeCount]. So the order of hash_algos decides which
// kind each bit is.
constexpr size_t kWholeCount = 7; // the first entries of hash_algos
// Blocks in flight in loop mode: the reader fills some while the hashing thread works.
constexpr uint32_t kLoopRingBlocks = 8;
// In pool mode the ring holds one block per hardware thread plus these. This lets the reader fill
// a block while every worker is busy, still capped at the blocks of one range.
constexpr uint32_t kHashSpareBlocks = 2;

} // namespace

// State of one hashing job, from file_hash_open to file_hash_close. Contexts, summers, ring and
// thread exist only once env_ready is set. Until then saved_ctx holds the text to resume from.
struct file_hash {
    file_hash_param p{};
    std::string saved_ctx;
    verr_info *errp = nullptr;
    file_hash_vperror_fn vperror = nullptr;
    uint32_t block_size = 0;
    uint32_t ra_size = 0;
    uint32_t wait_ms = 0;
    uint64_t max_len = 0; // largest range, 0 until known
    uint32_t blocks = 0;  // blocks per range
    bool env_ready = false;
    // Set when blocks go to thread_pool tasks rather than to the single hashing thread.
    bool pool_mode = false;
    // True only when create_env made the pool itself, so close exits only that pool and never the
    // caller's.
    bool own_pool = false;
    // Null for whole-range algorithms that are not selected. Each is updated in block order, on
    // one thread at a time.
    std::unique_ptr<running_digest> whole[kWholeCount];
    // Null for per-block algorithms that are not selected. Record idx of a range holds the digest
    // of block idx.
    mem_add *sums[kHashAlgoCount - kWholeCount] = {};
    thread_pool *pool = nullptr;
    std::unique_ptr<block_ring> ring;
    std::vector<uint8_t> single; // one block hashed on the caller's thread without a ring
    os_thread *thread = nullptr;
    // Set by close. The ring's waits and hash_task check it, so blocked readers and the hashing
    // thread give up.
    std::atomic<uint8_t> stop{0};
    // Read-ahead cache.
    std::vector<uint8_t> cache;
    // File offset of cache[0]. cache_len is the bytes actually read there, which can be less than
    // ra_size near the end of the file.
    uint64_t cache_off = 0;
    uint32_t cache_len = 0;
    // End of the last piece served. A cache hit needs the next piece to start exactly here, so
    // only sequential reads reuse the cache.
    uint64_t next_off = 0;
    bool cache_valid = false;
};

namespace {

// True when algorithm i of hash_algos has its bit in the job's flags.
bool selected(const file_hash *h, size_t i) {
    return (h->p.flags & hash_algos[i].bit) != 0;
}

// Fills the job's kept errp with code and its standard text.
void fail(file_hash *h, int32_t code) {
    VERR_SET(h->errp, code, "%s", verr2str(code));
}

// Hashes one piece: whole-range contexts in the fixed order, then each per-block digest as
// record idx of its summer.
void hash_piece(file_hash *h, const uint8_t *data, uint32_t len, uint32_t idx) {
    for (size_t i = 0; i < kWholeCount; i++)
        if (h->whole[i]) h->whole[i]->update(data, len);
    // Scratch for one per-block digest, copied into the summer as record idx.
    uint8_t d[64];
    for (size_t i = kWholeCount; i < kHashAlgoCount; i++) {
        mem_add *a = h->sums[i - kWholeCount];
        if (!a) continue;
        block_digest(hash_algos[i].bit, data, len, d);
        mem_add_buf(a, d, int32_t(idx));
    }
}

// Body of the hashing thread in loop mode. It hashes filled blocks in the order put_filled queued
// them and returns each to the ring. It ends when take_filled yields no block, which close brings
// about by setting stop and waking the ring.
int hash_loop(void *arg) {
    auto *h = static_cast<file_hash *>(arg);
    while (ring_block *b = h->ring->take_filled(&h->stop)) {
        hash_piece(h, b->data, b->len, b->idx);
        h->ring->give_back(b);
    }
    return 0;
}

// Pool task for one block. Once stop is set it skips hashing but still gives the block back, so
// the waits in close and drained can finish.
int hash_task(void *arg) {
    auto *b = static_cast<ring_block *>(arg);
    auto *h = static_cast<file_hash *>(b->owner);
    if (!h->stop.load(std::memory_order_acquire)) hash_piece(h, b->data, b->len, b->idx);
    h->ring->give_back(b);
    return 0;
}

// hardware_concurrency may report 0 when unknown; one worker is assumed then.
uint32_t hash_worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// One line per "name value" of a context text.
std::map<std::string, std::string> ctx_lines(const char *text) {
    std::map<std::string, std::string> m;
    std::string t = text ? text : "";
    size_t pos = 0;
    // The <= keeps an empty last line in the loop. The find then fails and the loop breaks on it.
    while (pos <= t.size()) {
        size_t nl = t.find('\n', pos);
        std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        size_t sp = line.find(' ');
        // Lines without a space are ignored. The value keeps everything after the first space, and
        // emplace keeps the first line of a repeated name. Example: "a 1\nb x y\na 2" gives {a:
        // "1", b: "x y"}.
        if (sp != std::string::npos) m.emplace(line.substr(0, sp), line.substr(sp + 1));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return m;
}

// Builds a ring of min(limit, blocks) blocks and checks that it can hand out a block. On failure
// the ring is dropped, so callers fall back to another mode.
bool make_ring(file_hash *h, uint32_t limit) {
    h->ring.reset(new (std::nothrow) block_ring(h->block_size, std::min(limit, h->blocks)));
    ring_block *probe = h->ring ? h->ring->take_free(nullptr) : nullptr;
    if (probe) {
        h->ring->give_back(probe);
        return true;
    }
    h->ring.reset();
    log_err("pal", "mbuf_init(len=%d) failed\n", int(h->max_len));
    return false;
}

// Contexts, summers and the working mode, once the largest range is known.
int32_t create_env(file_hash *h, uint32_t first_len) {
    if (h->env_ready) return 0;
    // With no range size given at open, the first range's length rounded up to a whole block sets
    // the largest range. Example: block 1 MiB, first_len 2.5 MiB gives max_len 3 MiB and blocks 3.
    if (h->max_len == 0) {
        uint64_t bs = h->block_size;
        h->max_len = (uint64_t(first_len) + bs - 1) / bs * bs;
    }
    h->blocks = uint32_t(h->max_len / h->block_size);
    for (size_t i = 0; i < kWholeCount; i++) {
        if (!selected(h, i)) continue;
        h->whole[i] = running_digest_new(hash_algos[i].bit);
        if (!h->whole[i]) {
            fail(h, -8);
            return -1;
        }
    }
    for (size_t i = kWholeCount; i < kHashAlgoCount; i++) {
        if (!selected(h, i)) continue;
        // Sized by the digest size and the block count of one range, matching the record indices
        // hash_piece writes.
        mem_add *a = mem_add_malloc(hash_algos[i].digest_size, int32_t(h->blocks), nullptr);
        if (!a) {
            fail(h, -8);
            return -1;
        }
        h->sums[i - kWholeCount] = a;
    }
    // Set before the saved text is applied, because file_hash_set_ctx only stores text while
    // env_ready is false.
    h->env_ready = true;
    if (!h->saved_ctx.empty() && file_hash_set_ctx(h, h->saved_ctx.c_str()) != 0) {
        // Going on from a state that did not load would report digests of other data.
        VERR_SET(h->errp, VERR_INVALID_PARAMETER, "invalid context text");
        h->env_ready = false;
        return -1;
    }
    // Pool tasks run blocks in any order. Pool mode is taken only when threaded and every selected
    // bit is per-block, since each block then writes its own record. Running whole-range digests
    // need block order.
    h->pool_mode = h->p.threaded && (h->p.flags & ~uint32_t(FILE_HASH_PER_BLOCK)) == 0;
    if (h->pool_mode) {
        h->pool = h->p.pool;
        if (!h->pool) {
            thread_pool_param tp{0, "phash_thread_pool", nullptr};
            h->pool = thread_pool_init(&tp);
            h->own_pool = h->pool != nullptr;
        }
        if (!h->pool) {
            log_err("pal", "thread_pool_init failed\n");
            fail(h, -8);
            h->env_ready = false;
            return -1;
        }
        // A ring failure here fails the job rather than falling back to another mode.
        if (!make_ring(h, hash_worker_count() + kHashSpareBlocks)) {
            fail(h, -8);
            h->env_ready = false;
            return -1;
        }
        return 0;
    }
    // Loop mode: a ring and one hashing thread. Without either, blocks are hashed on the caller's
    // thread in single.
    if (make_ring(h, kLoopRingBlocks)) {
        h->thread = os_thread_init("hash_cal", hash_loop, h, 0);
        // Dropping the ring makes file_hash_cal hash inline instead of queueing blocks that
        // nothing takes.
        if (!h->thread) h->ring.reset();
    }
    if (!h->ring) {
        h->single.resize(h->block_size);
    }
    return 0;
}

// Without a read procedure the failure came from os_file_pread and errno describes it. With one,
// vperror must be set to copy the user's error.
int32_t read_failed(file_hash *h) {
    if (!h->p.read) {
        int eno = errno;
        VERR_SET(h->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
    } else {
        file_hash *ctx = h;
        pl_assert(ctx->vperror != NULL);
        ctx->vperror(h->p.user, h->errp);
    }
    return -1;
}

int32_t raw_read(file_hash *h, uint8_t *buf, uint32_t len, uint64_t off) {
    if (h->p.read) return h->p.read(h->p.user, buf, len, int64_t(off));
    return os_file_pread(static_cast<os_file *>(h->p.user), buf, len, int64_t(off));
}

// One piece through the read-ahead cache: bytes read, or -1 with errp filled.
int32_t read_piece(file_hash *h, uint8_t *dst, uint32_t want, uint64_t off) {
    // Pieces of at least ra_size bypass the cache and read straight into dst.
    if (want >= h->ra_size) {
        int32_t n = raw_read(h, dst, want, off);
        return n < 0 ? read_failed(h) : n;
    }
    bool hit = h->cache_valid && off == h->next_off && off >= h->cache_off &&
               off + want <= h->cache_off + h->cache_len;
    if (!hit) {
        if (h->cache.size() < h->ra_size) h->cache.resize(h->ra_size);
        uint64_t chunk = h->ra_size;
        // When the file size is known and off lies inside the file, the read-ahead stops at the
        // end of the file. The chunk is never smaller than the piece. Example: ra 2 MiB, size 5
        // MiB, off 4.5 MiB gives a 512 KiB chunk.
        if (h->p.size > 0 && uint64_t(h->p.size) > off)
            chunk = std::min<uint64_t>(chunk, uint64_t(h->p.size) - off);
        chunk = std::max<uint64_t>(chunk, want);
        int32_t n = raw_read(h, h->cache.data(), uint32_t(chunk), off);
        if (n < 0) {
            h->cache_valid = false;
            return read_failed(h);
        }
        h->cache_off = off;
        h->cache_len = uint32_t(n);
        h->cache_valid = true;
    }
    // On a short read the cache holds less than asked. The piece then returns fewer bytes than
    // want, which file_hash_cal treats as an error.
    uint64_t avail = h->cache_off + h->cache_len - off;
    auto n = uint32_t(std::min<uint64_t>(want, avail));
    memcpy(dst, h->cache.data() + (off - h->cache_off), n);
    h->next_off = off + n;
    return int32_t(n);
}

// Waits until no worker holds a block of an earlier call.
bool drained(file_hash *h) {
    if (!h->ring) return true;
    return h->ring->wait_all_back(int32_t(h->wait_ms), nullptr);
}

} // namespace

file_hash *file_hash_open(const file_hash_param *param, verr_info *errp) noexcept {
    pl_assert(param != NULL);
    pl_assert(errp != NULL);
    const file_hash_param *p = param;
    if (p->flags & ~uint32_t(FILE_HASH_ALL)) {
        log_err("pal", "flag=0x%x\n", p->flags);
        VERR_SET(errp, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return nullptr;
    }
    if (p->flags == 0 || p->size < 0) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    auto *h = new (std::nothrow) file_hash;
    if (!h) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    h->p = *p;
    // The caller's text is copied into saved_ctx instead, so the job never reads the caller's
    // string later.
    h->p.ctx = nullptr;
    if (p->ctx) h->saved_ctx = p->ctx;
    h->errp = errp;
    h->vperror = p->vperror;
    h->block_size = p->block_size ? p->block_size : FILE_HASH_BS_DEF;
    h->ra_size = p->ra_size ? p->ra_size : FILE_HASH_RA_DEF;
    h->wait_ms = p->wait_ms ? p->wait_ms : FILE_HASH_WAIT_MS_DEF;
    // The largest range is clipped to fit in 32 bits while staying a whole number of blocks.
    // Example: block 1 MiB and 5000 blocks per read give 4095 MiB.
    h->max_len = uint64_t(p->blocks_per_read) * h->block_size;
    if (h->max_len > UINT32_MAX) h->max_len = uint64_t(UINT32_MAX) / h->block_size * h->block_size;
    // The environment is built at open only when the range size is known; otherwise the first
    // file_hash_cal builds it.
    if (h->max_len && create_env(h, 0) < 0) {
        file_hash_close(h);
        return nullptr;
    }
    return h;
}

int32_t file_hash_cal(file_hash *h, uint64_t off, uint32_t len) noexcept {
    if (!h) return -1;
    if (len == 0) return 0;
    if (!h->env_ready && create_env(h, len) < 0) return -1;
    if (!drained(h)) {
        fail(h, VERR_TIMEOUT);
        return -1;
    }
    // Rewinds the summers without output, so this range's block records start again at index 0.
    file_hash_get_plist(h, nullptr, 0);
    // No range may exceed the size fixed at open or by the first call.
    if (len > h->max_len) {
        log_err("pal", "len=%u > max_len=%u\n", len, uint32_t(h->max_len));
        fail(h, -2);
        return -1;
    }
    // A worker hands its block back just before its task ends: let the pool settle first.
    if (h->pool_mode && h->pool != nullptr) thread_pool_wait_idle(h->pool, int32_t(h->wait_ms));
    if (h->pool_mode && h->pool != nullptr && thread_pool_pending(h->pool) != 0) {
        log_err("pal", "thread_pool must empty\n");
        fail(h, -1);
        return -1;
    }
    int32_t rc = 0;
    uint32_t idx = 0;
    // Blocks are numbered from 0 within each range, and the last may be shorter. Example: block 1
    // MiB and len 2.5 MiB give pieces of 1, 1 and 0.5 MiB with idx 0 to 2.
    for (uint64_t pos = off, end = off + len; pos < end; pos += h->block_size, idx++) {
        auto want = uint32_t(std::min<uint64_t>(h->block_size, end - pos));
        // take_free waits for a free block. Getting none with a ring means close set stop,
        // reported as cancelled.
        ring_block *b = h->ring ? h->ring->take_free(&h->stop) : nullptr;
        uint8_t *dst = b ? b->data : h->single.data();
        if (h->ring && !b) {
            fail(h, VERR_CANCELLED);
            rc = -1;
            break;
        }
        int32_t n = read_piece(h, dst, want, pos);
        // A block shorter than asked inside the range is an error, not the range's end: the
        // digest would otherwise cover less data than the caller named.
        if (n >= 0 && uint32_t(n) < want) {
            fail(h, VERR_EOF);
            n = -1;
        }
        if (n < 0) {
            if (b) h->ring->give_back(b);
            rc = -1;
            break;
        }
        // Inline mode: the block is hashed before the next is read, reusing single.
        if (!b) {
            hash_piece(h, dst, want, idx);
            continue;
        }
        b->len = want;
        b->idx = idx;
        b->off = pos;
        b->owner = h;
        if (h->pool_mode) {
            if (thead_ctx_create(h->pool, hash_task, b) < 0) {
                h->ring->give_back(b);
                fail(h, -8);
                rc = -1;
                break;
            }
        } else {
            // Queues the block for the hashing thread, which keeps the queue order for the
            // whole-range contexts.
            h->ring->put_filled(b);
        }
    }
    // Waits even after a failure, so no worker still uses a block or the contexts when the call
    // returns. A timeout replaces rc.
    if (!drained(h)) {
        fail(h, VERR_TIMEOUT);
        return -1;
    }
    return rc;
}

// Writes one line per selected summer, "name records", with the last newline dropped. It then
// always rewinds every summer, whether or not out was given.
int32_t file_hash_get_plist(file_hash *h, char *out, uint32_t size) noexcept {
    if (!h) return -1;
    int32_t rc = 0;
    if (out && size) {
        std::string text;
        for (size_t i = kWholeCount; i < kHashAlgoCount; i++) {
            mem_add *a = h->sums[i - kWholeCount];
            if (!a) continue;
            // Room for now_r_count records of 2n+1 characters each plus a terminator, at least one
            // record.
            std::vector<char> rec(size_t(std::max(a->now_r_count, 1)) * (2 * a->n + 1) + 1);
            rec[0] = 0;
            if (a->now_r_count > 0) mem_add_get_record(a, rec.data(), rec.size());
            text += std::string(hash_algos[i].name) + " " + rec.data() + "\n";
        }
        if (!text.empty()) text.pop_back();
        // When the text does not fit, out becomes "" and the result is -1.
        if (text.size() < size) {
            memcpy(out, text.c_str(), text.size() + 1);
        } else {
            out[0] = 0;
            rc = -1;
        }
    }
    for (mem_add *a : h->sums)
        if (a) mem_add_rewind(a);
    return rc;
}

// Takes the first algorithm in hash_algos order that is both in mask and selected; later matches
// are ignored. No match gives -1.
int32_t file_hash_get_digest(file_hash *h, uint32_t mask, void *out, uint32_t size) noexcept {
    if (!h || !out || !h->env_ready || !drained(h)) return -1;
    for (size_t i = 0; i < kHashAlgoCount; i++) {
        if (!(mask & h->p.flags & hash_algos[i].bit)) continue;
        if (size < hash_algos[i].digest_size) return -1;
        if (i < kWholeCount) {
            h->whole[i]->digest(static_cast<uint8_t *>(out));
            return 0;
        }
        return mem_add_get_crc8(h->sums[i - kWholeCount], static_cast<uint8_t *>(out), size) < 0
                   ? -1
                   : 0;
    }
    return -1;
}

// Writes one "name value" line per selected algorithm in hash_algos order, the format ctx_lines
// reads back. Any empty value fails the whole text.
int32_t file_hash_get_ctx(file_hash *h, char *out, uint32_t size) noexcept {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!h) return -1;
    // Nothing hashed yet: the text it will resume from.
    if (!h->env_ready) {
        // Nothing hashed yet: the text it will resume from.
        if (h->saved_ctx.size() >= size) return -1;
        memcpy(out, h->saved_ctx.c_str(), h->saved_ctx.size() + 1);
        return 0;
    }
    if (!drained(h)) return -1;
    std::string text;
    for (size_t i = 0; i < kHashAlgoCount; i++) {
        if (!selected(h, i)) continue;
        std::string v;
        if (i < kWholeCount) {
            v = h->whole[i]->get_ctx();
        } else {
            mem_add *a = h->sums[i - kWholeCount];
            // Room for nine characters per column of the summer plus two.
            std::vector<char> s(size_t(a->n) * 9 + 2);
            mem_add_get_sum(a, s.data(), s.size());
            v = s.data();
        }
        if (v.empty()) return -1;
        text += std::string(hash_algos[i].name) + " " + v + "\n";
    }
    if (!text.empty()) text.pop_back();
    if (text.size() >= size) return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// Before the environment exists the text is only kept for create_env. After that each selected
// algorithm is restored from its line. A missing or bad line gives -1, but the other algorithms
// are still restored.
int32_t file_hash_set_ctx(file_hash *h, const char *text) noexcept {
    if (!h || !text) return -1;
    if (!h->env_ready) {
        h->saved_ctx = text;
        return 0;
    }
    if (!drained(h)) return -1;
    auto lines = ctx_lines(text);
    int32_t rc = 0;
    for (size_t i = 0; i < kHashAlgoCount; i++) {
        if (!selected(h, i)) continue;
        auto it = lines.find(hash_algos[i].name);
        int32_t r = -1;
        if (i < kWholeCount) {
            if (it != lines.end()) r = h->whole[i]->set_ctx(it->second.c_str());
            if (r != 0 && hash_algos[i].bit == FILE_HASH_MD5)
                log_err("pal", "pl_md5_set_ctx [%s] failed\n",
                        it != lines.end() ? it->second.c_str() : "");
        } else {
            mem_add *a = h->sums[i - kWholeCount];
            // The summer is cleared even when its line is missing or fails to load.
            mem_add_reset(a);
            if (it != lines.end()) r = mem_add_set_sum(a, it->second.c_str());
        }
        if (r != 0 && rc == 0) rc = -1;
    }
    return rc;
}

int32_t file_hash_close(file_hash *h) noexcept {
    if (!h) return 0;
    // Stop is set before waking the ring, so every waiter that wakes sees it.
    h->stop.store(1, std::memory_order_release);
    if (h->ring) h->ring->wake();
    if (h->thread) {
        // The thread leaves after the block it hashes; what it reads must outlive it.
        os_thread_wait(h->thread, -1, nullptr);
        os_thread_exit(h->thread);
    }
    // Pool tasks hand their block back even when stopping; wait for them before the ring goes.
    if (h->pool_mode && h->ring) h->ring->wait_all_back(-1, nullptr);
    if (h->own_pool) thread_ctx_exit(h->pool);
    for (mem_add *a : h->sums)
        mem_add_free(a);
    // Deleting the job also frees the whole-range contexts and the ring, after the thread and
    // tasks are done.
    delete h;
    return 0;
}

// The buffer is per thread, so each call overwrites the text from the thread's previous call.
// snprintf cuts longer text at FILE_HASH_FLAG_STR_SIZE - 1 characters.
const char *file_hash_flag_str(uint32_t flags) noexcept {
    thread_local char text[FILE_HASH_FLAG_STR_SIZE];
    std::string s;
    for (const hash_algo &a : hash_algos) {
        if (!(flags & a.bit)) continue;
        if (!s.empty()) s += "|";
        s += a.name;
    }
    snprintf(text, sizeof text, "%s", s.c_str());
    return text;
}

// Each "|"-separated piece is matched exactly against the algorithm names. Empty or unknown pieces
// add nothing, and repeated names set the same bit.
int32_t file_hash_str2flag(const char *text) noexcept {
    if (!text) return -1;
    uint32_t bits = 0;
    std::string t = text;
    size_t pos = 0;
    for (;;) {
        size_t bar = t.find('|', pos);
        std::string name = t.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        for (const hash_algo &a : hash_algos)
            if (name == a.name) bits |= a.bit;
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    return bits ? int32_t(bits) : -1;
}

// Only the text between the first space and the first newline after it is split, so the leading
// name and any later lines are skipped.
int32_t file_hash_ctx_names(const char *line, str_vector *v) noexcept {
    if (!line || !v) return -1;
    const char *sp = strchr(line, ' ');
    if (!sp) return -1;
    std::string names(sp + 1);
    size_t nl = names.find('\n');
    if (nl != std::string::npos) names.resize(nl);
    str_vector_split(names.c_str(), "|", v);
    return 0;
}
