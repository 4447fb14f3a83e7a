// Internal to the buffered file layer: shared state and the unlocked steps its calls are
// built from. Not for use outside src/lib/libpal/vfile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/env/os_mutex.h"
#include "libpal/os/pl_assert.h"
#include "libpal/vfile/ktfile.h"

// Bytes before the buffer that take characters pushed back by ktungetc.
enum : size_t { KT_UNGET_SIZE = 8 };

// Holds the handle's mutex for a whole call; a NULL or stale handle stops the process.
class kt_lock {
  public:
    explicit kt_lock(ktfile *f) noexcept : f_(f) {
        pl_assert_msg(f != nullptr, "f!=NULL");
        pl_assert_msg(f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
        mutex_lock(f->mx);
    }
    ~kt_lock() { mutex_unlock(f_->mx); }
    kt_lock(const kt_lock &) = delete;
    kt_lock &operator=(const kt_lock &) = delete;

  private:
    ktfile *f_;
};

// Built-in drivers.
extern const ktfile_drv kt_drv_file;
extern const ktfile_drv kt_drv_str;
extern const ktfile_drv kt_drv_tmp;
extern const ktfile_drv kt_drv_mem;
extern const ktfile_drv kt_drv_cmd;
extern const ktfile_drv kt_drv_fd;

// Process-wide settings (ktfile_comm.cpp).
extern std::atomic<size_t> g_kt_bsize;
extern std::atomic<const ktfile_drv *> g_kt_default_drv;
extern std::atomic<const ktfile_drv *> g_kt_vfs_drv;
extern std::atomic<bool> g_kt_started;

// Cipher hooks (ktcrypt.cpp).
bool kt_crypt_installed() noexcept;
void *kt_crypt_open(const char *alg, const char *key) noexcept;
void kt_crypt_close(void *ctx) noexcept;
int32_t kt_crypt_apply(void *ctx, int32_t dir, void *data, size_t len, int64_t pos) noexcept;

// Handle steps; the caller holds the handle's lock.
ktfile *kt_handle_new(const ktfile_drv *drv, void *h, uint32_t hflags, int32_t close_drv,
                      int32_t code_page) noexcept;
void kt_handle_free(ktfile *f) noexcept; // mutex and block; the driver handle is not touched
int32_t kt_flush_write(ktfile *f) noexcept;
int32_t kt_give_back_read(ktfile *f) noexcept;
int32_t kt_flush_unlock(ktfile *f) noexcept;
size_t kt_write_unlock(ktfile *f, const void *data, size_t len) noexcept;
int32_t kt_getc_unlock(ktfile *f) noexcept;
int64_t kt_fill(ktfile *f) noexcept;
void kt_bom_probe(ktfile *f) noexcept;
// Driver position of the next byte the driver would read or write, -1 when unknown.
int64_t kt_drv_pos(ktfile *f) noexcept;
