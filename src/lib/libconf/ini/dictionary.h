// The INI back end's store: parallel arrays of keys, values, comments and key hashes, in the
// order the entries were made. A section is an entry "name" with a NULL value; its keys are
// entries "name<TAB>key". An open-addressed table of slot numbers, probed by key hash, finds an
// entry without reading the whole store (its probes start where a keyed hash of the key says);
// without memory for it, lookups scan the arrays.
#pragma once

#include <cstdint>
#include <cstdio>

// Longest key the dictionary keeps; longer keys are cut.
#define INI_DICT_KEY_MAX 1024
#define INI_DICT_MIN_SIZE 128
// Index entries that hold no slot: never used (ends a probe), and freed (a probe goes on).
#define INI_DICT_NO_SLOT (-1)
#define INI_DICT_GONE_SLOT (-2)

struct dictionary {
    int32_t n;           // used entries
    int32_t size;        // slots
    char **val;          // values (NULL for sections)
    char **key;          // keys (NULL: free slot)
    char **comment;      // comment and blank lines that stood before the entry, or NULL
    uint32_t *hash;      // ini_dict_hash of each key
    char *tail_comment;  // what followed the last entry, or NULL
    int32_t *index;      // slot numbers by hash (INI_DICT_NO_SLOT, INI_DICT_GONE_SLOT), or NULL
    uint32_t index_cap;  // entries of index, a power of two
    uint32_t index_used; // entries of index holding a slot or marked gone
};

// One-at-a-time hash over the key's bytes taken as signed chars; 0 for NULL.
uint32_t ini_dict_hash(const char *key) noexcept;
dictionary *ini_dict_new(int32_t size) noexcept;
void ini_dict_free(dictionary *d) noexcept;
// Slot index of the key, -1 when absent.
int32_t ini_dict_find(const dictionary *d, const char *key) noexcept;
// The value of the key (NULL for a section), def when absent.
const char *ini_dict_get(const dictionary *d, const char *key, const char *def) noexcept;
// Sets the value (copied, NULL allowed); a new entry also takes a copy of comment,
// an existing one keeps its comment. 0, -1 without memory.
int32_t ini_dict_set_comment(dictionary *d, const char *key, const char *val,
                             const char *comment) noexcept;
int32_t ini_dict_set(dictionary *d, const char *key, const char *val) noexcept;
// Removes the entry; 0, -1 when absent.
int32_t ini_dict_unset(dictionary *d, const char *key) noexcept;
// Removes the entry in slot i, which must hold one.
void ini_dict_unset_slot(dictionary *d, int32_t i) noexcept;
// Gives the entry in slot i a new key (cut like stored keys), keeping its value, comment and
// place; 0, -1 without memory.
int32_t ini_dict_rekey_slot(dictionary *d, int32_t i, const char *key) noexcept;
// Renames a section with all its keys: 0 renamed, -1 new exists, -2 nothing to rename.
int32_t dictionary_secrename(dictionary *d, const char *old_name, const char *new_name) noexcept;
// "empty dictionary\n" or every entry as "%20s\t[%s]\n".
void ini_dict_print(const dictionary *d, FILE *out) noexcept;
