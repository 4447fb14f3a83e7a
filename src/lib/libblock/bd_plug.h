// Disk plug-ins: loading a plug-in's shared object into a driver record that the comm-plugin
// adapter serves (table kind 0), probing through it, and releasing it.
#pragma once

#include <atomic>
#include <cstdint>

#include "libblock/bd_dev.h"
#include "libblock/bd_plug_abi.h"

// One loaded plug-in: the adapter's table of kind 0 (the driver record's priv word).
struct kt_disk_plug {
    uint32_t kind;               // COMM_PLUGIN_KIND_DISK_PLUG
    char *path;                  // the shared object's path (heap copy)
    char *name;                  // the plug-in's name (heap copy)
    std::atomic<uint8_t> logged; // "use plugin" was logged
    void *dl;                    // the loaded shared object
    kt_disk_plug_name_fn kt_disk_plug_name;
    kt_disk_plug_version_fn kt_disk_plug_version;
    kt_disk_plug_support_exts_fn kt_disk_plug_support_exts;
    kt_disk_plug_support_open_fn kt_disk_plug_support_open;
    kt_disk_plug_init_fn kt_disk_plug_init;
    kt_disk_plug_probe_fn kt_disk_plug_probe;
    kt_disk_plug_open_fn kt_disk_plug_open;
    kt_disk_plug_close_fn kt_disk_plug_close;
    kt_disk_plug_last_errno_fn kt_disk_plug_last_errno;
    kt_disk_plug_fsize_fn kt_disk_plug_fsize;
    kt_disk_plug_sector_size_fn kt_disk_plug_sector_size;
    kt_disk_plug_is_fixed_size_fn kt_disk_plug_is_fixed_size;
    kt_disk_plug_pread_fn kt_disk_plug_pread;
    kt_disk_plug_pwrite_fn kt_disk_plug_pwrite;
    kt_disk_plug_sync_fn kt_disk_plug_sync; // NULL when the plug-in has none
};

// Loads the plug-in at path and returns its driver record (type 12), or NULL when it does not
// load (logged at debug level; the shared object is closed again). A library is loaded once:
// later calls with the same path, also concurrent ones, return the first call's result.
bdrv *libplugin_init(const char *path) noexcept;
// The plug-in's probe on the string; the first string it takes is logged.
int bdrv_plugin_probe(const char *str, uint32_t flags, void *priv) noexcept;
// Frees a record of libplugin_init with its plug-in and closes the shared object; the path
// may then be loaded again. No device of the plug-in may be open.
void bd_plugin_free(bdrv *drv) noexcept;
// True for a record made by libplugin_init.
bool bd_is_plugin_drv(const bdrv *drv) noexcept;
