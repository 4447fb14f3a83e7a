// Registry of show items: the shell's "show".
#pragma once

#include <cstdint>

struct str_vector;

// Returns a heap text that the registry's caller frees with os_free.
typedef char *(*rvar_show_fn)();

// Caller-owned (normally static); the registry keeps it by pointer and never frees it.
struct rvar_item {
    const char *name;
    const char *desc;
    rvar_show_fn show;
};

struct rvar_mgr;

rvar_mgr *rvar_mgr_new() noexcept;
void rvar_mgr_free(rvar_mgr *mgr) noexcept;
int rvar_mgr_add(rvar_mgr *mgr, rvar_item *item) noexcept;
int rvar_mgr_exists(const rvar_mgr *mgr, const char *name) noexcept;
// The show callback's heap text, or NULL for an unknown name.
char *rvar_mgr_show(rvar_mgr *mgr, const char *name) noexcept;
char *rvar_mgr_help(const rvar_mgr *mgr) noexcept;
str_vector *rvar_mgr_names(const rvar_mgr *mgr) noexcept;
