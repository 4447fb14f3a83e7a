// The INI back end of the configuration layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libconf/conf/conf.h"

struct dictionary;

struct ini_conf {
    char *path; // resolved file path, NULL for a configuration made from text
    dictionary *dict;
};

// Decodes a "*.dat" file in place; 0 when it succeeded. None is installed by default.
typedef int32_t (*ini_dat_decode_fn)(uint8_t *data, uint32_t len);
void ini_conf_set_dat_decoder(ini_dat_decode_fn fn) noexcept;

int32_t ini_conf_probe(const char *name) noexcept;
void *ini_conf_load(const char *path, int32_t create) noexcept;
void *ini_conf_load_str(const char *text) noexcept;
void ini_conf_free(void *state) noexcept;
const char *ini_conf_get(void *state, const char *section, const char *key,
                         const char *def) noexcept;
int32_t ini_conf_set(void *state, const char *section, const char *key, const char *value) noexcept;
str_vector *ini_conf_sections(void *state) noexcept;
str_vector *ini_conf_keys(void *state, const char *section) noexcept;
int32_t ini_conf_remove_section(void *state, const char *section) noexcept;
int32_t ini_conf_remove_key(void *state, const char *section, const char *key) noexcept;
int32_t ini_conf_rename_section(void *state, const char *old_name, const char *new_name) noexcept;
int32_t ini_conf_rename_key(void *state, const char *section, const char *old_name,
                            const char *new_name) noexcept;
char *ini_conf_dump(void *state) noexcept;
int32_t ini_conf_save(void *state) noexcept;

extern const conf_ops ini_conf_ops;
