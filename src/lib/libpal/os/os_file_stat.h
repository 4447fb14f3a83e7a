// The portable stat record's conversions and the examining calls over paths.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "libpal/os/os_file.h"

// Type bits of os_file_stat.type.
enum : uint32_t {
    OS_STAT_DIR = 1,
    OS_STAT_FILE = 2,
    OS_STAT_LINK = 0x100,
    OS_STAT_ATTR_MODE = 0x800, // mode holds attribute bits instead of a POSIX mode
};

// Attribute bits of a mode that holds attributes (type bit OS_STAT_ATTR_MODE), as the file
// systems of the other platform record them.
enum : uint32_t {
    OS_ATTR_READONLY = 0x1,
    OS_ATTR_HIDDEN = 0x2,
    OS_ATTR_SYSTEM = 0x4,
    OS_ATTR_DIRECTORY = 0x10,
    OS_ATTR_ARCHIVE = 0x20,
    OS_ATTR_TEMPORARY = 0x100,
    OS_ATTR_REPARSE_POINT = 0x400,
    OS_ATTR_COMPRESSED = 0x800,
    OS_ATTR_ENCRYPTED = 0x4000,
};

// System stat to the portable record (type 0x102 for a link when from lstat); reserved is kept.
void os_stat_from_sys(const struct stat *sys, os_file_stat *st, bool lstat) noexcept;
// The reverse; a record with type bit 0x800 gets mode 040775 (directory) or 0100775.
int32_t os_stat_to_sys(const os_file_stat *st, struct stat *sys) noexcept;

int32_t os_stat(const char *path, os_file_stat *st) noexcept;
int32_t os_lstat(const char *path, os_file_stat *st) noexcept;
bool os_same_file(const char *a, const char *b) noexcept;

// 1 exists and is not a directory, 0 directory, 2 missing, -1 other error.
int32_t os_file_exists(const char *path) noexcept;

// Permission text ("drwxr-xr-x") or, with type bit 0x800, attribute text ("a-h------").
char *os_file_mode_str(const os_file_stat *st, char *out, uint32_t size) noexcept;

// Resolved absolute path into out (PATH_MAX bytes); "" on failure.
char *os_realpath(const char *path, char *out) noexcept;

// NUL-separated name form: 0 single name, 1 kind "S", 2 "A", 3 "X", -1 anything else.
int32_t os_file_zz_type(const char *path) noexcept;

// Reserves size bytes for the file (created 0644 when missing) and gives them back; 0/-1.
int32_t os_file_save_space_check(const char *path, int64_t size) noexcept;
// 0 enough free space, 1 not enough (msg says why), -1 the file system cannot be examined.
int32_t os_fs_space_check(const char *path, int64_t need, char msg[4096]) noexcept;
// 1 sparse files work (or path is already sparse), 0 not, -1 failure.
int32_t os_fs_sparse_test(const char *path) noexcept;
bool os_fs_sparse_ok(const char *path) noexcept;

// Whether a create-file request in the Windows manner modifies the file.
bool os_disp_is_write(uint32_t access, uint32_t disposition, uint32_t flags) noexcept;
