// The device lock tables: one list of tables under one mutex, taken only when a handle gets or
// releases its table; requests lock only their table's own striped locks.
#include "libblock/bd_lock.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <new>

struct bd_lock_tab {
    bd_dev_id id;
    uint32_t refs; // under the list's mutex
    bd_lock_tab *next;
    std::mutex locks[BD_LOCK_STRIPES];
};

namespace {

constexpr uint32_t kWordBits = 64;
constexpr uint32_t kDerivedBase = 4; // a derived space is 4 x its device's space + its tag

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

bd_lock_tab *bd_lock_tab_get(const bd_dev_id &id) noexcept {
    if (!bd_dev_id_valid(id)) return nullptr;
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
}

bd_unit_lock::~bd_unit_lock() {
    if (!tab_) return;
    for (uint32_t w = 0; w < BD_LOCK_STRIPES / kWordBits; w++)
        for (uint64_t bits = held_[w]; bits; bits &= bits - 1)
            tab_->locks[w * kWordBits + static_cast<uint32_t>(__builtin_ctzll(bits))].unlock();
}
