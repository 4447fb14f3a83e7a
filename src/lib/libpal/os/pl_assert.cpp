// The end of a failed hard assertion: a SIGSEGV the crash path handles, then an exit.

#include "libpal/os/pl_assert.h"

#include <csignal>
#include <unistd.h>

[[noreturn]] void pl_assert_crash() noexcept {
    // Raising the signal is a defined action the optimiser keeps, unlike a store to address 0.
    raise(SIGSEGV);
    // A crash handler that returned (core dumps on) expects the fault to recur.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    _exit(254);
}

void pl_dump_stack() noexcept {}
