// Option tables that map key=value texts onto program settings.
#pragma once

#include <cstdint>

enum : int32_t { OS_OPT_INT = 22 };

// One row; a row with a NULL key ends the table. Text targets are char * owned by the table's
// user (os_opt_apply stores a new copy made with os_strdup).
struct os_opt {
    const char *key;
    void *target; // int32_t * for OS_OPT_INT rows, char ** otherwise
    int32_t type;
    char *pending; // owned
};

int32_t os_opt_kv_get(os_opt *table, const char *kv) noexcept;
void os_opt_apply(os_opt *table) noexcept;
int32_t os_opt_kv_set2(os_opt *table, const char *key, const char *value) noexcept;
void os_opt_free(os_opt *table) noexcept;
