// Allocations that end the process when they fail, through the logger's critical level.

#include "libpal/string/str_safe2.h"

#include <cstring>
#include <unistd.h>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "liblog/log2.h"

// The critical level ends the process once the message is out; should the logger already be
// shut down, the process still ends here.
#define SAFE_BAIL(...)                                                                             \
    do {                                                                                           \
        log2_print(nullptr, LOG2_CRIT, "pal", __FILE__, __LINE__, __func__, __VA_ARGS__);          \
        _exit(1);                                                                                  \
    } while (0)

// Returns zero-filled memory. A failed allocation never returns: it logs the requested size and
// the system error, then ends the process.
void *safe_malloc(size_t size) noexcept {
    void *p = os_malloc(size);
    if (!p)
        SAFE_BAIL("Failed to malloc %zu bytes of memory: %s. Bailing out", size, os_errno_str());
    // Zeroing here gives callers the same contents they would get from safe_calloc.
    memset(p, 0, size);
    return p;
}

// The product n * size is left to os_calloc. On failure both factors are logged before the process
// ends.
void *safe_calloc(size_t n, size_t size) noexcept {
    void *p = os_calloc(n, size);
    if (!p)
        SAFE_BAIL("Failed to calloc %zu-%zu bytes of memory: %s. Bailing out", n, size,
                  os_errno_str());
    return p;
}

// The result may differ from p, so callers must go on with the returned pointer instead of p.
void *safe_realloc(void *p, size_t size) noexcept {
    void *n = os_realloc(p, size);
    if (!n)
        SAFE_BAIL("Failed to realloc buffer to %zu bytes of memory: %s. Bailing out", size,
                  os_errno_str());
    return n;
}

char *safe_strdup(const char *s) noexcept {
    // A NULL source is handled as a fatal error too, and is reported before os_strdup is reached.
    if (!s) SAFE_BAIL("safe_strdup called with NULL which would have crashed strdup. Bailing out");
    char *d = os_strdup(s);
    if (!d) SAFE_BAIL("Failed to duplicate a string: %s. Bailing out", os_errno_str());
    return d;
}

int safe_vasprintf(char **out, const char *fmt, va_list ap) noexcept {
    int n = os_vasprintf(out, fmt, ap);
    // -1 is the only result treated as failure. Any other value is passed back to the caller
    // unchanged.
    if (n == -1) SAFE_BAIL("Failed to vasprintf: %s. Bailing out", os_errno_str());
    return n;
}

int safe_asprintf(char **out, const char *fmt, ...) noexcept {
    va_list ap;
    // This function only packages the variadic arguments. safe_vasprintf does all the failure
    // handling.
    va_start(ap, fmt);
    int n = safe_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

#undef SAFE_BAIL
