// The comm-plugin adapter: a generic block driver that forwards to a table of functions. The
// table is told by its first word: kind 1 is a static operation record (comm_plugin_ops) of
// a driver built on the adapter; kind 0 is a loaded disk plug-in (kt_disk_plug). A driver
// built on the adapter puts its table in its record's priv word and the adapter's calls in
// its slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_dev.h"

// First word of an adapter table.
enum : uint32_t {
    COMM_PLUGIN_KIND_DISK_PLUG = 0, // kt_disk_plug
    COMM_PLUGIN_KIND_OPS = 1,       // comm_plugin_ops
};

// Size of the text buffer handed to a table's info function.
enum : uint32_t { COMM_PLUGIN_INFO_SIZE = 256 };

// Operation record of a driver built on the adapter (static, one per driver).
struct comm_plugin_ops {
    uint32_t kind;   // COMM_PLUGIN_KIND_OPS
    const bdrv *drv; // the driver record it belongs to
    // (string, open flags, user argument, error record, caller's string) -> handle, or NULL
    // with errp filled. errp is the block handle's record and lives as long as the handle.
    void *(*open)(const char *str, uint32_t flags, uintptr_t user_arg, verr_info *errp,
                  const char *name);
    int32_t (*close)(void *h);
    int32_t (*info)(void *h, char *text, uint32_t size); // optional
    uint64_t (*size)(void *h);
    uint32_t (*sector_size)(void *h);
    uint32_t (*dev_kind)(void *h); // optional
    int64_t (*pread)(void *h, void *buf, size_t len, uint64_t off);
    int64_t (*pwrite)(void *h, const void *buf, size_t len, uint64_t off);
    int32_t (*sync)(void *h); // optional
    // Optional: what the handle opened (bd_lock.h), so that handles of one device share its
    // partial-sector locks; 0, or -1 when it cannot be named.
    int32_t (*dev_id)(void *h, bd_dev_id *out);
};
static_assert(offsetof(comm_plugin_ops, kind) == 0, "the table kind is the first word");

// The adapter's handle: the table's own handle, the device kind and the table.
struct comm_plugin {
    void *h;
    uint32_t kind;     // device kind (BD_KIND_*)
    const void *table; // comm_plugin_ops or kt_disk_plug
};

// The driver slots of the adapter.
void *comm_plugin_open(const char *str, bdrv_open_args *args) noexcept;
int comm_plugin_close(void *priv) noexcept;
int32_t comm_plugin_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int32_t comm_plugin_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                          uint32_t len) noexcept;
int64_t comm_plugin_size(bd_dev *dev, void *priv) noexcept;
int comm_plugin_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;

// A driver record whose slots are the adapter's; priv is the comm_plugin_ops or kt_disk_plug
// table that open hands on.
bdrv comm_plugin_drv(uint32_t type, void *priv, const char *name, const char *const *exts,
                     uint32_t open_modes,
                     int (*probe)(const char *str, uint32_t flags, void *priv)) noexcept;
