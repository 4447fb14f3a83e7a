// The record type registry and the readers' rings.
#include "libbsv/bsv_type.h"

#include <cstring>
#include <mutex>
#include <string>

#include "libbsv/value.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/rbuf.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_atoll.h"

namespace {

// Guards the slot table, each type's reader slots and open_readers count, and the state of every
// reader.
std::mutex reg_mx;
// A fixed table of BSV_TYPE_SLOTS entries, where an empty slot is nullptr; a filled slot stays
// until bsv_types_exit.
bsv_type *types[BSV_TYPE_SLOTS];

// err may be null; when it is given it must hold BSV_ERR_SIZE bytes, and the text is cut to fit.
void set_err(char *err, const char *text) {
    if (err) snprintf(err, BSV_ERR_SIZE, "%s", text);
}

// Scans the slots by name; callers hold reg_mx.
bsv_type *find_locked(const char *name) {
    for (bsv_type *t : types)
        if (t && strcmp(t->name, name) == 0) return t;
    return nullptr;
}

// The same scan keyed by type_id; when two types share an id, the lowest slot wins.
bsv_type *find_id_locked(int32_t id) {
    for (bsv_type *t : types)
        if (t && t->type_id == id) return t;
    return nullptr;
}

// Frees all of a reader's parts without touching the registry, so the reader must already be out
// of its type's slot.
void reader_free(bsv_reader *r) {
    rbuf_exit(r->ring);
    bsv_value_exit(r->value);
    qexpr_free(r->rules);
    os_free(r);
}

struct filter_ctx {
    bsv_value *v;
    const void *rec;
    size_t len;
};

// Callback handed to the rule engine: it resolves a variable name to the field of that name in the
// current record, through the reader's value descriptor.
int32_t filter_var(const char *name, qexpr_value *out, void *user) {
    auto *c = static_cast<filter_ctx *>(user);
    return bsv_value_get_var(c->v, c->rec, c->len, name, out);
}

} // namespace

// Two lookups bracket the allocation. The first returns early for a known name. The second, after
// building, catches the same name registered by another thread in the meantime; the new copy is
// then freed and that thread's id returned.
int32_t bsv_type_register(const char *name, int32_t type_id, int32_t endian, int32_t max_size,
                          const char *schema) noexcept {
    if (!name || !schema) return -1;
    {
        std::lock_guard<std::mutex> g(reg_mx);
        if (bsv_type *t = find_locked(name)) return t->type_id;
    }
    // Built before the registry is locked: the allocator logs its failures, and a logging thread
    // takes the registry's lock inside the logger's.
    auto *t = static_cast<bsv_type *>(os_malloc0(sizeof(bsv_type)));
    if (!t) return -1;
    t->name = os_strdup(name);
    t->schema = os_strdup(schema);
    t->type_id = type_id;
    t->endian = endian;
    t->max_size = max_size;
    t->max_readers = BSV_READERS_MAX;
    // Stays -1 unless a concurrent registration of the same name is found, so a full table or a
    // failed string copy returns -1.
    int32_t id = -1;
    if (t->name && t->schema) {
        std::lock_guard<std::mutex> g(reg_mx);
        if (bsv_type *had = find_locked(name)) {
            id = had->type_id;
        } else {
            for (bsv_type *&slot : types) {
                if (slot) continue;
                slot = t;
                // The table now owns t; the cleanup below runs only when t was not stored.
                return type_id;
            }
        }
    }
    os_free(t->name);
    os_free(t->schema);
    os_free(t);
    return id;
}

bsv_type *bsv_type_find(const char *name) noexcept {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> g(reg_mx);
    return find_locked(name);
}

bool bsv_type_has_readers(int32_t type_id) noexcept {
    std::lock_guard<std::mutex> g(reg_mx);
    bsv_type *t = find_id_locked(type_id);
    return t && t->open_readers > 0;
}

// Runs under reg_mx, so pause, resume and close wait for it. Example: with slots [r0, empty, r2]
// and open_readers 2, the loop stops once both readers are seen. A paused reader is counted but
// skipped, and a reader whose rules drop the record gets nothing.
void bsv_type_feed_readers(int32_t type_id, const void *rec, size_t len) noexcept {
    std::lock_guard<std::mutex> g(reg_mx);
    bsv_type *t = find_id_locked(type_id);
    if (!t) return;
    int32_t seen = 0;
    for (int32_t i = 0; i < t->max_readers && seen < t->open_readers; i++) {
        bsv_reader *r = t->readers[i];
        if (!r) continue;
        seen++;
        if (r->state != BSV_READER_OPEN) continue;
        if (r->rules && bsv_filter_drop(r->value, rec, len, r->rules) == 1) continue;
        rbuf_write(r->ring, rec, (uint32_t)len);
    }
}

// Empties the table under the lock, then frees the types outside it, along with any readers still
// in their slots, including readers whose pointers callers still hold.
void bsv_types_exit() noexcept {
    bsv_type *gone[BSV_TYPE_SLOTS] = {};
    {
        std::lock_guard<std::mutex> g(reg_mx);
        for (int32_t i = 0; i < BSV_TYPE_SLOTS; i++) {
            gone[i] = types[i];
            types[i] = nullptr;
        }
    }
    for (bsv_type *t : gone) {
        if (!t) continue;
        for (bsv_reader *r : t->readers)
            if (r) reader_free(r);
        os_free(t->name);
        os_free(t->schema);
        os_free(t);
    }
}

bsv_reader *bsv_reader_open(const char *name, char *err) noexcept {
    if (!name) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    // Splits the type name from the query. Example: "log?x=1&bsv_rbuf_size=4m" gives type "log"
    // and size text "4m". Without a matching item the size stays "1m"; with several, the last one
    // wins.
    std::string type_name = name, size_text = "1m";
    if (size_t q = type_name.find('?'); q != std::string::npos) {
        std::string query = type_name.substr(q + 1);
        type_name.resize(q);
        const std::string key = "bsv_rbuf_size=";
        size_t at = 0;
        while (at < query.size()) {
            size_t amp = query.find('&', at);
            std::string item = query.substr(at, amp == std::string::npos ? amp : amp - at);
            if (item.rfind(key, 0) == 0) size_text = item.substr(key.size());
            if (amp == std::string::npos) break;
            at = amp + 1;
        }
    }
    uint64_t ring_size = str_size_parse(size_text.c_str());
    // A size text that parses to 0 falls back to BSV_RBUF_DEFAULT (1 << 20).
    if (ring_size == 0) ring_size = BSV_RBUF_DEFAULT;
    // The ring and the filter's value are built without the registry's lock, as building them
    // logs; a type, once registered, stays until the registry ends.
    bsv_type *t = bsv_type_find(type_name.c_str());
    if (!t) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    auto *r = static_cast<bsv_reader *>(os_malloc0(sizeof(bsv_reader)));
    if (r) {
        // Each reader owns its ring, sized from the query and given the type's max_size, and its
        // own descriptor of the type's schema and endian for filtering.
        r->ring = rbuf_init((size_t)ring_size, (uint32_t)t->max_size);
        r->value = bsv_value_init(t->schema, (uint8_t)t->endian);
    }
    if (!r || !r->ring || !r->value) {
        if (r) reader_free(r);
        set_err(err, "memory allocation failed");
        return nullptr;
    }
    r->type = t;
    r->state = BSV_READER_OPEN;
    {
        std::lock_guard<std::mutex> g(reg_mx);
        // Takes the first free slot. When all max_readers slots are taken, the built reader is
        // freed and open fails with the allocation message.
        for (int32_t i = 0; i < t->max_readers; i++) {
            if (t->readers[i]) continue;
            t->readers[i] = r;
            t->open_readers++;
            return r;
        }
    }
    reader_free(r);
    set_err(err, "memory allocation failed");
    return nullptr;
}

// Clears r from every slot that holds it and lowers open_readers under the lock, then frees it
// outside the lock, so feeding can no longer reach it.
void bsv_reader_close(bsv_reader *r) noexcept {
    if (!r) return;
    {
        std::lock_guard<std::mutex> g(reg_mx);
        for (bsv_type *t : types) {
            if (!t) continue;
            for (bsv_reader *&slot : t->readers) {
                if (slot != r) continue;
                slot = nullptr;
                t->open_readers--;
            }
        }
    }
    reader_free(r);
}

bool bsv_reader_is_valid(bsv_reader *r) noexcept {
    return r && r->ring && r->type;
}

// A paused reader keeps its slot and its place in open_readers but receives no records until it is
// resumed.
void bsv_reader_pause(bsv_reader *r) noexcept {
    if (!r) return;
    std::lock_guard<std::mutex> g(reg_mx);
    r->state = BSV_READER_PAUSED;
}

void bsv_reader_resume(bsv_reader *r) noexcept {
    if (!r) return;
    std::lock_guard<std::mutex> g(reg_mx);
    r->state = BSV_READER_OPEN;
}

int64_t bsv_reader_read(bsv_reader *r, void *buf, size_t len) noexcept {
    if (!r) return -1;
    return rbuf_read(r->ring, buf, len);
}

int32_t bsv_reader_stat(bsv_reader *r, rbuf_stat *out) noexcept {
    if (!r || !out) return -1;
    return rbuf_get_stat(r->ring, out);
}

int32_t bsv_type_get_info(bsv_reader *r, bsv_type_info *out) noexcept {
    if (!r || !out || !r->type) return -1;
    out->type_id = r->type->type_id;
    out->endian = r->type->endian;
    out->max_size = r->type->max_size;
    // The schema text is cut to BSV_SCHEMA_INFO_MAX characters.
    snprintf(out->schema, sizeof out->schema, "%s", r->type->schema);
    return 0;
}

int32_t bsv_reader_set_filter(bsv_reader *r, const char *rules, char *err) noexcept {
    if (!r || !rules) return -1;
    // The rule set is created once per reader: the check under reg_mx keeps one of two racing
    // creations and frees the other. The rules text is then loaded outside the lock.
    if (!r->rules) {
        qexpr *fresh = qexpr_new(nullptr);
        if (!fresh) return -1;
        std::lock_guard<std::mutex> g(reg_mx);
        if (r->rules)
            qexpr_free(fresh); // another caller set them first
        else
            r->rules = fresh;
    }
    return qexpr_set_rules(r->rules, rules, err);
}

// Returns 1 only when the rule engine returns exactly 1; any other result, or missing rules or
// value, keeps the record.
int32_t bsv_filter_drop(bsv_value *v, const void *rec, size_t len, qexpr *rules) noexcept {
    if (!rules || !v) return 0;
    filter_ctx c{v, rec, len};
    return qexpr_filter_drop(rules, filter_var, &c) == 1 ? 1 : 0;
}
