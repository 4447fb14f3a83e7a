// The life of an md set's background resync: started by the opener that found the set
// active, run on a handle of its own, stopped by the set's last writer, and waited for.
#include <algorithm>
#include <thread>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/os_thread.h"
#include "libraid/raid_io.h"
#include "libraid/raid_set_state.h"

namespace {

// The resync thread: runs on its own handle until done, stopped or failed.
void resync_main(raid_set_state *st, raid_ctx *ctx) {
    os_thread_name_set("raid_resync");
    // The resync resumes from the position last published in the shared state; writers read that
    // position to tell which stripes are in line, and the stop flag is checked between slices.
    const raid_resync_ctl ctl{st->resync_pos.load(), &st->resync_pos, &st->resync_stop};
    const int32_t rc = raid_resync_run(ctx, ctl); // synced at its end
    if (rc == 0)
        log_noti(RAID_TAG, "raid%d resync done", ctx->level);
    else if (st->resync_stop.load())
        log_noti(RAID_TAG, "raid%d resync stopped at sector %llu of %llu", ctx->level,
                 static_cast<unsigned long long>(st->resync_pos.load()),
                 static_cast<unsigned long long>(st->resync_end.load()));
    else
        log_err(RAID_TAG, "raid%d resync failed: %s", ctx->level, verr_info_str(raid_errp(ctx)));
    // Clearing running under the mutex and notifying lets raid_resync_wait re-check its predicate
    // without missing the change.
    std::lock_guard<std::mutex> g(st->mu);
    st->resync_running = false;
    st->resync_cv.notify_all();
    os_thread_name_del();
}

} // namespace

// The acquire load pairs with the resync's release store of each slice end, so a caller that sees
// the set in line also sees that slice's writes.
bool raid_resync_in_line(const raid_set_state *st) noexcept {
    return st->resync_pos.load(std::memory_order_acquire) >= st->resync_end.load();
}

void raid_resync_start(raid_ctx *ctx, raid_set_state *st) noexcept {
    raid_ctx *own = raid_open_resync_handle(ctx);
    if (!own) {
        // The set stays out of line: writes keep reconstructing and it is never marked clean.
        log_err(RAID_TAG, "raid%d resync not started: %s", ctx->level,
                verr_info_str(raid_errp(ctx)));
        return;
    }
    // Marked as resyncing, this handle treats every stripe as in line, so its own writes update
    // parity instead of recomputing it from the whole stripe.
    own->state = st;
    own->resyncing = true;
    // The mutex is held while the thread is created, so the thread cannot clear running before
    // start has set it.
    std::lock_guard<std::mutex> g(st->mu);
    st->resync_ctx = own;
    st->resync_running = true;
    if (!nothrow_or(false, [&] {
            st->resync_thread = os_std_thread(resync_main, st, own);
            return true;
        })) {
        log_err(RAID_TAG, "raid%d resync not started: no thread", ctx->level);
        st->resync_running = false;
        st->resync_ctx = nullptr;
        // The handle was opened without joining the shared state, so state is cleared before
        // raid_close.
        own->state = nullptr;
        raid_close(own);
    }
}

void raid_resync_stop(raid_set_state *st) noexcept {
    std::thread t;
    raid_ctx *own = nullptr;
    {
        std::lock_guard<std::mutex> g(st->mu);
        // The stop is set before the join, and the thread checks it between slices, so the join
        // waits for at most one slice; the handle is closed only after the thread stops using it.
        st->resync_stop = true;
        t = std::move(st->resync_thread);
        own = st->resync_ctx;
        st->resync_ctx = nullptr;
    }
    if (t.joinable()) t.join();
    if (own) {
        own->state = nullptr;
        raid_close(own);
    }
}

bool raid_state_in_line(const raid_ctx *ctx, uint64_t end) noexcept {
    const raid_set_state *st = ctx->state;
    // The request's end is capped at resync_end: with end 1200, resync_end 1000 and position 1000,
    // the stripe counts as in line.
    if (!st || ctx->resyncing) return true;
    return st->resync_pos.load(std::memory_order_acquire) >=
           std::min(end, st->resync_end.load(std::memory_order_relaxed));
}

int32_t raid_resync_status(raid_ctx *ctx, raid_resync_info *out) noexcept {
    if (!ctx || !out) return -1;
    *out = raid_resync_info{};
    raid_set_state *st = ctx->state;
    if (!st) return 0;
    std::lock_guard<std::mutex> g(st->mu);
    out->done = st->resync_pos.load();
    out->total = st->resync_end.load();
    out->running = st->resync_running && !st->resync_stop.load() ? 1 : 0;
    return 0;
}

int32_t raid_resync_wait(raid_ctx *ctx) noexcept {
    raid_set_state *st = ctx ? ctx->state : nullptr;
    if (!st) return 0;
    std::unique_lock<std::mutex> g(st->mu);
    // Returns -1 when the resync ended short of the end, stopped or failed.
    st->resync_cv.wait(g, [st] { return !st->resync_running; });
    return raid_resync_in_line(st) ? 0 : -1;
}
