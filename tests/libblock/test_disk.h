// A disk-like driver over memory for the block layer's tests: it takes strings beginning
// "testdisk://", reports the kind, sector size and seekability the test sets, and records
// every call it gets, so tests can check the pieces the layer asks for.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_dev.h"
#include "libblock/block.h"

namespace test_disk {

struct call {
    char op; // 'r' read, 'w' write
    int64_t off;
    uint32_t len;
};

struct state {
    std::vector<uint8_t> data;
    uint32_t kind = BD_KIND_DISK;
    uint32_t sector_size = 512;
    bool seekable = false;
    uint64_t pos = 0; // the driver's own position when seekable
    std::vector<call> calls;
    std::string opened_str; // the string the driver was opened with
    uint32_t opened_flags = 0;
    int fail_after = -1;  // calls to serve before failing every later one (-1: never)
    int short_after = -1; // calls to serve before answering short
    verr fail_code = -35; // status a failing call leaves in the handle's record
    uint32_t zmethod = 0; // compression method answered by ioctl 13
};

inline state &st() {
    static state s;
    return s;
}

inline bool consume(bd_dev *dev, int32_t *short_len, uint32_t len) {
    state &s = st();
    if (s.fail_after == 0) {
        VERR_SET(&dev->errp, s.fail_code, "test disk failure");
        return false;
    }
    if (s.fail_after > 0) s.fail_after--;
    *short_len = static_cast<int32_t>(len);
    if (s.short_after == 0) *short_len = static_cast<int32_t>(len / 2);
    if (s.short_after > 0) s.short_after--;
    return true;
}

inline int probe(const char *str, uint32_t, void *) {
    return strncmp(str, "testdisk://", 11) == 0 ? 0 : 1;
}

inline void *open(const char *str, bdrv_open_args *a) {
    state &s = st();
    s.opened_str = str;
    s.opened_flags = a->flags;
    a->dev->size = s.data.size();
    a->dev->kind = s.kind;
    if (a->dev->sector_size == 0) a->dev->sector_size = s.sector_size;
    a->dev->seekable = s.seekable ? 1 : 0;
    return &s;
}

inline int close(void *) {
    return 0;
}

inline int32_t read(bd_dev *dev, void *, int64_t off, void *buf, uint32_t len) {
    state &s = st();
    if (off == -1) off = static_cast<int64_t>(s.pos);
    s.calls.push_back({'r', off, len});
    int32_t n;
    if (!consume(dev, &n, len)) return -1;
    if (off < 0 || static_cast<uint64_t>(off) >= s.data.size()) return 0;
    uint64_t avail = s.data.size() - static_cast<uint64_t>(off);
    if (static_cast<uint64_t>(n) > avail) n = static_cast<int32_t>(avail);
    memcpy(buf, s.data.data() + off, static_cast<size_t>(n));
    if (s.seekable) s.pos = static_cast<uint64_t>(off) + static_cast<uint32_t>(n);
    return n;
}

inline int32_t write(bd_dev *dev, void *, int64_t off, const void *buf, uint32_t len) {
    state &s = st();
    if (off == -1) off = static_cast<int64_t>(s.pos);
    s.calls.push_back({'w', off, len});
    int32_t n;
    if (!consume(dev, &n, len)) return -1;
    if (off < 0 || static_cast<uint64_t>(off) >= s.data.size()) return 0;
    uint64_t avail = s.data.size() - static_cast<uint64_t>(off);
    if (static_cast<uint64_t>(n) > avail) n = static_cast<int32_t>(avail);
    memcpy(s.data.data() + off, buf, static_cast<size_t>(n));
    if (s.seekable) s.pos = static_cast<uint64_t>(off) + static_cast<uint32_t>(n);
    return n;
}

inline int64_t size(bd_dev *, void *) {
    return static_cast<int64_t>(st().data.size());
}

inline int ioctl(bd_dev *dev, void *, uint32_t code, void *arg, uint32_t len) {
    state &s = st();
    switch (code) {
    case BD_IOCTL_SET_OFFSET:
        s.pos = *static_cast<uint64_t *>(arg);
        return 0;
    case BD_IOCTL_SEEK: {
        auto *p = static_cast<bd_seek_param *>(arg);
        uint64_t base = p->whence == 0 ? 0 : p->whence == 1 ? s.pos : s.data.size();
        s.pos = base + p->offset;
        p->result = s.pos;
        return 0;
    }
    case BD_IOCTL_DEV_INFO: {
        auto *i = static_cast<bd_dev_info *>(arg);
        i->kind = s.kind;
        i->size = s.data.size();
        i->pos = s.pos;
        i->sector_size = s.sector_size;
        snprintf(i->text, sizeof i->text, "bd_type=testdisk; info = memory disk ");
        return 0;
    }
    case BD_IOCTL_SET_LENGTH:
        s.data.resize(*static_cast<uint64_t *>(arg));
        return 0;
    case BD_IOCTL_SYNC:
        return 0;
    case BD_IOCTL_GET_ZMETHOD:
        *static_cast<uint32_t *>(arg) = s.zmethod;
        return 0;
    default:
        VERR_SET(&dev->errp, BD_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

inline bdrv *drv() {
    static bdrv d{
        .type = 100,
        .priv = nullptr,
        .name = "testdisk",
        .exts = nullptr,
        .open_modes = 0,
        .bdrv_probe = probe,
        .bdrv_open = open,
        .bdrv_close = close,
        .bdrv_read = read,
        .bdrv_readz = nullptr,
        .bdrv_write = write,
        .bdrv_writez = nullptr,
        .bdrv_size = size,
        .bdrv_ioctl = ioctl,
    };
    return &d;
}

// Resets the disk to size bytes of a known pattern and registers the driver (again after a
// test ended the block layer; a driver already listed stays listed once).
inline void reset(size_t size, uint32_t sector_size = 512, uint32_t kind = BD_KIND_DISK,
                  bool seekable = false) {
    bd_init();
    bd_add_plugin_drv(drv());
    state &s = st();
    s = state();
    s.data.resize(size);
    for (size_t i = 0; i < size; i++)
        s.data[i] = static_cast<uint8_t>((i * 131 + i / 512 * 7 + 1) & 0xFF);
    s.sector_size = sector_size;
    s.kind = kind;
    s.seekable = seekable;
}

} // namespace test_disk
