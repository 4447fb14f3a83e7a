#include "libblock/bd_deps.h"

#include <cstring>

#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libpal/string/str_safe.h"

namespace {

const char *const kNotBuilt = "not supported in this build";

int32_t not_built(verr_info *errp, const char *func) {
    verr_info_set(errp, __FILE__, __LINE__, func, BD_ERR_NOT_IMPLEMENTED, "%s", kNotBuilt);
    return BD_ERR_NOT_IMPLEMENTED;
}

} // namespace

// ---- client settings ----

void bdx_conf_init_env() noexcept {}

bool bdx_have_sessions() noexcept {
    return false;
}

int32_t bdx_session_path_to_url(const char *str, char *out, verr_info *errp) noexcept {
    if (strncmp(str, "///", 3) == 0) {
        not_built(errp, __func__);
        return -1;
    }
    if (strlen(str) >= BD_URL_SIZE) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    strcpy(out, str);
    return 0;
}

void bdx_add_url_timeouts(char *url) noexcept {
    (void)url;
}

// ---- sector cipher ----

bool bdx_have_cipher() noexcept {
    return false;
}
void *bdx_cipher_open(const char *alg) noexcept {
    (void)alg;
    return nullptr;
}
int32_t bdx_cipher_setkey(void *cipher, const uint8_t *key) noexcept {
    return -1;
}
int32_t bdx_cipher_encrypt(void *cipher, uint64_t off, void *buf, uint32_t len) noexcept {
    return -1;
}
int32_t bdx_cipher_decrypt(void *cipher, uint64_t off, void *buf, uint32_t len) noexcept {
    return -1;
}
void bdx_cipher_close(void *cipher) noexcept {
    (void)cipher;
}

// ---- partition reader ----

int32_t bdx_part_get_vol(const char *str, int32_t vol_idx, uint64_t *start, uint64_t *size,
                         char *err_text) noexcept {
    if (err_text) str_safecopy2(err_text, BD_ERR_TEXT_SIZE, kNotBuilt);
    return BD_ERR_NOT_IMPLEMENTED;
}

// ---- file jobs ----

int32_t bdx_file_chain_cpread(os_file *f, const void *list, uint32_t list_bytes, void *buf,
                              uint32_t buf_size, verr_info *errp) noexcept {
    not_built(errp, __func__);
    return -1;
}
int32_t bdx_file_chain_cpwrite(os_file *f, const void *list, uint32_t list_bytes, void *buf,
                               uint32_t buf_size, verr_info *errp) noexcept {
    not_built(errp, __func__);
    return -1;
}

int32_t bdx_hash_open(bd_dev *dev, const bd_hash_param *p) noexcept {
    return not_built(&dev->errp, __func__);
}
int32_t bdx_hash_cal(bd_dev *dev, uint64_t off, uint32_t len, char *buf, uint32_t size) noexcept {
    return not_built(&dev->errp, __func__);
}
int32_t bdx_hash_digest(bd_dev *dev, uint32_t alg, void *buf, uint32_t size) noexcept {
    return not_built(&dev->errp, __func__);
}
int32_t bdx_hash_plist(bd_dev *dev, char *buf, uint32_t size) noexcept {
    return not_built(&dev->errp, __func__);
}
void bdx_hash_close(bd_dev *dev) noexcept {
    dev->hash = nullptr;
}
int32_t bdx_bcount_open(bd_dev *dev, const bd_bcount_param *p) noexcept {
    return not_built(&dev->errp, __func__);
}
int32_t bdx_bcount_cal(bd_dev *dev, uint64_t off, uint32_t len, char *buf, uint32_t size) noexcept {
    return not_built(&dev->errp, __func__);
}
void bdx_bcount_close(bd_dev *dev) noexcept {
    dev->bcount = nullptr;
}
int32_t bdx_pwritex_init(bd_dev *dev, uint32_t pattern, uint32_t buf_size) noexcept {
    return not_built(&dev->errp, __func__);
}
int32_t bdx_pwritex_exec(bd_dev *dev, uint32_t len, uint64_t off) noexcept {
    return not_built(&dev->errp, __func__);
}
void bdx_pwritex_close(bd_dev *dev) noexcept {
    dev->pwritex = nullptr;
}
