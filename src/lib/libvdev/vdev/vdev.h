// Virtual test devices: named devices defined in a JSON file that the file layer opens like
// real files. Kinds: "file" (a local file with optional read delays), "random" (endless
// random data), "bad_zero" (zeros with bad sectors that fail with EIO) and "zero".
//
// Definition file:
//   {"ver": "1",
//    "dev": [{"name": "/vdev/z", "type": "zero", "size": "1G", "sector_bytes": 4096,
//             "info": "text"},
//            {"name": "/vdev/b", "type": "bad_zero", "size": "64M",
//             "bad_sector_ranges": ["100-8", "0x2000-1"]},
//            {"name": "/tmp/img", "type": "file", "args": "read_random_delay_max_second=3"}]}
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

constexpr uint32_t VDEV_SECTOR_BYTES_DEFAULT = 512;
constexpr size_t VDEV_INFO_SIZE = 128;

// One defined device.
struct vdev_info {
    uint32_t sector_bytes;
    uint64_t size;
    os_file_ops *kind;
    char info[VDEV_INFO_SIZE];
    void *args; // vdev_bad_list of "bad_zero", vdev_file_args of "file", else NULL
};

#pragma pack(push, 4)
// A run of bad sectors of a "bad_zero" device.
struct vdev_bad_range {
    int64_t first;
    int32_t count;
};
#pragma pack(pop)
static_assert(sizeof(vdev_bad_range) == 12, "vdev_bad_range is 12 bytes");

struct vdev_bad_list {
    uint32_t count;
    vdev_bad_range *items;
};

struct vdev_file_args {
    int32_t read_random_delay_max_second;
};

// The kinds' tables, named "file", "random", "bad_zero" and "zero".
extern os_file_ops g_vdev_file_ops;
extern os_file_ops g_vdev_random_ops;
extern os_file_ops g_vdev_bad_zero_ops;
extern os_file_ops g_vdev_zero_ops;

// Creates the registry, loads the definitions when a path is given and registers the finder
// with the file layer; 0.
int32_t vdev_init(const char *path) noexcept;
// Frees every definition and the registry; 0. Open devices keep working until closed.
int32_t vdev_exit() noexcept;
// Loads the definitions of a JSON file into the registry; the count of devices added.
int32_t vdev_init_form_file(const char *path) noexcept;
// Adds a copy of the record (and takes its args) under the cleaned name; 0, or -1 when the
// name is defined already (the args stay the caller's) or there is no registry.
int32_t vdev_insert(const char *name, const vdev_info *vi) noexcept;

// The named device's record (owned by the registry until vdev_exit, so not to be read while
// another thread may call vdev_exit), or NULL. The name is cleaned first.
const vdev_info *vdev_get(const char *name) noexcept;
// The kind table of a defined name, or NULL: the finder registered with the file layer.
os_file_ops *vdev_get_type(const char *name) noexcept;
// The defined names in registry order (sorted); a vector of copies (str_vector_free it).
struct str_vector *vdev_names() noexcept;

// Kind by type name, or NULL.
os_file_ops *vdev_kind_by_name(const char *type) noexcept;
// Frees a record's args as its kind allocated them.
void vdev_args_free(os_file_ops *kind, void *args) noexcept;
