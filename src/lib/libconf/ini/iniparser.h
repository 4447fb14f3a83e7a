// INI text to dictionary and back, keeping comments and order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct dictionary;

// Longest physical line the reader takes, with its newline and terminator.
#define INI_LINE_MAX 1024

// Receives the parser's error texts; the default writes them to standard error.
typedef void (*ini_error_proc)(const char *text);
void ini_set_error_proc(ini_error_proc proc) noexcept;
// Reports through the installed error printer.
void ini_error_printf(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

// Parses a whole text (a leading UTF-8 byte-order mark is skipped); NULL when it fails, and
// for a section name holding a TAB, which could not be saved back. Time grows linearly with
// the text; the thread's wake (os_wake_ended) is asked at each line, and once it says the
// open being served has ended the parse stops: NULL with errno ECANCELED.
dictionary *iniparser_load_all(const char *text, size_t len) noexcept;

// NULL when the writer's text of this entry reads back as the same section, key and value;
// otherwise what stands in the way ("section name", "key name", "value quotes", "length").
const char *ini_entry_unwritable(const char *section, const char *key, const char *value) noexcept;

// The dictionary as INI text (os_free); NULL (logged) when an entry would not read back.
char *ini_dump_text(const dictionary *d) noexcept;
// One section in the writer's format; blank_first writes "\n" first when it has no comment.
void ini_dump_section(const dictionary *d, const char *section, FILE *out,
                      bool blank_first) noexcept;
// Every entry as "[key]=[value]" ("[key]=UNDEF" for sections).
void ini_print_entries(const dictionary *d, FILE *out) noexcept;

// Typed reads of a full key ("section<TAB>key"); def when absent.
long ini_get_long(const dictionary *d, const char *key, long def) noexcept;
int32_t ini_get_int(const dictionary *d, const char *key, int32_t def) noexcept;
double ini_get_double(const dictionary *d, const char *key, double def) noexcept;
int32_t ini_get_bool(const dictionary *d, const char *key, int32_t def) noexcept;
