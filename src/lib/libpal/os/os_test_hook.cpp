// The test hooks' words, read once from the environment.

#include "libpal/os/os_test_hook.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "libpal/basic/nothrow.h"

namespace {

const std::vector<std::string> &words() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> w;
        const char *env = getenv(OS_TEST_HOOKS_ENV);
        nothrow_run([&] {
            std::string item;
            // Splits on commas and drops empty items: "a,,b=1," gives "a" and "b=1". A missing
            // variable gives an empty list; the list is built once.
            for (const char *p = env ? env : "";; p++) {
                if (*p && *p != ',') {
                    item += *p;
                    continue;
                }
                if (!item.empty()) w.push_back(item);
                item.clear();
                if (!*p) break;
            }
        });
        return w;
    }();
    return list;
}

} // namespace

bool os_test_hook(const char *word) noexcept {
    if (!word) return false;
    for (const std::string &w : words())
        if (w == word) return true;
    return false;
}

const char *os_test_hook_value(const char *name) noexcept {
    if (!name) return nullptr;
    const size_t n = strlen(name);
    for (const std::string &w : words())
        if (w.size() > n && w.compare(0, n, name) == 0 && w[n] == '=') return w.c_str() + n + 1;
    return nullptr;
}

bool os_test_hook_refuses_thread(const char *name) noexcept {
    // Without any hook words the combined word is never built.
    if (!name || words().empty()) return false;
    return nothrow_or(false, [&] {
        return os_test_hook((OS_TEST_HOOK_REFUSE_THREAD + std::string(name)).c_str());
    });
}

void os_test_hook_sigterm_at(const char *step) noexcept {
    const char *at = os_test_hook_value(OS_TEST_HOOK_SIGTERM_AT);
    // Only an exact match of the step raises SIGTERM.
    if (at && step && strcmp(at, step) == 0) kill(getpid(), SIGTERM);
}
