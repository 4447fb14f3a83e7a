// The AFF4 driver's calls: the AFF4 library is loaded once with dlopen and its entry points
// resolved, then each open image is one library handle read by offset.

#include "libblock/smif_judge.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libblock/bd_aff4.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libblock/bd_internal.h"
#include "libblock/bd_path_ext.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/posix/os_dl.h"
#include "libpal/string/str_path.h"
#include "libpal/utils/url_parser.h"

namespace {

const char *const kAff4Tag = "block2";
constexpr const char AFF4_EXT[] = ".aff4";

// The library, loaded once for the process.
struct aff4_lib {
    // Lets load run at most once per process; when it fails, ok stays false and later calls return
    // -1 without trying again.
    std::once_flag once;
    bool ok = false;
    void *dl = nullptr;
    AFF4_open_fn open = nullptr;
    AFF4_close_fn close = nullptr;
    AFF4_object_size_fn object_size = nullptr;
    AFF4_read_fn read = nullptr;
};

// A function-local static, so it is constructed on first use and every caller shares the same
// loaded state.
aff4_lib &lib() {
    static aff4_lib l;
    return l;
}

template <typename Fn> bool resolve(void *dl, Fn *slot, const char *name) {
    *slot = reinterpret_cast<Fn>(os_dlsym(dl, name));
    if (*slot) return true;
    log_err(kAff4Tag, "os_dlsym %s failed\n", name);
    return false;
}

// The steps run in order: log the version, call AFF4_init, then resolve the four entry points the
// driver uses. Any failure returns false with dl still open, and libaff4_init closes it.
bool load(aff4_lib &l) {
    l.dl = os_dlopen(AFF4_LIB_NAME);
    if (!l.dl) {
        const char *why = os_dlerror();
        log_err(kAff4Tag, "os_dlopen2 %s error: %s\n", AFF4_LIB_NAME, why ? why : "");
        return false;
    }
    AFF4_version_fn version = nullptr;
    if (!resolve(l.dl, &version, "AFF4_version")) return false;
    // A null version string is logged as empty.
    const char *v = version();
    log_dbg(kAff4Tag, "aff4_version=[%s]\n", v ? v : "");
    AFF4_init_fn init = nullptr;
    if (!resolve(l.dl, &init, "AFF4_init")) return false;
    init();
    return resolve(l.dl, &l.open, "AFF4_open") && resolve(l.dl, &l.close, "AFF4_close") &&
           resolve(l.dl, &l.object_size, "AFF4_object_size") && resolve(l.dl, &l.read, "AFF4_read");
}

// One open image.
struct aff4_priv {
    int h;
};

// Only BD_ERR_NOT_SUPPORTED is passed back as the code itself; every other code becomes -1.
int aff4_fail(bd_dev *dev, verr code) {
    BD_ERR(dev, code, "%s", verr2str(code));
    return code == BD_ERR_NOT_SUPPORTED ? code : -1;
}

// A failed library call: the status of errno with its system text.
int fail_errno(bd_dev *dev, int eno) {
    // A failure that left errno at 0 is reported as EIO, so an error is never recorded as success.
    if (eno <= 0) eno = EIO;
    BD_ERR(dev, os_verr_get(eno), "%s", os_errno_msg(eno));
    return -1;
}

bdrv g_aff4_drv;

} // namespace

int32_t libaff4_init() noexcept {
    aff4_lib &l = lib();
    // If the run does not finish, ran is false and the result is -1 even if ok was set.
    bool ran = nothrow_run([&l] {
        std::call_once(l.once, [&l] {
            l.ok = load(l);
            if (l.ok) {
                log_dbg(kAff4Tag, "<==\n");
            } else if (l.dl) {
                os_dlclose(l.dl);
                l.dl = nullptr;
            }
        });
    });
    return ran && l.ok ? 0 : -1;
}

int bdrv_aff4_probe(const char *str, uint32_t flags, void *priv) noexcept {
    return bd_local_path_has_ext(str, AFF4_EXT) ? 0 : -1;
}

void *bdrv_aff4_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    log_dbg(kAff4Tag, "==>\n");
    // Any write or read-write request is refused before the library is loaded.
    if (args->flags & (OS_O_WO | OS_O_RW)) {
        BD_ERR(dev, BD_ERR_WRITE_PROTECT, "Only read-only operations are supported");
        return nullptr;
    }
    if (libaff4_init() != 0) {
        BD_ERR(dev, BD_ERR_GENERAL, "libaff4 init failed\n");
        return nullptr;
    }
    char path[URL_BUF_SIZE];
    // A null string, a URL without a path, or an empty path is rejected as an invalid parameter.
    if (!str || url_get_path(str, path, sizeof path) != 0 || !path[0]) {
        aff4_fail(dev, BD_ERR_INVALID_PARAM);
        return nullptr;
    }
    // The judge and the library both see the cleaned path.
    path_clean(path);
    // The library opens the image itself: for a client it meets the judge first.
    if (os_peer_files_active() && smif_judge_name(path, &dev->errp) != 0) return nullptr;
    auto *p = new (std::nothrow) aff4_priv{};
    if (!p) {
        aff4_fail(dev, BD_ERR_NO_MEMORY);
        return nullptr;
    }
    const aff4_lib &l = lib();
    // errno is cleared first so that a value left over from earlier is not blamed on open. It is
    // saved before the log call, which could change it.
    errno = 0;
    p->h = l.open(path);
    const int eno = errno;
    log_dbg(kAff4Tag, "open [%s] h=%d errno=%d\n", path, p->h, eno);
    if (p->h < 0) {
        delete p;
        fail_errno(dev, eno);
        return nullptr;
    }
    // The size is read once here. Read and size calls later use this cached value.
    dev->size = l.object_size(p->h);
    dev->kind = BD_KIND_BDEV;
    return p;
}

int bdrv_aff4_close(void *priv) noexcept {
    auto *p = static_cast<aff4_priv *>(priv);
    // A null handle returns -1 and touches nothing.
    if (!p) return -1;
    lib().close(p->h);
    delete p;
    return 0;
}

int32_t bdrv_aff4_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    auto *p = static_cast<aff4_priv *>(priv);
    if (off < 0) return aff4_fail(dev, BD_ERR_INVALID_PARAM);
    if (static_cast<uint64_t>(off) >= dev->size) return 0;
    // Example: with size 1000, off 990 and len 4096, n is 10; an off of 1000 or more already
    // returned 0 above. INT_MAX bounds n because the library takes an int length.
    const uint64_t n = std::min<uint64_t>({len, dev->size - static_cast<uint64_t>(off), INT_MAX});
    if (n == 0) return 0;
    errno = 0;
    int r = lib().read(p->h, static_cast<uint64_t>(off), buf, static_cast<int>(n));
    if (r < 0) return fail_errno(dev, errno);
    // The result is capped at n, so a library that reports more than it was asked for never
    // exceeds the caller's request.
    return std::min(r, static_cast<int>(n));
}

int64_t bdrv_aff4_size(bd_dev *dev, void *priv) noexcept {
    return static_cast<int64_t>(dev->size);
}

int bdrv_aff4_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    // g_aff4_drv.name is set only once bdrv_aff4_get has run.
    return bd_plain_drv_ioctl(dev, code, arg, len, g_aff4_drv.name, true);
}

bdrv *bdrv_aff4_get() noexcept {
    // The static is rebuilt on every call, and each call returns the same address.
    g_aff4_drv = bdrv{
        .type = BDRV_TYPE_AFF4,
        .name = "aff4",
        .bdrv_probe = bdrv_aff4_probe,
        .bdrv_open = bdrv_aff4_open,
        .bdrv_close = bdrv_aff4_close,
        .bdrv_read = bdrv_aff4_read,
        .bdrv_size = bdrv_aff4_size,
        .bdrv_ioctl = bdrv_aff4_ioctl,
    };
    return &g_aff4_drv;
}

// The exit hook is null, so nothing in this file unloads the library.
const bd_builtin_driver bd_builtin_aff4 = {bdrv_aff4_get, nullptr, BD_ROLE_NONE};
