// A write-cache project whose device string recorded a window (a partition, vol_idx, or a start
// offset, sector_offset) serves that window, as the name that made the cache did. The cache
// holds blocks of the whole device, laid out as that name's cache, so the window is laid over
// it the way that name laid it: by the block layer, with the partition table read through the
// cache.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct kti_backend_ops;

// Whether a project opened by name serves the window its raw device string raw_file recorded:
// raw_file names vol_idx or sector_offset, and name names neither (a name's own window is laid
// over the whole cache instead).
bool kti_window_recorded(const char *name, const char *raw_file) noexcept;

const kti_backend_ops *kti_window_backend() noexcept;
// Opens the project name again through the block layer with raw_file's window. The handle, or
// NULL with errp filled naming the window.
void *kti_window_open(const char *name, const char *raw_file, uint32_t oflag, uintptr_t user,
                      verr_info *errp) noexcept;
