// Extended attributes in the "user." name space, always on the path itself (a symbolic link is
// not followed), and the file kind ("xattr") that reads or writes one attribute value.
#pragma once

#include <cstdint>

#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_file.h"

// Name spaces of os_xattr_list_ns.
enum : int32_t {
    OS_XATTR_NS_USER = 1,
    OS_XATTR_NS_SYSTEM = 2,
};

// The kind's handle.
struct os_xattr_file {
    char *path;
    char *name;
    uint32_t pos;
    mem_buf *value; // the value read at open; none when opened for writing
};

extern const os_file_ops g_os_file_xattr_ops;

// With no buffer or len 0: the value's size. Otherwise the value's length, or -1 (ERANGE when
// it is longer than len).
int32_t os_xattr_get(const char *path, const char *name, void *buf, uint32_t len) noexcept;
int32_t os_xattr_set(const char *path, const char *name, const void *data, uint32_t len) noexcept;
int32_t os_xattr_del(const char *path, const char *name) noexcept;
// NUL-terminated names of the name space (prefix removed); the byte length, or with no buffer
// the system's size answer (an upper bound).
int32_t os_xattr_list_ns(const char *path, int32_t ns, char *buf, uint32_t len) noexcept;
int32_t os_xattr_list(const char *path, char *buf, uint32_t len) noexcept;
