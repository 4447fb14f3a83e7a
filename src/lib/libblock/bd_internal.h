// Helpers shared by the files of the block layer; not part of its interface.
#pragma once

#include <cstdint>

#include "libblock/bd_dev.h"

// The driver that takes strings without "://" and without BDEV.
const bdrv *bd_default_drv() noexcept;

inline bool bd_kind_is_disk(uint32_t kind) noexcept {
    return kind == BD_KIND_DISK || kind == BD_KIND_BDEV;
}

// Handle check for calls that return -1 on an invalid handle.
#define BD_CHECK(dev, fail)                                                                        \
    do {                                                                                           \
        if (bd_is_invalid_handle(dev)) return (fail);                                              \
    } while (0)

// Sets the handle's error record at the calling place.
#define BD_ERR(dev, code, ...) VERR_SET(&(dev)->errp, (code), __VA_ARGS__)

// Releases what the handle holds besides the driver's handle (jobs, cipher, buffers, name) and
// the handle itself.
void bd_dev_release(bd_dev *dev) noexcept;

extern const char *const kBlockTag; // "block2"

// The control requests a driver without compression answers itself: ioctl 13 (no compression)
// and 29 (kind 6 with the text "bd_type=<name>"). A short record fails with
// BD_ERR_INVALID_PARAM and any other code with BD_ERR_NOT_SUPPORTED, both returning -1. An
// image driver (image true) zeroes the information record before filling it and returns -37
// for a code it does not take.
int bd_plain_drv_ioctl(bd_dev *dev, uint32_t code, void *arg, uint32_t len, const char *name,
                       bool image) noexcept;
