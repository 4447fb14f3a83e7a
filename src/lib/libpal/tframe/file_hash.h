// File hashing jobs: a byte range of a file or device digested with up to 13 algorithms at once
// (whole-range digests and per-block sums), over repeated calls on following ranges, with the
// running state saved as text and resumed, possibly in another process. Also the short digest
// texts of small files and attribute values for directory listings.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct thread_pool;
struct str_vector;

// Algorithm bits.
enum : uint32_t {
    FILE_HASH_MD5 = 0x1,
    FILE_HASH_SHA1 = 0x2,
    FILE_HASH_PMD5 = 0x4,
    FILE_HASH_PSHA1 = 0x8,
    FILE_HASH_SHA256 = 0x10,
    FILE_HASH_PSHA256 = 0x20,
    FILE_HASH_SHA512 = 0x40,
    FILE_HASH_PSHA512 = 0x80,
    FILE_HASH_SM3 = 0x100,
    FILE_HASH_PSM3 = 0x200,
    FILE_HASH_XXH3 = 0x400,
    FILE_HASH_PXXH3 = 0x800,
    FILE_HASH_CRC32C = 0x1000,
    FILE_HASH_ALL = 0x1FFF,
    // Every per-block algorithm.
    FILE_HASH_PER_BLOCK = FILE_HASH_PMD5 | FILE_HASH_PSHA1 | FILE_HASH_PSHA256 | FILE_HASH_PSHA512 |
                          FILE_HASH_PSM3 | FILE_HASH_PXXH3,
};

enum : uint32_t {
    FILE_HASH_WAIT_MS_DEF = 120000, // wait limit when none is given
    FILE_HASH_RA_DEF = 2097152,     // read-ahead size when none is given
    FILE_HASH_BS_DEF = 1048576,     // block size when none is given
    FILE_HASH_FLAG_STR_SIZE = 512,
};

// Positional read: bytes read, or a negative result for a failure.
typedef int32_t (*file_hash_read_fn)(void *user, void *buf, uint32_t len, int64_t off);
// Copies the user's last error into errp.
typedef void (*file_hash_vperror_fn)(void *user, verr_info *errp);

struct file_hash_param {
    uint32_t flags;               // algorithm bits
    void *user;                   // an os_file when read is NULL
    file_hash_read_fn read;       // NULL: os_file_pread on user
    file_hash_vperror_fn vperror; // required with a read procedure
    uint32_t wait_ms;             // 0: FILE_HASH_WAIT_MS_DEF
    int64_t size;                 // of the file; 0 when unknown
    uint32_t ra_size;             // read-ahead; 0: FILE_HASH_RA_DEF
    uint32_t block_size;          // 0: FILE_HASH_BS_DEF
    uint32_t blocks_per_read;     // with the block size, the largest range; 0: the first call's
    uint8_t threaded;             // hash on another thread or, per-block only, on a pool
    const char *ctx;              // saved context text, or NULL
    thread_pool *pool;            // the caller's pool, or NULL
    void *cipher;                 // sector cipher reference, kept with the job
};

struct file_hash;

// A job, or NULL with errp filled (-37 for bits above 0x1FFF, -2 for no bit or a negative
// size, -8 without memory). errp is kept: later calls of the job report into it.
file_hash *file_hash_open(const file_hash_param *p, verr_info *errp) noexcept;
// Hashes [off, off + len): 0, or -1 with the job's errp filled. A block shorter than asked
// before the end of the range fails with -110.
int32_t file_hash_cal(file_hash *h, uint64_t off, uint32_t len) noexcept;
// The per-block digests of the last range as "pmd5 ...\n" lines (records joined by "|"),
// then the record stores are rewound. 0.
int32_t file_hash_get_plist(file_hash *h, char *out, uint32_t size) noexcept;
// The binary result of the first selected algorithm of mask (CRC32C as 4 bytes, most
// significant first; per-block sums as one CRC-8 byte per column); whole-range digests are
// taken from a copy of the running context, so the job can go on and be asked again. 0 or -1.
int32_t file_hash_get_digest(file_hash *h, uint32_t mask, void *out, uint32_t size) noexcept;
// The context text that file_hash_open resumes from: 0, or -1 (out "") when it does not fit.
int32_t file_hash_get_ctx(file_hash *h, char *out, uint32_t size) noexcept;
// Restores each selected algorithm's line of text: 0 or the first error.
int32_t file_hash_set_ctx(file_hash *h, const char *text) noexcept;
int32_t file_hash_close(file_hash *h) noexcept;

// Names of the selected algorithms joined by "|", in a static text.
const char *file_hash_flag_str(uint32_t flags) noexcept;
// Bits of a "|"-separated text of names (unknown names ignored); -1 when none is named.
int32_t file_hash_str2flag(const char *text) noexcept;
// The "|"-separated names after the first space of line, into v; 0, or -1 without a space.
int32_t file_hash_ctx_names(const char *line, str_vector *v) noexcept;

// Listing digests.
enum : int32_t {
    MFILE_HASH_CRC32C = 0,   // "crc32c": the processor instruction where available
    MFILE_HASH_CRC32C_S = 1, // "crc32c_s": the table form
    MFILE_HASH_MD5 = 2,      // "md5"
    MFILE_HASH_XXH3 = 3,     // "xxh3"
};

struct mfile_hash {
    uint8_t *buf;
    uint32_t buf_size;
    int32_t algo;
    int64_t limit;
};

mfile_hash *mfile_hash_init(const char *algo, int64_t limit) noexcept;
void mfile_hash_free(mfile_hash *m) noexcept;
// The digest text of a file not larger than the limit; nothing for an empty or larger file;
// "E=%d" with the status when it cannot be opened or read.
void mfile_hash_file(mfile_hash *m, const char *path, int64_t size, char *out,
                     uint32_t out_size) noexcept;
void mfile_hash_xattr(mfile_hash *m, const char *path, const char *name, int64_t size, char *out,
                      uint32_t out_size) noexcept;
// The digest text of len bytes already read (nothing for len 0).
void mfile_hash_data(const mfile_hash *m, const void *data, uint32_t len, char *out,
                     uint32_t out_size) noexcept;
// A buffer of at least size bytes owned by the context, or NULL.
uint8_t *mfile_hash_buf(mfile_hash *m, uint32_t size) noexcept;
// -1 when either text is missing or empty or both are errors; 1 equal, 0 different.
int32_t mfile_hash_cmp(const char *a, const char *b) noexcept;
