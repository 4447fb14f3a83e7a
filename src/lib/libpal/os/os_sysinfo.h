// Processor count, network link addresses and the machine id, memory figures and the
// memory-pressure throttle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

int32_t os_get_cpu_num() noexcept;
const char *os_get_cpu_str() noexcept;

// Link addresses of the network interfaces as 48-bit numbers, first byte most significant.
std::vector<uint64_t> os_mac_list();
struct u64_array;
// The same list as a new array (u64_array_free), NULL when the interfaces cannot be listed.
u64_array *os_mac_get_all() noexcept;
uint64_t os_mac_get(int32_t mode) noexcept; // 0 first found, 1 smallest, 2 largest; 0 if none
uint64_t os_machine_id() noexcept;
uint64_t os_machine_id_min() noexcept;
uint64_t os_machine_id_max() noexcept;
// "%llx" of os_machine_id(), made at the first call and the same for the life of the process.
const char *os_machine_id_str() noexcept;
uint64_t os_mac_from_bytes(const void *p, size_t len) noexcept;
int32_t os_mac_parse(const char *text, uint8_t out[6]) noexcept;

// MD5 hex of "text<TAB>md5hex(machine id text)"; a text of the calling thread, valid until its
// next call.
const char *os_machine_key(const char *text) noexcept;

const char *os_sys_info_str() noexcept;
// "<physical memory as size text> PS=<page size>"; a text of the calling thread, valid until its
// next call.
const char *os_mem_str() noexcept;

uint64_t os_mem_get_total() noexcept;
uint64_t os_mem_get_free() noexcept;
uint32_t os_mem_usage() noexcept;

struct os_usage_counter {
    uint64_t lowest;
    uint64_t current;
};
double os_usage_percent(os_usage_counter *rec) noexcept;

struct os_mem_throttle {
    int32_t usage_limit;    // percent; 0 or less means 80
    int32_t check_interval; // ms; 0 or less means 500
    int32_t log_interval;   // ms; 0 or less means 15000
    uint64_t last_log_ms;
    uint64_t last_check_ms;
};
// Sleeps when memory use is at or above the limit; returns the time slept in ms.
int32_t os_mem_check_usage_sleep(os_mem_throttle *t) noexcept;
// The sleep for a usage over the limit: 2 * (usage - limit)^2 + 200 ms, capped at 2000 ms.
int32_t os_mem_throttle_delay(uint32_t usage, int32_t limit) noexcept;
