// Process-wide registry from thread id to a readable thread label.
#pragma once

#include <cstddef>

int os_thread_name_init() noexcept;
// Registers "name_XXXX" for the calling thread and hands it to the OS (except on the main thread).
int os_thread_name_set(const char *name) noexcept;
// "label_tid", or the bare decimal tid when the thread has no label.
char *os_thread_name_get(char *buf, size_t len) noexcept;
int os_thread_name_del() noexcept;
void os_thread_name_exit() noexcept;
