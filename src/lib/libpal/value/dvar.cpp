#include "libpal/value/dvar.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/sync_array.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

// The registry takes no lock: items are added while the system starts, then only read.
struct dvar_mgr {
    sync_array arr;
};

namespace {

dvar_item *find(const dvar_mgr *mgr, const char *name) {
    if (!mgr || !name) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<dvar_item *>(mgr->arr.items[i]);
        if (it->name && strcmp(it->name, name) == 0) return it;
    }
    return nullptr;
}

bool has_value(const dvar_item *it) {
    if (it->value.val_type == VALUE2_I32_STR) return true;
    if (it->value.val_type == VALUE2_I32_PTR) return it->value.data.pi32 != nullptr;
    return it->value.data.u64 != 0;
}

// An enumeration's value must be one of its "|"-separated choices.
bool in_range(const char *range, const char *value) {
    if (!range) return true;
    size_t n = strlen(value);
    for (const char *p = range;;) {
        const char *bar = strchr(p, '|');
        size_t len = bar ? (size_t)(bar - p) : strlen(p);
        if (len == n && memcmp(p, value, n) == 0) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

// Every text goes into the JSON escaped: values come from the shell and the web page.
void json_escape(std::string &out, const char *s) {
    char *e = str_escape_json_dup(s);
    if (e) out += e;
    os_free(e);
}

char *heap_text(const std::string &s) {
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

} // namespace

dvar_mgr *dvar_mgr_new() noexcept {
    auto *mgr = static_cast<dvar_mgr *>(os_malloc0(sizeof(dvar_mgr)));
    if (!mgr) return nullptr;
    if (sync_array_init(&mgr->arr) != 0) {
        os_free(mgr);
        return nullptr;
    }
    return mgr;
}

void dvar_mgr_free(dvar_mgr *mgr) noexcept {
    if (!mgr) return;
    sync_array_exit(&mgr->arr);
    os_free(mgr);
}

int dvar_mgr_add(dvar_mgr *mgr, dvar_item *item) noexcept {
    chk_assert(mgr != nullptr && item != nullptr && item->name != nullptr, -1);
    if (find(mgr, item->name)) {
        log_err("pal", "error: var=%s already exists\n", item->name);
        return -1;
    }
    if (!item->set && !has_value(item)) {
        log_err("pal", "var=%s set error\n", item->name);
        return -1;
    }
    return sync_array_push(&mgr->arr, item) == 0 ? 0 : -1;
}

int dvar_mgr_exists(const dvar_mgr *mgr, const char *name) noexcept {
    return find(mgr, name) ? 1 : 0;
}

int dvar_mgr_set(dvar_mgr *mgr, const char *name, const char *value, char *err) noexcept {
    char local[DVAR_ERR_SIZE];
    if (!err) err = local;
    err[0] = '\0';
    dvar_item *it = find(mgr, name);
    if (!it) {
        snprintf(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", name ? name : "");
        return -12;
    }
    if (!value) {
        snprintf(err, DVAR_ERR_SIZE, "invalid value for %s", it->name);
        return -1;
    }
    if (it->set) return it->set(value, err);
    if (it->kind == DVAR_KIND_ENUM && !in_range(it->range, value)) {
        snprintf(err, DVAR_ERR_SIZE, "invalid value [%s] for %s, choices [%s]", value, it->name,
                 it->range);
        return -1;
    }
    if (has_value(it)) {
        if (value2_set_str(&it->value, value) != 0) {
            snprintf(err, DVAR_ERR_SIZE, "invalid value [%s] for %s", value, it->name);
            return -1;
        }
        return 0;
    }
    return -1;
}

int dvar_mgr_get(dvar_item *item, char *out) noexcept {
    chk_assert(item != nullptr && out != nullptr, -1);
    out[0] = '\0';
    if (item->get) return item->get(out);
    if (item->value.val_type == VALUE2_I32_STR || item->value.val_type == VALUE2_I32_PTR)
        return value2_get_str(&item->value, out, DVAR_OUT_SIZE);
    str_safecopy(out, DVAR_OUT_SIZE, "error: not support");
    log_err("pal", "error: var.name %s get=NULL error\n", item->name);
    return -1;
}

char *dvar_mgr_help(const dvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    std::string s;
    char line[DVAR_OUT_SIZE];
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<dvar_item *>(mgr->arr.items[i]);
        snprintf(line, sizeof(line), "set %s [%s] -- %s\n", it->name, it->range ? it->range : "",
                 it->desc ? it->desc : "");
        s += line;
    }
    return heap_text(s);
}

char *dvar_mgr_list(const dvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    std::string s;
    char val[DVAR_OUT_SIZE];
    char quoted[DVAR_OUT_SIZE + 3];
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<dvar_item *>(mgr->arr.items[i]);
        dvar_mgr_get(it, val);
        str_quote_single(val, quoted, sizeof(quoted));
        s += it->name;
        s += '=';
        s += quoted;
        s += '\n';
    }
    return heap_text(s);
}

char *dvar_mgr_list_json(const dvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    std::string s = "[";
    char val[DVAR_OUT_SIZE];
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<dvar_item *>(mgr->arr.items[i]);
        dvar_mgr_get(it, val);
        s += "{\"desc\":\"";
        json_escape(s, it->desc);
        s += "\",\"name\":\"";
        json_escape(s, it->name);
        s += "\",\"value\":\"";
        json_escape(s, val);
        s += "\",\"type\":\"";
        s += it->kind == DVAR_KIND_ENUM ? "enum" : "string";
        s += '"';
        if (it->kind == DVAR_KIND_ENUM) {
            std::string range = it->range ? it->range : "";
            for (char &c : range)
                if (c == '|') c = '/';
            s += ",\"range\":\"";
            json_escape(s, range.c_str());
            s += '"';
        }
        s += "},";
    }
    if (s.back() == ',') s.back() = ' ';
    s += ']';
    return heap_text(s);
}

str_vector *dvar_mgr_names(const dvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    str_vector *v = str_vector_new(0);
    if (!v) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        if (str_vector_push_back(v, static_cast<dvar_item *>(mgr->arr.items[i])->name) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    if (str_vector_null_term(v) != 0) {
        str_vector_free(v);
        return nullptr;
    }
    return v;
}

str_vector *dvar_mgr_range_list(const dvar_mgr *mgr, const char *name) noexcept {
    dvar_item *it = find(mgr, name);
    if (!it) return nullptr;
    str_vector *v = str_vector_new(0);
    if (!v) return nullptr;
    int rc = it->range ? str_vector_split(it->range, "|", v) : str_vector_null_term(v);
    if (rc != 0) {
        str_vector_free(v);
        return nullptr;
    }
    return v;
}
