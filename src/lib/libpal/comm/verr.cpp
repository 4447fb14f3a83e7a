// Status code messages, filling the located error record (with a formatted text), its copy and
// clear, and the id-to-text tables sorted once and searched by id.

#include "libpal/comm/verr.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/comm/verr_table.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

const char *verr2str(verr code) noexcept {
    // Scans verr_msg_table linearly up to its row with a NULL msg. Unknown codes are logged at
    // debug level and get a fixed text.
    for (const verr_row *r = verr_msg_table; r->msg; r++)
        if (r->code == code) return r->msg;
    log2_print(nullptr, LOG2_DBG, "pal", __FILE__, __LINE__, __func__, "Invalid errno=%d (0x%x)\n",
               code, (unsigned)code);
    return "Invalid error code";
}

void verr_info_set(verr_info *errp, const char *file, int line, const char *func, verr code,
                   const char *fmt, ...) noexcept {
    if (!errp) return;
    errp->file = file;
    errp->func = func;
    errp->line = line;
    errp->code = code;
    // msg is emptied first, so with no fmt the record has no text of its own and verr_info_str
    // falls back to verr2str.
    errp->msg[0] = 0;
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts the text at sizeof(msg) - 1 characters; a format error leaves msg empty.
    if (vsnprintf(errp->msg, sizeof(errp->msg), fmt, ap) < 0) errp->msg[0] = 0;
    va_end(ap);
}

void verr_info_set2(verr_info *errp, const char *file, int line, const char *func, verr code,
                    const char *suffix, const char *fmt, ...) noexcept {
    if (!errp) return;
    errp->file = file;
    errp->func = func;
    errp->line = line;
    errp->code = code;
    errp->msg[0] = 0;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        if (vsnprintf(errp->msg, sizeof(errp->msg), fmt, ap) < 0) errp->msg[0] = 0;
        va_end(ap);
    }
    size_t n = strlen(errp->msg);
    // A single space separates the message from suffix unless msg already ends in one. Example:
    // "open a" with suffix "failed" gives "open a failed", and an empty message gives " failed".
    if (n == 0 || errp->msg[n - 1] != ' ') str_safecat(errp->msg, sizeof(errp->msg), " ");
    str_safecat(errp->msg, sizeof(errp->msg), suffix ? suffix : "");
}

const char *verr_info_str(const verr_info *errp) noexcept {
    if (!errp) return "";
    return errp->msg[0] ? errp->msg : verr2str(errp->code);
}

void verr_info_copy(verr_info *dst, const verr_info *src) noexcept {
    // Copying a record onto itself is skipped. file and func are constant strings, so only their
    // pointers are copied.
    if (!dst || !src || dst == src) return;
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->code = src->code;
    str_safecopy(dst->msg, sizeof(dst->msg), src->msg);
}

void verr_info_clear(verr_info *errp) noexcept {
    if (!errp) return;
    errp->file = nullptr;
    errp->func = nullptr;
    errp->line = 0;
    errp->code = 0;
    errp->msg[0] = 0;
}

// ---- id_str tables ----

namespace {
// Per-thread buffer: a miss text stays valid until the same thread's next miss.
thread_local char id_miss_buf[32];

const char *id_miss(int32_t id) {
    snprintf(id_miss_buf, sizeof(id_miss_buf), "unkown(%d)", id);
    return id_miss_buf;
}

const id_str *id_direct(int32_t id, const id_str *table, size_t n) {
    // Fast path for tables laid out so that the row for an id sits at that index, e.g. table[5].id
    // == 5.
    if (id >= 0 && (size_t)id < n && table[id].id == id) return &table[id];
    return nullptr;
}
} // namespace

int id_str_table_sort(id_str *table, size_t n) noexcept {
    if (!table) return -1;
    // The sort is stable, so rows with equal ids keep their order and lower_bound in
    // id_str_get_sorted finds the first of them.
    std::stable_sort(table, table + n,
                     [](const id_str &a, const id_str &b) { return a.id < b.id; });
    return 0;
}

const char *id_str_get(int32_t id, const id_str *table, size_t n) noexcept {
    if (!table) return id_miss(id);
    if (const id_str *r = id_direct(id, table, n)) return static_cast<const char *>(r->value);
    // Falls back to a linear scan, so this works on unsorted tables; the first matching row wins.
    for (size_t i = 0; i < n; i++)
        if (table[i].id == id) return static_cast<const char *>(table[i].value);
    return id_miss(id);
}

const char *id_str_get_sorted(int32_t id, const id_str *table, size_t n) noexcept {
    if (!table) return id_miss(id);
    if (const id_str *r = id_direct(id, table, n)) return static_cast<const char *>(r->value);
    const id_str *e = table + n;
    // Needs ascending ids, as id_str_table_sort leaves them; lower_bound gives the first row whose
    // id is not below id.
    const id_str *r =
        std::lower_bound(table, e, id, [](const id_str &a, int32_t v) { return a.id < v; });
    if (r != e && r->id == id) return static_cast<const char *>(r->value);
    return id_miss(id);
}

int id_str_set(int32_t id, id_str *table, size_t n, const void *value) noexcept {
    if (!table) return -1;
    // Same lookup as id_str_get: direct index first, then the first matching row. Returns -1 when
    // the id has no row.
    if (id >= 0 && (size_t)id < n && table[id].id == id) {
        table[id].value = value;
        return 0;
    }
    for (size_t i = 0; i < n; i++)
        if (table[i].id == id) {
            table[i].value = value;
            return 0;
        }
    return -1;
}

int32_t id_str_find_id(const char *text, const id_str *table, size_t n) noexcept {
    if (!text || !table) return -1;
    // Compares texts with strcmp and skips rows whose value is NULL; the first match in table
    // order gives the id.
    for (size_t i = 0; i < n; i++)
        if (table[i].value && strcmp(static_cast<const char *>(table[i].value), text) == 0)
            return table[i].id;
    return -1;
}

int32_t id_str_find_ptr(const void *value, const id_str *table, size_t n) noexcept {
    if (!table) return -1;
    // Compares pointers, not texts, so an equal text at another address doesn't match.
    for (size_t i = 0; i < n; i++)
        if (table[i].value == value) return table[i].id;
    return -1;
}
