// Registry of callable functions: the shell's "call".
#pragma once

#include <cstdint>

struct str_vector;

typedef int (*fvar_fn)(void *session, int argc, char **argv);

// Caller-owned (normally static); the registry keeps it by pointer and never frees it.
struct fvar_item {
    const char *name;
    const char *help;
    fvar_fn func;
};

struct fvar_mgr;

fvar_mgr *fvar_mgr_new() noexcept;
void fvar_mgr_free(fvar_mgr *mgr) noexcept;
int fvar_mgr_add(fvar_mgr *mgr, fvar_item *item) noexcept;
int fvar_mgr_exists(const fvar_mgr *mgr, const char *name) noexcept;
int fvar_mgr_call(fvar_mgr *mgr, const char *name, void *session, int argc, char **argv) noexcept;
// Heap text; the caller frees it with os_free.
char *fvar_mgr_help(const fvar_mgr *mgr, const char *prefix) noexcept;
// New vector (str_vector_free); the names are not copied.
str_vector *fvar_mgr_names(const fvar_mgr *mgr) noexcept;
