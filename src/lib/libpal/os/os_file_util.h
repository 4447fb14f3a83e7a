// Whole-file reading and writing, copying, creating, touching, temporary files, links,
// attributes and removal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "libpal/os/os_file.h"

// Input of os_create_file_or_dir.
struct os_file_attr {
    const char *link; // link target
    uint32_t kind;    // low 9 bits 1 directory; 0x100 symbolic link; 0x200|0x100 junction;
                      // 0x800 take the alternate mode
    uint32_t mode;
    uint32_t alt_mode;
    uint32_t uid;
    uint32_t gid;
    // These three times are plain signed 64-bit counts, while os_set_times takes os_file_time
    // values, so the two setters do not share a time type.
    int64_t atime;
    int64_t mtime;
    int64_t ctime;
};

// Named values for os_file_attr::kind. A junction carries both OS_ATTR_JUNCTION and
// OS_ATTR_SYMLINK, so a test of the symlink bit alone also matches a junction.
enum : uint32_t {
    OS_ATTR_DIR = 1,
    OS_ATTR_SYMLINK = 0x100,
    OS_ATTR_JUNCTION = 0x200,
    OS_ATTR_ALT_MODE = 0x800,
};

// Whole files. New texts and blocks are freed with os_free.
char *os_file_read_text(const char *path) noexcept;
// This is the only whole-file reader with a length out-parameter: len receives the size of the
// returned block.
void *os_file_read_bin(const char *path, uint32_t *len) noexcept;
void *os_file_read_bin_z(const char *path) noexcept;
int32_t os_file_write_text(const char *path, const char *text) noexcept;
int32_t os_file_write_bin(const char *path, const void *data, uint32_t len) noexcept;
int32_t os_file_copy(const char *src, const char *dst) noexcept;
// Both BOM helpers work on a stdio stream the caller already opened, not on a path, so they run
// between the open and the first read or write.
int32_t os_fp_skip_bom(FILE *fp) noexcept;
int32_t os_fp_write_bom(FILE *fp) noexcept;

// Creating and touching.
int32_t os_file_create_empty(const char *path) noexcept;
int32_t os_file_create_truncate(const char *path) noexcept;
int32_t os_file_touch(const char *path) noexcept;
// name is a caller buffer of name_len bytes that receives text, and the result is an open os_file
// rather than a status code.
os_file *os_file_open_temp(const char *base, char *name, uint32_t name_len) noexcept;
int32_t os_file_create_temp_in(const char *dir, const char *ext, char *name,
                               uint32_t name_len) noexcept;
// a points at an os_file_attr whose kind picks what is made at path, and its link field supplies
// the target for the link kinds.
int32_t os_create_file_or_dir(const char *path, const os_file_attr *a) noexcept;
int32_t os_create_file_or_dir_zz(const char *path, const os_file_attr *a) noexcept;
// The setters take the same os_file_attr used for creation: one acts through an open os_file, the
// next through a path, so one attribute block can be created and then reapplied.
int32_t os_set_file_fstat(os_file *f, const os_file_attr *a) noexcept;
int32_t os_set_file_lstat(const char *path, const os_file_attr *a) noexcept;
// times[0] access, times[1] modification.
int32_t os_set_times(const char *path, const os_file_time times[2]) noexcept;
int32_t os_set_ltimes(const char *path, const os_file_time times[2]) noexcept;

// Removing and renaming.
int32_t os_remove(const char *path) noexcept;
int32_t os_remove_any(const char *path) noexcept;
int32_t os_remove_zz(const char *path) noexcept;
int32_t os_remove_name(const char *path, bool plain) noexcept;
int32_t os_unlink(const char *path) noexcept;
int32_t os_rename(const char *from, const char *to) noexcept;
int32_t os_rename_ex(const char *from, const char *to, bool overwrite) noexcept;

// Links, nodes and permissions.
int32_t os_link(const char *from, const char *to) noexcept;
int32_t os_symlink(const char *target, const char *path) noexcept;
int32_t os_symlink_attr(const char *target, const char *path, const os_file_attr *a) noexcept;
int32_t os_mknod(const char *path, uint32_t mode, uint64_t dev) noexcept;
int32_t os_mkfifo(const char *path, uint32_t mode) noexcept;
int32_t os_create_junction(const char *target, const char *path) noexcept; // -37 here
int32_t os_create_hardlink_ex(const char *from, const char *to) noexcept;  // -37 here
int32_t os_chmod(const char *path, uint32_t mode) noexcept;
int32_t os_lchmod(const char *path, uint32_t mode) noexcept;
int32_t os_chown(const char *path, uint32_t uid, uint32_t gid) noexcept;
int32_t os_lchown(const char *path, uint32_t uid, uint32_t gid) noexcept;
uint32_t os_umask(uint32_t mask) noexcept;
int32_t os_truncate(const char *path, int64_t len) noexcept;
int32_t os_file_set_attr_noop(const char *path, uint32_t attr) noexcept; // 0 here
int32_t os_file_flush_dir_noop(const char *path) noexcept;               // 0 here
