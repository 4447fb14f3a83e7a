// Value descriptors over schema texts.
#include "libbsv/value.h"

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"

namespace {

// Log record: the five numbers take offsets 0, 8, 12, 16 and 20, so the six NUL-terminated strings
// begin at offset 21, giving 11 fields.
const char LOG_SCHEMA[] =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
// Kernel log record: a u16 CPU number and a u8 irql before level move the strings to offset 24.
const char KLOG_SCHEMA[] = "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,"
                           "tag|tid_name|file|line|func|msg-str";
// Packet body: the head fields from sid on take offsets 0 to 33, then the host name and data texts
// begin at offset 34.
const char NET_SCHEMA[] = "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,"
                          "type_id-u16,hostname|data-str";

struct type_word {
    const char *word;
    int32_t type;
    int32_t size;
};
// Schema type words with their byte sizes; strings have no fixed size (-1).
constexpr type_word type_words[] = {{"str", VALUE_TYPE_STRING, -1},
                                    {"u64", VALUE_TYPE_U64, 8},
                                    {"u32", VALUE_TYPE_U32, 4},
                                    {"u16", VALUE_TYPE_U16, 2},
                                    {"u8", VALUE_TYPE_U8, 1}};

// With v null (the counting pass) nothing is written; a name longer than 31 characters is cut to
// fit.
void add_field(bsv_value *v, int32_t idx, const std::string &name, int32_t type, int32_t size,
               int32_t offset) {
    if (!v) return;
    bsv_value_field &f = v->val[idx];
    snprintf(f.name, sizeof f.name, "%s", name.c_str());
    f.type = type;
    f.size = size;
    f.offset = offset;
}

// Offset of string field idx in rec, walking from the first string; -1 when it is not there.
int64_t string_offset(const bsv_value *v, const uint8_t *rec, size_t len, int32_t idx) {
    int64_t off = v->val[v->str_idx].offset;
    // Each step moves just past the next NUL. Example: with "ab\0cd\0" at offset 21, index str_idx
    // gives 21 and the next index gives 24. An offset at or past len, or no NUL before len, gives
    // -1.
    for (int32_t i = v->str_idx;; i++) {
        if (off < 0 || (size_t)off >= len) return -1;
        const void *nul = memchr(rec + off, 0, len - (size_t)off);
        if (!nul) return -1;
        if (i == idx) return off;
        off = static_cast<const uint8_t *>(nul) - rec + 1;
    }
}

} // namespace

// Items are split at commas, and an item longer than BSV_SCHEMA_ITEM_MAX is cut before the last
// '-' separates names from the type word. A numeric item adds one field at the running offset; a
// "str" item adds one field per '|'-separated name. An unknown type word or a missing '-' logs and
// returns -1.
int32_t value_get_info(bsv_value *v, const char *schema) noexcept {
    if (!schema) return -1;
    int32_t count = 0, offset = 0;
    if (v) v->str_idx = -1;
    const char *p = schema;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        std::string item(p, n > BSV_SCHEMA_ITEM_MAX ? BSV_SCHEMA_ITEM_MAX : n);
        p += n + (end ? 1 : 0);
        size_t dash = item.rfind('-');
        if (dash == std::string::npos) {
            log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__,
                       "buf=[%s] info=[%s] error\n", item.c_str(), schema);
            return -1;
        }
        std::string names = item.substr(0, dash), type = item.substr(dash + 1);
        const type_word *tw = nullptr;
        for (const type_word &w : type_words)
            if (type == w.word) tw = &w;
        if (!tw) {
            log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__, "type=[%s] error\n",
                       type.c_str());
            return -1;
        }
        if (tw->type != VALUE_TYPE_STRING) {
            add_field(v, count++, names, tw->type, tw->size, offset);
            // Only numeric items advance the offset; strings leave it unchanged.
            offset += tw->size;
            continue;
        }
        size_t start = 0;
        for (;;) {
            size_t bar = names.find('|', start);
            std::string name = names.substr(start, bar == std::string::npos ? bar : bar - start);
            // Only the first string field of the whole schema records an offset and becomes
            // str_idx. Every later string, even in a later item, gets -1 and is found by walking
            // from it.
            bool first = v ? v->str_idx < 0 : false;
            if (v && first) v->str_idx = count;
            add_field(v, count, name, VALUE_TYPE_STRING, -1, first ? offset : -1);
            count++;
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }
    return count;
}

bsv_value *bsv_value_init(const char *schema, uint8_t swap) noexcept {
    log2_print(nullptr, LOG2_VERB, "bsv", __FILE__, __LINE__, __func__, "==>\n");
    // Makes two passes: one with no descriptor to count fields, then one that fills the sized
    // array. A second count that differs from the first is treated as failure.
    int32_t count = value_get_info(nullptr, schema);
    if (count < 0) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__,
                   "value_get_info failed\n");
        return nullptr;
    }
    auto *v = static_cast<bsv_value *>(os_malloc0(sizeof(bsv_value)));
    if (!v) return nullptr;
    v->schema = os_strdup(schema);
    // Allocates at least one entry, so an empty schema, which counts 0 fields, still gets a
    // non-null array.
    v->val = static_cast<bsv_value_field *>(os_calloc(count ? count : 1, sizeof(bsv_value_field)));
    v->swap = swap;
    if (!v->schema || !v->val || value_get_info(v, schema) != count) {
        bsv_value_exit(v);
        return nullptr;
    }
    v->count_idx = count;
    return v;
}

void bsv_value_exit(bsv_value *v) noexcept {
    if (!v) return;
    os_free(v->schema);
    os_free(v->val);
    os_free(v);
}

int32_t bsv_value_get_count(bsv_value *ctx) noexcept {
    pl_assert(ctx != NULL);
    return ctx->count_idx;
}

const bsv_value_field *bsv_value_get_name(bsv_value *ctx, int32_t idx) noexcept {
    pl_assert(ctx != NULL);
    if (idx < 0 || idx >= ctx->count_idx) return nullptr;
    return &ctx->val[idx];
}

uint64_t bsv_value_get(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept {
    pl_assert(ctx != NULL);
    chk_assert(idx < ctx->count_idx, 0);
    // A negative index or a null record yields 0 without reading.
    if (idx < 0 || !rec) return 0;
    auto *r = static_cast<const uint8_t *>(rec);
    // Only the address is kept; string offsets are walked again on every call.
    ctx->last_rec = rec;
    const bsv_value_field &f = ctx->val[idx];
    if (f.type == VALUE_TYPE_STRING) {
        int64_t off = string_offset(ctx, r, len, idx);
        return off < 0 ? 0 : (uint64_t)(uintptr_t)(r + off);
    }
    if ((size_t)f.offset + (size_t)f.size > len) return 0;
    uint64_t v = 0;
    // Builds the value most significant byte first. With swap 0 it starts from the field's last
    // byte (little-endian); with swap 1 it starts from the first (big-endian). Example: bytes 01
    // 02 give 0x0201 unswapped and 0x0102 swapped.
    for (int32_t i = 0; i < f.size; i++) {
        uint8_t b = r[f.offset + (ctx->swap ? i : f.size - 1 - i)];
        v = (v << 8) | b;
    }
    return v;
}

uint8_t bsv_value_get_u8(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept {
    // The narrow readers go through bsv_value_get_u64's checks and truncate its result to their
    // width.
    return (uint8_t)bsv_value_get_u64(ctx, rec, len, idx);
}
uint16_t bsv_value_get_u16(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept {
    return (uint16_t)bsv_value_get_u64(ctx, rec, len, idx);
}
uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept {
    return (uint32_t)bsv_value_get_u64(ctx, rec, len, idx);
}

uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept {
    pl_assert(ctx != NULL);
    chk_assert(idx < ctx->count_idx, 0);
    chk_assert(ctx->val[idx].type != VALUE_TYPE_STRING, 0);
    return bsv_value_get(ctx, rec, len, idx);
}

const char *bsv_value_get_str(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept {
    pl_assert(ctx != NULL);
    chk_assert(idx < ctx->count_idx, nullptr);
    chk_assert(ctx->val[idx].type == VALUE_TYPE_STRING, nullptr);
    // The string's address travels through the uint64_t result and is cast back; it is null when
    // the text is missing or has no NUL within len.
    return reinterpret_cast<const char *>((uintptr_t)bsv_value_get(ctx, rec, len, idx));
}

int32_t bsv_value_find(bsv_value *ctx, const char *name) noexcept {
    if (!ctx || !name) return -1;
    // Linear search; when names repeat, the lowest index wins.
    for (int32_t i = 0; i < ctx->count_idx; i++)
        if (strcmp(ctx->val[i].name, name) == 0) return i;
    return -1;
}

int32_t bsv_value_get_var(bsv_value *v, const void *rec, size_t len, const char *name,
                          qexpr_value *out) noexcept {
    int32_t idx = bsv_value_find(v, name);
    if (idx < 0 || !out) return -1;
    out->type = v->val[idx].type;
    if (out->type == VALUE_TYPE_STRING) {
        const char *s = bsv_value_get_str(v, rec, len, idx);
        if (!s) return -1;
        // A pointer into rec, so it is valid only as long as the record is.
        out->v.str = s;
    } else {
        out->v.num = bsv_value_get(v, rec, len, idx);
    }
    return 0;
}

bsv_value *bsv_type_open_value(int32_t type_id) noexcept {
    // Ids 1 and 2, and 5 and 6, share a schema and differ only in byte order; any other id logs
    // and gives null.
    switch (type_id) {
    case 1:
        return bsv_value_init(LOG_SCHEMA, 0);
    case 2:
        return bsv_value_init(LOG_SCHEMA, 1);
    case 3:
        return bsv_value_init(KLOG_SCHEMA, 0);
    case 5:
        return bsv_value_init(NET_SCHEMA, 0);
    case 6:
        return bsv_value_init(NET_SCHEMA, 1);
    }
    log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__, "type=%d error: not found\n",
               (int)type_id);
    return nullptr;
}

int32_t bsv_type_get_os_endian(int32_t type_id) noexcept {
    // Only the log ids are known here; 5, 6 and any other id log an error and give 0.
    if (type_id == 1 || type_id == 3) return 0;
    if (type_id == 2) return 1;
    log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__, "type=%d error: not found\n",
               (int)type_id);
    return 0;
}
