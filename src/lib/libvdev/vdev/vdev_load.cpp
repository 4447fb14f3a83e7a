// Loading device definitions from a JSON file through the JSON path filter.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jsonfilter/json_path/json_filter.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/posix/os_local_file.h"
#include "libpal/string/str_atoi.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_query.h"
#include "libvdev/vdev/vdev.h"
#include "libvdev/vdev/vdev_internal.h"
#include "liblog/log2.h"

namespace {

// Loads device definitions by reading a file into text, opening it with the JSON path filter and
// walking $.dev[n] until index n has no name. read_device reads each entry into a vdev_info that
// starts from the default sector size. Its step result decides whether loading goes on, leaves the
// entry out or stops, and a stop or a refused vdev_insert frees any args already allocated.
// Entries added before a stop stay registered, and vdev_init_form_file returns how many were
// added.
std::string item_path(const char *fmt, int n, int m = 0) {
    char buf[128];
    // Paths are formatted into a 128-byte buffer. The formats used take one or two ints; m is
    // passed either way and goes unread when the format has a single conversion.
    snprintf(buf, sizeof buf, fmt, n, m);
    return buf;
}

// The filter's text of the path's first match, or "" with found false.
std::string get(json_filter *f, const std::string &path, bool &found) {
    // found tells a missing key apart from a key whose value is present but empty.
    const char *v = json_filter_get(f, path.c_str());
    found = v != nullptr;
    return v ? v : "";
}

// Size of a local file, or -1 with errno set.
int64_t local_size(const char *name) {
    os_fh h = os_local_file_init(name, OS_O_RO);
    if (!h) return -1;
    int64_t size = os_local_file_size(h);
    // The local handle is closed before the size is returned, so the probe leaves nothing open.
    g_os_file_local_ops.exit(h);
    return size;
}

vdev_bad_list *read_bad_ranges(json_filter *f, int n) {
    std::vector<vdev_bad_range> ranges;
    // Walks the indexes until the first missing entry. Malformed entries are logged and skipped,
    // so the entries after them are still read.
    for (int m = 0;; m++) {
        bool found;
        std::string text = get(f, item_path("$.dev[%d].bad_sector_ranges[%d]", n, m), found);
        if (!found) break;
        long long first = 0;
        int count = 0;
        // "100-8" gives first 100 and count 8. %lli also takes hex, so "0x2000-1" gives first 8192
        // and count 1.
        if (sscanf(text.c_str(), "%lli-%d", &first, &count) != 2) {
            log_err(VDEV_TAG, "bad sector range [%s] skipped\n", text.c_str());
            continue;
        }
        log_dbg(VDEV_TAG, "%lli-%d!!\n", first, count);
        ranges.push_back({static_cast<int64_t>(first), static_cast<int32_t>(count)});
    }
    // The zero-filled list gives count 0 and NULL items when no range was read.
    auto *l = static_cast<vdev_bad_list *>(os_malloc0(sizeof(vdev_bad_list)));
    if (!l) return nullptr;
    if (!ranges.empty()) {
        l->items = static_cast<vdev_bad_range *>(os_malloc(ranges.size() * sizeof(vdev_bad_range)));
        // The list is freed as well, so the NULL result leaves nothing allocated and the caller
        // stops loading.
        if (!l->items) {
            os_free(l);
            return nullptr;
        }
        memcpy(l->items, ranges.data(), ranges.size() * sizeof(vdev_bad_range));
        l->count = static_cast<uint32_t>(ranges.size());
    }
    return l;
}

enum class step { next, skip, stop };

// Reads device n into vi; stop ends the loading, skip leaves this device out.
step read_device(json_filter *f, int n, const std::string &name, vdev_info &vi) {
    std::string p = item_path("$.dev[%d].type", n);
    bool found;
    std::string type = get(f, p, found);
    if (!found) {
        log_err(VDEV_TAG, "get [%s] error: Cannot be null\n", p.c_str());
        return step::stop;
    }
    vi.kind = vdev_kind_by_name(type.c_str());
    if (!vi.kind) {
        log_err(VDEV_TAG, "get [%s] error: Invalid type\n", p.c_str());
        return step::stop;
    }
    // The size of a "file" device comes from the local file. An unopenable file leaves only this
    // entry out; it does not end the load.
    if (vi.kind == &g_vdev_file_ops) {
        int64_t size = local_size(name.c_str());
        if (size < 0) {
            log_err(VDEV_TAG, "open [%s] error:%s\n", name.c_str(), strerror(errno));
            return step::skip;
        }
        vi.size = static_cast<uint64_t>(size);
    } else {
        p = item_path("$.dev[%d].size", n);
        std::string size = get(f, p, found);
        if (!found) {
            log_err(VDEV_TAG, "get [%s] error: Cannot be null\n", p.c_str());
            return step::stop;
        }
        vi.size = str_size_parse(size.c_str());
        // A size that parses to 0 ends the whole load.
        if (vi.size == 0) {
            log_err(VDEV_TAG, "get [%s] error: size = 0\n", p.c_str());
            return step::stop;
        }
    }
    p = item_path("$.dev[%d].sector_bytes", n);
    std::string sb = get(f, p, found);
    // A missing or non-positive value keeps the sector size the caller set beforehand.
    int32_t bytes = found ? str_atoi(sb.c_str()) : 0;
    if (bytes > 0)
        vi.sector_bytes = static_cast<uint32_t>(bytes);
    else
        log_dbg(VDEV_TAG, "get [%s] failed\n", p.c_str());
    std::string info = get(f, item_path("$.dev[%d].info", n), found);
    if (found) str_safecopy2(vi.info, sizeof vi.info, info.c_str());
    if (vi.kind == &g_vdev_bad_zero_ops) {
        vi.args = read_bad_ranges(f, n);
        // NULL here means allocation failed, which ends the load.
        if (!vi.args) return step::stop;
    } else if (vi.kind == &g_vdev_file_ops) {
        std::string args = get(f, item_path("$.dev[%d].args", n), found);
        auto *fa = static_cast<vdev_file_args *>(os_malloc0(sizeof(vdev_file_args)));
        if (!fa) return step::stop;
        // The args text is read as a URL query; a missing key or missing args gives 0, which turns
        // the read delay off.
        fa->read_random_delay_max_second =
            found ? url_get_query_int(args.c_str(), "read_random_delay_max_second", 0) : 0;
        log_dbg(VDEV_TAG, "name=%s read_random_delay_max_second=%d\n", name.c_str(),
                fa->read_random_delay_max_second);
        vi.args = fa;
    }
    return step::next;
}

} // namespace

int32_t vdev_init_form_file(const char *path) noexcept {
    if (!path) return 0;
    log_dbg(VDEV_TAG, "path=[%s]\n", path);
    char *text = os_file_read_text(path);
    if (!text) {
        log_dbg(VDEV_TAG, "open [%s] error\n", path);
        return 0;
    }
    json_filter *f = json_filter_open_string(text);
    int32_t added = 0;
    if (f) {
        try {
            bool found;
            std::string ver = get(f, "$.ver", found);
            if (found) log_dbg(VDEV_TAG, ".ver=[%s]\n", ver.c_str());
            for (int n = 0;; n++) {
                std::string name = get(f, item_path("$.dev[%d].name", n), found);
                if (!found) break;
                // A name that is present but empty ends the load rather than skipping the entry.
                if (name.empty()) {
                    log_err(VDEV_TAG, "get [%s] error: Cannot be null\n",
                            item_path("$.dev[%d].name", n).c_str());
                    break;
                }
                // A duplicate name stops the whole load; entries registered before it remain.
                if (vdev_get(name.c_str())) {
                    log_err(VDEV_TAG, "add [%s] error: name exists\n", name.c_str());
                    break;
                }
                vdev_info vi{};
                vi.sector_bytes = VDEV_SECTOR_BYTES_DEFAULT;
                step s = read_device(f, n, name, vi);
                if (s == step::stop) {
                    // Frees whatever args this entry had allocated; NULL args are ignored.
                    vdev_args_free(vi.kind, vi.args);
                    break;
                }
                if (s == step::skip) continue;
                if (vdev_insert(name.c_str(), &vi) != 0) {
                    log_err(VDEV_TAG, "add [%s] error: name exists\n", name.c_str());
                    // A refused insert leaves the args with the caller, so they are freed here.
                    vdev_args_free(vi.kind, vi.args);
                    break;
                }
                added++;
            }
        } catch (const std::bad_alloc &) {
            log_err(VDEV_TAG, "out of memory\n");
        }
        json_filter_destroy(f);
    }
    os_free(text);
    log_dbg(VDEV_TAG, "<==\n");
    return added;
}
