// The calling thread's open user word and its reads of devices opened without write access.
#include "libblock/bd_thread_io.h"

#include "libpal/os/os_file.h"

namespace {

thread_local uintptr_t t_open_user = 0;
thread_local uint32_t t_unwritable_reads = 0;

} // namespace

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
