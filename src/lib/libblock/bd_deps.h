// The block layer's calls into its neighbours (client settings, sector cipher, partition
// reader, the platform's file jobs), gathered in one place. A neighbour that is not built in
// this tree answers with a clean failure (-12 "not implemented").
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

// Client settings.
void bdx_conf_init_env() noexcept;
// A session path ("///name/path?query") rewritten into its URL in out (BD_URL_SIZE bytes);
// any other string copied. 0, or -1 with errp filled.
int32_t bdx_session_path_to_url(const char *str, char *out, verr_info *errp) noexcept;
// The settings' time limits in seconds (their defaults where the settings give none).
struct bd_url_times {
    int32_t connect, read, write;
};
void bdx_read_url_times(bd_url_times *out) noexcept;
// The time limits added to the query of url (BD_URL_SIZE bytes) where it has none.
void bdx_add_url_times(char *url, const bd_url_times &t) noexcept;
bool bdx_have_sessions() noexcept;

// Sector cipher over 512-byte units numbered by absolute offset / 512.
bool bdx_have_cipher() noexcept;
void *bdx_cipher_open(const char *alg) noexcept;
int32_t bdx_cipher_setkey(void *cipher, const uint8_t *key) noexcept; // first 32 bytes used
// Enciphers in into out (which may be in); in is not changed.
int32_t bdx_cipher_encrypt(void *cipher, uint64_t off, const void *in, void *out,
                           uint32_t len) noexcept;
int32_t bdx_cipher_decrypt(void *cipher, uint64_t off, void *buf, uint32_t len) noexcept;
void bdx_cipher_close(void *cipher) noexcept;

// Volume vol_idx (1-based) of the device string: start and size in bytes. 0, -1 with the
// reader's text in err_text (BD_ERR_TEXT_SIZE bytes), or -12 when no reader is linked.
int32_t bdx_part_get_vol(const char *str, int32_t vol_idx, uint64_t *start, uint64_t *size,
                         char *err_text) noexcept;
// The volume reader: set at start-up by the partition library wherever it is linked.
extern int32_t (*bd_part_vol_fn)(const char *str, int32_t vol_idx, uint64_t *start, uint64_t *size,
                                 char *err_text) noexcept;

// Packed extent requests over an open file (file driver ioctls 18 and 19). Bytes of the
// answer used, or -1 with errp filled (-12 when the file jobs are not built).
int32_t bdx_file_chain_cpread(os_file *f, const void *list, uint32_t list_bytes, void *buf,
                              uint32_t buf_size, verr_info *errp) noexcept;
int32_t bdx_file_chain_cpwrite(os_file *f, const void *list, uint32_t list_bytes, void *buf,
                               uint32_t buf_size, verr_info *errp) noexcept;

struct bd_dev;
struct bd_hash_param;
struct bd_bcount_param;
// Local jobs over a handle (hashing, counting, pattern writing). Offsets are volume-relative:
// the jobs read and write through the handle, which adds the volume start. Each returns 0 or
// a count, or -1 with the handle's error record filled; -12 when the job kind is not built.
int32_t bdx_hash_open(bd_dev *dev, const bd_hash_param *p) noexcept;
int32_t bdx_hash_cal(bd_dev *dev, uint64_t off, uint32_t len, char *buf, uint32_t size) noexcept;
int32_t bdx_hash_digest(bd_dev *dev, uint32_t alg, void *buf, uint32_t size) noexcept;
int32_t bdx_hash_plist(bd_dev *dev, char *buf, uint32_t size) noexcept;
void bdx_hash_close(bd_dev *dev) noexcept;
int32_t bdx_bcount_open(bd_dev *dev, const bd_bcount_param *p) noexcept;
int32_t bdx_bcount_cal(bd_dev *dev, uint64_t off, uint32_t len, char *buf, uint32_t size) noexcept;
void bdx_bcount_close(bd_dev *dev) noexcept;
int32_t bdx_pwritex_init(bd_dev *dev, uint32_t pattern, uint32_t buf_size) noexcept;
int32_t bdx_pwritex_exec(bd_dev *dev, uint32_t len, uint64_t off) noexcept;
void bdx_pwritex_close(bd_dev *dev) noexcept;
