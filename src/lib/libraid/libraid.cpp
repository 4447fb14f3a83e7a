// The level table and its texts, the member operations of the file and block layers, and the
// configuration record's release.
#include "libraid/libraid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "libblock/bd_dev.h"
#include "libblock/bd_lock.h"
#include "libblock/block.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vector.h"
#include "libraid/raid_internal.h"

// Each row holds a short name, a long name, a level and a layout. Levels without layouts use 0.
// Lookups scan in order and take the first match, so the "(default)" rows, which use
// left-symmetric, win for raid5 and raid6 when only the level matches.
const raid_level_row raid_level_table[] = {
    {"jbod", "jbod", RAID_LEVEL_JBOD, 0},
    {"raid0", "raid0", RAID_LEVEL_0, 0},
    {"raid1", "raid1", RAID_LEVEL_1, 0},
    {"raid10", "raid10", RAID_LEVEL_10, 0},
    {"raid4", "raid4", RAID_LEVEL_4, 0},
    {"raid5_ls", "raid5_left-symmetric (default)", RAID_LEVEL_5, RAID_LAYOUT_LEFT_SYMMETRIC},
    {"raid5_la", "raid5_left-asymmetric", RAID_LEVEL_5, RAID_LAYOUT_LEFT_ASYMMETRIC},
    {"raid5_ra", "raid5_right-asymmetric", RAID_LEVEL_5, RAID_LAYOUT_RIGHT_ASYMMETRIC},
    {"raid5_rs", "raid5_right-symmetric", RAID_LEVEL_5, RAID_LAYOUT_RIGHT_SYMMETRIC},
    {"raid6_ls", "raid6_left-symmetric (default)", RAID_LEVEL_6, RAID_LAYOUT_LEFT_SYMMETRIC},
    {"raid6_la", "raid6_left-asymmetric", RAID_LEVEL_6, RAID_LAYOUT_LEFT_ASYMMETRIC},
    {"raid6_ra", "raid6_right-asymmetric", RAID_LEVEL_6, RAID_LAYOUT_RIGHT_ASYMMETRIC},
    {"raid6_rs", "raid6_right-symmetric", RAID_LEVEL_6, RAID_LAYOUT_RIGHT_SYMMETRIC},
};
// The count is derived from the array, so every loop over the table follows added rows.
const size_t raid_level_table_size = sizeof(raid_level_table) / sizeof(raid_level_table[0]);

namespace {

// For the short names this gives "jbod|raid0|raid1|...|raid6_rs", with '|' only between names.
std::string join_names(bool long_names) {
    std::string out;
    for (size_t i = 0; i < raid_level_table_size; i++) {
        if (i) out += '|';
        out += long_names ? raid_level_table[i].long_name : raid_level_table[i].short_name;
    }
    return out;
}

// File layer: the handle is an os_file.
void *file_open(const char *str, uint32_t flags, uintptr_t, verr_info *errp) noexcept {
    // The file layer ignores the user word; block_open passes it on.
    return os_file_open2s(str, flags, errp);
}
int32_t file_close(void *h) noexcept {
    // os_file_close's truth value becomes 0 or -1.
    return os_file_close(static_cast<os_file *>(h)) ? 0 : -1;
}
int32_t file_copy_error(void *h, verr_info *out) noexcept {
    os_file_last_vperror(static_cast<os_file *>(h), out);
    // The copy is reported as done in every case.
    return 0;
}
int32_t file_dev_info(void *h, bd_dev_info *info) noexcept {
    auto *f = static_cast<os_file *>(h);
    os_file_info fi{};
    if (!os_file_get_info(f, &fi)) return -1;
    // The record is zeroed first, so fields not set below read 0.
    std::memset(info, 0, sizeof(*info));
    info->kind = fi.type;
    info->size = fi.size;
    // The larger of the two sizes is kept. A non-positive os_file_size result is ignored.
    int64_t size = os_file_size(f);
    if (size > 0 && static_cast<uint64_t>(size) > info->size)
        info->size = static_cast<uint64_t>(size);
    // The block size is used only for block devices that report one. Everything else counts
    // 512-byte sectors.
    info->sector_size = fi.type == OS_FILE_TYPE_BLK && fi.block_size ? fi.block_size : 512;
    const char *name = os_file_get_name(f);
    // snprintf cuts a long name to fit text and always ends it.
    snprintf(info->text, sizeof(info->text), "%s", name ? name : "");
    return 0;
}
int32_t file_pread(void *h, void *buf, uint32_t len, int64_t off) noexcept {
    return os_file_pread(static_cast<os_file *>(h), buf, len, off);
}
int32_t file_pwrite(void *h, const void *buf, uint32_t len, int64_t off) noexcept {
    return os_file_pwrit(static_cast<os_file *>(h), buf, len, off);
}
int32_t file_sync(void *h) noexcept {
    return os_file_fsync(static_cast<os_file *>(h)) ? 0 : -1;
}
int32_t file_dev_id(void *h, bd_dev_id *out) noexcept {
    os_file_stat st{};
    if (!os_file_get_stat(static_cast<os_file *>(h), &st)) return -1;
    *out = bd_dev_id_of_stat(st);
    return 0;
}

// Block layer: the handle is a bd_dev.
void *block_open(const char *str, uint32_t flags, uintptr_t user, verr_info *errp) noexcept {
    // Unlike the file layer, the opener's user word reaches bd_open2s.
    return bd_open2s(str, flags, user, errp);
}
int32_t block_close(void *h) noexcept {
    return bd_close(static_cast<bd_dev *>(h));
}
int32_t block_copy_error(void *h, verr_info *out) noexcept {
    return bd_copy_error(static_cast<bd_dev *>(h), out);
}
int32_t block_dev_info(void *h, bd_dev_info *info) noexcept {
    // Any negative bd_ioctl result becomes -1. Every other result becomes 0.
    return bd_ioctl(static_cast<bd_dev *>(h), BD_IOCTL_DEV_INFO, info, sizeof(*info)) < 0 ? -1 : 0;
}
int32_t block_pread(void *h, void *buf, uint32_t len, int64_t off) noexcept {
    return bd_pread_imp(static_cast<bd_dev *>(h), buf, len, off);
}
int32_t block_pwrite(void *h, const void *buf, uint32_t len, int64_t off) noexcept {
    return bd_pwrite(static_cast<bd_dev *>(h), buf, len, off);
}
int32_t block_sync(void *h) noexcept {
    return bd_sync(static_cast<bd_dev *>(h));
}
int32_t block_dev_id(void *h, bd_dev_id *out) noexcept {
    return bd_get_dev_id(static_cast<const bd_dev *>(h), out);
}

} // namespace

const char *raid_level_names() noexcept {
    // The static string is built once, on the first call, and the returned pointer stays valid for
    // the life of the program.
    static const std::string names = join_names(false);
    return names.c_str();
}

const char *raid_level_long_names() noexcept {
    static const std::string names = join_names(true);
    return names.c_str();
}

const char *raid_level_short_name(const char *name) noexcept {
    // Both names are compared without case. A NULL or unknown name comes back unchanged, so a miss
    // is only seen when a later compare fails.
    if (!name) return name;
    for (size_t i = 0; i < raid_level_table_size; i++) {
        if (!strcasecmp(name, raid_level_table[i].short_name) ||
            !strcasecmp(name, raid_level_table[i].long_name))
            return raid_level_table[i].short_name;
    }
    return name;
}

const char *raid_chunk_sizes() noexcept {
    return "512|1K|2K|4K|8K|16K|32K|64K|128K|256K|512K|1M|2M|4M";
}

const char *raid_meta_versions() noexcept {
    return "1.2";
}

// There are two passes. For example, level 6 with layout 17 has no exact row, so the first level-6
// row gives "raid6_ls". Level 7 has no row, so "raid7" is written into buf.
const char *raid_level_name(int32_t level, int32_t layout, char *buf, size_t size) noexcept {
    for (size_t i = 0; i < raid_level_table_size; i++)
        if (raid_level_table[i].level == level && raid_level_table[i].layout == layout)
            return raid_level_table[i].short_name;
    for (size_t i = 0; i < raid_level_table_size; i++)
        if (raid_level_table[i].level == level) return raid_level_table[i].short_name;
    snprintf(buf, size, "raid%d", level);
    return buf;
}

void raid_ops_default(raid_ops *ops) noexcept {
    // Without an open entry, the whole record is replaced by the file layer's, including dev_id,
    // so the file layer's handles come with their own identity call.
    if (!ops->open) {
        *ops = raid_ops_file;
        return;
    }
    if (!ops->close) ops->close = raid_ops_file.close;
    if (!ops->copy_error) ops->copy_error = raid_ops_file.copy_error;
    if (!ops->dev_info) ops->dev_info = raid_ops_file.dev_info;
    if (!ops->pread) ops->pread = raid_ops_file.pread;
    if (!ops->pwrite) ops->pwrite = raid_ops_file.pwrite;
    if (!ops->sync) ops->sync = raid_ops_file.sync;
    // dev_id stays as given: the file layer's would misread another opener's handles.
}

// The pointers are reset after release so the record no longer refers to freed memory.
void raid_cfg_exit(raid_cfg *cfg) noexcept {
    if (!cfg) return;
    str_vector_free(cfg->disk_list);
    cfg->disk_list = nullptr;
    os_free(cfg->report_text);
    cfg->report_text = nullptr;
}

void raid_report_set(raid_cfg *cfg, const std::string &report) noexcept {
    // Any earlier report is released before the new copy is stored.
    os_free(cfg->report_text);
    cfg->report_text = os_strdup(report.c_str());
}

// The file layer fills every entry, including dev_id, so raid_ops_default can take any missing one
// from it.
const raid_ops raid_ops_file = {
    .open = file_open,
    .close = file_close,
    .copy_error = file_copy_error,
    .dev_info = file_dev_info,
    .pread = file_pread,
    .pwrite = file_pwrite,
    .sync = file_sync,
    .dev_id = file_dev_id,
};

// These block-layer entries each cast the handle to bd_dev and pass the call to the block layer.
const raid_ops raid_ops_block = {
    .open = block_open,
    .close = block_close,
    .copy_error = block_copy_error,
    .dev_info = block_dev_info,
    .pread = block_pread,
    .pwrite = block_pwrite,
    .sync = block_sync,
    .dev_id = block_dev_id,
};
