// Allocation through three replaceable hooks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef void *(*pl_malloc_fn)(size_t size);
typedef void *(*pl_realloc_fn)(void *p, size_t size);
typedef void (*pl_free_fn)(void *p);

struct pl_malloc_hooks {
    pl_malloc_fn malloc_fn;
    pl_realloc_fn realloc_fn;
    pl_free_fn free_fn;
};

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) noexcept;

void *os_malloc(size_t size) noexcept;
void *os_malloc0(size_t size) noexcept;
void *os_zalloc(size_t size) noexcept; // second entry of os_malloc0
void *os_calloc(size_t n, size_t size) noexcept;
void *os_realloc(void *p, size_t size) noexcept;
void *os_realloc0(void *p, size_t size) noexcept;
void *os_realloc_zero(void *p, size_t old_size, size_t new_size) noexcept;
void os_free(void *p) noexcept;

char *os_strdup(const char *s) noexcept;
char *os_strdup_empty() noexcept;
void *os_memdup(const void *data, size_t n) noexcept;
size_t os_strnlen(const char *s, size_t n) noexcept;
char *os_strndup(const char *s, size_t n) noexcept;

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) noexcept;
typedef void *(*os_alloc_cb)(void *user, size_t size);
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, os_alloc_cb alloc,
                     void *user) noexcept;
int os_vasprintf(char **out, const char *fmt, va_list ap) noexcept;
int os_vasprintf_raw(char **out, const char *fmt, va_list ap) noexcept; // calls the hook directly
int os_asprintf(char **out, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// Aligned blocks: the raw pointer is kept in the word before the returned address.
void *os_malloc_align(size_t size, size_t align) noexcept;
void *os_malloc0_align(size_t size, size_t align) noexcept;
void os_free_align(void *p) noexcept;

// Blocks mapped straight from the system and given back to it when freed (the C library keeps
// freed blocks below its moving mapping threshold for reuse): for large buffers whose memory
// must leave the process as soon as they are freed. os_pages_free takes the size allocated.
void *os_pages_alloc(size_t size) noexcept;
void os_pages_free(void *p, size_t size) noexcept;

// Deleter for std::unique_ptr over os_malloc'd memory.
struct os_free_deleter {
    void operator()(void *p) const noexcept { os_free(p); }
};
