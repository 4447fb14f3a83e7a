// Cached images: a "kti" device puts a write cache in front of a raw device that is only ever
// read, or opens a RAID set described by a project. The device is named either by a string
// carrying the query key "wcache" (direct mode) or by the path of a ".kti" project (an INI
// file whose "base:type" selects the back-end).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct bd_dev_id;

// One back-end: its operations over its own handle.
struct kti_backend_ops {
    const char *name;
    void *(*open)(const void *params);
    int32_t (*close)(void *h);
    int32_t (*info)(void *h, char *out, uint32_t len); // may be absent
    uint64_t (*size)(void *h);
    uint32_t (*sector_size)(void *h);
    int64_t (*pread)(void *h, void *buf, size_t len, uint64_t off);
    int64_t (*pwrite)(void *h, const void *buf, size_t len, uint64_t off);
    int32_t (*sync)(void *h);
    // Optional: what the handle opened, for the block layer's shared locks (bd_lock.h); 0,
    // or -1 when it cannot be named.
    int32_t (*dev_id)(void *h, bd_dev_id *out);
};

// An open cached image: the back-end's table and handle.
struct kti {
    const kti_backend_ops *ops;
    void *h;
};

// Limits of the names and texts handled here.
enum : uint32_t {
    KTI_NAME_SIZE = 8192,       // device strings
    KTI_CACHE_NAME_SIZE = 4096, // cache file names and paths
    KTI_WINDOW_VALUE_SIZE = 64, // a window key's value (the block layer reads longer ones as 0)
};

// The query keys that lay a window over a device (read by the block layer at every open).
inline constexpr const char *KTI_WINDOW_KEYS[] = {"vol_idx", "sector_offset"};
// The query keys of the unit a window is counted in, and of its start.
inline constexpr char KTI_SECTOR_SIZE_KEY[] = "sector_size";
inline constexpr char KTI_SECTOR_OFFSET_KEY[] = "sector_offset";

// Default memory-mode limit per handle: a client cannot make one handle hold more.
enum : uint64_t { KTI_MEM_CACHE_DEFAULT_LIMIT = 256ull << 20 };

void kti_init() noexcept;

// The handle, or NULL with errp filled. name: the device string as the driver got it;
// requested_name: the caller's own string (names the default cache file in direct mode).
kti *kti_open(const char *name, uint32_t oflag, uintptr_t user, verr_info *errp,
              const char *requested_name) noexcept;
int32_t kti_close(kti *h) noexcept;
int32_t kti_info(kti *h, char *out, uint32_t len) noexcept;
uint64_t kti_size(kti *h) noexcept;
uint32_t kti_sector_size(kti *h) noexcept;
int64_t kti_pread(kti *h, void *buf, size_t len, uint64_t offset) noexcept;
int64_t kti_pwrite(kti *h, const void *buf, size_t len, uint64_t offset) noexcept;
int32_t kti_sync(kti *h) noexcept;
// What the device opened (bd_lock.h): 0, or -1 when its back-end cannot name it.
int32_t kti_dev_id(kti *h, bd_dev_id *out) noexcept;

// A write cache holds blocks of the whole raw device, and the window a name gives (vol_idx,
// sector_offset) is laid over it by the block layer. The project written beside the cache
// recorded that name as raw_file: opened by a name (url, a BD_URL_SIZE text) that gives no
// window of its own, the project serves the same window, both keys set in url from raw_file
// before the block layer reads them. Any other url is left as it is, also a project that does
// not load (its open says why). 0, or -1 with errp filled when the keys do not fit.
int32_t kti_project_window(char *url, verr_info *errp) noexcept;

// The default cache-file name of a device: "%x.cache" with the CRC-32 of the name's bytes.
// 0, or -1 when out is too small (out "").
int32_t kti_cache_name(const char *name, char *out, uint32_t len) noexcept;

// Writes a "cache_wfile" project (parent directories created; an existing file is never
// replaced nor followed). A cache file in the project's directory is written by its name
// alone. 0, or -1 with errno set: EINVAL for a value the project cannot hold (a line break,
// or both quote characters), ENAMETOOLONG for one too long.
int32_t kti_create_wcache_proj(const char *project_path, const char *raw_file,
                               const char *cache_file) noexcept;

// The mirror of kti_create_wcache_proj: raw_file and cache_file of the "cache_wfile" project
// at project_path, byte for byte as they were written (no variable is expanded). 0, or -1 with
// errno set (a project that does not load, of another type, or values that do not fit).
int32_t kti_read_wcache_proj(const char *project_path, char *raw_file, size_t raw_size,
                             char *cache_file, size_t cache_size) noexcept;

// Memory-mode limit in bytes per handle (0 restores the default).
void kti_set_mem_cache_limit(uint64_t bytes) noexcept;
uint64_t kti_get_mem_cache_limit() noexcept;

// The device string for logs: password and secret query values (the cipher key) masked.
// Returns out.
char *kti_mask_secret(const char *text, char *out, size_t size) noexcept;
