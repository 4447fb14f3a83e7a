// The small-integer descriptor table over a replaceable set of file procedures. The standard
// streams are descriptors 0, 1 and 2.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

// Replaceable file procedures, eight slots in this order.
struct pl_file_ops {
    os_file *(*open)(const char *path, uint32_t flags);
    int32_t (*close)(os_file *f); // 0/-1
    void *reserved;               // left empty by the default table
    int64_t (*seek)(os_file *f, int64_t off, int32_t whence);
    int32_t (*read)(os_file *f, void *buf, uint32_t len);
    int32_t (*write)(os_file *f, const void *buf, uint32_t len);
    int32_t (*pread)(os_file *f, void *buf, uint32_t len, int64_t off);
    int32_t (*pwrit)(os_file *f, const void *buf, uint32_t len, int64_t off);
};

extern const pl_file_ops g_pl_file_ops_default;

// The platform's standard files (set by pl_file_init).
extern os_file *g_pl_stdin;
extern os_file *g_pl_stdout;
extern os_file *g_pl_stderr;

// Rebinds a buffered standard stream (descriptor 0, 1 or 2) to a file, or to none (NULL) when
// the table closes the file the stream had; installed by the buffered file layer.
typedef void (*pl_std_rebind_fn)(int32_t fd, os_file *f);
void pl_file_set_std_rebind(pl_std_rebind_fn fn) noexcept;

int32_t pl_file_init() noexcept;
int32_t pl_file_exit() noexcept;
int32_t pl_file_set_ops(const pl_file_ops *ops) noexcept;
const pl_file_ops *pl_file_get_ops() noexcept;

int32_t pl_open(const char *path, uint32_t flags) noexcept;
int32_t pl_close(int32_t fd) noexcept;
int32_t pl_read(int32_t fd, void *buf, uint32_t len) noexcept;
int32_t pl_write(int32_t fd, const void *buf, uint32_t len) noexcept;
int32_t pl_pread(int32_t fd, void *buf, uint32_t len, int64_t off) noexcept;
int32_t pl_pwrit(int32_t fd, const void *buf, uint32_t len, int64_t off) noexcept;
int64_t pl_seek(int32_t fd, int64_t off, int32_t whence) noexcept;
int32_t pl_dup2(int32_t old_fd, int32_t new_fd) noexcept;
int32_t pl_fd_of(const os_file *f) noexcept;
// The file of a descriptor, NULL when none.
os_file *pl_file_of(int32_t fd) noexcept;

int32_t pl_access(const char *path, int32_t mode) noexcept;
int32_t pl_unlink(const char *path) noexcept;
int32_t pl_remove(const char *path) noexcept;
int32_t pl_rename(const char *from, const char *to) noexcept;
int32_t pl_link(const char *from, const char *to) noexcept;
int32_t pl_symlink(const char *target, const char *path) noexcept;
int32_t pl_mkdir(const char *path, uint32_t mode) noexcept;
int32_t pl_rmdir(const char *path) noexcept;
int32_t pl_stat(const char *path, os_file_stat *st) noexcept;
int32_t pl_lstat(const char *path, os_file_stat *st) noexcept;

void pl_file_restore_std() noexcept;
