// A disk plug-in for the block layer's tests: a memory device named "<name>://<size>".
// Compile definitions make its variants: STUB_NAME, STUB_FIXED (fixed size), STUB_NO_SYNC,
// STUB_NO_FIXED_ENTRY (an entry point missing), STUB_HOST_SIZE (the host record size it
// needs), STUB_TAKES_ALL (its probe takes every string).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libblock/bd_plug_abi.h"

#ifndef STUB_NAME
#define STUB_NAME "stubplug"
#endif
#ifndef STUB_FIXED
#define STUB_FIXED 0
#endif
#ifndef STUB_HOST_SIZE
#define STUB_HOST_SIZE KT_DISK_PLUG_HOST_SIZE
#endif

namespace {

// Unexplained mode mask, returned unchanged by kt_disk_plug_support_open.
constexpr uint32_t STUB_OPEN_MODES = 0x5;
// Level passed to the host's log callback by kt_disk_plug_init.
constexpr uint32_t LOG_DEBUG = 7;

std::atomic<int> g_inits{0};
// Zero means no failure; while a test keeps it nonzero, every pread, pwrite and sync fails and
// copies this value into the handle's last_errno.
std::atomic<int> g_fail_eno{0};
kt_disk_plug_log_fn g_log = nullptr;
// Null-terminated so the host can walk the list without a count.
const char *const kExts[] = {"stub", "stb", nullptr};

struct stub_dev {
    std::string data;
    // Set only by failing() or by a write that would grow a fixed-size device (ENOSPC); it is
    // never cleared back to 0.
    int32_t last_errno = 0;
};

stub_dev *dev_of(void *h) {
    return static_cast<stub_dev *>(h);
}

// A failure asked for by the test: recorded as the handle's last errno.
bool failing(stub_dev *d) {
    int eno = g_fail_eno.load();
    if (!eno) return false;
    d->last_errno = eno;
    return true;
}

} // namespace

extern "C" {

// Controls for the tests, reached through dlsym.
int stub_init_count(void) {
    return g_inits.load();
}
// Passing 0 turns injected failures off again.
void stub_set_fail(int eno) {
    g_fail_eno.store(eno);
}

const char *kt_disk_plug_name(void) {
    return STUB_NAME;
}
const char *kt_disk_plug_version(void) {
    return "1.0";
}
const char *const *kt_disk_plug_support_exts(void) {
    return kExts;
}
uint32_t kt_disk_plug_support_open(void) {
    return STUB_OPEN_MODES;
}
int32_t kt_disk_plug_init(const kt_disk_plug_host *host) {
    // A null host, or one whose size is below STUB_HOST_SIZE, is refused before anything is
    // stored, so g_log and the init count stay untouched; g_log is set before the call below uses
    // it.
    if (!host || host->size < STUB_HOST_SIZE) return -1;
    g_log = host->log;
    g_inits++;
    g_log(LOG_DEBUG, "stub", __FILE__, __LINE__, __func__, 0, "stub init host size=%u\n",
          host->size);
    return 0;
}
int32_t kt_disk_plug_probe(const char *str) {
#ifdef STUB_TAKES_ALL
    return 0;
#else
    const char prefix[] = STUB_NAME "://";
    return strncmp(str, prefix, sizeof prefix - 1) == 0 ? 0 : -1;
#endif
}
void *kt_disk_plug_open(const char *str, uint32_t flags, char *err) {
    // A string holding "fail" anywhere is refused, and the reason is written into the caller's err
    // buffer of KT_DISK_PLUG_ERR_SIZE bytes.
    if (strstr(str, "fail")) {
        snprintf(err, KT_DISK_PLUG_ERR_SIZE, "stub refuses [%s]", str);
        return nullptr;
    }
    const char *p = strstr(str, "://");
    // The size is the decimal text after "://". With no "://" or no digits it is 0, which gives an
    // empty device.
    unsigned long long size = p ? strtoull(p + 3, nullptr, 10) : 0;
    auto *d = new stub_dev;
    d->data.resize(size);
    for (size_t i = 0; i < size; i++)
        d->data[i] = static_cast<char>('a' + i % 26);
    return d;
}
int32_t kt_disk_plug_close(void *h) {
    delete dev_of(h);
    return 0;
}
int32_t kt_disk_plug_last_errno(void *h) {
    return dev_of(h)->last_errno;
}
uint64_t kt_disk_plug_fsize(void *h) {
    return dev_of(h)->data.size();
}
uint32_t kt_disk_plug_sector_size(void *h) {
    return 512;
}
#ifndef STUB_NO_FIXED_ENTRY
int32_t kt_disk_plug_is_fixed_size(void *h) {
    return STUB_FIXED;
}
#endif
int64_t kt_disk_plug_pread(void *h, void *buf, size_t len, uint64_t off) {
    stub_dev *d = dev_of(h);
    if (failing(d)) return -1;
    // Reading at or past the end returns 0 bytes, not an error.
    if (off >= d->data.size()) return 0;
    // Clamped to what remains, for example size 30, off 25, len 10 copies 5.
    size_t n = len < d->data.size() - off ? len : d->data.size() - off;
    memcpy(buf, d->data.data() + off, n);
    return static_cast<int64_t>(n);
}
int64_t kt_disk_plug_pwrite(void *h, const void *buf, size_t len, uint64_t off) {
    stub_dev *d = dev_of(h);
    if (failing(d)) return -1;
    // Growing pads any gap with zero bytes, unless the build is fixed-size, which refuses the
    // write with ENOSPC.
    if (d->data.size() < off + len) {
        if (STUB_FIXED) {
            d->last_errno = ENOSPC;
            return -1;
        }
        d->data.resize(off + len);
    }
    memcpy(d->data.data() + off, buf, len);
    return static_cast<int64_t>(len);
}
#ifndef STUB_NO_SYNC
int32_t kt_disk_plug_sync(void *h) {
    // Fails only while a failure is injected; nothing is buffered to flush.
    return failing(dev_of(h)) ? -1 : 0;
}
#endif

} // extern "C"
