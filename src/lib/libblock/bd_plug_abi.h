/* The interface of disk plug-ins: shared objects the block layer loads at run time (x86_64).
 * A plug-in exports the entry points below with C linkage; the host resolves them by name.
 * This header is all a plug-in needs: it names no symbol of the host. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's log entry: (flags, module tag, file, line, function, a word the host ignores,
 * format, ...). The low byte of flags is the level (3 error, 4 warning, 6 info, 7 debug). */
typedef void (*kt_disk_plug_log_fn)(uint32_t flags, const char *tag, const char *file, int32_t line,
                                    const char *func, int32_t eno, const char *fmt, ...);

/* Handed to kt_disk_plug_init. size is the record's size as the host built it (its first
 * word): a plug-in reads only the fields that fit in it and refuses, with a non-zero result,
 * a record too small for what it needs. Fields are only ever added at the end. */
struct kt_disk_plug_host {
    uint32_t size;
    uint32_t reserved; /* 0 */
    kt_disk_plug_log_fn log;
};
#define KT_DISK_PLUG_HOST_SIZE 16
#ifdef __cplusplus
static_assert(sizeof(kt_disk_plug_host) == KT_DISK_PLUG_HOST_SIZE &&
                  offsetof(kt_disk_plug_host, size) == 0 && offsetof(kt_disk_plug_host, log) == 8,
              "kt_disk_plug_host layout (x86_64)");
#endif

/* Size of the error text buffer handed to kt_disk_plug_open. */
#define KT_DISK_PLUG_ERR_SIZE 4096

/* The plug-in's name (a text that lives as long as the plug-in is loaded). */
typedef const char *(*kt_disk_plug_name_fn)(void);
/* The plug-in's version text (resolved by the host, not called). */
typedef const char *(*kt_disk_plug_version_fn)(void);
/* NULL-terminated list of the file-name extensions it serves, or NULL; stored, not read. */
typedef const char *const *(*kt_disk_plug_support_exts_fn)(void);
/* The open modes it accepts; stored, not read. */
typedef uint32_t (*kt_disk_plug_support_open_fn)(void);
/* Called once, when the plug-in is loaded; a non-zero result fails the load. */
typedef int32_t (*kt_disk_plug_init_fn)(const struct kt_disk_plug_host *host);
/* 0 when the plug-in takes the device string. */
typedef int32_t (*kt_disk_plug_probe_fn)(const char *str);
/* A handle, or NULL with a text in err (KT_DISK_PLUG_ERR_SIZE bytes). flags: the open flags
 * (read-only 0x1, write-only 0x2, read-write 0x4, ...). */
typedef void *(*kt_disk_plug_open_fn)(const char *str, uint32_t flags, char *err);
typedef int32_t (*kt_disk_plug_close_fn)(void *h);
/* The Linux errno of the handle's last failure. */
typedef int32_t (*kt_disk_plug_last_errno_fn)(void *h);
typedef uint64_t (*kt_disk_plug_fsize_fn)(void *h);
typedef uint32_t (*kt_disk_plug_sector_size_fn)(void *h);
/* Non-zero for a device of fixed size; 0 for one that grows when written past its end. */
typedef int32_t (*kt_disk_plug_is_fixed_size_fn)(void *h);
/* The count moved, or a negative value on failure (then kt_disk_plug_last_errno tells why). */
typedef int64_t (*kt_disk_plug_pread_fn)(void *h, void *buf, size_t len, uint64_t off);
typedef int64_t (*kt_disk_plug_pwrite_fn)(void *h, const void *buf, size_t len, uint64_t off);
/* Optional: negative on failure. */
typedef int32_t (*kt_disk_plug_sync_fn)(void *h);

#ifdef __cplusplus
}
#endif
