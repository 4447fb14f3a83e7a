// The settable-variable registry: items added at start, values set by name (checked against
// the item's range or choices) and read, and the whole list as JSON with escaped texts.

#include "libpal/value/dvar.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/string/str_escape.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/comm/verr.h"
#include "libpal/value/var_mgr.h"

// The registry takes no lock: items are added while the system starts, then only read.
struct dvar_mgr {
    sync_array arr;
};

namespace {

// A linear scan in registration order; at most one item can match, because dvar_mgr_add refuses a
// second item with the same name.
dvar_item *find(const dvar_mgr *mgr, const char *name) {
    return var_mgr::find<dvar_item>(mgr, name);
}

// Kind 22 always counts as holding a value. Kind 23 counts only with a pointer set. Any other kind
// counts when its 8 data bytes, read as u64, are not all zero.
bool has_value(const dvar_item *it) {
    if (it->value.val_type == VALUE2_I32_STR) return true;
    if (it->value.val_type == VALUE2_I32_PTR) return it->value.data.pi32 != nullptr;
    return it->value.data.u64 != 0;
}

// An enumeration's value must be one of its "|"-separated choices.
bool in_range(const char *range, const char *value) {
    // A NULL range accepts any value. Each "|" segment must match the whole value: with "on|off",
    // "of" fails because neither segment has length 2 and equal bytes. An empty value matches only
    // an empty segment, as in "a||b".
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
    // When the escaped copy cannot be made, nothing is appended and the field stays empty between
    // its quotes.
    char *e = str_escape_json_dup(s);
    if (e) out += e;
    os_free(e);
}

// Without a set callback the item's own value is what "set" changes.
bool usable(const dvar_item *it) {
    // dvar_mgr_add refuses an item that has neither a set callback nor a value, logging "var=NAME
    // set error".
    return it->set != nullptr || has_value(it);
}

} // namespace

dvar_mgr *dvar_mgr_new() noexcept {
    return var_mgr::create<dvar_mgr>();
}

void dvar_mgr_free(dvar_mgr *mgr) noexcept {
    var_mgr::destroy(mgr);
}

int dvar_mgr_add(dvar_mgr *mgr, dvar_item *item) noexcept {
    return var_mgr::add(mgr, item, usable, "set");
}

int dvar_mgr_exists(const dvar_mgr *mgr, const char *name) noexcept {
    return find(mgr, name) ? 1 : 0;
}

int dvar_mgr_set(dvar_mgr *mgr, const char *name, const char *value, char *err) noexcept {
    // A caller may pass NULL for err; the message then goes to this local buffer and is dropped.
    char local[DVAR_ERR_SIZE];
    if (!err) err = local;
    err[0] = '\0';
    dvar_item *it = find(mgr, name);
    if (!it) {
        snprintf(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", name ? name : "");
        // An unknown name returns VERR_NOT_IMPLEMENTED rather than -1, so callers can tell a
        // missing variable from a bad value.
        return VERR_NOT_IMPLEMENTED;
    }
    if (!value) {
        snprintf(err, DVAR_ERR_SIZE, "invalid value for %s", it->name);
        return -1;
    }
    // A set callback replaces all checking here: the enumeration range and the stored value are
    // not touched, so the callback must validate on its own.
    if (it->set) return it->set(value, err);
    if (it->kind == DVAR_KIND_ENUM && !in_range(it->range, value)) {
        snprintf(err, DVAR_ERR_SIZE, "invalid value [%s] for %s, choices [%s]", value, it->name,
                 it->range);
        return -1;
    }
    if (has_value(it)) {
        // value2_set_str parses only kinds 22 and 23 and keeps the old value on failure, so a
        // rejected text changes nothing.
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
    // A get callback takes precedence over the stored value.
    if (item->get) return item->get(out);
    if (item->value.val_type == VALUE2_I32_STR || item->value.val_type == VALUE2_I32_PTR)
        return value2_get_str(&item->value, out, DVAR_OUT_SIZE);
    // Any other kind gives this text and -1, and dvar_mgr_list shows it as the item's value.
    str_safecopy(out, DVAR_OUT_SIZE, "error: not support");
    log_err("pal", "error: var.name %s get=NULL error\n", item->name);
    return -1;
}

char *dvar_mgr_help(const dvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    return var_mgr::build_text<dvar_item>(mgr, {}, [](std::string &s, const dvar_item *it) {
        char line[DVAR_OUT_SIZE];
        // Each line has the form "set NAME [choices] -- description"; a missing range or
        // description prints as empty.
        snprintf(line, sizeof(line), "set %s [%s] -- %s\n", it->name, it->range ? it->range : "",
                 it->desc ? it->desc : "");
        s += line;
    });
}

char *dvar_mgr_list(const dvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    char val[DVAR_OUT_SIZE];
    char quoted[DVAR_OUT_SIZE + 3];
    return var_mgr::build_text<dvar_item>(mgr, {}, [&](std::string &s, dvar_item *it) {
        // The result is ignored. out is cleared first, so a failing get still leaves a terminated
        // text, either empty or the error text.
        dvar_mgr_get(it, val);
        str_quote_single(val, quoted, sizeof(quoted));
        s += it->name;
        s += '=';
        s += quoted;
        s += '\n';
    });
}

char *dvar_mgr_list_json(const dvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    std::string s = "[";
    char val[DVAR_OUT_SIZE];
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        dvar_item *it = var_mgr::item_at<dvar_item>(mgr, i);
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
            // The choices are shown with "/" in place of "|", so "on|off" becomes "on/off".
            std::string range = it->range ? it->range : "";
            for (char &c : range)
                if (c == '|') c = '/';
            s += ",\"range\":\"";
            json_escape(s, range.c_str());
            s += '"';
        }
        s += "},";
    }
    // The last comma is turned into a blank: one item gives "[{...} ]". With no items s is still
    // "[", so the result is "[]".
    if (s.back() == ',') s.back() = ' ';
    s += ']';
    return var_mgr::heap_text(s);
}

str_vector *dvar_mgr_names(const dvar_mgr *mgr) noexcept {
    return var_mgr::names<dvar_item>(mgr);
}

str_vector *dvar_mgr_range_list(const dvar_mgr *mgr, const char *name) noexcept {
    dvar_item *it = find(mgr, name);
    if (!it) return nullptr;
    str_vector *v = str_vector_new(0);
    if (!v) return nullptr;
    // Without a range the vector gets only its terminator, so it holds no choices.
    int rc = it->range ? str_vector_split(it->range, "|", v) : str_vector_null_term(v);
    if (rc != 0) {
        // A failed split frees the vector and returns NULL, the same result as an unknown name.
        str_vector_free(v);
        return nullptr;
    }
    return v;
}
