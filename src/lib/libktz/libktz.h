// The ktz compressed image: a 64-byte header and an append-only chain of independently
// compressed blocks of one length, sealed by its first short block. Offsets are signed byte
// offsets of the decoded image; -1 means the handle's current offset. Failures return -1
// (false for the boolean calls) with the cause in the error record given at open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libktz/ktz_format.h"
#include "libpal/comm/verr.h"

struct ktz;

// Device kinds reported by ktz_dev_kind: a disk of fixed size once sealed, else a device
// that grows.
enum : int32_t { KTZ_KIND_GROWING = 2, KTZ_KIND_SEALED = 5 };

ktz *ktz_open(const char *path, uint32_t flags, verr_info *errp) noexcept;
int ktz_close(ktz *h) noexcept;

int32_t ktz_pread(ktz *h, int64_t offset, void *buf, uint32_t len) noexcept;
int32_t ktz_pread_block(ktz *h, int64_t offset, void *buf, uint32_t cap) noexcept;
int32_t ktz_preadz(ktz *h, int64_t offset, void *buf, uint32_t cap, uint32_t *zlen) noexcept;
int32_t ktz_preadz_imp(ktz *h, int64_t offset, void *buf, uint32_t cap, uint32_t *zlen,
                       bool no_data) noexcept;
int32_t ktz_pwrite(ktz *h, int64_t offset, const void *buf, uint32_t len) noexcept;
int32_t ktz_pwritez(ktz *h, int64_t offset, const void *zbuf, uint32_t len, uint32_t zlen) noexcept;

int64_t ktz_size(ktz *h) noexcept;
bool ktz_truncate(ktz *h, int64_t len) noexcept;
bool ktz_sync(ktz *h) noexcept;
bool ktz_update_len(ktz *h, int64_t len) noexcept;
int ktz_set_offset(ktz *h, int64_t offset) noexcept;
int64_t ktz_get_offset(ktz *h) noexcept;

uint32_t ktz_get_sector_size(ktz *h) noexcept;
void ktz_set_sector_size(ktz *h, uint32_t size) noexcept;
uint32_t ktz_get_pack_type(ktz *h) noexcept;
void ktz_set_pack_type(ktz *h, uint32_t type) noexcept;
uint32_t ktz_get_block_len(ktz *h) noexcept;
int ktz_set_block_len(ktz *h, uint32_t len) noexcept;
bool ktz_is_new(ktz *h) noexcept;
int32_t ktz_dev_kind(ktz *h) noexcept;

// The offset index (memory index, side file, tail record).
int ktz_off_cache_enable(ktz *h) noexcept;
int ktz_off_cache_file(ktz *h, int mode) noexcept;
int ktz_off_cache_write(ktz *h, const void *buf, uint32_t len) noexcept;
// Turns the side file into the tail index record and removes it; only on a sealed image.
int ktz_woff_cache_write_to_file(ktz *h) noexcept;
int ktz_off_cache_save(ktz *h) noexcept;
int ktz_off_cache_verify(ktz *h) noexcept;
bool ktz_off_cache_has_tail(ktz *h) noexcept;
int32_t ktz_off_cache_test(ktz *h) noexcept;
int ktz_off_cache_fix_del(ktz *h) noexcept;
