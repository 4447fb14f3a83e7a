// Directories: creating chains, listing with filters, link targets, sub-directory marks,
// pruning old files, and path resolution against a base.
#pragma once

#include <cstdint>
#include <dirent.h>

#include "libpal/os/os_file.h"

// Listing flags.
enum : uint32_t {
    OS_DIR_LINK_ABS = 0x2,       // link targets made absolute
    OS_DIR_XATTR = 0x4,          // list extended attributes of each entry
    OS_DIR_SUBDIR_MARK = 0x20,   // mark directories that have sub-directories (0x1000)
    OS_DIR_DIGEST = 0x40,        // digest small files and attribute values (implies 0x4)
    OS_DIR_FILES_ONLY = 0x100,   // regular and other files only
    OS_DIR_DIRS_ONLY = 0x200,    // directories only
    OS_DIR_MOUNT_MARK = 0x10000, // a directory on another device is marked 0x100, target "."
};

// Entry types (in stat.type).
enum : uint32_t {
    OS_DIRENT_DIR = 1,
    OS_DIRENT_FILE = 2,
    OS_DIRENT_OTHER = 3,
    OS_DIRENT_LINK = 0x100,
    OS_DIRENT_SPARSE = 0x400,
    OS_DIRENT_HAS_SUBDIR = 0x1000,
};

struct os_dir_entry {
    os_file_stat stat;
    char *xattr;     // "name\tX\tsize[\tdigest]\n" lines, or NULL
    char link[4096]; // link target
    char name[512];  // last path component
    char digest[64]; // small-file digest, or "E=%d"
};

struct os_dir_hash;

struct os_dir {
    DIR *dir;
    uint32_t flags;
    int32_t fd; // the directory, held open for the listing's lifetime
    char *pattern;
    os_dir_entry entry;
    char *path;
    uint64_t dev;
    uint64_t pos;
    os_dir_hash *hash;
};

int32_t os_is_dir(const char *path) noexcept;
int32_t os_mkdir_ex(const char *path, uint32_t mode, int64_t uid, int64_t gid) noexcept;
int32_t os_mkdir(const char *path, uint32_t mode) noexcept;
int32_t os_mkdir_0755(const char *path) noexcept;
// Every directory along the path; an existing directory (also one made meanwhile) is success.
int32_t os_mkdirs(const char *path) noexcept;
int32_t os_mkdirs_parent(const char *file_path) noexcept;
int32_t os_rmdir(const char *path) noexcept;
int32_t os_file_rmdir(const char *path) noexcept;
int32_t os_create_rmdir(const char *path) noexcept;

int32_t os_readlink(const char *path, char *out, uint32_t size) noexcept;
int32_t os_readlink_abs(const char *path, char *out, uint32_t size) noexcept;
int32_t os_resolve_link(const char *path, char *out, uint32_t size) noexcept;

os_dir *os_dir_open(const char *path) noexcept;
os_dir *os_dir_open_pattern(const char *path, const char *pattern) noexcept;
os_dir *os_dir_open2(const char *path, const char *pattern, uint32_t flags) noexcept;
os_dir *os_dir_open3(const char *path, const char *pattern, const char *algo, int64_t limit,
                     uint32_t flags) noexcept;
os_dir_entry *os_readdir(os_dir *d) noexcept;
int32_t os_dir_seek(os_dir *d, uint64_t pos) noexcept;
uint64_t os_dir_tell(const os_dir *d) noexcept;
const char *os_dir_get_path(const os_dir *d) noexcept;
int32_t os_dir_close(os_dir *d) noexcept;

int32_t os_ldirent(const char *path, uint32_t flags, os_dir_entry *e) noexcept;
int32_t os_dir_has_subdir(const char *path) noexcept;
int32_t os_dir_remove_old(const char *dir, const char *pattern, uint32_t keep) noexcept;
int32_t os_path_dir_of(char *out, uint32_t size, const char *base, const char *rel) noexcept;
char *os_realpath_in(const char *dir, const char *path, char *out) noexcept;
