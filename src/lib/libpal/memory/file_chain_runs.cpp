// Run buffers of the file-chain context.
#include "libpal/memory/file_chain_runs.h"

#include <algorithm>

#include "libpal/env/os_mem.h"

namespace {

// Only one side is used unless two_sided is set.
int side_count(const file_chain_runs *c) {
    return c->two_sided ? 2 : 1;
}

// Frees each run's data and record, then the array. The array is zeroed so that a null items
// pointer marks "no list", which the other functions test.
void free_runs(sync_array *a) {
    for (uint32_t i = 0; i < a->count; i++) {
        auto *r = static_cast<file_chain_run *>(a->items[i]);
        os_free(r->data);
        os_free(r);
    }
    sync_array_exit(a);
    *a = sync_array{};
}

// Appends the open run to every side's list.
int32_t close_open_run(file_chain_runs *c) {
    // A run_len of zero means no run is open, so there is nothing to append.
    if (!c->run_len) return 0;
    for (int s = 0; s < side_count(c); s++) {
        file_chain_side *side = c->side[s];
        if (!side) continue;
        // A side's list is created the first time a run is added to it.
        if (!side->runs.items && sync_array_init(&side->runs) < 0) return -1;
        auto *r = static_cast<file_chain_run *>(os_malloc0(sizeof(file_chain_run)));
        if (!r) return -1;
        r->start = c->run_start;
        r->len = c->run_len;
        // Each side gets its own zero-filled buffer of the run's length; no input bytes are copied
        // into it.
        r->data = static_cast<uint8_t *>(os_malloc0(r->len));
        // On failure the run being added is released. Runs already pushed on earlier sides stay,
        // and run_len stays set.
        if (!r->data || sync_array_push(&side->runs, r) < 0) {
            os_free(r->data);
            os_free(r);
            return -1;
        }
    }
    // The open run is cleared only after every side has its copy.
    c->run_len = 0;
    return 0;
}

} // namespace

// Compares two pointers to runs by length, shorter first, in the form a qsort-style comparator
// takes.
int file_chain_run_cmp(const void *a, const void *b) noexcept {
    auto *x = *static_cast<file_chain_run *const *>(a);
    auto *y = *static_cast<file_chain_run *const *>(b);
    return x->len < y->len ? -1 : x->len > y->len ? 1 : 0;
}

int32_t file_chain_sides_new(file_chain_runs *c) noexcept {
    for (int s = 0; s < side_count(c); s++) {
        auto *side = static_cast<file_chain_side *>(os_malloc0(sizeof(file_chain_side)));
        if (!side) return -1;
        c->side[s] = side;
        // Every buf slot gets block_size zeroed bytes. If an allocation fails, what was allocated
        // so far stays attached to c.
        for (auto &b : side->buf) {
            b = static_cast<uint8_t *>(os_malloc0(c->block_size));
            if (!b) return -1;
        }
    }
    return 0;
}

void file_chain_sides_free(file_chain_runs *c) noexcept {
    // Runs are freed first, since their lists live inside the sides freed next.
    file_chain_runs_free(c);
    for (auto &side : c->side) {
        if (!side) continue;
        for (auto *b : side->buf)
            os_free(b);
        os_free(side);
        side = nullptr;
    }
}

int32_t file_chain_runs_reset(file_chain_runs *c) noexcept {
    file_chain_runs_free(c);
    c->run_start = c->run_len = 0;
    for (auto *side : c->side) {
        if (!side) continue;
        side->count = 0;
        // After the old runs are freed, each present side starts with a count of zero and a new
        // empty list.
        if (sync_array_init(&side->runs) < 0) return -1;
    }
    return 0;
}

void file_chain_runs_free(file_chain_runs *c) noexcept {
    for (auto *side : c->side)
        if (side && side->runs.items) free_runs(&side->runs);
}

int32_t file_chain_run_add(file_chain_runs *c, uint64_t start, const uint64_t *len) noexcept {
    // A null len closes the open run and sorts every side's list by ascending length. stable_sort
    // keeps equal lengths in the order they were added.
    if (!len) {
        int32_t rc = close_open_run(c);
        for (auto *side : c->side) {
            if (!side || !side->runs.items) continue;
            std::stable_sort(side->runs.items, side->runs.items + side->runs.count,
                             [](void *a, void *b) {
                                 return static_cast<file_chain_run *>(a)->len <
                                        static_cast<file_chain_run *>(b)->len;
                             });
        }
        return rc;
    }
    // A range that starts where the open run ends extends it. For example, an open run at 100 of
    // length 50, given start 150 and length 20, becomes 100 with length 70.
    if (c->run_len && start == c->run_start + c->run_len) {
        c->run_len += *len;
        return 0;
    }
    // Otherwise the open run is closed and this range opens a new one. The new range is opened
    // even if closing failed, and that failure is what gets returned.
    int32_t rc = close_open_run(c);
    c->run_start = start;
    c->run_len = *len;
    return rc;
}
