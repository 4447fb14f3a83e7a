// Operating-system facts, file-system space, record locks, id look-ups and small wrappers.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// File-system facts of os_fs_get_info.
struct os_fs_info {
    int32_t zero;     // always 0
    int32_t name_max; // longest name, always 255
    int32_t reserved;
    uint64_t avail_bytes; // available to unprivileged users
    uint64_t free_bytes;
    uint64_t total_bytes;
    char type_name[16]; // file-system type ("ext4", "tmpfs", ...)
};

// Portable statvfs.
struct os_statvfs_info {
    uint64_t bsize;
    uint64_t frsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint64_t favail;
    uint64_t fsid;
    uint64_t flag;
    uint64_t namemax;
};

// Five uname fields of 256 bytes each.
struct os_uname_fields {
    char sysname[256];
    char nodename[256];
    char release[256];
    char version[256];
    char machine[256];
};

// Mode bits of os_file_lock.
enum : uint32_t {
    OS_FILE_LOCK_SHARED = 0x1, // low four bits 1: shared, anything else exclusive
    OS_FILE_LOCK_NOWAIT = 0x10,
};

// "sysname nodename release version machine " (the sixth field is empty).
int32_t os_get_info(char *out, size_t size) noexcept;
// "x86" for i?86, "x64" for x86_64, else the machine name; "unkown" when uname fails.
const char *os_get_arch() noexcept;
const char *os_get_dist() noexcept;
int32_t os_uname(os_uname_fields *out) noexcept;

// The path, or its nearest existing parent ("/" at worst).
int32_t os_path_existing(const char *path, char *out, size_t size) noexcept;
// Mount point of the file system holding the path (from /proc/self/mountinfo).
int32_t os_fs_mount_dir(const char *path, char *out, size_t size = PATH_MAX) noexcept;
int32_t os_fs_get_info(const char *path, os_fs_info *out) noexcept;
int32_t os_statvfs(const char *path, os_statvfs_info *out) noexcept;

// Advisory byte-range locks owned by the open file description (not the whole process).
int32_t os_file_lock(int32_t fd, uint32_t mode, int64_t start, int64_t length) noexcept;
int32_t os_file_unlock(int32_t fd, uint32_t mode, int64_t start, int64_t length) noexcept;

// Ids by name, -1 when unknown.
int64_t os_user_id(const char *name) noexcept;
int64_t os_group_id(const char *name) noexcept;

int32_t os_access(const char *path, int32_t mode) noexcept;
int32_t os_chdir(const char *path) noexcept;
char *os_getcwd(char *buf, size_t size) noexcept;
// fopen with close-on-exec.
FILE *os_fopen(const char *path, const char *mode) noexcept;
FILE *os_fopen2(const char *path, const char *mode) noexcept;
// A file the service writes by a name the operator gave ("a", "a+", "w" or "w+"), opened only
// when it is the service's own (os_own_file_open): a symbolic link at that name is never
// followed, a new file is made exclusively and readable by the service's user only, and a FIFO
// there does not hold the open. NULL with errno set, and the reason in why when given, otherwise.
FILE *os_fopen_private(const char *path, const char *mode, char *why = nullptr,
                       size_t why_size = 0) noexcept;

// Platform stubs.
int32_t os_stub_zero() noexcept;
intptr_t os_stub_identity(intptr_t x) noexcept;
void os_stub_noop() noexcept;
// No backtrace text on this platform: NULL.
const char *os_stack_text() noexcept;
