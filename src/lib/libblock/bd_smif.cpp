// The "smif" driver: opens an image through the library bd_smif2 picked for its name, reads it
// by offset, and creates EWF images with header values taken from the device string's query.

#include "libblock/bd_smif.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "libblock/block.h"
#include "libblock/smif_judge.h"
#include "liblog/log2.h"
#include "libpal/hash/hash_md5.h"
#include "libpal/hash/hash_sha1.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/string/str_atoi.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_parser.h"

namespace {

const char *const TAG = "block2";
// Frames a library's backtrace in the log.
const char *const DASHES = "--------------------------------------------";
// Every extension the driver may serve, whether or not its library loaded.
const char *const PROBE_PATTERNS =
    "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.qcow|*.qcow2|*.qcow3";

enum : uint32_t {
    ACCESS_MASK = OS_O_RO | OS_O_WO | OS_O_RW,
    WRITE_FLAGS = OS_O_WO | OS_O_RW,
};
// Access flags of the libraries' open calls.
enum : int { LIB_ACCESS_READ = 1, LIB_ACCESS_WRITE = 2 };
enum : uint32_t { DEFAULT_SECTOR_SIZE = 512 };
enum : uint8_t { EWF_GLOB_FORMAT_ANY = 0, EWF_COMPRESS_EMPTY_BLOCK = 1 };
enum : uint16_t { EWF_COMPRESSION_DEFLATE = 1 };
enum : uint64_t { EWF_SEGMENT_SIZE_DEFAULT = 0 };
enum : size_t { QUERY_VALUE_SIZE = 8192 };

// Query items copied into the EWF header, and the header identifiers they become.
struct header_item {
    const char *key;
    const char *id;
};
const header_item EWF_HEADERS[] = {
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

struct query {
    std::vector<char> buf = std::vector<char>(URL_BUF_SIZE);
    const char *args = "";
    int8_t pack_level = 0; // EWF compression level, checked before anything is touched
    // The percent-decoded value of key, "" when absent.
    std::string get(const char *key) const {
        std::vector<char> v(QUERY_VALUE_SIZE);
        str_kv_get_url_arg(args, key, v.data(), v.size());
        return v.data();
    }
};

void log_backtrace(const smif_lib *lib, void *error) {
    char bt[SMIF_ERROR_TEXT_SIZE];
    log_err(TAG, "%s\n", smif_error_backtrace(lib, error, bt, sizeof bt));
}

// A failed open step: its message, the library's backtrace framed by dashes, and the
// library's text (after its first ':') as the stored error; the step message stands in when
// the library gave none (a missing entry point).
void step_failed(const smif_lib *lib, const char *step, void **error, verr_info *errp) {
    log_dbg(TAG, "%s", step);
    log_err(TAG, "%s\n", DASHES);
    log_backtrace(lib, error ? *error : nullptr);
    log_err(TAG, "%s\n", DASHES);
    char text[SMIF_ERROR_TEXT_SIZE];
    smif_error_text(lib, error, true, text, sizeof text);
    VERR_SET(errp, -1, "%s", text[0] ? text : step);
}

// Globs a segment set, hands the list to fn, frees the list. nullptr when both succeeded;
// else the failed step's message, with the library's error in *error.
template <typename Fn>
const char *with_glob(const smif_lib *lib, const char *path, void **error, const char *glob_msg,
                      Fn fn) {
    char **names = nullptr;
    int count = 0;
    int rc = -1;
    if (lib->glob_free) {
        if (lib->kind == SMIF_KIND_EWF && lib->glob_fmt)
            rc = lib->glob_fmt(path, strlen(path), EWF_GLOB_FORMAT_ANY, &names, &count, error);
        else if (lib->kind == SMIF_KIND_SMRAW && lib->glob)
            rc = lib->glob(path, strlen(path), &names, &count, error);
    }
    if (rc != 1) return glob_msg;
    const char *failed = fn(names, count);
    void *free_error = nullptr;
    if (lib->glob_free(names, count, &free_error) != 1) smif_error_free(lib, &free_error);
    return failed;
}

// Removes an image's whole segment set (x.E01, x.E02, ...) so that none of its old segments
// joins the new image; a single file is removed when the library finds no set.
void remove_segment_set(const smif_lib *lib, const char *path) {
    void *error = nullptr;
    const char *failed = with_glob(lib, path, &error, "glob", [](char **names, int count) {
        for (int i = 0; i < count; i++)
            os_remove(names[i]);
        return (const char *)nullptr;
    });
    if (failed) smif_error_free(lib, &error);
    os_remove(path);
}

// Stores one hash value; failures are logged and the close goes on.
bool store_hash(const bdrv_smif *s, const char *id, const char *hex) {
    const smif_lib *lib = s->lib;
    if (lib->set_utf8_hash_value == nullptr) return false;
    void *error = nullptr;
    if (lib->set_utf8_hash_value(s->h, (const uint8_t *)id, strlen(id), (const uint8_t *)hex,
                                 strlen(hex), &error) == 1)
        return true;
    log_backtrace(lib, error);
    smif_error_free(lib, &error);
    return false;
}

// The EWF settings of a new image: sector size, segment size, compression, header values.
// nullptr, or the failed step's message.
const char *ewf_setup(bdrv_smif *s, const smif_dev_state *dev, const query &q, void **error) {
    const smif_lib *lib = s->lib;
    void *h = s->h;
    uint32_t sector = dev->sector_size ? dev->sector_size : DEFAULT_SECTOR_SIZE;
    if (lib->set_bytes_per_sector && lib->set_bytes_per_sector(h, sector, error) != 1)
        return "set_bytes_per_sector failed\n";
    const char *seg_msg = "ewf_set_maximum_segment_size failed\n";
    if (lib->set_maximum_segment_size &&
        lib->set_maximum_segment_size(h, EWF_SEGMENT_SIZE_DEFAULT, error) != 1)
        return seg_msg;
    if (lib->set_compression_method &&
        lib->set_compression_method(h, EWF_COMPRESSION_DEFLATE, error) != 1)
        return seg_msg;
    if (lib->set_compression_values &&
        lib->set_compression_values(h, q.pack_level, EWF_COMPRESS_EMPTY_BLOCK, error) != 1)
        return seg_msg;
    for (const header_item &it : EWF_HEADERS) {
        std::string v = q.get(it.key);
        if (v.empty()) continue;
        if (lib->set_utf8_header_value == nullptr ||
            lib->set_utf8_header_value(h, (const uint8_t *)it.id, strlen(it.id),
                                       (const uint8_t *)v.c_str(), v.size(), error) != 1)
            return "set_utf8_header_value failed\n";
    }
    log_dbg(TAG, "fsize=%lld ###", (long long)dev->size);
    return nullptr;
}

// Opens the image by its library's kind. nullptr, or the failed step's message.
const char *open_by_kind(bdrv_smif *s, const char *path, smif_dev_state *dev, const query &q,
                         void **error, verr_info *errp, bool *own_error) {
    const smif_lib *lib = s->lib;
    void *h = s->h;
    auto open_list = [&](int access) {
        return [=](char **names, int count) -> const char * {
            // Every segment the glob found is opened by the library itself: each meets the
            // judge first (a FIFO as the second segment would hold the open for ever).
            for (int i = 0; access == LIB_ACCESS_READ && os_peer_files_active() && i < count; i++) {
                if (smif_judge_name(names[i], errp) != 0) {
                    *own_error = true;
                    return "segment refused\n";
                }
            }
            // So is the information file that the split raw library reads beside them.
            if (lib->kind == SMIF_KIND_SMRAW && access == LIB_ACCESS_READ &&
                os_peer_files_active() && count > 0 && smif_judge_smraw_info(names[0], errp) != 0) {
                *own_error = true;
                return "information file refused\n";
            }
            if (lib->open_list == nullptr || lib->open_list(h, names, count, access, error) != 1)
                return "handle_glob_open failed\n";
            return nullptr;
        };
    };
    switch (lib->kind) {
    case SMIF_KIND_SMRAW:
        if (const char *failed =
                with_glob(lib, path, error, "smraw_glob failed\n", open_list(LIB_ACCESS_READ)))
            return failed;
        s->lib_open = true;
        return nullptr;
    case SMIF_KIND_EWF:
        if (!s->writing) {
            if (const char *failed =
                    with_glob(lib, path, error, "ewf_glob failed\n", open_list(LIB_ACCESS_READ)))
                return failed;
            s->lib_open = true;
            return nullptr;
        } else {
            remove_segment_set(lib, path);
            char base[PATH_BUF_SIZE];
            str_safecopy2(base, sizeof base, path);
            path_remove_ext(base);
            char *names[1] = {base};
            // Write-only and read-write opens both create the image.
            if (const char *failed = open_list(LIB_ACCESS_WRITE)(names, 1)) return failed;
            s->lib_open = true;
            s->md5 = new (std::nothrow) md5_ctx;
            s->sha1 = new (std::nothrow) sha1_ctx;
            if (s->md5 == nullptr || s->sha1 == nullptr) {
                VERR_SET(errp, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
                *own_error = true;
                return "alloc";
            }
            pl_md5_init(s->md5);
            pl_sha1_init(s->sha1);
            return ewf_setup(s, dev, q, error);
        }
    default:
        if (lib->open == nullptr || lib->open(h, path, LIB_ACCESS_READ, error) != 1)
            return "handle_open failed\n";
        s->lib_open = true;
        return nullptr;
    }
}

// Steps 4 to 7 of an open: nullptr, or the failed step's message.
const char *open_steps(bdrv_smif *s, const char *path, smif_dev_state *dev, const query &q,
                       void **error, verr_info *errp, bool *own_error) {
    const smif_lib *lib = s->lib;
    if (lib->initialize == nullptr || lib->initialize(&s->h, error) != 1) {
        s->h = nullptr;
        return "handle_init failed\n";
    }
    if (const char *failed = open_by_kind(s, path, dev, q, error, errp, own_error)) return failed;
    if (!s->writing) {
        uint64_t size = 0;
        if (lib->get_media_size == nullptr || lib->get_media_size(s->h, &size, error) != 1)
            return "get_msize failed\n";
        dev->size = size;
    }
    if (lib->kind == SMIF_KIND_VMDK) {
        if (lib->open_extent_data_files == nullptr || lib->open_extent_data_files(s->h, error) != 1)
            return "handle_openex failed\n";
    } else if (lib->get_bytes_per_sector) {
        uint32_t bps = 0;
        if (lib->get_bytes_per_sector(s->h, &bps, error) != 1) return "get_sector_size failed\n";
        dev->sector_size = bps;
    }
    return nullptr;
}

// True when the library has a sequential write and its position is offset.
bool at_library_position(const bdrv_smif *s, int64_t offset) {
    const smif_lib *lib = s->lib;
    if (lib->write_buffer == nullptr || lib->get_offset == nullptr) return false;
    int64_t cur = -1;
    void *error = nullptr;
    if (lib->get_offset(s->h, &cur, &error) != 1) {
        smif_error_free(lib, &error);
        return false;
    }
    return cur == offset;
}

// An image (or its first segment) to read: an existing regular file.
bool regular_file(const char *path) {
    os_file_stat st{};
    if (os_stat(path, &st) != 0 || (st.type & OS_STAT_DIR)) return false;
    return (st.type & OS_STAT_ATTR_MODE) || S_ISREG(st.mode);
}

} // namespace

int32_t bdrv_smif_probe_str(const char *str) noexcept {
    if (str == nullptr) return -1;
    char proto[URL_PART_SIZE];
    if (url_get_protocol(str, proto) < 0 || strcmp(proto, "file") != 0) return -1;
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(str, path.data(), (int32_t)path.size()) < 0) return -1;
    return pl_glob_imatch_list(path.data(), PROBE_PATTERNS) ? 0 : -1;
}

bdrv_smif *smif_open(const char *str, uint32_t flags, smif_dev_state *dev,
                     verr_info *errp) noexcept {
    if (!libyal_smif_init_ok()) {
        VERR_SET(errp, -1, "libyal init failed\n");
        return nullptr;
    }
    char path[PATH_BUF_SIZE];
    const smif_lib *lib = nullptr;
    if (str && url_get_path(str, path, sizeof path) == 0) lib = smif_lib_find(path_clean(path));
    if (lib == nullptr) {
        VERR_SET(errp, -1, "libyal drv init failed\n");
        return nullptr;
    }
    bool writing = (flags & WRITE_FLAGS) != 0;
    if (lib->kind == SMIF_KIND_EWF) {
        if (flags & OS_O_APPEND) {
            VERR_SET(errp, -1, "This format does not support resume");
            return nullptr;
        }
        if (writing && (flags & OS_O_CREAT) == 0) {
            VERR_SET(errp, BD_ERR_WRITE_PROTECT, "Only supports creating and writing files");
            return nullptr;
        }
    } else if ((flags & ACCESS_MASK) != OS_O_RO) {
        VERR_SET(errp, BD_ERR_WRITE_PROTECT, "Only read-only operations are supported");
        return nullptr;
    }

    // The libraries open the image's files themselves: for a client, the image (and each
    // extent a VMDK descriptor names) meets the judge before any library opens it.
    if (!writing && os_peer_files_active() &&
        (lib->kind == SMIF_KIND_VMDK ? smif_judge_vmdk(path, errp) : smif_judge_name(path, errp)) !=
            0)
        return nullptr;
    // The libraries' globs leak their working memory when the first segment is missing: what
    // can be checked here costs nothing.
    if (!writing && !regular_file(path)) {
        VERR_SET(errp, -1, "%s", verr2str(VERR_FILE_NOT_FOUND));
        return nullptr;
    }

    query q;
    url_info u{};
    if (url_parser(&u, q.buf.data(), (int32_t)q.buf.size(), str) == 0 && u.query) q.args = u.query;
    if (writing) {
        // Checked before the old image is removed: a bad value must not cost the old image.
        std::string given = q.get("pack_level");
        const char *level = given.empty() ? "0" : given.c_str();
        if (level[0] < '0' || level[0] > '0' + SMIF_EWF_PACK_LEVEL_MAX || level[1] != 0) {
            VERR_SET(errp, -1, "url param %s=%s invalid", "pack_level", level);
            return nullptr;
        }
        q.pack_level = (int8_t)(level[0] - '0');
    }

    bdrv_smif *s = new (std::nothrow) bdrv_smif{};
    if (s == nullptr) {
        VERR_SET(errp, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    s->lib = lib;
    s->flags = flags;
    s->writing = writing;
    s->in_order = true;
    s->read_timeout = SMIF_READ_TIMEOUT_DEFAULT;
    if (std::string t = q.get("read-timeout"); !t.empty() && str_atoi(t.c_str()) > 0)
        s->read_timeout = str_atoi(t.c_str());
    if (std::string dbg = q.get("debug"); !dbg.empty()) s->debug = str_atoi(dbg.c_str());
    // The "username" and "password" items are meant for no library here: they are not kept.

    void *error = nullptr;
    bool own_error = false;
    if (const char *failed = open_steps(s, path, dev, q, &error, errp, &own_error)) {
        if (!own_error)
            step_failed(lib, failed, &error, errp);
        else
            smif_error_free(lib, &error);
        // The image is abandoned: its digests would describe nothing.
        delete s->md5;
        delete s->sha1;
        s->md5 = nullptr;
        s->sha1 = nullptr;
        smif_close(s);
        return nullptr;
    }
    // A new EWF image grows as it is written and cannot be read back meanwhile: it is an
    // appendable image, not a fixed-size disk read and written in whole sectors.
    dev->kind = writing ? BD_KIND_FILE : BD_KIND_BDEV;
    return s;
}

int64_t smif_read(bdrv_smif *s, uint64_t dev_size, int64_t offset, void *buf, size_t len,
                  verr_info *errp) noexcept {
    if (offset < 0) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    if ((uint64_t)offset >= dev_size) return 0;
    const smif_lib *lib = s->lib;
    if (lib->read_buffer_at_offset == nullptr) {
        VERR_SET(errp, BD_ERR_NOT_IMPLEMENTED, "%s", verr2str(BD_ERR_NOT_IMPLEMENTED));
        return -1;
    }
    void *error = nullptr;
    ssize_t n = lib->read_buffer_at_offset(s->h, buf, len, offset, &error);
    if (n < 0) {
        char text[SMIF_ERROR_TEXT_SIZE];
        smif_error_text(lib, &error, true, text, sizeof text);
        VERR_SET(errp, -1, "%s", text);
        return -1;
    }
    return n;
}

int64_t smif_write(bdrv_smif *s, int64_t offset, const void *buf, size_t len,
                   verr_info *errp) noexcept {
    const smif_lib *lib = s->lib;
    if (offset < 0) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    if (lib->write_buffer_at_offset == nullptr || !s->writing) {
        VERR_SET(errp, BD_ERR_NOT_IMPLEMENTED, "%s", verr2str(BD_ERR_NOT_IMPLEMENTED));
        return -1;
    }
    if ((uint64_t)offset != s->next_off) s->in_order = false;
    void *error = nullptr;
    ssize_t n;
    if (at_library_position(s, offset))
        n = lib->write_buffer(s->h, buf, len, &error);
    else
        n = lib->write_buffer_at_offset(s->h, buf, len, offset, &error);
    if (n < 0) {
        log_backtrace(lib, error);
        char text[SMIF_ERROR_TEXT_SIZE];
        smif_error_text(lib, &error, true, text, sizeof text);
        VERR_SET(errp, -1, "%s", text);
        s->in_order = false;
        return -1;
    }
    if (s->in_order && s->md5 && s->sha1) {
        pl_md5_update(s->md5, buf, (size_t)n);
        pl_sha1_update(s->sha1, buf, (size_t)n);
    }
    s->next_off = (uint64_t)offset + (uint64_t)n;
    return n;
}

int32_t smif_close(bdrv_smif *s) noexcept {
    if (s == nullptr) return -1;
    const smif_lib *lib = s->lib;
    int32_t rc = 0;
    if (s->h) {
        if (s->md5 && s->sha1 && s->in_order) {
            uint8_t d[PL_SHA1_DIGEST_SIZE];
            char hex[2 * PL_SHA1_DIGEST_SIZE + 1];
            pl_md5_final(s->md5, d);
            str_bin_encode_hex_buf(d, PL_MD5_DIGEST_SIZE, hex, sizeof hex);
            if (!store_hash(s, "MD5", hex)) rc = -1;
            pl_sha1_final(s->sha1, d);
            str_bin_encode_hex_buf(d, PL_SHA1_DIGEST_SIZE, hex, sizeof hex);
            if (!store_hash(s, "SHA1", hex)) rc = -1;
        } else if (s->md5) {
            log_noti(TAG, "MD5/SHA1 not stored: the image was not written in order from 0\n");
        }
        void *error = nullptr;
        // The libraries' close answers 0 on success.
        if (s->lib_open && lib->close && lib->close(s->h, &error) < 0) {
            log_backtrace(lib, error);
            smif_error_free(lib, &error);
            rc = -1;
        }
        if (lib->free && lib->free(&s->h, &error) != 1) {
            log_backtrace(lib, error);
            smif_error_free(lib, &error);
            rc = -1;
        }
    }
    delete s->md5;
    delete s->sha1;
    delete s;
    return rc;
}

uint32_t smif_info(const bdrv_smif *s, char *text, size_t size) noexcept {
    if (text && size) str_sprintf_s2(text, size, "bd_type=%s", s->lib->name);
    return s->writing ? BD_KIND_FILE : BD_KIND_BDEV;
}

int bdrv_smif_probe(const char *str, uint32_t flags, void *priv) noexcept {
    return bdrv_smif_probe_str(str);
}

void *bdrv_smif_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    smif_dev_state st{dev->size, dev->kind, dev->sector_size};
    bdrv_smif *s = smif_open(str, args->flags, &st, &dev->errp);
    if (s == nullptr) return nullptr;
    dev->size = st.size;
    dev->kind = st.kind;
    dev->sector_size = st.sector_size;
    return s;
}

int bdrv_smif_close(void *priv) noexcept {
    return smif_close(static_cast<bdrv_smif *>(priv));
}

int32_t bdrv_smif_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    return (int32_t)smif_read(static_cast<bdrv_smif *>(priv), dev->size, off, buf, len, &dev->errp);
}

int32_t bdrv_smif_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                        uint32_t len) noexcept {
    return (int32_t)smif_write(static_cast<bdrv_smif *>(priv), off, buf, len, &dev->errp);
}

int64_t bdrv_smif_size(bd_dev *dev, void *priv) noexcept {
    return (int64_t)dev->size;
}

int bdrv_smif_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    auto *s = static_cast<bdrv_smif *>(priv);
    switch (code) {
    case BD_IOCTL_FLUSH_STATE:
        return 0;
    case BD_IOCTL_GET_ZMETHOD:
        // Images are served decoded: no compressed form to copy.
        if (arg && len >= sizeof(uint32_t)) *static_cast<uint32_t *>(arg) = 0;
        return 0;
    case BD_IOCTL_DEV_INFO: {
        if (arg == nullptr || len < sizeof(bd_dev_info)) {
            VERR_SET(&dev->errp, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
            return -1;
        }
        auto *info = static_cast<bd_dev_info *>(arg);
        *info = bd_dev_info{};
        info->kind = smif_info(s, info->text, sizeof info->text);
        info->size = dev->size;
        info->sector_size = dev->sector_size;
        return 0;
    }
    default:
        break;
    }
    VERR_SET(&dev->errp, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
    return BD_ERR_NOT_SUPPORTED;
}

bdrv *bdrv_smif_get() noexcept {
    static bdrv drv = {
        .type = BDRV_TYPE_SMIF,
        .name = "smif",
        .bdrv_probe = bdrv_smif_probe,
        .bdrv_open = bdrv_smif_open,
        .bdrv_close = bdrv_smif_close,
        .bdrv_read = bdrv_smif_read,
        .bdrv_write = bdrv_smif_write,
        .bdrv_size = bdrv_smif_size,
        .bdrv_ioctl = bdrv_smif_ioctl,
    };
    // The libraries are loaded once; a failed loading fails every later open of the driver.
    static std::once_flag loaded;
    std::call_once(loaded, [] { libyal_smif_init(); });
    return &drv;
}

const bd_builtin_driver bd_builtin_smif = {bdrv_smif_get, nullptr, BD_ROLE_NONE};
