// Facts read from the Linux /proc file system.
#pragma once

#include <cstdint>

// Boot time in seconds since the epoch ("btime" of /proc/stat), 0 when unknown.
int64_t os_proc_stat_btime() noexcept;
// A field of /proc/meminfo in bytes ("MemAvailable", "MemTotal"), 0 when unknown.
uint64_t os_proc_meminfo_bytes(const char *field) noexcept;
// A memory field of this process's /proc/self/status in bytes ("VmRSS", "VmHWM", "VmSize",
// "VmPeak"), 0 when unknown.
uint64_t os_proc_self_mem_bytes(const char *field) noexcept;
