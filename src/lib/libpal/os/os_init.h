// Start and end steps of the operating-system services of the platform layer.
#pragma once

#include <cstdint>

#include "libpal/env/os_mutex.h"

int32_t os_init() noexcept;
void os_exit() noexcept;
[[noreturn]] void os_exit_process(int32_t code) noexcept;
[[noreturn]] void os_exit_now(int32_t code) noexcept;
// Serialises changes of the process-wide working directory.
mutex *os_cwd_mutex() noexcept;
// The start-up framework registers the routine that installs its signal handlers.
void os_set_panic_installer(void (*install)()) noexcept;
