// The process-id queries answer "not implemented" here: they log a warning and fail.

#include "libpal/os/posix/os_pid.h"

#include "liblog/log2.h"

int32_t os_pidof(const char *name) noexcept {
    log_warn("pal", "noimpl\n");
    return 0;
}

int32_t os_pid_name(int32_t pid, char *out, size_t size) noexcept {
    log_warn("pal", "noimpl\n");
    return -1;
}

int32_t os_get_cmdline(int32_t pid, char *out, size_t size) noexcept {
    log_warn("pal", "noimpl\n");
    return -1;
}
