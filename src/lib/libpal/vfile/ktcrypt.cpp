// The virtual files' cipher hook: an upper layer installs its open, close and apply calls at
// start, and a handle given a cipher runs its data through them.

#include <atomic>

#include "libpal/vfile/ktfile_imp.h"

namespace {

// Installed once at start-up when a cipher is available; read by every handle.
std::atomic<ktfile_crypt_open_fn> g_open{nullptr};
std::atomic<ktfile_crypt_close_fn> g_close{nullptr};
std::atomic<ktfile_crypt_apply_fn> g_apply{nullptr};

} // namespace

void ktfile_set_crypt_func(ktfile_crypt_open_fn _o, ktfile_crypt_close_fn _c,
                           ktfile_crypt_apply_fn _d) noexcept {
    pl_assert_msg(_o != nullptr, "_o!=NULL");
    pl_assert_msg(_c != nullptr, "_c!=NULL");
    pl_assert_msg(_d != nullptr, "_d!=NULL");
    g_close = _c;
    g_apply = _d;
    g_open = _o;
}

bool kt_crypt_installed() noexcept {
    return g_open.load() != nullptr;
}

void *kt_crypt_open(const char *alg, const char *key) noexcept {
    ktfile_crypt_open_fn o = g_open.load();
    return o ? o(alg ? alg : "", key) : nullptr;
}

void kt_crypt_close(void *ctx) noexcept {
    ktfile_crypt_close_fn c = g_close.load();
    if (ctx && c) c(ctx);
}

int32_t kt_crypt_apply(void *ctx, int32_t dir, void *data, size_t len, int64_t pos) noexcept {
    ktfile_crypt_apply_fn d = g_apply.load();
    return d ? d(ctx, dir, data, len, pos) : -1;
}

int32_t ktfile_crypt_open(ktfile *f, const char *alg, const char *key) noexcept {
    if (!kt_crypt_installed() || !key || !*key) return -1;
    void *ctx = kt_crypt_open(alg, key);
    if (!ctx) return -1;
    kt_lock lock(f);
    // Data already buffered was read or is to be written in the clear.
    kt_flush_unlock(f);
    kt_crypt_close(f->crypt_ctx);
    f->crypt_ctx = ctx;
    return 0;
}
