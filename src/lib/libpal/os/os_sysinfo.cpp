// Facts of the machine: processors this process may use, link-layer addresses of the network
// interfaces, the machine id, memory figures and the memory-pressure throttle.

#include "libpal/os/os_sysinfo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "libpal/basic/nothrow.h"
#include "liblog/log2.h"
#include "libpal/basic/ptr_array.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/hash_md5.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_proc_fs.h"
#include "libpal/string/str_atoll.h"

// The first positive count found is cached, so later changes to the affinity mask are not seen;
// the relaxed atomic guards only the cached number.
int32_t os_get_cpu_num() noexcept {
    static std::atomic<int32_t> cached{0};
    int32_t n = cached.load(std::memory_order_relaxed);
    if (n > 0) return n;
    // The processors this process may run on: a container's limit, not the host's count.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
    // Falls back from the affinity mask to the online processors, then the configured ones, and
    // finally to 1, so the result is never below 1.
    if (n <= 0) n = (int32_t)sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) n = (int32_t)sysconf(_SC_NPROCESSORS_CONF);
    if (n <= 0) n = 1;
    cached.store(n, std::memory_order_relaxed);
    return n;
}

const char *os_get_cpu_str() noexcept {
    static char text[256];
    static std::once_flag once;
    std::call_once(once, [] {
        snprintf(text, sizeof(text), "unkown cpu [%u Core]", (unsigned)os_get_cpu_num());
    });
    return text;
}

// Folds the bytes first byte most significant: six bytes give a 48-bit number with the first byte
// in bits 40 to 47. Null, fewer than 6 or more than 8 bytes give 0, which the list below also
// drops.
uint64_t os_mac_from_bytes(const void *p, size_t len) noexcept {
    if (!p || len < 6 || len > 8) return 0;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++)
        v = (v << 8) | b[i];
    return v;
}

int32_t os_mac_parse(const char *text, uint8_t out[6]) noexcept {
    unsigned v[6];
    // All six colon-separated hex fields must parse, else -1 is returned and out is left
    // untouched.
    if (!text || sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5]) != 6)
        return -1;
    for (int i = 0; i < 6; i++)
        out[i] = (uint8_t)v[i];
    return 0;
}

std::vector<uint64_t> os_mac_list() {
    std::vector<uint64_t> macs;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_verb("pal", "getifaddrs error: %s\n", strerror(errno));
        return macs;
    }
    std::vector<ifaddrs *> links;
    // Only AF_PACKET entries carry a link-layer address; other address families of the same
    // interface are skipped.
    for (ifaddrs *a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) links.push_back(a);
    log_verb("pal", "interface num is intrface=%d\n", (int)links.size());
    // Walked from the last interface to the first.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        const sockaddr_ll *ll = reinterpret_cast<const sockaddr_ll *>((*it)->ifa_addr);
        log_verb("pal", "net device %s\n", (*it)->ifa_name);
        // Addresses that are not 6 bytes long are skipped, and one that folds to 0 is not added.
        if (ll->sll_halen != 6) continue;
        const uint8_t *m = ll->sll_addr;
        log_verb("pal", "mac=%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
        uint64_t v = os_mac_from_bytes(m, 6);
        if (v) macs.push_back(v);
    }
    // The ifaddrs entries, and the pointers kept in links, are valid only until this call, so
    // every value needed was copied into macs first.
    freeifaddrs(list);
    return macs;
}

u64_array *os_mac_get_all() noexcept {
    return nothrow_or(nullptr, [&]() -> u64_array * {
        std::vector<uint64_t> m = os_mac_list();
        // An empty list still yields a new, empty array.
        u64_array *a = u64_array_new(0);
        if (!a) return nullptr;
        for (uint64_t v : m)
            u64_array_push(a, v);
        return a;
    });
}

uint64_t os_mac_get(int32_t mode) noexcept {
    return nothrow_or(0, [&]() -> uint64_t {
        std::vector<uint64_t> m = os_mac_list();
        if (m.empty()) return 0;
        // Any mode other than 1 or 2 takes the first entry.
        if (mode == 1) return *std::min_element(m.begin(), m.end());
        if (mode == 2) return *std::max_element(m.begin(), m.end());
        return m.front();
    });
}

uint64_t os_machine_id() noexcept {
    return os_mac_get(0);
}
uint64_t os_machine_id_min() noexcept {
    return os_mac_get(1);
}
uint64_t os_machine_id_max() noexcept {
    return os_mac_get(2);
}

// Made once, so that any number of threads can read it: the id names the machine for the life
// of the process.
const char *os_machine_id_str() noexcept {
    // A function-local static is built once under the language's thread-safe initialisation, so
    // the interfaces are read only on the first call.
    static const struct id_text {
        char text[256];
        id_text() noexcept {
            snprintf(text, sizeof(text), "%llx", (unsigned long long)os_machine_id());
        }
    } id;
    return id.text;
}

const char *os_machine_key(const char *text) noexcept {
    // Each thread its own: two callers at once never write one buffer.
    thread_local char key[33];
    char id_hex[33];
    // The id text is hashed first and the caller's text is joined to that hash with a tab; the MD5
    // hex of the joined text is written into this thread's buffer.
    pl_md5_hex(os_machine_id_str(), id_hex);
    // A null text counts as empty.
    std::string joined = std::string(text ? text : "") + "\t" + id_hex;
    pl_md5_hex(joined.c_str(), key);
    return key;
}

const char *os_mem_str() noexcept {
    thread_local char text[128];
    char size[32];
    // A nonzero mem_phys_size is used in place of the system's total.
    str_size_text_buf(mem_phys_size ? mem_phys_size : os_mem_get_total(), 1024, size, sizeof(size));
    snprintf(text, sizeof(text), "%s PS=%u", size, (unsigned)mem_pagesize);
    return text;
}

const char *os_sys_info_str() noexcept {
    static char text[256];
    static std::once_flag once;
    std::call_once(once, [] {
        char raw[1400];
        // A failed read leaves the text empty.
        if (os_get_info(raw, sizeof(raw)) != 0) raw[0] = 0;
        const char *s = raw;
        // Leading spaces and trailing spaces and newlines are cut; at most 255 characters are
        // kept.
        while (*s == ' ')
            s++;
        snprintf(text, sizeof(text), "%s", s);
        size_t n = strlen(text);
        while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\n'))
            text[--n] = 0;
    });
    return text;
}

uint64_t os_mem_get_total() noexcept {
    // Total is pages times page size; a failing or zero sysconf answer gives 0.
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? (uint64_t)pages * (uint64_t)page : 0;
}

uint64_t os_mem_get_free() noexcept {
    // Memory that can be had without swapping, the figure closest to the free-page counter
    // of the kernels this design came from.
    return os_proc_meminfo_bytes("MemAvailable");
}

uint32_t os_mem_usage() noexcept {
    uint64_t total = os_mem_get_total(), free_b = os_mem_get_free();
    // Example: 16 GiB total with 4 GiB available gives 12 * 100 / 16 = 75. A zero total, or more
    // available than total, gives 0.
    if (total == 0 || free_b > total) return 0;
    return (uint32_t)((total - free_b) * 100 / total);
}

double os_usage_percent(os_usage_counter *rec) noexcept {
    // Lowest is pulled down to current when above it, so the result stays within 0 to 100;
    // example: lowest 40, current 100 gives 60.0. A null record or a current of 0 gives 0.
    if (!rec || rec->current == 0) return 0;
    if (rec->lowest > rec->current) rec->lowest = rec->current;
    return (double)(rec->current - rec->lowest) / (double)rec->current * 100.0;
}

int32_t os_mem_throttle_delay(uint32_t usage, int32_t limit) noexcept {
    // Example with limit 80: usage 79 gives 0, usage 80 gives 200, usage 90 gives 2 * 10 * 10 +
    // 200 = 400; from 30 over the limit (d = 1800) the result is 2000.
    if ((int64_t)usage < limit) return 0;
    int64_t over = (int64_t)usage - limit;
    int64_t d = 2 * over * over;
    return d >= 1800 ? 2000 : (int32_t)(d + 200);
}

int32_t os_mem_check_usage_sleep(os_mem_throttle *t) noexcept {
    if (!t) return 0;
    // Defaults are written back into the record, so later calls see them.
    if (t->usage_limit <= 0) t->usage_limit = 80;
    if (t->check_interval <= 0) t->check_interval = 500;
    if (t->log_interval <= 0) t->log_interval = 15000;
    uint64_t now = os_get_tick_ms();
    // The first call (last check 0) always checks; later calls within check_interval return 0
    // without reading memory.
    if (t->last_check_ms != 0 && now - t->last_check_ms < (uint64_t)t->check_interval) return 0;
    t->last_check_ms = now;
    uint32_t usage = os_mem_usage();
    int32_t d = os_mem_throttle_delay(usage, t->usage_limit);
    if (d == 0) return 0;
    os_sleep_ms(d);
    now = os_get_tick_ms();
    // Logs at most once per log_interval, and only after an actual sleep.
    if (now - t->last_log_ms >= (uint64_t)t->log_interval) {
        log_dbg("pal", "mem_usage=%d%% sleep %d ms ...", (int)usage, d);
        t->last_log_ms = now;
    }
    return d;
}
