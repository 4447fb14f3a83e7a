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
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/crc.h"

namespace {

// A thread's label, and what it says it waits on ("" when it said nothing).
struct thread_entry {
    std::string label;
    std::string note;
};

// Keys are the 32-bit kernel thread ids, compared as integers.
struct name_registry {
    std::mutex mx;
    std::unordered_map<uint32_t, thread_entry> names;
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
        r->names[tid].label = label;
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
        if (it != r->names.end() && !it->second.label.empty()) {
            snprintf(buf, len, "%s_%llu", it->second.label.c_str(), (unsigned long long)tid);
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

void os_thread_note_set(const char *what) noexcept {
    name_registry *r = get_registry();
    if (!r) return;
    const uint32_t tid = os_get_tid();
    nothrow_run([&] {
        std::lock_guard<std::mutex> lk(r->mx);
        if (what) {
            r->names[tid].note = what;
        } else if (auto it = r->names.find(tid); it != r->names.end()) {
            // A thread without a label is listed only while it has a note.
            if (it->second.label.empty())
                r->names.erase(it);
            else
                it->second.note.clear();
        }
    });
}

char *os_thread_note_get() noexcept {
    name_registry *r = get_registry();
    if (!r) return nullptr;
    std::string note;
    if (!nothrow_run([&] {
            std::lock_guard<std::mutex> lk(r->mx);
            auto it = r->names.find(os_get_tid());
            if (it != r->names.end()) note = it->second.note;
        }) ||
        note.empty())
        return nullptr;
    return os_strdup(note.c_str());
}

bool os_thread_name_each(os_thread_each_fn fn, void *user, int32_t wait_ms) noexcept {
    name_registry *r = get_registry();
    if (!r || !fn) return false;
    std::unique_lock<std::mutex> lk(r->mx, std::try_to_lock);
    for (int32_t waited = 0; !lk.owns_lock() && waited < wait_ms; waited++) {
        os_sleep_ms(1);
        lk.try_lock();
    }
    if (!lk.owns_lock()) return false;
    for (const auto &[tid, e] : r->names)
        fn(e.label.c_str(), tid, e.note.c_str(), user);
    return true;
}

os_thread_note::os_thread_note(const char *what) noexcept : prev_(os_thread_note_get()) {
    os_thread_note_set(what);
}

os_thread_note::~os_thread_note() {
    os_thread_note_set(prev_);
    os_free(prev_);
}
