// The boot time from /proc/stat, memory figures from /proc/meminfo and the process's own from
// /proc/self/status.

#include "libpal/os/posix/os_proc_fs.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

int64_t os_proc_stat_btime() noexcept {
    FILE *f = fopen("/proc/stat", "re");
    if (!f) return 0;
    char line[512];
    long long bt = 0;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "btime %lld", &bt) == 1) break;
    fclose(f);
    return bt;
}

namespace {

// The "<field>: <n> kB" line of a /proc file, in bytes; 0 when it is not there.
uint64_t proc_kb_field(const char *path, const char *field) {
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    char line[256];
    uint64_t kb = 0;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            if (sscanf(line + n + 1, "%" SCNu64, &kb) != 1) kb = 0;
            break;
        }
    }
    fclose(f);
    return kb * 1024;
}

} // namespace

uint64_t os_proc_meminfo_bytes(const char *field) noexcept {
    return proc_kb_field("/proc/meminfo", field);
}

uint64_t os_proc_self_mem_bytes(const char *field) noexcept {
    return proc_kb_field("/proc/self/status", field);
}
