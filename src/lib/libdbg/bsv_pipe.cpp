// The debug pipe's start registers the "log" record type for the debug web's log view and
// answers -1: this system runs no pipe service.

#include "libdbg/bsv_pipe.h"

#include "libbsv/bsv_log.h"

int debug_bsv_pipe_srv_init(const char *) noexcept {
    bsv_reg_log(); // traces "==>" with the tag "bsv"
    return -1;
}

void debug_bsv_pipe_srv_exit() noexcept {}
