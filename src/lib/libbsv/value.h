// Value descriptors: a schema text of named, typed fields and the reading of records by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/qexpr/qexpr.h"

enum : int32_t {
    VALUE_TYPE_U8 = 2,
    VALUE_TYPE_U16 = 6,
    VALUE_TYPE_U32 = 10,
    VALUE_TYPE_U64 = 14,
    VALUE_TYPE_STRING = 28,
};

constexpr size_t BSV_FIELD_NAME_SIZE = 32;
constexpr size_t BSV_SCHEMA_ITEM_MAX = 255;

struct bsv_value_field {
    char name[BSV_FIELD_NAME_SIZE];
    int32_t type;
    int32_t size;   // 1, 2, 4, 8; -1 for strings
    int32_t offset; // strings after the first: -1, found by walking the record
};

struct bsv_value {
    const void *last_rec; // the last record read (offsets are walked anew for every read)
    char *schema;
    int32_t count_idx; // field count
    int32_t str_idx;   // index of the first string field, -1 without strings
    uint8_t swap;      // numbers are big-endian
    bsv_value_field *val;
};

// Field count, or -1 for a bad schema; with v NULL it only counts.
int32_t value_get_info(bsv_value *v, const char *schema) noexcept;
bsv_value *bsv_value_init(const char *schema, uint8_t swap) noexcept;
void bsv_value_exit(bsv_value *v) noexcept;
int32_t bsv_value_get_count(bsv_value *ctx) noexcept;
const bsv_value_field *bsv_value_get_name(bsv_value *ctx, int32_t idx) noexcept;
// A numeric field's value, or the address of a string field's text in rec (0 when the record
// ends before it or it has no terminating NUL within len).
uint64_t bsv_value_get(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept;
uint8_t bsv_value_get_u8(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept;
uint16_t bsv_value_get_u16(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept;
uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept;
uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept;
const char *bsv_value_get_str(bsv_value *ctx, const void *rec, size_t len, int32_t idx) noexcept;
int32_t bsv_value_find(bsv_value *ctx, const char *name) noexcept; // index or -1
// Type code and value of the field named name, for the rule filter; -1 for an unknown name.
int32_t bsv_value_get_var(bsv_value *v, const void *rec, size_t len, const char *name,
                          qexpr_value *out) noexcept;

// Descriptors of the known record types (1 log, 2 log swapped, 3 klog, 5 and 6 packet body).
bsv_value *bsv_type_open_value(int32_t type_id) noexcept;
int32_t bsv_type_get_os_endian(int32_t type_id) noexcept;
