// The block layer's calls into the client settings, the sector cipher, the partition reader
// and the file jobs, one section per neighbour.

#include "libblock/bd_deps.h"

#include <cstdlib>
#include <cstring>

#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libcrypt/crypt_bs2.h"
#include "libktcli/client/kt_conf.h"
#include "libktcli/client/kt_session.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pwritex.h"

namespace {

// Shared text for each "not supported" failure, also copied into the partition reader's error
// text.
const char *const kNotBuilt = "not supported in this build";

// Records BD_ERR_NOT_IMPLEMENTED in errp with the caller's function name and returns that same
// code, so callers can return its result directly.
int32_t not_built(verr_info *errp, const char *func) {
    verr_info_set(errp, __FILE__, __LINE__, func, BD_ERR_NOT_IMPLEMENTED, "%s", kNotBuilt);
    return BD_ERR_NOT_IMPLEMENTED;
}

} // namespace

// ---- client settings ----

void bdx_conf_init_env() noexcept {
    kt_conf_init_env();
}
bool bdx_have_sessions() noexcept {
    // Sessions are always available in this build; the rewriting itself is done by
    // bdx_session_path_to_url.
    return true;
}
int32_t bdx_session_path_to_url(const char *str, char *out, verr_info *errp) noexcept {
    // Any nonzero result of the settings call is folded into -1; the detail stays in errp.
    return kt_conf_session_path_to_url(str, out, errp) == 0 ? 0 : -1;
}
void bdx_read_url_times(bd_url_times *out) noexcept {
    kt_url_timeouts t{};
    // t starts zeroed; its three fields are then copied one to one into the layer's struct.
    kt_conf_read_url_timeouts(&t);
    *out = bd_url_times{t.connect, t.read, t.write};
}
void bdx_add_url_times(char *url, const bd_url_times &t) noexcept {
    // The layer's limits are converted field by field to the settings' struct, and url is
    // rewritten in place.
    const kt_url_timeouts kt{t.connect, t.read, t.write};
    kt_conf_set_url_timeouts(url, &kt);
}

// ---- sector cipher ----

bool bdx_have_cipher() noexcept {
    return true;
}
void *bdx_cipher_open(const char *alg) noexcept {
    return cipher_bs_open(alg);
}
int32_t bdx_cipher_setkey(void *cipher, const uint8_t *key) noexcept {
    // The key length is fixed at CIPHER_BS_KEY_SIZE; the caller's buffer must hold at least that
    // many bytes.
    return cipher_bs_setkey(static_cast<cipher_bs_ctx *>(cipher), key, CIPHER_BS_KEY_SIZE);
}
int32_t bdx_cipher_encrypt(void *cipher, uint64_t off, const void *in, void *out,
                           uint32_t len) noexcept {
    return cipher_bs_encrypt_to(static_cast<cipher_bs_ctx *>(cipher), off, in, out, len);
}
int32_t bdx_cipher_decrypt(void *cipher, uint64_t off, void *buf, uint32_t len) noexcept {
    return cipher_bs_decrypt(static_cast<cipher_bs_ctx *>(cipher), off, buf, len);
}
void bdx_cipher_close(void *cipher) noexcept {
    cipher_bs_close(static_cast<cipher_bs_ctx *>(cipher));
}

// ---- partition reader ----

int32_t (*bd_part_vol_fn)(const char *str, int32_t vol_idx, uint64_t *start, uint64_t *size,
                          char *err_text) noexcept = nullptr;

int32_t bdx_part_get_vol(const char *str, int32_t vol_idx, uint64_t *start, uint64_t *size,
                         char *err_text) noexcept {
    // Only a linked partition library sets bd_part_vol_fn; without it the call fails with
    // BD_ERR_NOT_IMPLEMENTED and copies the "not supported" text into err_text, bounded by
    // BD_ERR_TEXT_SIZE, when err_text is given.
    if (bd_part_vol_fn) return bd_part_vol_fn(str, vol_idx, start, size, err_text);
    if (err_text) str_safecopy2(err_text, BD_ERR_TEXT_SIZE, kNotBuilt);
    return BD_ERR_NOT_IMPLEMENTED;
}

// ---- file jobs ----

namespace {
// Adapters from the chain jobs' untyped callbacks to the platform file calls; unsigned offsets are
// passed on as int64_t.
int32_t file_pread(void *f, void *buf, uint32_t len, uint64_t off) {
    return os_file_pread(static_cast<os_file *>(f), buf, len, static_cast<int64_t>(off));
}
int32_t file_pwrite(void *f, const void *buf, uint32_t len, uint64_t off) {
    return os_file_pwrit(static_cast<os_file *>(f), buf, len, static_cast<int64_t>(off));
}
void file_vperror(void *f, verr_info *errp) {
    os_file_last_vperror(static_cast<os_file *>(f), errp);
}
// Aggregate initialisation: the order read, write, error report must match the table's field
// order.
const file_chain_io kFileChainIo = {file_pread, file_pwrite, file_vperror};
} // namespace

int32_t bdx_file_chain_cpread(os_file *f, const void *list, uint32_t list_bytes, void *buf,
                              uint32_t buf_size, verr_info *errp) noexcept {
    return file_chain_cpread_buf(f, &kFileChainIo, list, list_bytes, buf, buf_size, errp);
}
int32_t bdx_file_chain_cpwrite(os_file *f, const void *list, uint32_t list_bytes, void *buf,
                               uint32_t buf_size, verr_info *errp) noexcept {
    return file_chain_cpwrite_buf(f, &kFileChainIo, list, list_bytes, buf, buf_size, errp);
}

// The jobs read and write through the handle itself (volume-relative offsets, cipher
// applied), and copy its error record on failure.
namespace {
int32_t dev_pread(void *d, void *buf, uint32_t len, uint64_t off) {
    // Offsets above INT64_MAX cannot be carried by bd_pread_imp's signed offset, so they fail with
    // -1 instead of turning negative.
    if (off > static_cast<uint64_t>(INT64_MAX)) return -1;
    return bd_pread_imp(static_cast<bd_dev *>(d), buf, len, static_cast<int64_t>(off));
}
int32_t dev_hash_pread(void *d, void *buf, uint32_t len, int64_t off) {
    // The hash job passes signed offsets, so here the rejected case is a negative one.
    if (off < 0) return -1;
    return bd_pread_imp(static_cast<bd_dev *>(d), buf, len, off);
}
int32_t dev_pwrite(void *d, const void *buf, uint32_t len, uint64_t off) {
    if (off > static_cast<uint64_t>(INT64_MAX)) return -1;
    return bd_pwrite(static_cast<bd_dev *>(d), buf, len, static_cast<int64_t>(off));
}
void dev_vperror(void *d, verr_info *errp) {
    // Copies the handle's error record, so a job's failure report shows the handle's last read or
    // write error.
    bd_copy_error(static_cast<bd_dev *>(d), errp);
}

// The settings both jobs take alike: the handle as their reader, and the caller's block size,
// threading and saved context text.
template <class FP, class P> FP job_param(bd_dev *dev, const P *p, decltype(FP::read) read) {
    FP fp{};
    fp.user = dev;
    fp.read = read;
    fp.vperror = dev_vperror;
    fp.block_size = p->block_size;
    fp.threaded = p->threaded;
    // An empty saved context (first byte 0) is passed as nullptr rather than as "".
    fp.ctx = p->ctx[0] ? p->ctx : nullptr;
    return fp;
}

// Starts the job into the handle's slot; a failure is left in the handle's record.
template <class J, class FP>
int32_t job_start(bd_dev *dev, const FP &fp, J *(*open)(const FP *, verr_info *) noexcept,
                  void **slot) {
    // The job's open reports into the handle's own error record; on failure the slot is left as it
    // was.
    J *job = open(&fp, &dev->errp);
    if (!job) return -1;
    *slot = job;
    return 0;
}

template <class J> void job_stop(void **slot, int32_t (*close)(J *) noexcept) {
    // The slot is cleared even when already empty, so a second stop does nothing.
    if (*slot) close(static_cast<J *>(*slot));
    *slot = nullptr;
}
} // namespace

int32_t bdx_hash_open(bd_dev *dev, const bd_hash_param *p) noexcept {
    // The hash job needs the total size up front; a negative size from bd_size fails the open.
    int64_t size = bd_size(dev);
    if (size < 0) return -1;
    auto fp = job_param<file_hash_param>(dev, p, dev_hash_pread);
    // alg_mask, the set of digests wanted, is passed on as the job's flags.
    fp.flags = p->alg_mask;
    fp.size = size;
    return job_start(dev, fp, file_hash_open, &dev->hash);
}
int32_t bdx_hash_cal(bd_dev *dev, uint64_t off, uint32_t len, char *buf, uint32_t size) noexcept {
    auto *h = static_cast<file_hash *>(dev->hash);
    // Without an opened hash job each query reports "not supported" rather than a missing job,
    // unlike the counting job below.
    if (!h) return not_built(&dev->errp, __func__);
    if (file_hash_cal(h, off, len) != 0) return -1;
    // The job's context text is copied out only when the caller gave a buffer with room.
    if (buf && size) file_hash_get_ctx(h, buf, size);
    return 0;
}
int32_t bdx_hash_digest(bd_dev *dev, uint32_t alg, void *buf, uint32_t size) noexcept {
    auto *h = static_cast<file_hash *>(dev->hash);
    if (!h) return not_built(&dev->errp, __func__);
    return file_hash_get_digest(h, alg, buf, size);
}
int32_t bdx_hash_plist(bd_dev *dev, char *buf, uint32_t size) noexcept {
    auto *h = static_cast<file_hash *>(dev->hash);
    if (!h) return not_built(&dev->errp, __func__);
    return file_hash_get_plist(h, buf, size);
}
void bdx_hash_close(bd_dev *dev) noexcept {
    job_stop(&dev->hash, file_hash_close);
}

int32_t bdx_bcount_open(bd_dev *dev, const bd_bcount_param *p) noexcept {
    auto fp = job_param<file_bcount_param>(dev, p, dev_pread);
    return job_start(dev, fp, file_bcount_open, &dev->bcount);
}
int32_t bdx_bcount_cal(bd_dev *dev, uint64_t off, uint32_t len, char *buf, uint32_t size) noexcept {
    auto *b = static_cast<file_bcount *>(dev->bcount);
    if (!b) {
        VERR_SET(&dev->errp, BD_ERR_INVALID_PARAM, "counting job not opened");
        return -1;
    }
    if (file_bcount_cal(b, off, len) != 0) {
        // The counting job keeps its own error record; it is copied into the handle so callers
        // find it where the other failures land.
        verr_info_copy(&dev->errp, &b->err);
        return -1;
    }
    if (buf && size) file_bcount_get_ctx(b, buf, size);
    return 0;
}
void bdx_bcount_close(bd_dev *dev) noexcept {
    job_stop(&dev->bcount, file_bcount_close);
}

int32_t bdx_pwritex_init(bd_dev *dev, uint32_t pattern, uint32_t buf_size) noexcept {
    // The writer state is allocated once, zeroed, and reused by later inits until
    // bdx_pwritex_close frees it.
    if (!dev->pwritex) {
        dev->pwritex = static_cast<pwritex *>(os_calloc(1, sizeof(pwritex)));
        if (!dev->pwritex) {
            VERR_SET(&dev->errp, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
            return -1;
        }
    }
    pwritex *w = dev->pwritex;
    // Callbacks and the error pointer are set on every init, so a reused state always points back
    // at this handle.
    w->pwrite = dev_pwrite;
    w->vperror = dev_vperror;
    w->errp = &dev->errp;
    return pwritex_init(w, dev, pattern, buf_size);
}
int32_t bdx_pwritex_exec(bd_dev *dev, uint32_t len, uint64_t off) noexcept {
    int64_t r = pwritex_exec(dev->pwritex, len, off);
    // Any negative result becomes -1; a non-negative count is narrowed to int32_t.
    return r < 0 ? -1 : static_cast<int32_t>(r);
}
void bdx_pwritex_close(bd_dev *dev) noexcept {
    if (dev->pwritex) {
        // Exit runs before the free, and the pointer is cleared in every case so close may be
        // called twice.
        pwritex_exit(dev->pwritex);
        os_free(dev->pwritex);
    }
    dev->pwritex = nullptr;
}
