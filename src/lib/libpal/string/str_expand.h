// Expansion of variable references: $NAME, ${NAME} and %NAME%.
#pragma once

#include <cstddef>

// Returns a new text (os_malloc) with the value of name, or NULL when it has none.
typedef char *(*str_var_getter)(const char *name, void *ctx);

// All forms return a text: a new one (os_free) for _imp/_dup, out for the buffer forms
// (truncated to size - 1). A name without a value stays visible in the result.
char *str_expand_vars_imp(const char *text, str_var_getter getter, void *ctx) noexcept;
char *str_expand_env_dup(const char *text) noexcept;
char *str_expand_env(const char *text, char *out, size_t size) noexcept;
// Every reference becomes "?*" (a file name with references turned into a glob).
char *str_expand_vars_glob_dup(const char *text) noexcept;
char *str_expand_vars_glob(const char *text, char *out, size_t size) noexcept;

char *str_expand_pct_imp(const char *text, str_var_getter getter, void *ctx) noexcept;
char *str_expand_env_pct_dup(const char *text) noexcept;
char *str_expand_env_pct(const char *text, char *out, size_t size) noexcept;
