// The device lock tables: one list of tables under one mutex, taken only when a handle gets or
// releases its table; requests lock only their table's own striped locks, and mark the bytes
// they patch or write whole in the table's marks.
#include "libblock/bd_lock.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kWordBits = 64;
constexpr uint32_t kDerivedBase = 16; // a derived space is 16 x its device's space + its tag
constexpr size_t kCacheLine = 64;
// Whole writes a table marks at once; a further one holds the units of its bytes instead.
constexpr uint32_t kWriteMarks = 64;

// A mark's state: its phase in the low bits, a generation above them that every release
// advances, so that a reader tells a range it read from one that changed under it.
enum : uint32_t {
    kMarkFree = 0,    // no range
    kMarkFilling = 1, // claimed by a whole write that is storing its range
    kMarkLive = 2,    // the range is marked
    kPhaseMask = 3,
    kGenStep = 4,
};

} // namespace

// Bytes [first, end) of a device that a patch or a whole write is in the middle of. Only its
// owner stores the range, while the mark is not live; a reader takes the range it loaded
// between two loads of the same live state.
struct bd_mark {
    std::atomic<uint32_t> state{kMarkFree};
    std::atomic<uint64_t> first{0};
    std::atomic<uint64_t> end{0};
};

// A whole write's mark, alone in its cache line: writers on different connections store to
// their own marks without meeting.
struct alignas(kCacheLine) bd_write_mark : bd_mark {};

struct bd_lock_tab {
    bd_dev_id id;
    uint32_t refs; // under the list's mutex
    bd_lock_tab *next;
    // Patches in flight: patch i is marked by the holder of lock i (the lock of the first unit
    // of its bytes), and bit i of patching is set while it is. A whole write sets its own mark
    // and then reads these; a patch sets its mark and then reads the writes' marks: of two that
    // meet, at least one sees the other (the stores and loads are sequentially consistent).
    alignas(kCacheLine) std::atomic<uint64_t> patching[BD_LOCK_STRIPES / kWordBits];
    bd_mark patches[BD_LOCK_STRIPES];
    // Whole writes in flight: marks [0, write_marks) have been used.
    alignas(kCacheLine) std::atomic<uint32_t> write_marks;
    bd_write_mark writes[kWriteMarks];
    std::mutex locks[BD_LOCK_STRIPES];
};

namespace {

struct tab_list {
    std::mutex mx;
    bd_lock_tab *head = nullptr;
};

tab_list &tabs() {
    static tab_list l;
    return l;
}

// Tables this thread holds units of or makes a whole write of, innermost last: a whole write
// made meanwhile on the same table is part of what the thread already holds (a RAID member's
// sector patched by the set and written back through the member's handle, a set's write passed
// down from the set's own handle), which must not wait for the thread's own hold.
constexpr uint32_t kHeldDepth = 8;
thread_local bd_lock_tab *t_held[kHeldDepth];
thread_local uint32_t t_depth;
// The write mark this thread used last: each writer keeps to a mark of its own.
thread_local uint32_t t_write_mark;

bool thread_holds(const bd_lock_tab *tab) {
    for (uint32_t i = 0; i < t_depth && i < kHeldDepth; i++)
        if (t_held[i] == tab) return true;
    return false;
}

void held_push(bd_lock_tab *tab) {
    if (t_depth < kHeldDepth) t_held[t_depth] = tab;
    t_depth++;
}

void held_pop() {
    t_depth--;
}

// Neighbouring units (the sectors of one request, consecutive stripes) land on different locks.
uint32_t lock_of(uint64_t unit) {
    return static_cast<uint32_t>((unit * 0x9E3779B97F4A7C15ull) >> 56) % BD_LOCK_STRIPES;
}

uint64_t end_of(uint64_t off, uint32_t len) {
    return off > UINT64_MAX - len ? UINT64_MAX : off + len;
}

// The range a mark holds while live; false when it holds none or it changed while read (its
// owner released it: whoever marks it next sees the reader's own mark).
bool live_range(const bd_mark &m, uint32_t *state, uint64_t *first, uint64_t *end) {
    const uint32_t s = m.state.load();
    if ((s & kPhaseMask) != kMarkLive) return false;
    *first = m.first.load(std::memory_order_acquire);
    *end = m.end.load(std::memory_order_acquire);
    if (m.state.load() != s) return false;
    *state = s;
    return true;
}

// Whether the mark holds a range that overlaps [first, end); *state is its state then.
bool meets(const bd_mark &m, uint64_t first, uint64_t end, uint32_t *state) {
    uint64_t f = 0, e = 0;
    return live_range(m, state, &f, &e) && f < end && first < e;
}

// Frees a mark for its next owner and wakes the patches waiting for it.
void release(bd_mark &m) {
    const uint32_t s = m.state.load(std::memory_order_relaxed);
    m.state.store((s & ~kPhaseMask) + kGenStep, std::memory_order_release);
    m.state.notify_all();
}

// Marks a whole write of [first, end) in a free write mark: its index, or -1 when every mark
// is taken.
int32_t mark_write(bd_lock_tab *tab, uint64_t first, uint64_t end) {
    for (uint32_t k = 0; k < kWriteMarks; k++) {
        const uint32_t i = (t_write_mark + k) % kWriteMarks;
        bd_mark &m = tab->writes[i];
        uint32_t s = m.state.load(std::memory_order_relaxed);
        if ((s & kPhaseMask) != kMarkFree ||
            !m.state.compare_exchange_strong(s, s | kMarkFilling, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            continue;
        uint32_t used = tab->write_marks.load();
        while (used <= i && !tab->write_marks.compare_exchange_weak(used, i + 1)) {
        }
        m.first.store(first, std::memory_order_release);
        m.end.store(end, std::memory_order_release);
        m.state.store(s | kMarkLive);
        t_write_mark = i;
        return static_cast<int32_t>(i);
    }
    return -1;
}

// Whether a patch in flight overlaps [first, end).
bool meets_patch(const bd_lock_tab *tab, uint64_t first, uint64_t end) {
    for (uint32_t w = 0; w < BD_LOCK_STRIPES / kWordBits; w++) {
        for (uint64_t bits = tab->patching[w].load(); bits; bits &= bits - 1) {
            const uint32_t i = w * kWordBits + static_cast<uint32_t>(__builtin_ctzll(bits));
            uint32_t s = 0;
            if (meets(tab->patches[i], first, end, &s)) return true;
        }
    }
    return false;
}

// Waits until no whole write marked before the caller's patch overlaps [first, end). Later
// ones see the patch and keep off its bytes: their mark is live only while they look.
void wait_for_writes(bd_lock_tab *tab, uint64_t first, uint64_t end) {
    const uint32_t used = tab->write_marks.load();
    for (uint32_t i = 0; i < used && i < kWriteMarks; i++) {
        bd_mark &m = tab->writes[i];
        for (uint32_t s = 0; meets(m, first, end, &s);)
            m.state.wait(s);
    }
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
        if (t->id == id) {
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

bd_lock_tab *bd_lock_tab_get(const bd_dev_id &id) noexcept {
    if (!bd_dev_id_valid(id)) return nullptr;
    return find_or_add(id);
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
    held_push(tab_);
}

bd_unit_lock::~bd_unit_lock() {
    if (!tab_) return;
    held_pop();
    for (uint32_t w = 0; w < BD_LOCK_STRIPES / kWordBits; w++)
        for (uint64_t bits = held_[w]; bits; bits &= bits - 1)
            tab_->locks[w * kWordBits + static_cast<uint32_t>(__builtin_ctzll(bits))].unlock();
}

bd_patch_lock::bd_patch_lock(bd_lock_tab *tab, uint64_t off, uint32_t len) noexcept
    : units_(len ? tab : nullptr, off / BD_LOCK_UNIT, (end_of(off, len) - 1) / BD_LOCK_UNIT) {
    if (!tab || !len) return;
    const uint64_t end = end_of(off, len);
    // The lock of the first unit is this patch's alone while it holds it: so is its mark.
    tab_ = tab;
    slot_ = lock_of(off / BD_LOCK_UNIT);
    bd_mark &m = tab->patches[slot_];
    const uint32_t s = m.state.load(std::memory_order_relaxed);
    m.first.store(off, std::memory_order_release);
    m.end.store(end, std::memory_order_release);
    m.state.store((s & ~kPhaseMask) | kMarkLive, std::memory_order_release);
    tab->patching[slot_ / kWordBits].fetch_or(1ull << (slot_ % kWordBits));
    wait_for_writes(tab, off, end);
}

bd_patch_lock::~bd_patch_lock() {
    if (!tab_) return;
    tab_->patching[slot_ / kWordBits].fetch_and(~(1ull << (slot_ % kWordBits)),
                                                std::memory_order_release);
    bd_mark &m = tab_->patches[slot_];
    const uint32_t s = m.state.load(std::memory_order_relaxed);
    m.state.store((s & ~kPhaseMask) + kGenStep, std::memory_order_release);
}

bd_whole_write::bd_whole_write(bd_lock_tab *tab, uint64_t off, uint32_t len) noexcept {
    if (!tab || !len || thread_holds(tab)) return;
    const uint64_t end = end_of(off, len);
    const int32_t slot = mark_write(tab, off, end);
    if (slot >= 0) {
        if (!meets_patch(tab, off, end)) {
            tab_ = tab;
            slot_ = static_cast<uint32_t>(slot);
            held_push(tab);
            return;
        }
        release(tab->writes[slot]);
    }
    // A patch is in flight over these bytes (or every mark is taken): every patch of them holds
    // their units, so holding the units waits for it and keeps the next off.
    held_.emplace(tab, off / BD_LOCK_UNIT, (end - 1) / BD_LOCK_UNIT);
}

bd_whole_write::~bd_whole_write() {
    if (!tab_) return;
    held_pop();
    release(tab_->writes[slot_]);
}
