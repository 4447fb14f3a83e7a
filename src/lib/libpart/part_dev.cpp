// Partition lists of device strings, read through the block layer.
#include <cstring>

#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "liblog/log_name.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_parser.h"
#include "libpart/part.h"

namespace {

constexpr const char *TAG = "part";

// Rejects offsets above INT64_MAX because bd_pread_buf takes a signed offset; a negative result is
// read as a failed read by the table readers.
int32_t dev_read(void *user, void *buf, uint32_t len, uint64_t off) {
    if (off > (uint64_t)INT64_MAX) return -1;
    return bd_pread_buf(static_cast<bd_dev *>(user), buf, len, (int64_t)off);
}

const char *dev_error(void *user) {
    return bd_get_last_error_str(static_cast<bd_dev *>(user));
}

// Closes the device on every return of libpart_get, also after the list is built, so the returned
// list never holds the device open.
struct dev_closer {
    bd_dev *dev;
    ~dev_closer() {
        if (dev) bd_close(dev);
    }
};

} // namespace

// The list is cleared and named as a volume before any check, so a caller sees an empty list on
// every failure.
int32_t libpart_get(const char *str, part_list *list, char *err_text) noexcept {
    if (err_text) err_text[0] = 0;
    if (!list) return -1;
    memset(list, 0, sizeof(*list));
    list->scheme_name = libpart_scheme_name(PART_SCHEME_VOLUME);
    if (!str) return -1;
    char open_err[BD_ERR_TEXT_SIZE] = "";
    dev_closer d{bd_open(str, PART_OPEN_FLAGS, open_err)};
    if (!d.dev) {
        // The string may carry a key or a password: only its masked form is logged.
        char masked[LOG_NAME_SIZE];
        log_dbg(TAG, "open [%s] error: %s\n", log_name_shown(str, masked), open_err);
        if (err_text) str_safecopy2(err_text, PART_ERR_TEXT_SIZE, open_err);
        return -1;
    }
    bd_dev_info_ex info{};
    if (bd_get_dev_info_ex(d.dev, &info) != 0) {
        if (err_text) str_safecopy2(err_text, PART_ERR_TEXT_SIZE, bd_get_last_error_str(d.dev));
        return -1;
    }
    part_source src{};
    src.read = dev_read;
    src.user = d.dev;
    src.dev_size = info.size;
    src.sector_bytes = info.sector_size;
    // A device of drive type BDRV_TYPE_KMEM skips every table reader and is listed as one whole
    // volume.
    src.whole_volume = bd_get_drv_type(d.dev) == BDRV_TYPE_KMEM;
    src.last_error = dev_error;
    int32_t rc = libpart_get_source(&src, list, err_text);
    // Copied only on success, since libpart_get_source clears the list first.
    if (rc == 0) str_safecopy2(list->name, sizeof list->name, info.info);
    return rc;
}

int32_t libpart_get_vol(const char *str, int32_t vol_idx, part_vol *vol, char *err_text) noexcept {
    if (!vol) return -1;
    part_list list;
    if (libpart_get(str, &list, err_text) != 0) return -1;
    // vol_idx counts from 1; the list is freed whether or not the index is valid.
    int32_t rc = libpart_list_vol(&list, vol_idx, vol, err_text);
    libpart_free(&list);
    return rc;
}
