// Sorting and searching over arrays of fixed-size elements: insertion sort for short runs, a
// three-way quicksort, a stable timsort, and binary searches, with or without a context.

#include "libpal/basic/sort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/cmp2.h"
#include "libpal/env/os_mem.h"

namespace {

// Swaps eight bytes at a time through 64-bit temporaries, with memcpy so that neither address
// needs any alignment, then swaps the tail byte by byte. For example, a size of 20 takes two
// 8-byte steps and then four single bytes.
void swap_bytes(char *a, char *b, size_t size) noexcept {
    while (size >= 8) {
        uint64_t t, u;
        memcpy(&t, a, 8);
        memcpy(&u, b, 8);
        memcpy(a, &u, 8);
        memcpy(b, &t, 8);
        a += 8, b += 8, size -= 8;
    }
    while (size--) {
        char t = *a;
        *a++ = *b;
        *b++ = t;
    }
}

// Swaps two blocks of cnt elements.
void swap_block(char *a, char *b, size_t cnt, size_t size) noexcept {
    // Both blocks are swapped as one span of cnt * size bytes. A zero count skips the call.
    if (cnt) swap_bytes(a, b, cnt * size);
}

// Gives a two-argument comparator the callable shape that the sort templates take, so the same
// template code serves both the plain and the context entry points.
struct plain_cmp {
    pl_cmp_fn fn;
    int operator()(const void *a, const void *b) const noexcept { return fn(a, b); }
};

// Carries the caller's context pointer and passes it as the third argument on each comparison.
struct ctx_cmp {
    pl_cmp_r_fn fn;
    void *ctx;
    int operator()(const void *a, const void *b) const noexcept { return fn(a, b, ctx); }
};

// Sinks each element left by adjacent swaps while its predecessor compares strictly greater. Equal
// elements therefore never pass each other, so this step keeps their order.
template <class Cmp> void insertion_sort(char *base, size_t n, size_t size, Cmp &cmp) noexcept {
    for (size_t i = 1; i < n; i++)
        for (size_t j = i; j > 0 && cmp(base + (j - 1) * size, base + j * size) > 0; j--)
            swap_bytes(base + (j - 1) * size, base + j * size, size);
}

// Returns a pointer to the median of the three elements. For a=1, b=3, c=2: a<b, then b>c, then
// a<c, so it returns c (2).
template <class Cmp> char *median3(char *a, char *b, char *c, Cmp &cmp) noexcept {
    if (cmp(a, b) < 0) return cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a);
    return cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c);
}

// Three-way quicksort: elements equal to the pivot are gathered at both ends during the
// partition and swapped into the middle, where they are final. The smaller side is sorted by
// recursion and the larger one by the loop, so the stack stays logarithmic.
template <class Cmp> void qsort3(char *base, size_t n, size_t size, Cmp &cmp) noexcept {
    // Parts of 9 elements or fewer are left to the insertion sort after the loop.
    while (n > 9) {
        char *last = base + (n - 1) * size;
        // The median of the second, middle and second-to-last elements becomes the pivot, kept in
        // the last slot during the scan.
        char *m = median3(base + size, base + (n / 2) * size, base + (n - 2) * size, cmp);
        // A median equal to the last element needs no move (equal runs stay where they are).
        if (m != last && cmp(m, last) != 0) swap_bytes(m, last, size);
        // Signed indices let c and d fall to -1 when the right scan passes the start, which an
        // unsigned index could not represent.
        auto E = [&](ssize_t i) { return base + i * static_cast<ssize_t>(size); };
        // During the scan [0,a) holds pivot-equal elements, [a,b) smaller ones, (c,d] larger ones
        // and (d,n-2] equal ones again. The pivot itself stays at n-1, outside the scanned range.
        ssize_t a = 0, b = 0, c = static_cast<ssize_t>(n) - 2, d = c;
        for (;;) {
            while (b <= c) {
                int r = cmp(E(b), last);
                if (r > 0) break;
                if (r == 0) swap_bytes(E(a++), E(b), size);
                b++;
            }
            while (b <= c) {
                int r = cmp(E(c), last);
                if (r < 0) break;
                if (r == 0) swap_bytes(E(c), E(d--), size);
                c--;
            }
            // Each scan stops only on an element in the wrong side, so once they have not crossed,
            // E(b) is larger and E(c) smaller, and one swap fixes both.
            if (b > c) break;
            swap_bytes(E(b++), E(c--), size);
        }
        // lt and gt count the strictly smaller and strictly larger elements, the only ones that
        // still need sorting.
        size_t lt = static_cast<size_t>(b - a);
        size_t gt = static_cast<size_t>(d - c);
        // Moves the left equals behind the smaller ones by swapping the shorter of the two blocks.
        // For example, a=2 and b=5 give lt=3 and s=2: the equals at [0,2) trade places with [3,5).
        size_t s = std::min(static_cast<size_t>(a), lt);
        swap_block(base, E(b - static_cast<ssize_t>(s)), s, size);
        // Counts the equals on the right, including the pivot at n-1, as the indices d+1 through
        // n-1.
        size_t eq_right = n - 1 - static_cast<size_t>(d);
        s = std::min(gt, eq_right);
        swap_block(E(b), base + (n - s) * size, s, size);
        // After both swaps the smaller elements sit in [0,lt), the equals in [lt,n-gt) and the
        // larger ones from hi to the end.
        char *hi = base + (n - gt) * size;
        // Recursing only into the smaller side keeps the recursion depth logarithmic even when the
        // split is lopsided.
        if (lt <= gt) {
            qsort3(base, lt, size, cmp);
            base = hi;
            n = gt;
        } else {
            qsort3(hi, gt, size, cmp);
            n = lt;
        }
    }
    insertion_sort(base, n, size, cmp);
}

// Quicksort with an explicit stack of pending parts; parts of 4 elements or fewer are left to
// one final insertion sort over the whole array.
template <class Cmp> void qsort_stack(char *base, size_t n, size_t size, Cmp &cmp) noexcept {
    // Besides skipping trivial input, this guard keeps hi = n - 1 from wrapping when n is 0.
    if (n < 2) return;
    struct part {
        size_t lo, hi; // inclusive bounds
    };
    // Pending parts, each with inclusive bounds. A part is pushed only while the loop goes on with
    // the smaller half, so depth stays near log2 n.
    part stack[64];
    int top = 0;
    size_t lo = 0, hi = n - 1;
    auto E = [&](size_t i) { return base + i * size; };
    for (;;) {
        // Larger parts are partitioned. A part of 4 or fewer elements is left unsorted for now and
        // the next pending part is popped.
        if (hi - lo + 1 > 4) {
            size_t mid = lo + (hi - lo) / 2;
            // These three compare-and-swaps order lo <= mid <= hi. E(lo) and E(hi) then bound the
            // two scans, and the median moves to hi-1 as the pivot.
            if (cmp(E(mid), E(lo)) < 0) swap_bytes(E(mid), E(lo), size);
            if (cmp(E(hi), E(lo)) < 0) swap_bytes(E(hi), E(lo), size);
            if (cmp(E(hi), E(mid)) < 0) swap_bytes(E(hi), E(mid), size);
            swap_bytes(E(mid), E(hi - 1), size);
            char *pivot = E(hi - 1);
            size_t i = lo, j = hi - 1;
            for (;;) {
                // The bounds only matter for a comparator that is not a consistent order.
                while (++i < hi - 1 && cmp(E(i), pivot) < 0) {
                }
                while (--j > lo && cmp(E(j), pivot) > 0) {
                }
                if (i >= j) break;
                swap_bytes(E(i), E(j), size);
            }
            // Places the pivot at i, its final position. Everything left of it is not greater,
            // everything right of it is not smaller.
            swap_bytes(E(i), E(hi - 1), size);
            // [lo, i-1] and [i+1, hi]: push the larger part, go on with the smaller.
            part left{lo, i - 1}, right{i + 1, hi};
            // Compares the sizes of the two parts: the left one has i-lo elements and the right
            // one hi-i.
            bool left_larger = (i - lo) > (hi - i);
            part big = left_larger ? left : right, small = left_larger ? right : left;
            if (top < 64) {
                stack[top++] = big;
                lo = small.lo, hi = small.hi;
                continue;
            }
            // Cannot happen (the smaller part at most halves), kept for safety.
            lo = small.lo, hi = small.hi;
            continue;
        }
        // An empty stack means every element already lies in its own part of at most 4, so the
        // last insertion pass moves each element only a few slots.
        if (top == 0) break;
        part p = stack[--top];
        lo = p.lo, hi = p.hi;
    }
    // The smallest element lies among the first 5: it becomes the sentinel at the front.
    size_t first = std::min<size_t>(n, 5), min_i = 0;
    for (size_t i = 1; i < first; i++)
        if (cmp(E(i), E(min_i)) < 0) min_i = i;
    if (min_i) swap_bytes(E(0), E(min_i), size);
    // Starts at 2 because E(0) is now the minimum, so E(0) and E(1) are already in order.
    for (size_t i = 2; i < n; i++)
        for (size_t j = i; j > 0 && cmp(E(j - 1), E(j)) > 0; j--)
            swap_bytes(E(j - 1), E(j), size);
}

// Timsort, with the element size fixed at compile time for the common sizes (S != 0).
template <size_t S> class timsort {
  public:
    // When S is nonzero the element size is a compile-time constant, so esz() and the
    // memcpy/memmove lengths fold to fixed values.
    timsort(char *base, size_t n, size_t size, pl_cmp_r_fn cmp_fn, void *ctx) noexcept
        : a_(base), n_(n), size_(S ? S : size), cmp_(cmp_fn), ctx_(ctx) {}
    // tmp_ is always owned here. pivot_ is freed only when it was moved to the heap for elements
    // over 64 bytes.
    ~timsort() {
        os_free(tmp_);
        if (pivot_ != pivot_local_) os_free(pivot_);
    }
    int run() noexcept;

  private:
    // Arrays shorter than this are sorted by binary insertion alone, and min_run yields run
    // lengths from 16 to 32 for longer ones.
    static constexpr size_t MIN_MERGE = 32;
    // A side must win this many times in a row before merging switches to galloping.
    static constexpr ssize_t MIN_GALLOP = 7;
    struct run_t {
        size_t base, len;
    };

    size_t esz() const noexcept { return S ? S : size_; }
    char *at(size_t i) const noexcept { return a_ + i * esz(); }
    char *tmp_at(size_t i) const noexcept { return tmp_ + i * esz(); }
    void cpy(char *d, const char *s, size_t cnt) const noexcept { memcpy(d, s, cnt * esz()); }
    void mov(char *d, const char *s, size_t cnt) const noexcept { memmove(d, s, cnt * esz()); }
    int cmp(const char *x, const char *y) const noexcept { return cmp_(x, y, ctx_); }

    size_t count_run(size_t lo, size_t hi) noexcept;
    int binary_insertion(size_t lo, size_t hi, size_t start) noexcept;
    static size_t min_run(size_t n) noexcept;
    int ensure_tmp(size_t need) noexcept;
    int merge_collapse() noexcept;
    int merge_force_collapse() noexcept;
    int merge_at(int i) noexcept;
    size_t gallop_left(const char *key, const char *base, size_t len, size_t hint) const noexcept;
    size_t gallop_right(const char *key, const char *base, size_t len, size_t hint) const noexcept;
    int merge_lo(size_t base1, size_t len1, size_t base2, size_t len2) noexcept;
    int merge_hi(size_t base1, size_t len1, size_t base2, size_t len2) noexcept;

    char *a_;
    size_t n_;
    size_t size_;
    pl_cmp_r_fn cmp_;
    void *ctx_;
    char *tmp_ = nullptr;
    size_t tmp_cap_ = 0;
    // Carried from one merge to the next, so galloping gets easier to enter when it has been
    // paying off.
    ssize_t min_gallop_ = MIN_GALLOP;
    // Pending runs, oldest first. merge_collapse keeps their lengths growing fast enough that the
    // count stays far below this size.
    run_t runs_[85];
    int nruns_ = 0;
    // Holds the element being inserted while binary_insertion shifts the others. Elements larger
    // than 64 bytes get a heap buffer instead.
    alignas(16) char pivot_local_[64];
    char *pivot_ = pivot_local_;
};

// Needs lo < hi. Returns the length of the run starting at lo and leaves it non-descending. A
// descending run counts only strictly smaller steps, so reversing it never reorders equal
// elements.
template <size_t S> size_t timsort<S>::count_run(size_t lo, size_t hi) noexcept {
    size_t r = lo + 1;
    if (r == hi) return 1;
    if (cmp(at(r), at(lo)) < 0) {
        // Strictly descending: reversing keeps stability.
        r++;
        while (r < hi && cmp(at(r), at(r - 1)) < 0)
            r++;
        for (size_t i = lo, j = r - 1; i < j; i++, j--)
            swap_bytes(at(i), at(j), esz());
    } else {
        r++;
        while (r < hi && cmp(at(r), at(r - 1)) >= 0)
            r++;
    }
    return r - lo;
}

// Extends the sorted [lo, start) to [lo, hi); an element goes after the ones equal to it.
template <size_t S> int timsort<S>::binary_insertion(size_t lo, size_t hi, size_t start) noexcept {
    // A single element is already sorted, so insertion can begin at lo+1.
    if (start == lo) start++;
    // If this allocation fails, nothing has been moved in this call and the error goes back to
    // run().
    if (esz() > sizeof pivot_local_ && pivot_ == pivot_local_) {
        pivot_ = static_cast<char *>(os_malloc(esz()));
        if (!pivot_) {
            pivot_ = pivot_local_;
            return -1;
        }
    }
    for (; start < hi; start++) {
        // The element is copied out first because the shift below overwrites its slot.
        cpy(pivot_, at(start), 1);
        size_t l = lo, r = start;
        while (l < r) {
            size_t m = l + (r - l) / 2;
            // On a tie the search goes right, so the element lands after its equals; this keeps
            // the sort stable.
            if (cmp(pivot_, at(m)) < 0)
                r = m;
            else
                l = m + 1;
        }
        if (l < start) mov(at(l + 1), at(l), start - l);
        cpy(at(l), pivot_, 1);
    }
    return 0;
}

// Takes the top bits of n while at least 32 remains and adds 1 if any bit shifted out was set. For
// n=100: 100, 50, 25, giving 25. For n=101 the dropped 1 gives 26.
template <size_t S> size_t timsort<S>::min_run(size_t n) noexcept {
    size_t r = 0;
    while (n >= MIN_MERGE) {
        r |= n & 1;
        n >>= 1;
    }
    return n + r;
}

// Grows to the next power of two above need, capped at n_/2 but never below need. For need=100 and
// n_=1000 that is 128. For need=300 and n_=500 the cap of 250 is raised back to 300.
template <size_t S> int timsort<S>::ensure_tmp(size_t need) noexcept {
    if (tmp_cap_ >= need) return 0;
    size_t cap = 1;
    while (cap <= need)
        cap <<= 1;
    cap = std::max(std::min(cap, n_ / 2), need);
    char *p = static_cast<char *>(os_realloc(tmp_, cap * esz()));
    if (!p) return -1;
    tmp_ = p;
    tmp_cap_ = cap;
    return 0;
}

// With Z on top, Y below it, then X and W: when X <= Y+Z or W <= X+Y, Y is merged with whichever
// of X and Z is shorter. Otherwise it merges only when Y <= Z, and stops once Y > Z.
template <size_t S> int timsort<S>::merge_collapse() noexcept {
    while (nruns_ > 1) {
        int n = nruns_ - 2; // Y; Z is n + 1, X is n - 1, W is n - 2
        if ((n > 0 && runs_[n - 1].len <= runs_[n].len + runs_[n + 1].len) ||
            (n > 1 && runs_[n - 2].len <= runs_[n - 1].len + runs_[n].len)) {
            if (runs_[n - 1].len < runs_[n + 1].len) n--;
        } else if (runs_[n].len > runs_[n + 1].len) {
            break;
        }
        if (merge_at(n) < 0) return -1;
    }
    return 0;
}

// Runs after the last run has been pushed, and merges until one run remains. Y is paired with X
// only when X is shorter than Z.
template <size_t S> int timsort<S>::merge_force_collapse() noexcept {
    while (nruns_ > 1) {
        int n = nruns_ - 2;
        if (n > 0 && runs_[n - 1].len < runs_[n + 1].len) n--;
        if (merge_at(n) < 0) return -1;
    }
    return 0;
}

// The stack is updated before merging: if the merge is at the third run from the top, the top run
// slides down into the freed slot.
template <size_t S> int timsort<S>::merge_at(int i) noexcept {
    size_t base1 = runs_[i].base, len1 = runs_[i].len;
    size_t base2 = runs_[i + 1].base, len2 = runs_[i + 1].len;
    runs_[i].len = len1 + len2;
    if (i == nruns_ - 3) runs_[i + 1] = runs_[i + 2];
    nruns_--;
    // Elements of the left run not above the right run's first are already in place, and so
    // are those of the right run not below the left run's last.
    size_t k = gallop_right(at(base2), at(base1), len1, 0);
    base1 += k;
    len1 -= k;
    if (len1 == 0) return 0;
    len2 = gallop_left(at(base1 + len1 - 1), at(base2), len2, len2 - 1);
    if (len2 == 0) return 0;
    return len1 <= len2 ? merge_lo(base1, len1, base2, len2) : merge_hi(base1, len1, base2, len2);
}

// Position in base[0, len) where key goes before the elements equal to it.
template <size_t S>
size_t timsort<S>::gallop_left(const char *key, const char *base, size_t len,
                               size_t hint) const noexcept {
    // Gallops from hint by offsets 1, 3, 7, 15 and so on until it brackets the key, then binary
    // searches the bracket. For len 10 and hint 0, with the key above elements 0 to 4: the probes
    // at 1 and 3 pass and the one at 7 fails, the bracket becomes [4,7), and the search returns 5.
    auto E = [&](size_t i) { return base + i * esz(); };
    size_t last = 0, ofs = 1;
    if (cmp(key, E(hint)) > 0) {
        size_t max_ofs = len - hint;
        while (ofs < max_ofs && cmp(key, E(hint + ofs)) > 0) {
            last = ofs;
            ofs = (ofs << 1) + 1;
        }
        ofs = std::min(ofs, max_ofs);
        last += hint + 1;
        ofs += hint;
    } else {
        size_t max_ofs = hint + 1;
        // The key is not above E(hint), so the search gallops leftward while it stays not above
        // the probed element.
        while (ofs < max_ofs && cmp(key, E(hint - ofs)) <= 0) {
            last = ofs;
            ofs = (ofs << 1) + 1;
        }
        ofs = std::min(ofs, max_ofs);
        size_t t = last;
        last = hint + 1 - ofs; // hint - ofs + 1, never below 0
        ofs = hint - t;
    }
    while (last < ofs) {
        size_t m = last + (ofs - last) / 2;
        if (cmp(key, E(m)) > 0)
            last = m + 1;
        else
            ofs = m;
    }
    return ofs;
}

// Position in base[0, len) where key goes after the elements equal to it.
template <size_t S>
size_t timsort<S>::gallop_right(const char *key, const char *base, size_t len,
                                size_t hint) const noexcept {
    // Works like gallop_left, but equal elements count as before the key, so the result falls
    // after them.
    auto E = [&](size_t i) { return base + i * esz(); };
    size_t last = 0, ofs = 1;
    if (cmp(key, E(hint)) < 0) {
        size_t max_ofs = hint + 1;
        while (ofs < max_ofs && cmp(key, E(hint - ofs)) < 0) {
            last = ofs;
            ofs = (ofs << 1) + 1;
        }
        ofs = std::min(ofs, max_ofs);
        size_t t = last;
        last = hint + 1 - ofs;
        ofs = hint - t;
    } else {
        size_t max_ofs = len - hint;
        while (ofs < max_ofs && cmp(key, E(hint + ofs)) >= 0) {
            last = ofs;
            ofs = (ofs << 1) + 1;
        }
        ofs = std::min(ofs, max_ofs);
        last += hint + 1;
        ofs += hint;
    }
    while (last < ofs) {
        size_t m = last + (ofs - last) / 2;
        if (cmp(key, E(m)) < 0)
            ofs = m;
        else
            last = m + 1;
    }
    return ofs;
}

// Merges with the left run (the shorter) copied out, from the low end.
template <size_t S>
int timsort<S>::merge_lo(size_t base1, size_t len1, size_t base2, size_t len2) noexcept {
    // Run1 goes to tmp_, and the merge writes into the array from base1 upward. Output never
    // overtakes the unread part of run2.
    if (ensure_tmp(len1) < 0) return -1;
    cpy(tmp_, at(base1), len1);
    size_t c1 = 0, c2 = base2, dest = base1;
    // After the trimming in merge_at, run2's first element is smaller than all of run1, so it goes
    // first without a comparison.
    cpy(at(dest++), at(c2++), 1);
    if (--len2 == 0) {
        cpy(at(dest), tmp_at(c1), len1);
        return 0;
    }
    // Run1's last element is larger than all of run2 after trimming. With only it left, run2's
    // rest slides down and it goes last.
    if (len1 == 1) {
        mov(at(dest), at(c2), len2);
        cpy(at(dest + len2), tmp_at(c1), 1);
        return 0;
    }
    ssize_t mg = min_gallop_;
    for (;;) {
        ssize_t n1 = 0, n2 = 0; // wins in a row of each side
        // On a tie this takes from run1, which keeps the sort stable. One count is always zero, so
        // n1|n2 is the current winning streak.
        do {
            if (cmp(at(c2), tmp_at(c1)) < 0) {
                cpy(at(dest++), at(c2++), 1);
                n2++, n1 = 0;
                if (--len2 == 0) goto done;
            } else {
                cpy(at(dest++), tmp_at(c1++), 1);
                n1++, n2 = 0;
                if (--len1 == 1) goto done;
            }
        } while ((n1 | n2) < mg);
        // Galloping copies whole blocks: the run1 elements not above run2's next element, then the
        // run2 elements below run1's next element. Each round lowers mg, and leaving this mode
        // costs 2.
        do {
            n1 = static_cast<ssize_t>(gallop_right(at(c2), tmp_at(c1), len1, 0));
            if (n1) {
                cpy(at(dest), tmp_at(c1), n1);
                dest += n1, c1 += n1, len1 -= n1;
                if (len1 <= 1) goto done;
            }
            cpy(at(dest++), at(c2++), 1);
            if (--len2 == 0) goto done;
            n2 = static_cast<ssize_t>(gallop_left(tmp_at(c1), at(c2), len2, 0));
            if (n2) {
                // memmove is needed here because source and destination both lie in the array and
                // can overlap.
                mov(at(dest), at(c2), n2);
                dest += n2, c2 += n2, len2 -= n2;
                if (len2 == 0) goto done;
            }
            cpy(at(dest++), tmp_at(c1++), 1);
            if (--len1 == 1) goto done;
            mg--;
        } while (n1 >= MIN_GALLOP || n2 >= MIN_GALLOP);
        if (mg < 0) mg = 0;
        mg += 2;
    }
done:
    // Saved for the next merge, and kept at least 1.
    min_gallop_ = mg < 1 ? 1 : mg;
    if (len1 == 1) {
        mov(at(dest), at(c2), len2);
        cpy(at(dest + len2), tmp_at(c1), 1);
    } else if (len1 > 0) {
        cpy(at(dest), tmp_at(c1), len1);
    }
    return 0;
}

// Merges with the right run (the shorter) copied out, from the high end.
template <size_t S>
int timsort<S>::merge_hi(size_t base1, size_t len1, size_t base2, size_t len2) noexcept {
    if (ensure_tmp(len2) < 0) return -1;
    cpy(tmp_, at(base2), len2);
    // Cursors count one past their element so that they never go below 0.
    size_t c1 = base1 + len1, c2 = len2, dest = base2 + len2;
    // Run1's last element is larger than all of run2 after trimming, so it fills the top slot
    // first.
    cpy(at(--dest), at(--c1), 1);
    if (--len1 == 0) {
        cpy(at(dest - len2), tmp_, len2);
        return 0;
    }
    if (len2 == 1) {
        dest -= len1, c1 -= len1;
        mov(at(dest), at(c1), len1);
        cpy(at(dest - 1), tmp_at(c2 - 1), 1);
        return 0;
    }
    ssize_t mg = min_gallop_;
    for (;;) {
        ssize_t n1 = 0, n2 = 0;
        do {
            // On a tie the element from run2 is placed first, because filling from the top puts it
            // after its equal in run1.
            if (cmp(tmp_at(c2 - 1), at(c1 - 1)) < 0) {
                cpy(at(--dest), at(--c1), 1);
                n1++, n2 = 0;
                if (--len1 == 0) goto done;
            } else {
                cpy(at(--dest), tmp_at(--c2), 1);
                n2++, n1 = 0;
                if (--len2 == 1) goto done;
            }
        } while ((n1 | n2) < mg);
        do {
            // gallop_right from hint len1-1 counts the run1 elements not above the key. The rest
            // are larger and move up as one block.
            n1 = static_cast<ssize_t>(len1 -
                                      gallop_right(tmp_at(c2 - 1), at(base1), len1, len1 - 1));
            if (n1) {
                dest -= n1, c1 -= n1, len1 -= n1;
                mov(at(dest), at(c1), n1);
                if (len1 == 0) goto done;
            }
            cpy(at(--dest), tmp_at(--c2), 1);
            if (--len2 == 1) goto done;
            n2 = static_cast<ssize_t>(len2 - gallop_left(at(c1 - 1), tmp_, len2, len2 - 1));
            if (n2) {
                dest -= n2, c2 -= n2, len2 -= n2;
                cpy(at(dest), tmp_at(c2), n2);
                if (len2 <= 1) goto done;
            }
            cpy(at(--dest), at(--c1), 1);
            if (--len1 == 0) goto done;
            mg--;
        } while (n1 >= MIN_GALLOP || n2 >= MIN_GALLOP);
        if (mg < 0) mg = 0;
        mg += 2;
    }
done:
    min_gallop_ = mg < 1 ? 1 : mg;
    if (len2 == 1) {
        dest -= len1, c1 -= len1;
        mov(at(dest), at(c1), len1);
        cpy(at(dest - 1), tmp_at(c2 - 1), 1);
    } else if (len2 > 0) {
        cpy(at(dest - len2), tmp_, len2);
    }
    return 0;
}

template <size_t S> int timsort<S>::run() noexcept {
    // A zero element size or fewer than 2 elements need no work.
    if (n_ < 2 || esz() == 0) return 0;
    // A short array is one natural run extended by binary insertion, with no merge buffer.
    if (n_ < MIN_MERGE) return binary_insertion(0, n_, count_run(0, n_));
    // The first buffer holds half the array, up to 256 elements, and ensure_tmp grows it when a
    // merge needs more.
    tmp_cap_ = n_ < 512 ? n_ / 2 : 256;
    tmp_ = static_cast<char *>(os_malloc(tmp_cap_ * esz()));
    if (!tmp_) {
        tmp_cap_ = 0;
        return -1;
    }
    size_t minrun = min_run(n_), lo = 0, rem = n_;
    do {
        size_t r = count_run(lo, lo + rem);
        // A short natural run is extended by binary insertion to minrun, or to the rest of the
        // array if less remains.
        if (r < minrun) {
            size_t force = std::min(rem, minrun);
            // On any -1 from here on, failure came before that step moved anything, so the array
            // still holds all its elements, only partly sorted.
            if (binary_insertion(lo, lo + force, lo + r) < 0) return -1;
            r = force;
        }
        runs_[nruns_++] = {lo, r};
        if (merge_collapse() < 0) return -1;
        lo += r;
        rem -= r;
    } while (rem);
    return merge_force_collapse();
}

template <class Cmp>
ssize_t bsearch_impl(const void *key, const void *base, size_t n, size_t size, Cmp cmp) noexcept {
    const char *b = static_cast<const char *>(base);
    size_t lo = 0;
    while (n > 0) {
        size_t half = n / 2;
        int r = cmp(key, b + (lo + half) * size);
        if (r == 0) return static_cast<ssize_t>(lo + half);
        if (r < 0) {
            n = half;
        } else {
            lo += half + 1;
            n -= half + 1;
        }
    }
    return -1;
}

// Each element stores a pointer to a location that holds the string pointer. memcpy reads that
// pointer without assuming the element is aligned.
int str_indirect_find(const void *key, const void *elem) noexcept {
    const char *const *rec;
    memcpy(&rec, elem, sizeof rec);
    return strcmp(static_cast<const char *>(key), *rec);
}

} // namespace

// Only the timsort choice can fail once the algorithm is known; it returns -1 when it cannot get
// merge memory. An unknown algorithm is logged and returns -1.
int pl_qsort_r(int32_t alg, void *base, size_t n, size_t size, pl_cmp_r_fn cmp,
               void *ctx) noexcept {
    switch (alg) {
    case PL_SORT_LIBC:
        // This passes the comparator with the context as its third argument, and skips the call
        // for null or trivial input.
        if (base && n > 1) qsort_r(base, n, size, cmp, ctx);
        return 0;
    case PL_SORT_QSORT3:
        pl_qsort3_r(base, n, size, cmp, ctx);
        return 0;
    case PL_SORT_STACK:
        pl_qsort_stack_r(base, n, size, cmp, ctx);
        return 0;
    case PL_SORT_TIM:
        return pl_timsort_r(base, n, size, cmp, ctx);
    default:
        log_crit("pal", "type=%d invalid type", alg);
        return -1;
    }
}

void pl_qsort3_r(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx) noexcept {
    // A null base or zero element size does nothing. The same holds for pl_sort and
    // pl_qsort_stack_r.
    if (!base || size == 0) return;
    ctx_cmp c{cmp, ctx};
    qsort3(static_cast<char *>(base), n, size, c);
}

void pl_sort(void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept {
    if (!base || size == 0) return;
    plain_cmp c{cmp};
    qsort3(static_cast<char *>(base), n, size, c);
}

void pl_qsort_stack_r(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx) noexcept {
    if (!base || size == 0) return;
    ctx_cmp c{cmp, ctx};
    qsort_stack(static_cast<char *>(base), n, size, c);
}

int pl_timsort_r(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx) noexcept {
    char *b = static_cast<char *>(base);
    // Sizes 4, 8 and 16 use specializations with a fixed element size; any other size uses the
    // run-time size.
    switch (size) {
    case 4:
        return timsort<4>(b, n, size, cmp, ctx).run();
    case 8:
        return timsort<8>(b, n, size, cmp, ctx).run();
    case 16:
        return timsort<16>(b, n, size, cmp, ctx).run();
    default:
        return timsort<0>(b, n, size, cmp, ctx).run();
    }
}

// Compares adjacent pairs and stops once both directions have been seen. For [1,1,2] it returns
// ascending; when all elements are equal, or n < 2, it returns equal.
int pl_sort_order(const void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept {
    if (n < 2) return PL_ORDER_EQUAL;
    const char *b = static_cast<const char *>(base);
    bool asc = false, desc = false;
    for (size_t i = 1; i < n && !(asc && desc); i++) {
        int r = cmp(b + (i - 1) * size, b + i * size);
        if (r < 0)
            asc = true;
        else if (r > 0)
            desc = true;
    }
    if (asc && desc) return PL_ORDER_NONE;
    return asc ? PL_ORDER_ASC : (desc ? PL_ORDER_DESC : PL_ORDER_EQUAL);
}

// Equal elements must be adjacent, as after a sort. The first of each equal group is kept.
// Swapping instead of copying leaves the dropped elements after the returned count. For
// [1,1,2,2,3] the result is [1,2,3,2,1] with 3 returned.
size_t pl_sort_uniq(void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept {
    if (n < 2) return n;
    char *b = static_cast<char *>(base);
    size_t k = 0;
    for (size_t i = 1; i < n; i++) {
        if (cmp(b + k * size, b + i * size) != 0) {
            k++;
            if (k != i) swap_bytes(b + k * size, b + i * size, size);
        }
    }
    return k + 1;
}

// Sorting a copy leaves the caller's array unchanged, and equal elements then become adjacent.
bool pl_all_distinct(const void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept {
    if (n < 2) return true;
    const char *b = static_cast<const char *>(base);
    char *copy = static_cast<char *>(os_malloc(n * size));
    if (!copy) {
        // Without memory for the copy, compare every pair instead.
        for (size_t i = 0; i < n; i++)
            for (size_t j = i + 1; j < n; j++)
                if (cmp(b + i * size, b + j * size) == 0) return false;
        return true;
    }
    memcpy(copy, b, n * size);
    pl_sort(copy, n, size, cmp);
    bool distinct = true;
    for (size_t i = 1; i < n && distinct; i++)
        if (cmp(copy + (i - 1) * size, copy + i * size) == 0) distinct = false;
    os_free(copy);
    return distinct;
}

ssize_t pl_bsearch(const void *key, const void *base, size_t n, size_t size,
                   pl_key_cmp_fn cmp) noexcept {
    return bsearch_impl(key, base, n, size, cmp);
}

ssize_t pl_bsearch_r(const void *key, const void *base, size_t n, size_t size, pl_key_cmp_r_fn cmp,
                     void *ctx) noexcept {
    return bsearch_impl(key, base, n, size,
                        [&](const void *k, const void *e) { return cmp(k, e, ctx); });
}

// A linear scan that needs no sorting, returning the first match. pl_count scans the same way but
// counts every match.
ssize_t pl_find(const void *key, const void *base, size_t n, size_t size,
                pl_key_cmp_fn cmp) noexcept {
    const char *b = static_cast<const char *>(base);
    for (size_t i = 0; i < n; i++)
        if (cmp(key, b + i * size) == 0) return static_cast<ssize_t>(i);
    return -1;
}

ssize_t pl_find_r(const void *key, const void *base, size_t n, size_t size, pl_key_cmp_r_fn cmp,
                  void *ctx) noexcept {
    const char *b = static_cast<const char *>(base);
    for (size_t i = 0; i < n; i++)
        if (cmp(key, b + i * size, ctx) == 0) return static_cast<ssize_t>(i);
    return -1;
}

size_t pl_count(const void *key, const void *base, size_t n, size_t size,
                pl_key_cmp_fn cmp) noexcept {
    const char *b = static_cast<const char *>(base);
    size_t c = 0;
    for (size_t i = 0; i < n; i++)
        if (cmp(key, b + i * size) == 0) c++;
    return c;
}

size_t pl_count_r(const void *key, const void *base, size_t n, size_t size, pl_key_cmp_r_fn cmp,
                  void *ctx) noexcept {
    const char *b = static_cast<const char *>(base);
    size_t c = 0;
    for (size_t i = 0; i < n; i++)
        if (cmp(key, b + i * size, ctx) == 0) c++;
    return c;
}

// These wrappers use pl_sort (the three-way quicksort), which does not keep equal elements in
// their original order.
void pl_sort_i8(int8_t *a, size_t n) noexcept {
    pl_sort(a, n, 1, cmp_i8_p_asc);
}
void pl_sort_strs(char **a, size_t n) noexcept {
    pl_sort(a, n, sizeof *a, cmp_str_p_asc);
}
void pl_sort_strs_indirect(void **a, size_t n) noexcept {
    pl_sort(a, n, sizeof *a, cmp_str_pp_asc);
}
void pl_sort_u32(uint32_t *a, size_t n) noexcept {
    pl_sort(a, n, sizeof *a, cmp_u32_p_asc);
}

ssize_t pl_bsearch_str(char *const *a, size_t n, const char *key) noexcept {
    return pl_bsearch(key, a, n, sizeof *a, cmp2_str_p_find);
}

// The array must be ordered by strcmp of the strings reached through each element, since
// str_indirect_find compares that way.
ssize_t pl_bsearch_str_indirect(void *const *a, size_t n, const char *key) noexcept {
    return pl_bsearch(key, a, n, sizeof *a, str_indirect_find);
}
