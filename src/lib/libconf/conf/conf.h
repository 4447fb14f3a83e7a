// Configuration files behind one interface: a back end parses the format, this layer
// addresses values by section and key (or "section:key" paths) and adds typed access.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;
struct str_map;

// Default of a get that tells an absent key from an empty one.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"
// Slots of the back-end table.
#define CONF_OPS_MAX 4
// Most values a numbered list may hold.
#define CONF_LIST_MAX 65536

// One back end. Texts returned by get belong to the state and stay valid until the value
// is set again or the state is freed; vectors and dump texts belong to the caller.
struct conf_ops {
    int32_t type;                       // 0 for the INI back end
    int32_t (*probe)(const char *name); // 0 when the back end takes the name
    void *(*load)(const char *name, int32_t create);
    void *(*load_str)(const char *text);
    void (*free)(void *state);
    const char *(*get)(void *state, const char *section, const char *key, const char *def);
    int32_t (*set)(void *state, const char *section, const char *key, const char *value);
    str_vector *(*sections)(void *state);
    str_vector *(*keys)(void *state, const char *section);
    int32_t (*remove_section)(void *state, const char *section);
    int32_t (*remove_key)(void *state, const char *section, const char *key);
    int32_t (*rename_section)(void *state, const char *old_name, const char *new_name);
    int32_t (*rename_key)(void *state, const char *section, const char *old_name,
                          const char *new_name);
    char *(*dump)(void *state);
    int32_t (*save)(void *state);
};

// An open configuration.
struct conf_ctx {
    void *state;
    const conf_ops *ops;
};

// Adds a back end to the first free slot; -1 when the table is full.
int32_t conf_reg_ops(const conf_ops *ops) noexcept;

// Opening and closing. conf_create_load also takes a file that does not exist yet.
conf_ctx *conf_load_imp(const char *name, int32_t create) noexcept;
conf_ctx *conf_load(const char *name) noexcept;
conf_ctx *conf_create_load(const char *name) noexcept;
conf_ctx *conf_load_str(const char *text, int32_t type) noexcept;
int32_t conf_free(conf_ctx *c) noexcept;
int32_t conf_save(conf_ctx *c) noexcept;

// Plain access, forwarded to the back end.
const char *conf_get_string(conf_ctx *c, const char *section, const char *key,
                            const char *def) noexcept;
int32_t conf_set_string(conf_ctx *c, const char *section, const char *key,
                        const char *value) noexcept;
// New vectors (str_vector_free): section names, key names of a section.
str_vector *conf_get_sections(conf_ctx *c) noexcept;
str_vector *conf_get_keys(conf_ctx *c, const char *section) noexcept;
int32_t conf_remove_section(conf_ctx *c, const char *section) noexcept;
int32_t conf_remove_key(conf_ctx *c, const char *section, const char *key) noexcept;
int32_t conf_rename_section(conf_ctx *c, const char *old_name, const char *new_name) noexcept;
int32_t conf_rename_key(conf_ctx *c, const char *section, const char *old_name,
                        const char *new_name) noexcept;
// The whole configuration as text (os_free), NULL when the back end cannot dump.
char *conf_dump(conf_ctx *c) noexcept;
// Writes the dump to standard output; -1 without text.
int32_t conf_print(conf_ctx *c) noexcept;

// Section names matching one of the "|"-separated globs (case-sensitive).
str_vector *conf_get_sections_match(conf_ctx *c, const char *patterns) noexcept;
bool conf_section_is_exist(conf_ctx *c, const char *section) noexcept;
bool conf_key_is_exist(conf_ctx *c, const char *section, const char *key) noexcept;
// Every key of the section with its value (str_map_free); NULL when keys cannot be listed.
str_map *conf_get_section_map(conf_ctx *c, const char *section) noexcept;

// By path: "section:key", or "section<TAB>key" (the first TAB wins over any colon).
const char *conf_get_string_by_path(conf_ctx *c, const char *path, const char *def) noexcept;
int32_t conf_set_string_by_path(conf_ctx *c, const char *path, const char *value) noexcept;
int32_t conf_get_int_by_path(conf_ctx *c, const char *path, int32_t def) noexcept;
uint64_t conf_get_size_by_path(conf_ctx *c, const char *path, uint64_t def) noexcept;
bool conf_get_bool_by_path(conf_ctx *c, const char *path, int32_t *exists, bool def) noexcept;
int32_t conf_set_int_by_path(conf_ctx *c, const char *path, int32_t value) noexcept;

// Typed access by section and key.
int32_t conf_get_int(conf_ctx *c, const char *section, const char *key, int32_t def) noexcept;
uint64_t conf_get_size(conf_ctx *c, const char *section, const char *key, uint64_t def) noexcept;
bool conf_get_bool(conf_ctx *c, const char *section, const char *key, int32_t *exists,
                   bool def) noexcept;
int32_t conf_set_int(conf_ctx *c, const char *section, const char *key, int32_t value) noexcept;
// A boolean value text: *exists 1 when value is given (not NULL, not the sentinel).
bool conf_get_boolean(const char *value, int32_t *exists, bool def) noexcept;

// Numbered lists: keys "0", "1", ... of a section.
str_vector *conf_get_list_string(conf_ctx *c, const char *section) noexcept;
// values: NULL-terminated array.
int32_t conf_set_list_string(conf_ctx *c, const char *section, const char *const *values) noexcept;
int32_t conf_list_add(conf_ctx *c, const char *section, const char *value) noexcept;
int32_t conf_list_remove(conf_ctx *c, const char *section, const char *value) noexcept;

// One-shot file operations.
int32_t conf_file_get_string(const char *file, const char *path, const char *def, char *out,
                             size_t len) noexcept;
int32_t conf_file_get_int(const char *file, const char *path, int32_t def) noexcept;
int32_t conf_file_update(const char *dst, const char *src) noexcept;
