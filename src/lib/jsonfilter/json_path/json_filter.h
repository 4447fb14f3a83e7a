// Path queries over a JSON document: "$.dev[0].name", "$.dev[@.name='b'].size", ...
// Answers are texts: strings bare, every other value as JSON text with plain spacing and
// "/" unescaped; several matches are joined by "\n".
#pragma once

#include <cstdint>

struct json_object;
struct str_map;

// An open document and the text of its last answer.
struct json_filter {
    json_object *doc;
    char *last; // belongs to the filter until the next query
};

// Flags of every JSON text the filter writes.
int json_filter_print_flags() noexcept;

// Parses the text (standard input when text is NULL); NULL when it is not one JSON document.
json_filter *json_filter_open_string(const char *text) noexcept;
json_filter *json_filter_open_file(const char *path) noexcept;
void json_filter_destroy(json_filter *f) noexcept;

// The first match of the path, or NULL; the text belongs to the filter until its next query.
const char *json_filter_get(json_filter *f, const char *path) noexcept;
// The members of the first match (an object) with each value as JSON text; a new map of
// copied keys and values (str_map_free it), or NULL.
str_map *json_filter_get_map(json_filter *f, const char *path) noexcept;

// The first match of the path in a JSON text; a new text (os_free it) or NULL.
char *json_get_val(const char *json, const char *path) noexcept;
// Up to max matches of the path in the document; a new text (os_free it) or NULL.
char *filter_json(json_object *doc, const char *path, int32_t max) noexcept;
// The member's text (its string, or its JSON text for other types), or def when absent.
const char *json_obj_get_str_def(json_object *obj, const char *key, const char *def) noexcept;
