// The thread label registry: a map from kernel thread id to label under one lock, created on
// first use, with a suffix that tells apart threads of one name.

#include "libpal/env/os_thread_name.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unordered_map>

#include "libpal/basic/nothrow.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/crc.h"

namespace {

// Keys are the 32-bit kernel thread ids, compared as integers.
struct name_registry {
    std::mutex mx;
    std::unordered_map<uint32_t, std::string> names;
    uint32_t main_tid = 0;
};

std::once_flag registry_once;
name_registry *registry = nullptr; // freed by os_thread_name_exit

name_registry *get_registry() {
    std::call_once(registry_once, [] {
        registry = new (std::nothrow) name_registry;
        // The process's first thread has the process id as its thread id, whichever thread
        // happens to start the registry.
        if (registry) registry->main_tid = (uint32_t)os_getpid();
    });
    return registry;
}

} // namespace

int os_thread_name_init() noexcept {
    return get_registry() ? 0 : -1;
}

int os_thread_name_set(const char *name) noexcept {
    name_registry *r = get_registry();
    if (!r || !name) return -1;
    // The suffix tells apart threads of one name without being the thread id.
    os_timespec ts{};
    os_get_realtime(&ts);
    uint8_t raw[12];
    memcpy(raw, &ts.tv_sec, 8);
    memcpy(raw + 8, &ts.tv_nsec, 4);
    char label[256];
    snprintf(label, sizeof(label), "%s_%04x", name, (unsigned)(hash_crc16(raw, 12, 0) & 0xFFFF));
    uint32_t tid = os_get_tid();
    if (tid != (uint32_t)os_getpid()) { // the main thread keeps the program's name
        char os_name[16]; // the OS keeps 15 characters; the registry keeps the whole label
        memcpy(os_name, label, sizeof(os_name) - 1);
        os_name[sizeof(os_name) - 1] = 0;
        pthread_setname_np(pthread_self(), os_name);
    }
    bool stored = nothrow_run([&] {
        std::lock_guard<std::mutex> lk(r->mx);
        r->names[tid] = label;
    });
    return stored ? 0 : -1;
}

char *os_thread_name_get(char *buf, size_t len) noexcept {
    if (!buf || len == 0) return buf;
    uint32_t tid = os_get_tid();
    name_registry *r = get_registry();
    if (r) {
        std::lock_guard<std::mutex> lk(r->mx);
        auto it = r->names.find(tid);
        if (it != r->names.end()) {
            snprintf(buf, len, "%s_%llu", it->second.c_str(), (unsigned long long)tid);
            return buf;
        }
    }
    snprintf(buf, len, "%llu", (unsigned long long)tid);
    return buf;
}

int os_thread_name_del() noexcept {
    name_registry *r = get_registry();
    if (!r) return 0;
    std::lock_guard<std::mutex> lk(r->mx);
    r->names.erase(os_get_tid());
    return 0;
}

void os_thread_name_exit() noexcept {
    name_registry *r = get_registry();
    if (!r) return;
    std::lock_guard<std::mutex> lk(r->mx);
    r->names.clear();
}
