// Block devices and mounts as Linux shows them: the names of /sys/class/block, the mount
// table of /proc/self/mountinfo, and facts of one block device read without opening anything
// that is not block-special.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;

constexpr const char *OS_SYS_CLASS_BLOCK = "/sys/class/block";
constexpr const char *OS_MOUNTINFO = "/proc/self/mountinfo";

// One mount, its texts unescaped.
struct os_mount_entry {
    char source[4096];
    char dir[4096];
    char type[64];
};

// Calls fn for every mount of the table, in its order, until fn returns non-zero. The
// count of mounts seen, or -1 with errno when the table cannot be read.
int32_t os_mount_walk(const char *mountinfo, int32_t (*fn)(const os_mount_entry *m, void *user),
                      void *user) noexcept;

// Appends "/dev/<name>" for every entry of a /sys/class/block directory (disks and their
// partitions, each once; "!" in a kernel name stands for "/"), in name order. Names holding
// "]" or a line break are left out. The count added, or -1 when the directory cannot be read.
int32_t os_blk_class_names(const char *class_dir, str_vector *out) noexcept;

struct os_blk_dev_info {
    uint64_t size;
    uint32_t sector_size;
    uint64_t rdev;
    char desc[128]; // "model|serial", or ""
};

// The device number of a block-special path (links followed): 0, or -1 (ENOTBLK when the
// path is something else).
int32_t os_blk_rdev(const char *path, uint64_t *rdev) noexcept;
// Size, logical sector size and description of a block device. Only a block-special file is
// opened (read-only, O_NOCTTY | O_NONBLOCK): anything else fails with ENOTBLK unopened.
int32_t os_blk_dev_query(const char *path, os_blk_dev_info *out) noexcept;
