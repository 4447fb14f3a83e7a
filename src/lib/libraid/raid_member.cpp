// Opening one member: the work directory, exclusive opens of block devices, masked logging.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"
#include "libraid/raid_internal.h"

const char *raid_safe_name(const char *str, char *out) noexcept {
    return url_hide_secret(str ? str : "", out);
}

const char *raid_member_str(const raid_ctx *ctx, int32_t slot) noexcept {
    if (!ctx->disk_list || slot < 0 || static_cast<uint32_t>(slot) >= ctx->disk_list->count)
        return "";
    return ctx->disk_list->items[slot] ? ctx->disk_list->items[slot] : "";
}

std::string raid_member_path(const char *work_dir, const char *str) {
    std::string full = str;
    if (work_dir && *work_dir && path_is_relative(str) && url_has_no_scheme(str)) {
        full = work_dir;
        if (full.back() != '/') full += '/';
        full += str;
    }
    return full;
}

void *raid_open_member(const raid_ops &ops, const char *work_dir, const char *str, uint32_t flags,
                       const char *caller, std::string *path, verr_info *errp) noexcept {
    return nothrow_or_else(
        [&] {
            std::string full = raid_member_path(work_dir, str);
            if (path) *path = full;
            os_file_stat st{};
            if (os_stat(full.c_str(), &st) == 0 && S_ISBLK(st.mode)) flags |= OS_O_EXCL;
            void *h = ops.open(full.c_str(), flags, 0, errp);
            if (!h) {
                char shown[URL_BUF_SIZE];
                log_dbg(RAID_TAG, "%s: open [%s] error: %s", caller,
                        raid_safe_name(full.c_str(), shown), verr_info_str(errp));
            }
            return h;
        },
        [&] {
            VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
            return nullptr;
        });
}

std::string raid_size_text(uint64_t bytes) {
    static const char *const units[] = {"", "K", "M", "G", "T"};
    size_t u = 0;
    while (u + 1 < sizeof(units) / sizeof(units[0]) && bytes && bytes % 1024 == 0) {
        bytes /= 1024;
        u++;
    }
    return std::to_string(bytes) + units[u];
}
