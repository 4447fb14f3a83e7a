// A file layer that counts reads: files whose path holds kCountedMark are local files whose
// pread and preadv calls are counted, so that a test can bound the reads a library makes
// without tracing the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_local_file.h"

namespace test_util {

inline constexpr const char *kCountedMark = "counted.";

// Reads of counted files since the program started.
inline std::atomic<uint64_t> g_counted_reads{0};

inline int32_t counted_pread(os_fh h, void *buf, uint32_t len, int64_t off) {
    g_counted_reads++;
    return g_os_file_local_ops.pread(h, buf, len, off);
}

inline int32_t counted_preadv(os_fh h, const os_iovec *list, int32_t n, int64_t off) {
    g_counted_reads++;
    return g_os_file_local_ops.preadv(h, list, n, off);
}

inline os_file_ops *counted_find(const char *path) {
    static os_file_ops ops = [] {
        os_file_ops o = g_os_file_local_ops;
        o.name = "counted";
        o.pread = counted_pread;
        o.preadv = counted_preadv;
        return o;
    }();
    return strstr(path, kCountedMark) ? &ops : nullptr;
}

// Puts the layer in front of the local files once per program; false when the file layer has
// no room for another kind.
inline bool counted_reads_on() {
    static os_file_probe probe{"counted", counted_find};
    static const bool on = os_file_register_probe(&probe) == 0;
    return on;
}

} // namespace test_util
