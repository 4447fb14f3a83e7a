// Buffered stdio-like files over pluggable drivers: local files, temporary files, memory,
// strings, command output and descriptors. Every call holds the handle's mutex, so one handle
// may be shared between threads.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct mutex;
struct sync_array;

enum : uint32_t { VFILE_MAGIC = 0x5646494C };

// Handle flags.
enum : uint32_t {
    KTF_WRONLY = 0x2,
    KTF_RDONLY = 0x4, // neither 0x2 nor 0x4: read and write
    KTF_APPEND = 0x8,
    KTF_BINARY = 0x10, // no text handling
    KTF_EOF = 0x100,
    KTF_ERR = 0x200,
    KTF_VOL = 0x800, // opened through a numbered volume
};

// Driver ids of the built-in table.
enum : int32_t {
    KTFILE_DRV_FILE = 0,
    KTFILE_DRV_STR = 1,
    KTFILE_DRV_TMP = 2,
    KTFILE_DRV_MEM = 3,
    KTFILE_DRV_CMD = 4,
    KTFILE_DRV_FD = 5,
};

enum : int32_t { KTFILE_CP_UTF8 = 65001 };
enum : size_t { KTFILE_DEFAULT_BSIZE = 262144 };

// Ten slots. Empty slots make the matching calls fail; a driver's table names only the slots
// it fills.
struct ktfile_drv {
    void *(*mount)(const char *path, verr_info *errp);
    int32_t (*umount)(void *vol);
    void *(*open)(void *vol, const char *path, uint32_t flags); // open flags of the file layer
    int32_t (*close)(void *h);
    int64_t (*size)(void *h);
    int64_t (*seek)(void *h, int64_t off, int32_t whence); // new position or -1
    int64_t (*read)(void *h, void *buf, size_t len);       // count, 0 at the end, -1
    int64_t (*write)(void *h, const void *data, size_t len);
    int32_t (*fsync)(void *h);
    void *user;
};

// One block: the record, a few push-back bytes, then the buffer.
struct ktfile {
    uint32_t magic;
    uint32_t flags;
    const ktfile_drv *drv;
    uint8_t *rpos; // read window [rpos, rend)
    uint8_t *rend;
    uint8_t *wbase; // write window: data in [wbase, wpos), room up to wend
    uint8_t *wpos;
    uint8_t *wend;
    uint8_t *buf;
    size_t buf_size;
    int32_t flush_char; // a character that forces a write-through; -1 none
    mutex *mx;
    int32_t close_drv; // the handle owns its driver handle
    int32_t code_page;
    void *crypt_ctx;
    void *drv_handle;
    void *vol;  // the mounted volume it was opened through
    void *proc; // spare
};

// Cipher hooks: dir 0 decrypts after reading, 1 encrypts before writing; pos is the file
// position of the data.
typedef void *(*ktfile_crypt_open_fn)(const char *alg, const char *key);
typedef void (*ktfile_crypt_close_fn)(void *ctx);
typedef int32_t (*ktfile_crypt_apply_fn)(void *ctx, int32_t dir, void *data, size_t len,
                                         int64_t pos);

extern ktfile *kt_stdin;
extern ktfile *kt_stdout;
extern ktfile *kt_stderr;
extern sync_array *g_write_fp_array;  // every handle that can write
extern sync_array *g_vfs_mount_array; // mounted volumes by index

// Set-up.
int32_t ktfile_init() noexcept;
int32_t ktfile_exit() noexcept;
int32_t ktfile_init_std_env() noexcept;
int32_t ktfile_check_api() noexcept;
int32_t ktfile_set_rw_bsize(size_t size) noexcept;
const ktfile_drv *ktfile_get_drv() noexcept;
void ktfile_set_drv(const ktfile_drv *drv) noexcept; // NULL restores the file driver
const ktfile_drv *ktfile_drv_by_id(int32_t id) noexcept;
void ktfile_vfs_set_drv(const ktfile_drv *drv) noexcept;
// Mounts a volume through the installed virtual-file-system driver and writes its index as
// "%d" into out (at least 16 bytes). 0 or -1.
int32_t ktfile_vfs_mount(const char *path, char *out) noexcept;
int32_t ktfile_vfs_umount(const char *index) noexcept;
int32_t ktfile_vfs_umount_all() noexcept;
void ktfile_set_crypt_func(ktfile_crypt_open_fn _o, ktfile_crypt_close_fn _c,
                           ktfile_crypt_apply_fn _d) noexcept;
int32_t ktfile_crypt_open(ktfile *f, const char *alg, const char *key) noexcept;

// Opening. Mode: "r", "w" or "a", then "+" for read and write, "b" for binary. Share: 0 (64
// for a read-only mode, else 32), 16, 32, 48, 64 or 128. Failures give NULL with errno set.
// URL queries: "cp" code page, "type" passed to the driver, "key"/"alg" for the cipher hooks.
ktfile *ktopen(const char *url, const char *mode, int32_t share) noexcept;
ktfile *ktopen2(const char *url, const char *mode) noexcept;
ktfile *ktopen_drv(const char *url, const char *mode, const ktfile_drv *drv) noexcept;
ktfile *ktopen_drv_share(const char *url, const char *mode, int32_t share,
                         const ktfile_drv *drv) noexcept;
// The path goes to the driver as it is (no URL handling).
ktfile *ktopen_by_id(int32_t id, const char *path, const char *mode) noexcept;
// The text is the content, not copied: it must outlive the handle.
ktfile *ktopen_str(const char *text) noexcept;
ktfile *ktopen_tmp() noexcept;
// Write-only memory file ("w+"); its driver handle is a mem_buf holding the data.
ktfile *ktopen_mem() noexcept;
// Runs cmd through "/bin/sh -c" and reads its whole output (its error output when it wrote
// nothing to standard output). Only for command texts the program composes itself: never pass
// a device string, URL, path or any other text that came from outside.
ktfile *ktopen_cmd(const char *cmd, const char *mode) noexcept;
ktfile *ktopen_handle(void *drv_handle, int32_t id, int32_t close_drv, const char *mode) noexcept;
// fd_handle is a descriptor plus 1; the handle owns it.
ktfile *ktopen_fd_handle(uintptr_t fd_handle, const char *mode) noexcept;
// A descriptor of the descriptor table; the handle reads and writes a duplicate of it.
ktfile *ktopen_fd(int32_t fd, const char *mode) noexcept;
ktfile *ktreopen(const char *url, const char *mode, ktfile *f) noexcept;
int32_t ktclose(ktfile *f) noexcept;

// Reading. Text handles skip every carriage return.
size_t ktread(void *buf, size_t size, size_t count, ktfile *f) noexcept;
int32_t ktgetc(ktfile *f) noexcept;
int32_t ktgetchar() noexcept;
char *ktgets(char *buf, int32_t n, ktfile *f) noexcept;
char *ktgets_stdin(char *buf, int32_t n) noexcept;
char *ktgets_to_utf8(char *buf, int32_t n, ktfile *f) noexcept;
// getline semantics over an os_malloc'd line block; length or -1.
int64_t ktgetline(char **line, size_t *cap, ktfile *f) noexcept;
int32_t ktungetc(int32_t c, ktfile *f) noexcept;

// Writing.
size_t ktwrite(const void *data, size_t size, size_t count, ktfile *f) noexcept;
int32_t ktputc(int32_t c, ktfile *f) noexcept;
int32_t ktputchar(int32_t c) noexcept;
int32_t ktputs(const char *text, ktfile *f) noexcept;
int32_t ktputs_stdout(const char *text) noexcept;
int32_t ktprintf(ktfile *f, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
int32_t ktvprintf(ktfile *f, const char *fmt, va_list ap) noexcept;
int32_t ktprintf_stdout(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// NULL flushes every handle of the open-files list.
int32_t ktflush(ktfile *f) noexcept;

// Position and state.
int32_t ktseek(ktfile *f, int64_t off, int32_t whence) noexcept;
int32_t ktseek_set(ktfile *f, int64_t off) noexcept;
int32_t ktrewind(ktfile *f) noexcept;
int64_t kttell(ktfile *f) noexcept;
int32_t ktgetpos(ktfile *f, int64_t *out) noexcept;
int32_t kteof(ktfile *f) noexcept;
int32_t kterror(ktfile *f) noexcept;
void ktclearerr(ktfile *f) noexcept;
// The descriptor handle (descriptor plus 1) of a file or descriptor driver handle, 0 when none.
uintptr_t ktfileno(ktfile *f) noexcept;
// The handle's number in the descriptor table, -1 when none.
int32_t ktfd(ktfile *f) noexcept;
// The operating system's descriptor of a local file or descriptor handle, -1 for any other.
int32_t ktfile_sys_fd(ktfile *f) noexcept;
int64_t ktsize(ktfile *f) noexcept;
// The flush mark (-1 none); returns the previous one.
int32_t ktfile_set_flush_char(ktfile *f, int32_t c) noexcept;
