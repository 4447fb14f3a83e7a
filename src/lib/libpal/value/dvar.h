// Registry of settable variables: the shell's "set" and the web routes "config" and "update".
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/value2.h"

struct str_vector;

enum : size_t {
    DVAR_ERR_SIZE = 4096, // error text handed to a set callback
    DVAR_OUT_SIZE = 8192, // output text handed to a get callback
};

enum : int32_t {
    DVAR_KIND_ENUM = 1, // range holds the choices separated by "|"
};

// Set callback: value text, error text of DVAR_ERR_SIZE bytes. Get callback: output of
// DVAR_OUT_SIZE bytes.
typedef int (*dvar_set_fn)(const char *value, char *err);
typedef int (*dvar_get_fn)(char *out);

// Caller-owned (normally static); the registry keeps it by pointer and never frees it.
struct dvar_item {
    const char *name;
    int32_t kind;
    int32_t reserved;
    const char *range;
    const char *desc;
    dvar_set_fn set;
    dvar_get_fn get;
    value2 value;
};

struct dvar_mgr;

dvar_mgr *dvar_mgr_new() noexcept;
void dvar_mgr_free(dvar_mgr *mgr) noexcept;
int dvar_mgr_add(dvar_mgr *mgr, dvar_item *item) noexcept;
int dvar_mgr_exists(const dvar_mgr *mgr, const char *name) noexcept;
int dvar_mgr_set(dvar_mgr *mgr, const char *name, const char *value, char *err) noexcept;
int dvar_mgr_get(dvar_item *item, char *out) noexcept;
// Heap texts; the caller frees them with os_free.
char *dvar_mgr_help(const dvar_mgr *mgr) noexcept;
char *dvar_mgr_list(const dvar_mgr *mgr) noexcept;
char *dvar_mgr_list_json(const dvar_mgr *mgr) noexcept;
// New vectors (str_vector_free); the names are not copied.
str_vector *dvar_mgr_names(const dvar_mgr *mgr) noexcept;
str_vector *dvar_mgr_range_list(const dvar_mgr *mgr, const char *name) noexcept;
