// Loading modules at run time.
#pragma once

// Declared noexcept: an exception escaping any of these calls ends the program through
// std::terminate.
void *os_dlopen(const char *name) noexcept;
void *os_dlopen2(const char *name) noexcept;
void *os_dlsym(void *h, const char *name) noexcept;
int os_dlclose(void *h) noexcept;
const char *os_dlerror() noexcept;
void *os_dlopen_sym(const char *module, const char *name) noexcept;
