// Descriptions and properties of disk devices.
#pragma once

#include <cstddef>
#include <cstdint>

// "model|serial" of a block device from /sys, "PhysicalMemory" for the memory devices;
// empty when the device has no description. Always 0.
int32_t os_dev_get_desc(char *out, size_t size, const char *device) noexcept;
// Runs the command (its words as arguments, no shell) and takes the value of the output
// line "value # key". 0 when the key was found, -1 otherwise (out empty).
int32_t get_popen_val(const char *key, const char *cmd, char *out, size_t size) noexcept;
// Device properties ("mnt_dir", "mnt_type") are not provided here; out is left as it is.
int32_t os_dev_get_prop(const char *device, const char *key, char *out, size_t size) noexcept;
