// Start and stop of the platform layer.
#pragma once

#include <cstdint>

// Once per process (later calls return 0 at once): operating-system services and signals,
// sockets, memory, the descriptor table, the virtual file layer and the system facts of g_app.
int32_t pl_init() noexcept;
// Once: the reverse, including the process logger.
int32_t pl_exit() noexcept;
