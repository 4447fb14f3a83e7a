// RAID projects: INI files naming the set type, the level and chunk of raw sets and the
// member list; reading them into open parameters and writing them.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "libconf/conf/conf.h"
#include "libpal/basic/nothrow.h"
#include "libpal/comm/verr.h"
#include "libpal/os/posix/os_wake.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"
#include "libraid/libraid.h"

namespace {

// raid_load_conf compares these type words with "base:type", and raid_init_type_conf uses them to
// choose how the geometry is read. kSectionList names the section that holds the member list.
const char *const kTypeRaw = "raid_raw";
const char *const kTypeMdadm = "raid_mdadm";
const char *const kSectionList = "raid_dlist";

// The directory of an absolute project path, without its trailing separator ("" otherwise).
std::string project_dir(const char *path) {
    // A NULL or relative path gives "". Then save_conf writes members unchanged and
    // raid_init_type_conf leaves cfg->work_dir as it was.
    if (!path || !path_is_absolute(path)) return {};
    std::string dir = path_get_dir_static(path);
    // Trailing '/' characters are stripped, but a dir of size 1 is kept, so "/" survives.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Members inside the project's directory are written relative to it.
std::vector<std::string> relative_members(const std::string &dir, const str_vector *members) {
    std::vector<std::string> out;
    if (!members) return out;
    for (uint32_t i = 0; i < members->count; i++) {
        // A NULL item is kept as an empty string so that positions are not lost.
        std::string m = members->items[i] ? members->items[i] : "";
        // Example: with dir "/proj", "/proj/d1.img" becomes "d1.img". "/projx/d1.img" fails the
        // '/' test and "/proj/" is not longer than dir + 1, so both stay as given.
        if (!dir.empty() && m.size() > dir.size() + 1 && m.compare(0, dir.size(), dir) == 0 &&
            m[dir.size()] == '/')
            m.erase(0, dir.size() + 1);
        out.push_back(m);
    }
    return out;
}

// The member strings of the list section in the back end's key order (keys of digits only;
// empty values skipped). Unlike a plain list, a value listed twice stays twice: the open names
// the member listed twice instead of serving a set short of one member, and placeholders of
// missing members each keep their role. NULL when the keys cannot be listed, or when the
// open being served ended meanwhile (the thread's wake is asked at each key: a project may
// list many).
str_vector *read_member_list(conf_ctx *conf) {
    // The order of the keys is whatever conf_get_keys returns.
    str_vector *keys = conf_get_keys(conf, kSectionList);
    if (!keys) return nullptr;
    str_vector *list = str_vector_new(STR_VECTOR_OWN);
    for (uint32_t i = 0; list && i < keys->count; i++) {
        if (os_wake_ended()) {
            str_vector_free(list);
            list = nullptr;
            break;
        }
        const char *key = keys->items[i];
        // strspn finds the first non-digit, so "1a" is skipped. An empty key also passes this
        // test.
        if (!key || key[strspn(key, "0123456789")] != 0) continue;
        const char *val = conf_get_string(conf, kSectionList, key, nullptr);
        // A failed push drops the whole list and the `list &&` loop test ends the walk. That
        // returns NULL, the same as a cancel, so callers check os_wake_ended to tell the two
        // apart.
        if (val && *val && str_vector_push_back(list, val) != 0) {
            str_vector_free(list);
            list = nullptr;
        }
    }
    if (list) str_vector_null_term(list);
    // The keys are released on every path that reaches the loop.
    str_vector_free(keys);
    return list;
}

int32_t save_conf(const char *path, const char *type, const char *level_name,
                  const char *chunk_text, const str_vector *members, verr_info *errp) {
    if (!path || !*path) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "invalid project path");
        return -1;
    }
    conf_ctx *c = conf_create_load(path);
    if (!c) {
        VERR_SET(errp, os_verr_get(errno), "conf_create_load [%s] error: %s", path, os_errno_str());
        return -1;
    }
    // "base:type" is always written. The raid_conf keys are set only for non-NULL texts, so the
    // mdadm save never sets them.
    conf_set_string(c, "base", "type", type);
    if (level_name) conf_set_string(c, "raid_conf", "type", level_name);
    if (chunk_text) conf_set_string(c, "raid_conf", "chunk", chunk_text);
    std::vector<std::string> list = relative_members(project_dir(path), members);
    std::vector<const char *> ptrs;
    for (const auto &m : list)
        ptrs.push_back(m.c_str());
    // The pointers refer into `list`, which outlives the call. The trailing nullptr ends the
    // array.
    ptrs.push_back(nullptr);
    int32_t rc = conf_set_list_string(c, kSectionList, ptrs.data());
    // The file is saved only if the list was stored, so rc holds the first failure.
    if (rc == 0) rc = conf_save(c);
    if (rc != 0)
        VERR_SET(errp, os_verr_get(errno ? errno : EIO), "conf_save [%s] error: %s", path,
                 os_errno_str());
    conf_free(c);
    return rc == 0 ? 0 : -1;
}

} // namespace

// The level and layout are reset first, so a failed lookup leaves RAID_LEVEL_NONE and
// left-symmetric. level_name keeps its old text.
int32_t raid_init_option(const char *name, raid_cfg *cfg) noexcept {
    cfg->level = RAID_LEVEL_NONE;
    cfg->layout = RAID_LAYOUT_LEFT_SYMMETRIC;
    // Both short and long names are accepted, without case. For example, "RAID5_right-symmetric"
    // maps to "raid5_rs", which gives level 5, layout 3 and the long name copied into level_name.
    // A NULL name skips the loop and is reported as "".
    const char *short_name = raid_level_short_name(name);
    for (size_t i = 0; short_name && i < raid_level_table_size; i++) {
        const raid_level_row &row = raid_level_table[i];
        if (strcasecmp(short_name, row.short_name) != 0) continue;
        cfg->level = row.level;
        cfg->layout = row.layout;
        str_safecopy(cfg->level_name, sizeof(cfg->level_name), row.long_name);
        return 0;
    }
    VERR_SET(cfg->errp, VERR_INVALID_PARAMETER, "invalid raid option: [%s]", name ? name : "");
    return -1;
}

int32_t raid_init_type_conf(conf_ctx *conf, const char *path, const char *type,
                            raid_cfg *cfg) noexcept {
    if (!conf || !cfg || !type) {
        if (cfg) VERR_SET(cfg->errp, VERR_INVALID_PARAMETER, "invalid raid conf param");
        return -1;
    }
    std::string dir = project_dir(path);
    // A directory too long for work_dir fails the call rather than being cut short.
    if (!dir.empty() && str_safecopy(cfg->work_dir, sizeof(cfg->work_dir), dir.c_str()) != 0) {
        VERR_SET(cfg->errp, VERR_FILENAME_TOO_LONG, "work directory too long");
        return -1;
    }
    if (!strcmp(type, kTypeRaw)) {
        cfg->type = RAID_TYPE_RAW;
        // The chunk is read in bytes, with a default of 524288. Values above INT32_MAX are refused
        // because cfg->chunk is an int32_t.
        uint64_t chunk = conf_get_size(conf, "raid_conf", "chunk", RAID_DEFAULT_CHUNK_BYTES);
        if (chunk > INT32_MAX) {
            VERR_SET(cfg->errp, VERR_INVALID_PARAMETER, "invalid chunk size");
            return -1;
        }
        cfg->chunk = static_cast<int32_t>(chunk);
        // A missing "raid_conf:type" yields "", which raid_init_option rejects.
        const char *level = conf_get_string(conf, "raid_conf", "type", "");
        if (raid_init_option(level, cfg) != 0) return -1;
    } else if (!strcmp(type, kTypeMdadm)) {
        cfg->type = RAID_TYPE_MDADM;
    } else {
        VERR_SET(cfg->errp, VERR_NOT_SUPPORTED, "unknown raid type [%s]", type);
        return -1;
    }
    // Any earlier list is released before being replaced, so a repeated call does not leak it.
    str_vector_free(cfg->disk_list);
    cfg->disk_list = read_member_list(conf);
    // A NULL list that is not due to a cancel is accepted. This covers missing keys and a failed
    // push. disk_list stays NULL and the call returns 0.
    if (!cfg->disk_list && os_wake_ended()) {
        VERR_SET(cfg->errp, VERR_CANCELLED, "reading the members of [%s] stopped: the open ended",
                 path ? path : "");
        return -1;
    }
    return 0;
}

int32_t raid_load_conf(const char *path, const char *type, raid_cfg *cfg) noexcept {
    // Nothing is recorded here because cfg may itself be NULL.
    if (!path || !type || !cfg) return -1;
    conf_ctx *c = conf_load(path);
    if (!c) {
        // A failed load with errno 0 is reported as ENOENT.
        VERR_SET(cfg->errp, os_verr_get(errno ? errno : ENOENT), "conf_load [%s] failed", path);
        return -1;
    }
    const char *base = conf_get_string(c, "base", "type", "");
    int32_t rc;
    // A project of another type returns -2 rather than -1, so callers can tell it from other
    // failures.
    if (strcmp(base, type) != 0) {
        VERR_SET(cfg->errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", base);
        rc = -2;
    } else {
        rc = raid_init_type_conf(c, path, type, cfg);
    }
    conf_free(c);
    return rc;
}

int32_t raid_save_raw_conf(const char *path, const char *level_name, const char *chunk_text,
                           const str_vector *members, verr_info *errp) noexcept {
    // The second lambda is nothrow_or_else's fallback. It records out of memory and returns -1.
    return nothrow_or_else(
        [&] {
            // NULL texts become "", so a raw project always writes both raid_conf keys, unlike an
            // mdadm project.
            return save_conf(path, kTypeRaw, level_name ? level_name : "",
                             chunk_text ? chunk_text : "", members, errp);
        },
        [&] {
            VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}

int32_t raid_save_mdadm_conf(const char *path, const str_vector *members,
                             verr_info *errp) noexcept {
    return nothrow_or_else(
        [&] { return save_conf(path, kTypeMdadm, nullptr, nullptr, members, errp); },
        [&] {
            VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}
