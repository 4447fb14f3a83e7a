// The calling thread's open user word, the nesting of its opens and its reads of devices
// opened without write access.
#include "libblock/bd_thread_io.h"

#include "liblog/log_name.h"
#include "libnet/net_err.h"
#include "libpal/os/os_file.h"

namespace {

thread_local uintptr_t t_open_user = 0;
thread_local uint32_t t_unwritable_reads = 0;

// The opens in progress on this thread: how deep, how many since the outermost began, the
// outermost's name (the caller's string, alive for that open's span) and the settings read
// for them.
struct open_nest {
    uint32_t depth;
    uint32_t total;
    const char *outer;
    bool times_read;
    bd_url_times times;
};
thread_local open_nest t_nest{};
// The innermost open in progress on this thread, which holds what its steps keep.
thread_local bd_open_nest *t_innermost = nullptr;

} // namespace

bd_open_nest::bd_open_nest(const char *name) noexcept : outer_(t_innermost) {
    if (t_nest.depth == 0) t_nest = open_nest{0, 0, name, false, {}};
    t_nest.depth++;
    t_nest.total++;
    t_innermost = this;
}

bd_open_nest::~bd_open_nest() {
    t_innermost = outer_;
    if (kept_) release_(kept_);
    if (--t_nest.depth == 0) t_nest = open_nest{};
}

void bd_open_keep(void *what, void (*release)(void *) noexcept) noexcept {
    bd_open_nest *n = t_innermost;
    if (!n) {
        if (what) release(what);
        return;
    }
    // The outermost open with room keeps it longest; one per open bounds what is held.
    for (bd_open_nest *o = n; o; o = o->outer_)
        if (!o->kept_) n = o;
    if (n->kept_) n->release_(n->kept_);
    n->kept_ = what;
    n->release_ = release;
}

void *bd_open_kept(bool (*match)(const void *what, const void *arg) noexcept,
                   const void *arg) noexcept {
    for (bd_open_nest *n = t_innermost; n; n = n->outer_)
        if (n->kept_ && match(n->kept_, arg)) return n->kept_;
    return nullptr;
}

int32_t bd_open_nest::admit(uintptr_t abort, verr_info *errp) const noexcept {
    char outer[LOG_NAME_SIZE];
    if (t_nest.depth > BD_OPEN_DEPTH_MAX) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM,
                 "opens nested more than %u deep under [%s] (does a device name itself?)",
                 BD_OPEN_DEPTH_MAX, log_name_shown(t_nest.outer, outer));
        return -1;
    }
    if (t_nest.total > BD_OPEN_TOTAL_MAX) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "more than %u opens under [%s]", BD_OPEN_TOTAL_MAX,
                 log_name_shown(t_nest.outer, outer));
        return -1;
    }
    // The outermost open was asked for just now; each one inside it may come after a long
    // parse or read of the ones before, and whoever asked may have gone or run out of time.
    if (t_nest.depth > 1 && net_abort_check(reinterpret_cast<net_abort *>(abort), 0)) {
        VERR_SET(errp, BD_ERR_CANCELLED,
                 "opens under [%s] stopped (the client's end, its time limit or the stop)",
                 log_name_shown(t_nest.outer, outer));
        return -1;
    }
    return 0;
}

const bd_url_times &bd_open_nest::url_times() noexcept {
    if (!t_nest.times_read) {
        bdx_read_url_times(&t_nest.times);
        t_nest.times_read = true;
    }
    return t_nest.times;
}

uintptr_t bd_open_user_current() noexcept {
    return t_open_user;
}

bd_open_user_scope::bd_open_user_scope(uintptr_t user) noexcept : saved_(t_open_user) {
    t_open_user = user;
}

bd_open_user_scope::~bd_open_user_scope() {
    t_open_user = saved_;
}

bool bd_reading_unwritable() noexcept {
    return t_unwritable_reads != 0;
}

bd_read_mark::bd_read_mark(const bd_dev *dev) noexcept
    : counted_(!(dev->open_flags & (OS_O_WO | OS_O_RW))) {
    if (counted_) t_unwritable_reads++;
}

bd_read_mark::~bd_read_mark() {
    if (counted_) t_unwritable_reads--;
}
