// The platform's start and end, process exit, the mutex around the working directory and the
// hook that installs the crash path.

#include "libpal/os/os_init.h"

#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/memory/random.h"
#include "libpal/os/posix/os_daemon.h"

namespace {
mutex *cwd_mutex = nullptr;
void (*panic_installer)() = nullptr;
} // namespace

int32_t os_init() noexcept {
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    umask(022);
    // Ordinary uses only; keys, challenges, nonces and GUIDs take getrandom.
    unsigned seed = (unsigned)time(nullptr);
    srandom(seed);
    random_seed(seed);
    if (!cwd_mutex) cwd_mutex = mutex_malloc();
    if (panic_installer) panic_installer();
    return 0;
}

void os_exit() noexcept {
    mutex_free(cwd_mutex);
    cwd_mutex = nullptr;
}

void os_exit_process(int32_t code) noexcept {
    exit(code);
}
void os_exit_now(int32_t code) noexcept {
    _exit(code);
}

mutex *os_cwd_mutex() noexcept {
    if (!cwd_mutex) cwd_mutex = mutex_malloc();
    return cwd_mutex;
}

void os_set_panic_installer(void (*install)()) noexcept {
    panic_installer = install;
}
