// The configuration layer: the registry of back ends, loading by file name, "section:key"
// paths, typed values and numbered list sections, all forwarded to the back end's table.

#include "libconf/conf/conf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libconf/ini/ini_conf.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_atoi.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"

namespace {

// The back-end table, filled front to back by conf_reg_ops. Loading tries the slots in order, so
// the first registered back end whose probe accepts a name is the one used.
const conf_ops *g_ops[CONF_OPS_MAX];

// Both loaders call this before scanning, so the INI back end is in the table even when nothing
// registered it earlier. A back end registered before the first load comes ahead of it in probe
// order.
void reg_builtin() noexcept {
    // A function-local static: registered once, thread-safe, and nothing here can throw.
    static const bool registered = (conf_reg_ops(&ini_conf_ops), true);
    (void)registered;
}

// A value counts as absent when the back end returned NULL or handed back the sentinel default.
// This is how the typed getters tell a missing key from one set to an empty string.
bool is_absent(const char *v) {
    return !v || strcmp(v, CONF_NOT_EXIST_VAL) == 0;
}

// "section<TAB>key" or "section:key": the first TAB wins, else the first colon.
bool split_path(const char *path, std::string &section, std::string &key) {
    if (!path) return false;
    const char *sep = strchr(path, '\t');
    if (!sep) sep = strchr(path, ':');
    if (!sep) return false;
    // Example: "net:port\tx" splits at the TAB into section "net:port" and key "x", while
    // "net:port" gives "net" and "port". "net:" gives an empty key.
    section.assign(path, size_t(sep - path));
    key.assign(sep + 1);
    return true;
}

// fn(section, key) on the two halves of path; fail when path has neither separator, or
// without memory for the halves.
template <typename R, typename F> R with_path(const char *path, R fail, F fn) noexcept {
    // Inside nothrow_or, a failed allocation of the halves returns fail instead of escaping the
    // noexcept callers. The c_str pointers handed to fn live only until this lambda returns.
    return nothrow_or(fail, [&] {
        std::string section, key;
        return split_path(path, section, key) ? fn(section.c_str(), key.c_str()) : fail;
    });
}

// The empty string also passes, since the loop never runs.
bool is_digits(const char *s) {
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// The section's list values, NULL when its keys cannot be listed.
bool list_values(conf_ctx *c, const char *section, std::vector<std::string> &out) {
    str_vector *v = conf_get_list_string(c, section);
    if (!v) return false;
    // Each value is copied into a std::string before str_vector_free releases the vector that
    // holds it.
    for (uint32_t i = 0; i < v->count; i++)
        out.emplace_back(v->items[i]);
    str_vector_free(v);
    return true;
}

int32_t set_list(conf_ctx *c, const char *section, const std::vector<std::string> &values) {
    // The pointers borrow from values, which must stay alive until the call returns. The trailing
    // NULL is the terminator that conf_set_list_string walks to.
    std::vector<const char *> ptrs;
    for (const auto &s : values)
        ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
    return conf_set_list_string(c, section, ptrs.data());
}

} // namespace

// Registering a table already present is accepted without taking a second slot. The result is -1
// for NULL, or when all CONF_OPS_MAX (4) slots hold other tables.
int32_t conf_reg_ops(const conf_ops *ops) noexcept {
    if (!ops) return -1;
    for (auto &slot : g_ops) {
        if (slot == ops) return 0;
        if (!slot) {
            slot = ops;
            return 0;
        }
    }
    return -1;
}

// The first back end whose probe returns 0 decides. If its load fails, the result is NULL at once
// and later back ends are not tried. create goes through to load, and conf_create_load passes 1.
conf_ctx *conf_load_imp(const char *name, int32_t create) noexcept {
    chk_assert(name != NULL, nullptr);
    reg_builtin();
    for (const conf_ops *ops : g_ops) {
        if (!ops || !ops->probe || ops->probe(name) != 0) continue;
        void *state = ops->load ? ops->load(name, create) : nullptr;
        if (!state) return nullptr;
        auto *c = static_cast<conf_ctx *>(safe_calloc(1, sizeof(conf_ctx)));
        c->state = state;
        c->ops = ops;
        return c;
    }
    return nullptr;
}

conf_ctx *conf_load(const char *name) noexcept {
    return conf_load_imp(name, 0);
}

conf_ctx *conf_create_load(const char *name) noexcept {
    return conf_load_imp(name, 1);
}

// There is no name to probe, so the back end is chosen by its type field. As with files, only the
// first match is tried.
conf_ctx *conf_load_str(const char *text, int32_t type) noexcept {
    reg_builtin();
    for (const conf_ops *ops : g_ops) {
        if (!ops || ops->type != type) continue;
        void *state = ops->load_str ? ops->load_str(text) : nullptr;
        if (!state) return nullptr;
        auto *c = static_cast<conf_ctx *>(safe_calloc(1, sizeof(conf_ctx)));
        c->state = state;
        c->ops = ops;
        return c;
    }
    return nullptr;
}

// NULL is accepted and counts as success. The back end frees its state before the context itself
// is released.
int32_t conf_free(conf_ctx *c) noexcept {
    if (!c) return 0;
    if (c->ops && c->ops->free) c->ops->free(c->state);
    os_free(c);
    return 0;
}

// The forwarders share one shape: a NULL context, or a back end without that entry, gives -1, NULL
// or def instead of a call.
int32_t conf_save(conf_ctx *c) noexcept {
    return c && c->ops->save ? c->ops->save(c->state) : -1;
}

const char *conf_get_string(conf_ctx *c, const char *section, const char *key,
                            const char *def) noexcept {
    return c && c->ops->get ? c->ops->get(c->state, section, key, def) : def;
}

int32_t conf_set_string(conf_ctx *c, const char *section, const char *key,
                        const char *value) noexcept {
    return c && c->ops->set ? c->ops->set(c->state, section, key, value) : -1;
}

str_vector *conf_get_sections(conf_ctx *c) noexcept {
    return c && c->ops->sections ? c->ops->sections(c->state) : nullptr;
}

str_vector *conf_get_keys(conf_ctx *c, const char *section) noexcept {
    return c && c->ops->keys ? c->ops->keys(c->state, section) : nullptr;
}

int32_t conf_remove_section(conf_ctx *c, const char *section) noexcept {
    return c && c->ops->remove_section ? c->ops->remove_section(c->state, section) : -1;
}

int32_t conf_remove_key(conf_ctx *c, const char *section, const char *key) noexcept {
    return c && c->ops->remove_key ? c->ops->remove_key(c->state, section, key) : -1;
}

int32_t conf_rename_section(conf_ctx *c, const char *old_name, const char *new_name) noexcept {
    return c && c->ops->rename_section ? c->ops->rename_section(c->state, old_name, new_name) : -1;
}

int32_t conf_rename_key(conf_ctx *c, const char *section, const char *old_name,
                        const char *new_name) noexcept {
    return c && c->ops->rename_key ? c->ops->rename_key(c->state, section, old_name, new_name) : -1;
}

char *conf_dump(conf_ctx *c) noexcept {
    return c && c->ops->dump ? c->ops->dump(c->state) : nullptr;
}

int32_t conf_print(conf_ctx *c) noexcept {
    // The dump belongs to the caller, so it is freed here after writing.
    char *text = conf_dump(c);
    if (!text) return -1;
    fputs(text, stdout);
    os_free(text);
    return 0;
}

// Filtering works in place on the vector from the back end: kept names move down to index j, and
// dropped names are freed only when the vector owns its strings. Example: [a, b, c] with "a|c"
// keeps a at 0, frees b, moves c to 1, count 2. NULL patterns returns every section.
str_vector *conf_get_sections_match(conf_ctx *c, const char *patterns) noexcept {
    str_vector *v = conf_get_sections(c);
    if (!v || !patterns) return v;
    // Compacted in one pass, so a name after a removed one is still examined.
    uint32_t j = 0;
    for (uint32_t i = 0; i < v->count; i++) {
        char *name = v->items[i];
        if (pl_glob_match_list(name, patterns)) {
            v->items[j++] = name;
        } else if (v->flags & STR_VECTOR_OWN) {
            os_free(name);
        }
    }
    v->count = j;
    str_vector_null_term(v);
    return v;
}

// Lists all sections and searches them rather than asking the back end for one, so the cost grows
// with the section count.
bool conf_section_is_exist(conf_ctx *c, const char *section) noexcept {
    if (!section) return false;
    str_vector *v = conf_get_sections(c);
    if (!v) return false;
    bool found = str_vector_find(v, section) >= 0;
    str_vector_free(v);
    return found;
}

bool conf_key_is_exist(conf_ctx *c, const char *section, const char *key) noexcept {
    if (!key) return false;
    str_vector *v = conf_get_keys(c, section);
    if (!v) return false;
    bool found = str_vector_find(v, key) >= 0;
    str_vector_free(v);
    return found;
}

// Keys and values are copied into the map, so it outlives changes to the configuration. A failed
// add discards the whole map and returns NULL.
str_map *conf_get_section_map(conf_ctx *c, const char *section) noexcept {
    str_vector *v = conf_get_keys(c, section);
    if (!v) return nullptr;
    str_map *m = str_map_new(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY);
    if (m) {
        for (uint32_t i = 0; i < v->count; i++) {
            const char *val = conf_get_string(c, section, v->items[i], CONF_NOT_EXIST_VAL);
            if (str_map_add(m, v->items[i], val ? val : CONF_NOT_EXIST_VAL) != 0) {
                str_map_free(m);
                m = nullptr;
                break;
            }
        }
    }
    str_vector_free(v);
    return m;
}

const char *conf_get_string_by_path(conf_ctx *c, const char *path, const char *def) noexcept {
    return with_path(path, def,
                     [&](const char *s, const char *k) { return conf_get_string(c, s, k, def); });
}

int32_t conf_set_string_by_path(conf_ctx *c, const char *path, const char *value) noexcept {
    return with_path(path, int32_t{-1},
                     [&](const char *s, const char *k) { return conf_set_string(c, s, k, value); });
}

int32_t conf_get_int_by_path(conf_ctx *c, const char *path, int32_t def) noexcept {
    return with_path(path, def,
                     [&](const char *s, const char *k) { return conf_get_int(c, s, k, def); });
}

uint64_t conf_get_size_by_path(conf_ctx *c, const char *path, uint64_t def) noexcept {
    return with_path(path, def,
                     [&](const char *s, const char *k) { return conf_get_size(c, s, k, def); });
}

// *exists is cleared before the path is split, so a path without a separator still reports 0.
bool conf_get_bool_by_path(conf_ctx *c, const char *path, int32_t *exists, bool def) noexcept {
    if (exists) *exists = 0;
    return with_path(path, def, [&](const char *s, const char *k) {
        return conf_get_bool(c, s, k, exists, def);
    });
}

int32_t conf_set_int_by_path(conf_ctx *c, const char *path, int32_t value) noexcept {
    return with_path(path, int32_t{-1},
                     [&](const char *s, const char *k) { return conf_set_int(c, s, k, value); });
}

// The sentinel default lets a key set to an empty string still reach str_atoi, while a missing key
// returns def.
int32_t conf_get_int(conf_ctx *c, const char *section, const char *key, int32_t def) noexcept {
    const char *v = conf_get_string(c, section, key, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : str_atoi(v);
}

uint64_t conf_get_size(conf_ctx *c, const char *section, const char *key, uint64_t def) noexcept {
    const char *v = conf_get_string(c, section, key, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : str_size_parse(v);
}

bool conf_get_bool(conf_ctx *c, const char *section, const char *key, int32_t *exists,
                   bool def) noexcept {
    return conf_get_boolean(conf_get_string(c, section, key, CONF_NOT_EXIST_VAL), exists, def);
}

int32_t conf_set_int(conf_ctx *c, const char *section, const char *key, int32_t value) noexcept {
    // 16 bytes hold the longest int32 text, "-2147483648", plus its NUL (12 bytes).
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return conf_set_string(c, section, key, buf);
}

// There are three outcomes. Absent gives def with *exists 0. Text that str_parse_bool accepts
// gives its value with *exists 1. Any other text gives def, still with *exists 1, and logs a
// warning.
bool conf_get_boolean(const char *value, int32_t *exists, bool def) noexcept {
    if (exists) *exists = 0;
    if (is_absent(value)) return def;
    if (exists) *exists = 1;
    int b = str_parse_bool(value);
    if (b == 1) return true;
    if (b == 0) return false;
    log_warn("conf", "Invalid boolean value (%s), default value returned", value);
    return def;
}

// Only keys made entirely of digits are list entries. Values are pushed in the order the back end
// lists the keys, not by numeric value. Example: keys 0, name, 1 holding "x", "y", "z" give ["x",
// "z"] when 0 is listed before 1.
str_vector *conf_get_list_string(conf_ctx *c, const char *section) noexcept {
    str_vector *keys = conf_get_keys(c, section);
    if (!keys) return nullptr;
    str_vector *v = str_vector_new(STR_VECTOR_OWN | STR_VECTOR_SKIP_EMPTY | STR_VECTOR_UNIQUE);
    if (v) {
        for (uint32_t i = 0; i < keys->count; i++) {
            if (!is_digits(keys->items[i])) continue;
            const char *val = conf_get_string(c, section, keys->items[i], nullptr);
            if (val && str_vector_push_back(v, val) != 0) {
                str_vector_free(v);
                v = nullptr;
                break;
            }
        }
        if (v) str_vector_null_term(v);
    }
    str_vector_free(keys);
    return v;
}

// Every digit-named key is removed first, so a shorter new list leaves no stale entries behind.
// The values are then written under "0", "1", and so on, and a NULL values only clears the list.
int32_t conf_set_list_string(conf_ctx *c, const char *section, const char *const *values) noexcept {
    str_vector *keys = conf_get_keys(c, section);
    if (!keys) return -1;
    for (uint32_t i = 0; i < keys->count; i++) {
        if (is_digits(keys->items[i])) conf_remove_key(c, section, keys->items[i]);
    }
    str_vector_free(keys);
    if (!values) return 0;
    for (int32_t i = 0; values[i]; i++) {
        // A list of exactly CONF_LIST_MAX values is accepted; the check fires only on the entry at
        // index 65536.
        if (i >= CONF_LIST_MAX) {
            log_err("conf", "conf_set_list_string: val_zz is too long, max %d", CONF_LIST_MAX);
            return -1;
        }
        char k[16];
        snprintf(k, sizeof k, "%d", i);
        if (conf_set_string(c, section, k, values[i]) != 0) return -1;
    }
    return 0;
}

// A value already present returns 0 without writing. Otherwise the whole list is read, extended
// and written back, which renumbers the entries from 0.
int32_t conf_list_add(conf_ctx *c, const char *section, const char *value) noexcept {
    if (!value) return -1;
    return nothrow_or(-1, [&] {
        std::vector<std::string> list;
        if (!list_values(c, section, list)) return -1;
        for (const auto &s : list) {
            if (s == value) return 0;
        }
        list.emplace_back(value);
        // Rewritten through the full list writer, which first drops every numbered key.
        return set_list(c, section, list);
    });
}

// Drops every copy of value. When nothing matched, nothing is written and the result is 0.
int32_t conf_list_remove(conf_ctx *c, const char *section, const char *value) noexcept {
    if (!value) return -1;
    return nothrow_or(-1, [&] {
        std::vector<std::string> list;
        if (!list_values(c, section, list)) return -1;
        std::vector<std::string> kept;
        for (const auto &s : list) {
            if (s != value) kept.push_back(s);
        }
        if (kept.size() == list.size()) return 0;
        return set_list(c, section, kept);
    });
}

// out receives def even when the file does not load, or an empty string for a NULL def; the return
// only says whether the file loaded. The copy happens before conf_free, since the text may belong
// to the back end state.
int32_t conf_file_get_string(const char *file, const char *path, const char *def, char *out,
                             size_t len) noexcept {
    conf_ctx *c = file ? conf_load(file) : nullptr;
    const char *v = c ? conf_get_string_by_path(c, path, def) : def;
    if (out && len) str_safecopy(out, len, v ? v : "");
    int32_t rc = c ? 0 : -1;
    conf_free(c);
    return rc;
}

// A file that cannot load yields def, which cannot be told apart from a stored value equal to def.
int32_t conf_file_get_int(const char *file, const char *path, int32_t def) noexcept {
    conf_ctx *c = file ? conf_load(file) : nullptr;
    int32_t v = c ? conf_get_int_by_path(c, path, def) : def;
    conf_free(c);
    return v;
}

// Only keys already in dst are updated: for each section and key of dst, a value found in src
// overwrites it, and keys only in src are ignored. dst is saved only when at least one set
// succeeded, even if the values were equal.
int32_t conf_file_update(const char *dst, const char *src) noexcept {
    conf_ctx *d = dst ? conf_load(dst) : nullptr;
    if (!d) return -1;
    conf_ctx *s = src ? conf_load(src) : nullptr;
    if (!s) {
        conf_free(d);
        return -1;
    }
    int32_t changed = 0;
    str_vector *secs = conf_get_sections(d);
    for (uint32_t i = 0; secs && i < secs->count; i++) {
        const char *sec = secs->items[i];
        str_vector *keys = conf_get_keys(d, sec);
        for (uint32_t j = 0; keys && j < keys->count; j++) {
            const char *v = conf_get_string(s, sec, keys->items[j], CONF_NOT_EXIST_VAL);
            // The sentinel marks a key missing from src, and such a key leaves dst's value
            // untouched.
            if (v && strcmp(v, CONF_NOT_EXIST_VAL) == 0) continue;
            if (conf_set_string(d, sec, keys->items[j], v ? v : "") == 0) changed++;
        }
        str_vector_free(keys);
    }
    str_vector_free(secs);
    // A save that fails leaves the file as it was: that is no update.
    int32_t rc = changed && conf_save(d) != 0 ? -1 : 0;
    conf_free(s);
    conf_free(d);
    return rc;
}
