// Registered record types and their readers: each open reader has a ring of its own that the
// record path feeds, optionally through a rule set.
#pragma once

#include <cstddef>
#include <cstdint>

struct rbuf;
struct rbuf_stat;
struct qexpr;
struct bsv_value;
struct bsv_type;

constexpr int32_t BSV_TYPE_SLOTS = 8;
constexpr int32_t BSV_READERS_MAX = 8;
constexpr size_t BSV_SCHEMA_INFO_MAX = 511;
constexpr size_t BSV_ERR_SIZE = 4096;
constexpr uint64_t BSV_RBUF_DEFAULT = 1 << 20;

// Reader states.
enum : int32_t {
    BSV_READER_PAUSED = 0,
    BSV_READER_OPEN = 1,
};

struct bsv_reader {
    rbuf *ring;
    bsv_value *value; // for the filter
    qexpr *rules;     // NULL: every record
    int32_t state;
    bsv_type *type;
};

struct bsv_type {
    char *name;
    int32_t type_id;
    int32_t endian;
    int32_t max_size;
    char *schema;
    int32_t max_readers;
    int32_t open_readers;
    bsv_reader *readers[BSV_READERS_MAX];
};

struct bsv_type_info {
    int32_t type_id;
    int32_t endian;
    int32_t max_size;
    char schema[BSV_SCHEMA_INFO_MAX + 1];
};

// The type id, or -1 when the registry is full or without memory; a name already registered
// gives its id.
int32_t bsv_type_register(const char *name, int32_t type_id, int32_t endian, int32_t max_size,
                          const char *schema) noexcept;
bsv_type *bsv_type_find(const char *name) noexcept;
bool bsv_type_has_readers(int32_t type_id) noexcept;
void bsv_type_feed_readers(int32_t type_id, const void *rec, size_t len) noexcept;
void bsv_types_exit() noexcept;

// name: a type name, optionally "?bsv_rbuf_size=<size>"; errors go into err (BSV_ERR_SIZE).
bsv_reader *bsv_reader_open(const char *name, char *err) noexcept;
void bsv_reader_close(bsv_reader *r) noexcept;
bool bsv_reader_is_valid(bsv_reader *r) noexcept;
void bsv_reader_pause(bsv_reader *r) noexcept;
void bsv_reader_resume(bsv_reader *r) noexcept;
int64_t bsv_reader_read(bsv_reader *r, void *buf, size_t len) noexcept;
int32_t bsv_reader_stat(bsv_reader *r, rbuf_stat *out) noexcept;
int32_t bsv_type_get_info(bsv_reader *r, bsv_type_info *out) noexcept;
int32_t bsv_reader_set_filter(bsv_reader *r, const char *rules, char *err) noexcept;
int32_t bsv_filter_drop(bsv_value *v, const void *rec, size_t len, qexpr *rules) noexcept;
