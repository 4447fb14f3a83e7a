// Run-time loading of the image libraries (libvmdk, libvhdi, libewf, libsmraw, libqcow) behind
// the "smif" driver: one record of entry points per library, filled from the module's
// symbols, and the choice of a library by the image's file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Library kinds, also the order in which they are loaded.
enum : int32_t {
    SMIF_KIND_VMDK = 1,
    SMIF_KIND_VHDI = 2,
    SMIF_KIND_EWF = 3,
    SMIF_KIND_SMRAW = 4,
    SMIF_KIND_QCOW = 5,
    SMIF_KIND_COUNT = 5,
};

enum : size_t {
    SMIF_LIB_SLOTS = 8,          // library table
    SMIF_ERROR_TEXT_SIZE = 4096, // a library's error or backtrace text
};

// The libraries' own calling convention: 1 success, -1 failure with an error object; every
// handle and error object is opaque here.
typedef const char *(*smif_get_version_fn)();
typedef int (*smif_error_sprint_fn)(void *error, char *text, size_t size);
typedef void (*smif_error_free_fn)(void **error);
typedef int (*smif_initialize_fn)(void **handle, void **error);
typedef int (*smif_free_fn)(void **handle, void **error);
typedef int (*smif_glob_fn)(const char *name, size_t len, char ***names, int *count, void **error);
typedef int (*smif_glob_fmt_fn)(const char *name, size_t len, uint8_t format, char ***names,
                                int *count, void **error);
typedef int (*smif_glob_free_fn)(char **names, int count, void **error);
typedef int (*smif_open_fn)(void *handle, const char *name, int access, void **error);
typedef int (*smif_open_list_fn)(void *handle, char *const names[], int count, int access,
                                 void **error);
typedef int (*smif_handle_fn)(void *handle, void **error);
typedef int (*smif_set_path_fn)(void *handle, const char *path, size_t len, void **error);
typedef int (*smif_get_u32_fn)(void *handle, uint32_t *value, void **error);
typedef int (*smif_get_u64_fn)(void *handle, uint64_t *value, void **error);
typedef ssize_t (*smif_read_fn)(void *handle, void *buf, size_t size, int64_t offset, void **error);
typedef ssize_t (*smif_write_fn)(void *handle, const void *buf, size_t size, int64_t offset,
                                 void **error);
typedef ssize_t (*smif_write_seq_fn)(void *handle, const void *buf, size_t size, void **error);
typedef int (*smif_set_u64_fn)(void *handle, uint64_t value, void **error);
typedef ssize_t (*smif_finalize_fn)(void *handle, void **error);
typedef int (*smif_get_value_fn)(void *handle, const uint8_t *id, size_t id_len, uint8_t *value,
                                 size_t size, void **error);
typedef int (*smif_set_value_fn)(void *handle, const uint8_t *id, size_t id_len,
                                 const uint8_t *value, size_t len, void **error);
typedef int (*smif_get_offset_fn)(void *handle, int64_t *offset, void **error);
typedef int (*smif_set_u32_fn)(void *handle, uint32_t value, void **error);
typedef int (*smif_set_method_fn)(void *handle, uint16_t method, void **error);
typedef int (*smif_set_compression_fn)(void *handle, int8_t level, uint8_t flags, void **error);

// One loaded library. A slot is NULL when the library lacks the symbol; every caller checks
// the slot it uses (Debian's libewf, for one, has no set_compression_method).
struct smif_lib {
    int32_t kind;
    const char *name;     // "vmdk", "vhdi", "ewf", "smraw", "qcow"
    const char *patterns; // ";"-separated file-name patterns
    smif_get_version_fn get_version;
    smif_error_sprint_fn error_sprint;
    smif_error_sprint_fn error_backtrace_sprint;
    smif_initialize_fn initialize;
    smif_free_fn free;
    smif_glob_fn glob;         // smraw
    smif_glob_fmt_fn glob_fmt; // ewf
    smif_glob_free_fn glob_free;
    smif_open_fn open;           // vmdk, vhdi, qcow
    smif_open_list_fn open_list; // ewf, smraw
    smif_handle_fn open_extent_data_files;
    smif_handle_fn close;
    smif_set_path_fn set_extent_data_files_path;
    smif_get_u32_fn get_bytes_per_sector;
    smif_get_u64_fn get_media_size;
    smif_read_fn read_buffer_at_offset;
    smif_write_fn write_buffer_at_offset;
    smif_set_u64_fn set_media_size;
    smif_finalize_fn write_finalize;
    smif_get_value_fn get_utf8_header_value;
    smif_set_value_fn set_utf8_header_value;
    smif_get_value_fn get_utf8_hash_value;
    smif_set_value_fn set_utf8_hash_value;
    smif_set_u64_fn set_maximum_segment_size;
    smif_get_offset_fn get_offset;
    smif_set_u32_fn set_bytes_per_sector;
    smif_set_method_fn set_compression_method;
    smif_set_compression_fn set_compression_values;
    // Error objects belong to the library and go back to it once their text is read.
    smif_error_free_fn error_free;
    // Sequential write at the library's own position (ewf). The legacy libewf cannot seek
    // while a chunk is partly filled, so a write that continues the previous one goes here.
    smif_write_seq_fn write_buffer;
    void *module; // the loaded module
};

// Loads every library that can be loaded, in kind order, into the table (earlier tables are
// unloaded first, so no image may be open). 0; -1 when a loaded module is not the library it is
// named after (its version call is missing), which also marks the driver failed. Libraries that do
// not load are skipped; without any, no library is registered.
int32_t libyal_smif_init() noexcept;
// Unloads every library and empties the table.
void libyal_smif_exit() noexcept;
// False when the last loading failed.
bool libyal_smif_init_ok() noexcept;

// The library whose patterns match the cleaned path, case-insensitively, searching the table
// from its last slot; NULL when none does.
const smif_lib *smif_lib_find(const char *path) noexcept;
// Every registered library's patterns, each preceded by ";", into buf. Returns buf.
char *bd_smif_exts(char *buf, size_t size) noexcept;

// File names tried for a library kind, ";"-separated, first match wins; NULL restores the
// built-in list (the Debian soname, then the unversioned name). Takes effect at the next
// libyal_smif_init. For tests and for installations with libraries in other places.
void smif_set_lib_names(int32_t kind, const char *names) noexcept;

// The text of a library error into out (the whole text, or with after_colon only what
// follows its first ':'); the error object is freed and *error cleared. Returns out.
char *smif_error_text(const smif_lib *lib, void **error, bool after_colon, char *out,
                      size_t size) noexcept;
// The library's backtrace of the error into out (not freed). Returns out.
char *smif_error_backtrace(const smif_lib *lib, void *error, char *out, size_t size) noexcept;
// Frees a library error object and clears *error.
void smif_error_free(const smif_lib *lib, void **error) noexcept;
