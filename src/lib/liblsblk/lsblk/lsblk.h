// The device list: the host's block devices as lines "dev[N].key=[value]", sent for an NBD
// export listing and shown by the shell. For device N, in this order:
//   dev[N].name=[path]       always
//   dev[N].len=[bytes]       always
//   dev[N].ssize=[bytes]     always, bytes per sector
//   dev[N].free_bytes=[n]    when the free space is known (mounted file systems)
//   dev[N].mnt_type=[fs]     dev[N].mnt_dir=[dir]     dev[N].model=[text]   when not empty
// A name is listed once. Names holding "]" or a line break, and values holding a line break,
// are left out, so no device can forge a line.
#pragma once

#include <cstdint>
#include <vector>

#include "libpal/string/str_buf.h"

constexpr uint64_t LSBLK_FREE_UNKNOWN = UINT64_MAX;
constexpr size_t LSBLK_MODEL_SIZE = 256;
constexpr size_t LSBLK_MNT_TYPE_SIZE = 64;
constexpr size_t LSBLK_MNT_DIR_SIZE = 4096;

// One device being added.
struct lsblk_dev {
    uint64_t len;
    uint64_t free_bytes; // LSBLK_FREE_UNKNOWN when not known
    uint32_t ssize;
    uint32_t spare; // all ones
    char model[LSBLK_MODEL_SIZE];
    char mnt_type[LSBLK_MNT_TYPE_SIZE];
    char mnt_dir[LSBLK_MNT_DIR_SIZE];
};

struct lsblk_ctx {
    int32_t count; // devices written so far
    str_buf *text;
    std::vector<uint64_t> rdevs; // device numbers listed, so links to a listed disk are not
};

// The device-list text (os_free it), or NULL when it is empty or cannot be built.
char *lsblk_get() noexcept;
// 1 when added, 0 when the name is already listed or cannot be listed.
int32_t lsblk_dev_add(lsblk_ctx *ctx, const char *name, const lsblk_dev *dev) noexcept;
// 1 when the text lists the name.
int32_t lsblk_dev_exists(const char *text, const char *name) noexcept;
// Adds the device at path when it is a block device (or a virtual test device) of non-zero
// length; 1 when added, 0 otherwise.
int32_t check_and_add(lsblk_ctx *ctx, const char *path) noexcept;
// Mounted file systems on /dev sources, then every block device of the system; 0.
int32_t bsd_lsblk(lsblk_ctx *ctx) noexcept;
// Walks a directory tree (links not followed), offering every non-directory to
// check_and_add; 0, or -1 when the directory cannot be opened.
int32_t hd_enmu_dir(lsblk_ctx *ctx, const char *dir) noexcept;

// The "|"-separated glob patterns (case-insensitive) of paths never listed; 0.
int32_t lsblk_filt_set(const char *patterns) noexcept;
int32_t lsblk_filt_free() noexcept;
