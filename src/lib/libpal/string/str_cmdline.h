// Splitting and joining of command lines.
#pragma once

#include <cstddef>
#include <cstdint>

// The first word (up to the first space, at most size - 1 characters), or the whole line
// when it has no space. Returns out.
char *str_cmd_get_name(const char *line, char *out, size_t size) noexcept;
// out = name followed by the rest of line from its first space. Returns out.
char *str_cmd_replace_name(const char *line, const char *name, char *out, size_t size) noexcept;
// out = each argument and one space; arguments holding a space in double quotes (for display).
// 0, or -1 when out is too small (out emptied).
int str_argv_join(int argc, const char *const *argv, char *out, size_t size) noexcept;

// Splits a command line: the first word by plain quote toggling, later words by the
// backslash-and-double-quote rules of command-line parsers (either quote character quotes).
// With argv and text NULL only counts. nslots gets the number of arguments + 1 (the NULL
// slot), nbytes the bytes of all texts with their NULs. 0, or -1 for a NULL line.
int str_cmd_split_argv_imp(const char *line, char **argv, char *text, uint32_t *nslots,
                           size_t *nbytes) noexcept;
// One new block holding the slots and then the texts; the caller os_free's it once.
char **str_cmd_split_argv(const char *line, uint32_t *nslots) noexcept;
