// Portable status codes, their fixed messages, and the located error record.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t verr;

// Caller-owned error record, normally the last argument of an operation (errp).
struct verr_info {
    const char *file; // constant source path of the place that filled the record
    const char *func; // constant function name of that place
    int32_t line;
    int32_t code;   // the verr
    char msg[4096]; // empty: the record has no text of its own
};

// One row of an id-to-text table. value is a text, or for some tables an operation table.
struct id_str {
    int32_t id;
    const void *value;
};

const char *verr2str(verr code) noexcept;

// errno <-> status code.
verr os_verr_get(int eno) noexcept;
int verr_2_posix(verr code) noexcept;
int os_verr_2_posix(verr code) noexcept; // plain wrapper of verr_2_posix
void os_verr_set(verr code) noexcept;

// Texts of the operating system's errors.
const char *os_errno_str() noexcept;
const char *os_last_error_str() noexcept;
const char *os_get_last_error_str() noexcept;
const char *os_errno_msg(int eno) noexcept;
char *os_errno_cstr(int eno, char *buf, size_t len) noexcept;
void os_last_error_clear() noexcept;
void os_last_error_hook() noexcept;

// Error record. Every call accepts a NULL record and then does nothing.
void verr_info_set(verr_info *errp, const char *file, int line, const char *func, verr code,
                   const char *fmt, ...) noexcept __attribute__((format(printf, 6, 7)));
void verr_info_set2(verr_info *errp, const char *file, int line, const char *func, verr code,
                    const char *suffix, const char *fmt, ...) noexcept
    __attribute__((format(printf, 7, 8)));
const char *verr_info_str(const verr_info *errp) noexcept;
void verr_info_copy(verr_info *dst, const verr_info *src) noexcept;
void verr_info_clear(verr_info *errp) noexcept;

// Fills errp with the calling place. Outside text goes through "%s", never as the format.
#define VERR_SET(errp, code, ...)                                                                  \
    verr_info_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)

// Id-to-text tables.
int id_str_table_sort(id_str *table, size_t n) noexcept;
const char *id_str_get(int32_t id, const id_str *table, size_t n) noexcept;
const char *id_str_get_sorted(int32_t id, const id_str *table, size_t n) noexcept;
int id_str_set(int32_t id, id_str *table, size_t n, const void *value) noexcept;
int32_t id_str_find_id(const char *text, const id_str *table, size_t n) noexcept;
int32_t id_str_find_ptr(const void *value, const id_str *table, size_t n) noexcept;
