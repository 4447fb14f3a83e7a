// Modules loaded with dlopen (all symbols bound at load, kept local), symbols looked up, and
// the last loader message.

#include "libpal/os/posix/os_dl.h"

#include <dlfcn.h>

#include "libpal/os/pl_assert.h"
#include "liblog/log2.h"

// Every symbol is bound at load time, so a missing one fails the load instead of a later call;
// a module's symbols stay out of the global namespace.
void *os_dlopen(const char *name) noexcept {
    chk_assert(name, nullptr);
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void *os_dlopen2(const char *name) noexcept {
    log_verb("pal", "dll=%s\n", name ? name : "");
    void *h = os_dlopen(name);
    if (!h) {
        const char *why = dlerror();
        log_verb("pal", "os_dlopen %s error: %s\n", name ? name : "", why ? why : "");
    }
    return h;
}

void *os_dlsym(void *h, const char *name) noexcept {
    chk_assert(h && name, nullptr);
    return dlsym(h, name);
}

int os_dlclose(void *h) noexcept {
    chk_assert(h, -1);
    // An unread message of an earlier look-up must not be taken for this unload's.
    dlerror();
    if (dlclose(h) != 0) {
        const char *why = dlerror();
        log_err("pal", "dlclose error: %s\n", why ? why : "");
        return -1;
    }
    return 0;
}

const char *os_dlerror() noexcept {
    return dlerror();
}

void *os_dlopen_sym(const char *module, const char *name) noexcept {
    void *h = os_dlopen(module);
    if (!h) return nullptr;
    return os_dlsym(h, name);
}
