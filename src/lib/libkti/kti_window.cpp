// The "window" back-end of write-cache projects: the project opened again through the block
// layer with the partition or start offset its device string recorded; each slot forwards to
// that handle.

#include "libkti/kti_window.h"

#include <iterator>
#include <memory>
#include <new>

#include "libblock/block.h"
#include "libkti/libkti.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_query.h"

namespace {

const char *const kWindowTag = "kti";
// The keys that lay a window over a device (the block layer reads them at every open).
const char *const kWindowKeys[] = {"vol_idx", "sector_offset"};
// Longest window value kept: the block layer reads longer ones as 0.
constexpr int32_t kValueSize = 64;

struct window {
    bd_dev *dev = nullptr;
    verr_info *errp = nullptr; // the kti device's own record
    ~window() {
        if (dev) bd_close(dev);
    }
};

window *win(void *h) {
    return static_cast<window *>(h);
}

// A failure of the windowed handle is the kti device's failure.
template <typename T> T forward(window *w, T r) {
    if (r < 0) verr_info_copy(w->errp, &w->dev->errp);
    return r;
}

// Windows are opened by kti_window_open (they need the project's name), never through this
// slot.
void *window_open_op(const void *) {
    return nullptr;
}
int32_t window_close_op(void *h) {
    delete win(h);
    return 0;
}
uint64_t window_size_op(void *h) {
    int64_t n = bd_size(win(h)->dev);
    return n < 0 ? 0 : (uint64_t)n;
}
uint32_t window_sector_size_op(void *h) {
    return win(h)->dev->sector_size;
}
int64_t window_pread_op(void *h, void *buf, size_t len, uint64_t off) {
    window *w = win(h);
    return forward<int64_t>(w, bd_pread(w->dev, buf, (uint32_t)len, (int64_t)off));
}
int64_t window_pwrite_op(void *h, const void *buf, size_t len, uint64_t off) {
    window *w = win(h);
    return forward<int64_t>(w, bd_pwrite(w->dev, buf, (uint32_t)len, (int64_t)off));
}
int32_t window_sync_op(void *h) {
    window *w = win(h);
    return forward<int32_t>(w, bd_sync(w->dev));
}

const kti_backend_ops g_window_ops = {
    .name = "window",
    .open = window_open_op,
    .close = window_close_op,
    .info = nullptr,
    .size = window_size_op,
    .sector_size = window_sector_size_op,
    .pread = window_pread_op,
    .pwrite = window_pwrite_op,
    .sync = window_sync_op,
    .dev_id = nullptr,
};

} // namespace

bool kti_window_recorded(const char *name, const char *raw_file) noexcept {
    bool recorded = false, named = false;
    for (const char *key : kWindowKeys) {
        recorded = recorded || url_has_query2(raw_file, key);
        named = named || url_has_query2(name, key);
    }
    return recorded && !named;
}

const kti_backend_ops *kti_window_backend() noexcept {
    return &g_window_ops;
}

void *kti_window_open(const char *name, const char *raw_file, uint32_t oflag, uintptr_t user,
                      verr_info *errp) noexcept {
    std::unique_ptr<window> w(new (std::nothrow) window);
    std::unique_ptr<char[]> url(new (std::nothrow) char[KTI_NAME_SIZE]);
    if (!w || !url) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    w->errp = errp;
    // The name with both keys, which the block layer reads as it read them for the name that
    // made the cache (a key that was not recorded, or is empty, reads as 0), and which open
    // this project over its whole cache when it is reached again. The cipher stays with the
    // kti device itself, which deciphers what the window reads.
    char values[std::size(kWindowKeys)][kValueSize];
    bool fits = str_safecopy(url.get(), KTI_NAME_SIZE, name) == 0 &&
                url_del_query(url.get(), "alg") == 0 && url_del_query(url.get(), "key") == 0;
    for (size_t i = 0; fits && i < std::size(kWindowKeys); i++) {
        url_get_query_str(raw_file, kWindowKeys[i], "0", values[i], kValueSize);
        if (!values[i][0]) str_safecopy2(values[i], kValueSize, "0");
        fits = url_set_query_esc(url.get(), kWindowKeys[i], values[i], URL_QUERY_SET_ALWAYS) == 0;
    }
    if (!fits) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "the project's window does not fit its name");
        return nullptr;
    }
    log_dbg(kWindowTag, "window vol_idx=[%s] sector_offset=[%s]\n", values[0], values[1]);
    verr_info err{};
    w->dev = bd_open2s(url.get(), oflag | OS_O_BDEV, user, &err);
    if (!w->dev) {
        VERR_SET(errp, err.code ? err.code : VERR_INVALID_PARAMETER,
                 "the project's window vol_idx=%s sector_offset=%s: %s", values[0], values[1],
                 verr_info_str(&err));
        return nullptr;
    }
    return w.release();
}
