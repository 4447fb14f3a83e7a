// Positions of a handle, relative to its volume start.
#include <cstdint>

#include "libblock/bd_internal.h"
#include "libblock/block.h"

int32_t bd_set_offset(bd_dev *dev, int64_t off) noexcept {
    BD_CHECK(dev, -1);
    // Refuses any offset whose absolute value, off plus vol_start, would pass INT64_MAX. With
    // vol_start 4096 the largest offset is INT64_MAX-4096.
    if (off < 0 || static_cast<uint64_t>(off) > static_cast<uint64_t>(INT64_MAX) - dev->vol_start) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    uint64_t abs = static_cast<uint64_t>(off) + dev->vol_start;
    // Only a seekable device's driver is told. If it fails, dev->offset keeps its old value.
    if (dev->seekable) {
        int r = dev->drv->bdrv_ioctl(dev, dev->priv, BD_IOCTL_SET_OFFSET, &abs, sizeof abs);
        if (r < 0) return r;
    }
    dev->offset = abs - dev->vol_start;
    return 0;
}

int64_t bd_seek2(bd_dev *dev, int64_t off, int32_t whence) noexcept {
    BD_CHECK(dev, -1);
    auto invalid = [dev]() -> int64_t {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    };
    // An off of -1 is refused. whence 0, 1 and 2 count from the start, the current position and
    // the end.
    if (off == -1 || whence < 0 || whence > 2) return invalid();
    int64_t base = 0;
    if (whence == 1) {
        base = bd_tell(dev);
        if (base < 0) return -1;
    } else if (whence == 2) {
        // The end is the window's size, else the device's size past vol_start, or 0 when the start
        // lies beyond the device.
        uint64_t end = dev->vol_size
                           ? dev->vol_size
                           : (dev->size > dev->vol_start ? dev->size - dev->vol_start : 0);
        if (end > static_cast<uint64_t>(INT64_MAX)) return invalid();
        base = static_cast<int64_t>(end);
    }
    if ((off > 0 && base > INT64_MAX - off) || (off < 0 && base < INT64_MIN - off))
        return invalid();
    int64_t target = base + off;
    // Inside a window a target past its end is refused. Without a window, a target past the
    // device's end is allowed.
    if (target < 0 || (dev->vol_size && static_cast<uint64_t>(target) > dev->vol_size))
        return invalid();
    if (bd_set_offset(dev, target) < 0) return -1;
    return target;
}
