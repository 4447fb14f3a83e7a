// The device lock tables: one list of tables under one mutex, taken only when a handle gets or
// releases its table; requests lock only their table's own striped locks.
#include "libblock/bd_lock.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

struct bd_lock_tab {
    bd_dev_id id;
    uint32_t refs; // under the list's mutex
    bd_lock_tab *next;
    // The largest patch of a holder (bytes), and whole writes running without a lock: a
    // writer counts itself before it reads the largest patch, a holder raising it waits for
    // the count to fall to 0 after, so that no unlocked write outlives the raise unseen.
    std::atomic<uint32_t> patch_max;
    std::atomic<uint32_t> unlocked_writes;
    std::mutex locks[BD_LOCK_STRIPES];
};

namespace {

constexpr uint32_t kWordBits = 64;
constexpr uint32_t kDerivedBase = 16; // a derived space is 16 x its device's space + its tag

struct tab_list {
    std::mutex mx;
    bd_lock_tab *head = nullptr;
};

tab_list &tabs() {
    static tab_list l;
    return l;
}

bool same_id(const bd_dev_id &x, const bd_dev_id &y) {
    return x.space == y.space && x.a == y.a && x.b == y.b;
}

// Tables this thread holds units of, innermost last: a whole write made while its thread
// patches the same table is that patch's own write-back (a RAID member's sector patched by the
// set), which must not wait for the units its thread holds.
constexpr uint32_t kHeldDepth = 8;
thread_local bd_lock_tab *t_held[kHeldDepth];
thread_local uint32_t t_depth;

bool thread_holds(const bd_lock_tab *tab) {
    for (uint32_t i = 0; i < t_depth && i < kHeldDepth; i++)
        if (t_held[i] == tab) return true;
    return false;
}

// Neighbouring units (the sectors of one request, consecutive stripes) land on different locks.
uint32_t lock_of(uint64_t unit) {
    return static_cast<uint32_t>((unit * 0x9E3779B97F4A7C15ull) >> 56) % BD_LOCK_STRIPES;
}

} // namespace

bd_dev_id bd_dev_id_of_stat(const os_file_stat &st) noexcept {
    bd_dev_id id{};
    if (S_ISBLK(st.mode) || S_ISCHR(st.mode)) {
        id.space = BD_ID_BLOCK;
        id.a = st.rdev;
    } else {
        id.space = BD_ID_FILE;
        id.a = st.dev;
        id.b = st.ino;
    }
    return id;
}

bd_dev_id bd_dev_id_derive(const bd_dev_id &id, uint32_t tag) noexcept {
    if (!bd_dev_id_valid(id) || id.space > (UINT32_MAX - tag) / kDerivedBase) return bd_dev_id{};
    bd_dev_id d = id;
    d.space = id.space * kDerivedBase + tag;
    return d;
}

namespace {

bd_lock_tab *find_or_add(const bd_dev_id &id) {
    tab_list &l = tabs();
    std::lock_guard<std::mutex> lk(l.mx);
    for (bd_lock_tab *t = l.head; t; t = t->next) {
        if (same_id(t->id, id)) {
            t->refs++;
            return t;
        }
    }
    auto *t = new (std::nothrow) bd_lock_tab();
    if (!t) return nullptr;
    t->id = id;
    t->refs = 1;
    t->next = l.head;
    l.head = t;
    return t;
}

} // namespace

bd_lock_tab *bd_lock_tab_get(const bd_dev_id &id, uint32_t patch) noexcept {
    if (!bd_dev_id_valid(id)) return nullptr;
    bd_lock_tab *t = find_or_add(id);
    if (!t) return nullptr;
    uint32_t cur = t->patch_max.load();
    while (patch > cur && !t->patch_max.compare_exchange_weak(cur, patch)) {
    }
    if (patch > cur) {
        // Whole writes that started before the raise hold no lock: they end before this
        // holder patches. Later ones see the raise and lock.
        while (t->unlocked_writes.load() != 0)
            std::this_thread::yield();
    }
    return t;
}

void bd_lock_tab_put(bd_lock_tab *tab) noexcept {
    if (!tab) return;
    tab_list &l = tabs();
    {
        std::lock_guard<std::mutex> lk(l.mx);
        if (--tab->refs > 0) return;
        for (bd_lock_tab **p = &l.head; *p; p = &(*p)->next) {
            if (*p == tab) {
                *p = tab->next;
                break;
            }
        }
    }
    delete tab;
}

bd_unit_lock::bd_unit_lock(bd_lock_tab *tab, uint64_t first, uint64_t last) noexcept
    : tab_(tab), held_{} {
    if (!tab_) return;
    if (last < first) last = first;
    if (last - first >= BD_LOCK_STRIPES - 1) {
        memset(held_, 0xff, sizeof held_);
    } else {
        for (uint64_t u = first;; u++) {
            const uint32_t i = lock_of(u);
            held_[i / kWordBits] |= 1ull << (i % kWordBits);
            if (u == last) break;
        }
    }
    // Ascending lock order: two holders of overlapping ranges cannot each hold what the other
    // waits for.
    for (uint32_t w = 0; w < BD_LOCK_STRIPES / kWordBits; w++)
        for (uint64_t bits = held_[w]; bits; bits &= bits - 1)
            tab_->locks[w * kWordBits + static_cast<uint32_t>(__builtin_ctzll(bits))].lock();
    if (t_depth < kHeldDepth) t_held[t_depth] = tab_;
    t_depth++;
}

bd_unit_lock::~bd_unit_lock() {
    if (!tab_) return;
    t_depth--;
    for (uint32_t w = 0; w < BD_LOCK_STRIPES / kWordBits; w++)
        for (uint64_t bits = held_[w]; bits; bits &= bits - 1)
            tab_->locks[w * kWordBits + static_cast<uint32_t>(__builtin_ctzll(bits))].unlock();
}

bd_byte_lock::bd_byte_lock(bd_lock_tab *tab, uint64_t off, uint32_t len) noexcept
    : bd_unit_lock(len ? tab : nullptr, off / BD_LOCK_UNIT,
                   (off + (len ? len - 1 : 0)) / BD_LOCK_UNIT) {}

namespace {

// The table a whole write must lock, NULL when it runs unlocked; *counted is the table that
// counts it as running without a lock.
bd_lock_tab *whole_write_locks(bd_lock_tab *tab, uint32_t sector, bd_lock_tab **counted) {
    *counted = nullptr;
    if (!tab || thread_holds(tab)) return nullptr;
    tab->unlocked_writes.fetch_add(1);
    if (tab->patch_max.load() <= sector) {
        *counted = tab;
        return nullptr;
    }
    tab->unlocked_writes.fetch_sub(1);
    return tab;
}

} // namespace

bd_whole_write::bd_whole_write(bd_lock_tab *tab, uint32_t sector, uint64_t off,
                               uint32_t len) noexcept
    : held_(whole_write_locks(tab, sector, &counted_), off, len) {}

bd_whole_write::~bd_whole_write() {
    if (counted_) counted_->unlocked_writes.fetch_sub(1, std::memory_order_release);
}
