// The file layer: one record (os_file) over every kind of file, dispatched through the
// operation table of the file's kind; the open flags word shared with the block layer; the
// ioctl codes and their records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "libpal/comm/verr.h"

// A kind's handle: 0 means none. Descriptor kinds store the descriptor plus 1; other kinds
// may store a pointer to a record of their own.
typedef uintptr_t os_fh;

// Scatter/gather element {pointer, length}; the system's own, so vector calls pass straight
// through.
typedef struct iovec os_iovec;

// Open flags: one word in the file layer, the block layer and the NBD server.
enum : uint32_t {
    OS_O_RO = 0x1,
    OS_O_WO = 0x2,
    OS_O_RW = 0x4,
    OS_O_CREAT = 0x8, // new files get mode 0644
    OS_O_APPEND = 0x10,
    OS_O_TRUNC = 0x20,
    OS_O_DIRECT = 0x40,
    OS_O_POPEN = 0x80,
    OS_O_SHREAD = 0x100,
    OS_O_SHWRIT = 0x200,
    OS_O_SHDEL = 0x400,
    OS_O_SYNC = 0x800,
    OS_O_SEQUENTIAL = 0x1000,
    OS_O_RANDOM_RW = 0x2000,
    OS_O_FORCE_SYNC = 0x4000,
    OS_O_BDEV = 0x8000,
    OS_O_BAK_VSS = 0x10000,
    OS_O_SPARSE_W = 0x20000,
    OS_O_FORCE_OPEN = 0x40000,
    OS_O_NAME_ZZ_END = 0x80000, // the path is a NUL-separated list ending in an empty item
    OS_O_ARGS = 0x100000,
    OS_O_NAME_NO_FMT = 0x200000, // the path is used without cleaning
    OS_O_EXCL = 0x400000,        // create exclusively; not in the flag-name table
};

// Portable open flags of os_file_open_raw (access in the low two bits: 0 RO, 1 WO, 2 RW).
enum : uint32_t {
    OS_PO_WRONLY = 0x1,
    OS_PO_RDWR = 0x2,
    OS_PO_CREAT = 0x4,
    OS_PO_APPEND = 0x8,
    OS_PO_TRUNC = 0x10,
    OS_PO_DIRECT = 0x20,
    OS_PO_EXCL = 0x40,
    OS_PO_NOFOLLOW = 0x80,
    OS_PO_NONBLOCK = 0x100,
    OS_PO_SYNC = 0x200,
    OS_PO_DIRECTORY = 0x800,
    OS_PO_CLOEXEC = 0x1000,
};

// Ioctl codes, one numbering for every kind.
enum : uint32_t {
    OS_FILE_GET_INFO = 0,          // os_file_info, 152 bytes
    OS_FILE_GET_ERR_CLASS = 1,     // uint32 out
    OS_FILE_GET_STAT = 2,          // os_file_stat, 116 bytes
    OS_FILE_GET_SPARSE_RANGES = 3, // not implemented by any kind
    OS_FILE_SPARSE_SUPPORT = 4,    // no buffer
    OS_FILE_WRITE_RANGE = 5,       // os_file_range
    OS_FILE_SET_TIMES = 6,         // os_file_times, 36 bytes
    OS_FILE_LOCK_RANGE = 7,        // os_file_lock_range, 20 bytes
    OS_FILE_SET_READ_TIMEOUT = 8,  // int32 milliseconds
    OS_FILE_SET_WRITE_TIMEOUT = 9, // int32 milliseconds
    OS_FILE_IOCTL_10 = 10,         // two uint32 words, passed through
    OS_FILE_IOCTL_11 = 11,         // pointer, length 0, passed through
    OS_FILE_CHMOD = 12,            // the mode itself in the buffer argument
    OS_FILE_CHOWN = 13,            // os_file_owner
};

// Types of os_file_info.
enum : uint32_t {
    OS_FILE_TYPE_DIR = 1,
    OS_FILE_TYPE_FILE = 2,
    OS_FILE_TYPE_STD = 3, // standard stream or null/zero/random device
    OS_FILE_TYPE_BLK = 5, // block-special file
};

// Records with a fixed byte layout (the peers' i386 layout): 4-byte packing.
#pragma pack(push, 4)

struct os_file_info {
    uint32_t type;
    uint64_t size;
    uint64_t pos;
    uint32_t block_size;
    char desc[128];
};
static_assert(sizeof(os_file_info) == 152, "os_file_info is 152 bytes");

// Seconds and nanoseconds as the file records carry them.
struct os_file_time {
    int64_t sec;
    uint32_t nsec;
};
static_assert(sizeof(os_file_time) == 12, "os_file_time is 12 bytes");

struct os_file_times {
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
};
static_assert(sizeof(os_file_times) == 36, "os_file_times is 36 bytes");

// Mode 3 unlocks; low 4 bits 1 a shared lock, anything else exclusive; 0x10 do not wait.
struct os_file_lock_range {
    uint32_t mode;
    int64_t offset;
    int64_t length;
};
static_assert(sizeof(os_file_lock_range) == 20, "os_file_lock_range is 20 bytes");

// The portable stat record (OS_FILE_GET_STAT, os_stat, os_lstat, head of os_dir_entry).
struct os_file_stat {
    uint32_t type; // 1 directory, 2 other; +0x100 symbolic link; 0x800 mode holds attribute bits
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    uint64_t reserved; // not filled on this platform
    int64_t blksize;
    uint64_t blocks; // allocated 512-byte blocks
};
static_assert(sizeof(os_file_stat) == 116, "os_file_stat is 116 bytes");

#pragma pack(pop)

// os_file_lock_range mode that unlocks (the lock bits are those of os_file_lock).
enum : uint32_t { OS_FILE_LOCK_RANGE_UNLOCK = 3 };

struct os_file_range {
    const void *data;
    int64_t offset;
    uint64_t length;
};

struct os_file_owner {
    uint32_t uid;
    uint32_t gid;
};
static_assert(sizeof(os_file_owner) == 8, "os_file_owner is 8 bytes");

// One table per kind; an empty slot makes the layer log a soft check and fail.
struct os_file_ops {
    const char *name; // "file", "stdin", "stdout", "stderr", "null", "zero", "random", "xattr"
    os_fh (*init)(const char *path, uint32_t flags);
    os_fh (*init_disp)(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t attributes);
    os_fh (*init_raw)(const char *path, int raw_flags, uint32_t mode);
    os_fh (*init_zz)(const char *name, const char *kind, const char *arg, uint32_t flags);
    bool (*exit)(os_fh h);
    int32_t (*read)(os_fh h, void *buf, uint32_t len);
    int32_t (*writ)(os_fh h, const void *buf, uint32_t len);
    int32_t (*pread)(os_fh h, void *buf, uint32_t len, int64_t off);
    int32_t (*pwrit)(os_fh h, const void *buf, uint32_t len, int64_t off);
    int32_t (*readv)(os_fh h, const os_iovec *list, int32_t n);
    int32_t (*writv)(os_fh h, const os_iovec *list, int32_t n);
    int32_t (*preadv)(os_fh h, const os_iovec *list, int32_t n, int64_t off);
    int32_t (*pwritv)(os_fh h, const os_iovec *list, int32_t n, int64_t off);
    bool (*sync)(os_fh h);
    bool (*truncate)(os_fh h, int64_t len);
    int64_t (*seek)(os_fh h, int64_t off, int32_t whence);
    int64_t (*offset)(os_fh h);
    int64_t (*size)(os_fh h);
    bool (*ioctl)(os_fh h, uint32_t code, void *buf, uint32_t len);
};

// Allocated zero-filled by the open calls, freed by os_file_close; used by one thread at a time.
typedef int32_t (*os_file_read_fn)(os_fh h, void *buf, uint32_t len);
typedef int32_t (*os_file_writ_fn)(os_fh h, const void *buf, uint32_t len);

struct os_file {
    os_fh handle;
    const os_file_ops *ops; // the kind's shared table, never copied nor changed
    // This handle's own read and write procedures (standard streams), in place of the table's.
    os_file_read_fn read_proc;
    os_file_writ_fn writ_proc;
    char *name;         // resolved path (NUL-separated form: the whole block with its final NUL)
    int64_t sparse_end; // sparse mode: highest end offset written or truncated to
    uint8_t delete_on_close;
    uint8_t sparse;
};

// A registered kind finder: the first table it returns for a path wins.
struct os_file_probe {
    const char *name;
    os_file_ops *(*find)(const char *path);
};

// Opening and closing. Failures give NULL (or false/-1) with errno set.
os_file *os_file_open(const char *path, uint32_t flags) noexcept;
os_file *os_file_open2s(const char *path, uint32_t flags, verr_info *errp) noexcept;
os_file *os_file_open_disp(const char *path, uint32_t access, uint32_t share, const void *security,
                           uint32_t disposition, uint32_t attributes) noexcept;
os_file *os_file_open_raw(const char *path, uint32_t pflags, uint32_t mode) noexcept;
bool os_file_close(os_file *f) noexcept;
int32_t os_file_close2(os_file *f) noexcept;

// Conversions between portable open flags and the system's open flags (bit for bit, no DIRECT).
int os_pflags_to_sys(uint32_t pflags) noexcept;
uint32_t os_sys_to_pflags(int sys_flags) noexcept;
// Flags of os_file_open_disp's (access, disposition) as open flags.
uint32_t os_file_disp_to_flags(uint32_t access, uint32_t disposition) noexcept;

// Data and position. Each is one call of the kind's slot with the record's handle.
int32_t os_file_read(os_file *f, void *buf, uint32_t len) noexcept;
int32_t os_file_write(os_file *f, const void *buf, uint32_t len) noexcept;
int32_t os_file_pread(os_file *f, void *buf, uint32_t len, int64_t off) noexcept;
int32_t os_file_pwrit(os_file *f, const void *buf, uint32_t len, int64_t off) noexcept;
int32_t os_file_readv(os_file *f, const os_iovec *list, int32_t n) noexcept;
int32_t os_file_writv(os_file *f, const os_iovec *list, int32_t n) noexcept;
int32_t os_file_preadv(os_file *f, const os_iovec *list, int32_t n, int64_t off) noexcept;
int32_t os_file_pwritv(os_file *f, const os_iovec *list, int32_t n, int64_t off) noexcept;
int64_t os_file_seek(os_file *f, int64_t off, int32_t whence) noexcept;
int64_t os_file_offset(os_file *f) noexcept;
int64_t os_file_size(os_file *f) noexcept;
bool os_file_fsync(os_file *f) noexcept;
int32_t os_file_fsync2(os_file *f) noexcept;
bool os_file_ftruncate(os_file *f, int64_t len) noexcept;
bool os_file_ioctl(os_file *f, uint32_t code, void *buf, uint32_t len) noexcept;

// Ioctl wrappers.
bool os_file_get_info(os_file *f, os_file_info *info) noexcept;
int32_t os_file_get_info2(os_file *f, os_file_info *info) noexcept;
bool os_file_get_stat(os_file *f, os_file_stat *st) noexcept;
bool os_file_get_sparse_ranges(os_file *f, void *buf, uint32_t len) noexcept;
bool os_file_is_sparse_capable(os_file *f) noexcept;
bool os_file_write_range(os_file *f, const void *data, int64_t off, uint64_t len) noexcept;
bool os_file_set_times(os_file *f, const os_file_times *t) noexcept;
bool os_file_range_lock(os_file *f, const os_file_lock_range *r) noexcept;
bool os_file_chmod(os_file *f, uint32_t mode) noexcept;
bool os_file_chown(os_file *f, uint32_t uid, uint32_t gid) noexcept;
bool os_file_ioctl_10(os_file *f, uint32_t a, uint32_t b) noexcept;
bool os_file_ioctl_11(os_file *f, void *p) noexcept;
int32_t os_file_get_block_size(os_file *f) noexcept;

// Time limits, bounded to 1000..600000 ms.
bool os_file_read_write_timeout(os_file *f, bool write, int32_t ms) noexcept;
bool os_file_set_read_timeout(os_file *f, int32_t ms) noexcept;
bool os_file_set_write_timeout(os_file *f, int32_t ms) noexcept;

// Standard streams only: new handle and, when given, new read/write procedures for this
// handle (other handles of the kind keep theirs).
bool os_file_set_std_fd_proc(os_file *f, os_fh handle, os_file_read_fn read_proc,
                             os_file_writ_fn writ_proc) noexcept;

int32_t os_file_register_probe(os_file_probe *p) noexcept;

// Class of an error: 0 none, 1 media I/O error, 2 device or file gone, 3 other.
// kind 1 reads Windows error numbers, any other kind errno values.
uint32_t os_file_err_class(int32_t kind, int32_t code) noexcept;

void os_file_last_vperror(os_file *f, verr_info *errp) noexcept;
verr os_file_last_verr() noexcept;

// Accessors.
os_fh os_file_get_handle(const os_file *f) noexcept;
int32_t os_file_get_fd(const os_file *f) noexcept;
const char *os_file_get_name(const os_file *f) noexcept;
void os_file_set_delete_on_close(os_file *f, bool on) noexcept;
