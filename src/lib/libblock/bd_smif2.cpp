// Loading of the image libraries behind the "smif" driver: each module is loaded once with
// dlopen, its entry points resolved into a record that lives for the whole process.

#include "libblock/bd_smif2.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/posix/os_dl.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

// Loads the image library modules, one record of entry points per kind in g_libs, and lists the
// loaded ones in g_table in kind order. The block driver picks a record with smif_lib_find by the
// image's file name and calls its slots. The error helpers turn a library's error object into text
// and then hand the object back to that library's error_free. Each libyal_smif_init first runs
// libyal_smif_exit, so records fetched before it must no longer be in use. File-name overrides
// from smif_set_lib_names are read only at that next init.
const char *const SMIF2_TAG = "block2";

// What differs per library: its names, file patterns, the module files tried (the Debian
// runtime packages ship only the versioned soname) and its two load messages.
struct lib_desc {
    int32_t kind;
    const char *name;
    const char *patterns;
    const char *files;
    const char *obj; // "handle" or "file": the noun of the library's handle calls
    const char *invalid_msg;
    const char *ver_fmt;
};

// Each entry's kind minus 1 indexes g_libs and the override arrays, so the kinds must run from 1
// to SMIF_KIND_COUNT; this array's order is the load order and so the table order.
const lib_desc DESCS[SMIF_KIND_COUNT] = {
    {SMIF_KIND_VMDK, "vmdk", "*.vmdk", "libvmdk.so.1;libvmdk.so", "handle",
     "libvmdk error: Is not a valid module\n ", "libvmdk ver=%s\n"},
    {SMIF_KIND_VHDI, "vhdi", "*.vhd;*.vhdx", "libvhdi.so.1;libvhdi.so", "file",
     "libvhdi error: Is not a valid module\n ", "libvhdi ver=%s\n"},
    {SMIF_KIND_EWF, "ewf", "*.s01;*.e01;*.ex01", "libewf.so.2;libewf.so", "handle",
     "libewf error: Is not a valid module\n ", "libewf ver=%s\n"},
    {SMIF_KIND_SMRAW, "smraw", "*.000;*.001", "libsmraw.so.1;libsmraw.so", "handle",
     "libsmraw error: Is not a valid module\n ", "libsmraw ver=%s\n"},
    {SMIF_KIND_QCOW, "qcow", "*.qcow;*.qcow2;*.qcow3", "libqcow.so.1;libqcow.so", "file",
     "libqcow error: Is not a valid module\n ", "libqcow ver=%s\n"},
};

// The records live for the whole process: a block handle keeps a pointer to its library's.
smif_lib g_libs[SMIF_KIND_COUNT];
// Only the first g_count entries are set, each pointing into g_libs.
const smif_lib *g_table[SMIF_LIB_SLOTS];
size_t g_count;
bool g_init_failed;
// An override of "" disables that library: load_module finds no non-empty name in it, so the kind
// is skipped at init.
std::string g_files_override[SMIF_KIND_COUNT];
bool g_has_override[SMIF_KIND_COUNT];

// Resolves lib<name>_<suffix> into slot; NULL when the module lacks it.
template <typename F> void bind(void *module, const lib_desc &d, const char *suffix, F &slot) {
    // For name "ewf" and suffix "handle_open" this resolves "libewf_handle_open".
    std::string sym = std::string("lib") + d.name + "_" + suffix;
    slot = reinterpret_cast<F>(os_dlsym(module, sym.c_str()));
}

// lib<name>_<handle|file>_<suffix>.
template <typename F> void bind_obj(void *module, const lib_desc &d, const char *suffix, F &slot) {
    bind(module, d, (std::string(d.obj) + "_" + suffix).c_str(), slot);
}

// The slots common to every kind are bound first, then the ones only that kind's library has. Any
// slot may stay NULL.
void resolve(smif_lib &l, const lib_desc &d) {
    void *m = l.module;
    bind(m, d, "get_version", l.get_version);
    bind(m, d, "error_sprint", l.error_sprint);
    bind(m, d, "error_backtrace_sprint", l.error_backtrace_sprint);
    bind(m, d, "error_free", l.error_free);
    bind_obj(m, d, "initialize", l.initialize);
    bind_obj(m, d, "free", l.free);
    bind_obj(m, d, "close", l.close);
    bind_obj(m, d, "get_media_size", l.get_media_size);
    bind_obj(m, d, "read_buffer_at_offset", l.read_buffer_at_offset);
    switch (d.kind) {
    case SMIF_KIND_VMDK:
        bind_obj(m, d, "open", l.open);
        bind_obj(m, d, "open_extent_data_files", l.open_extent_data_files);
        bind_obj(m, d, "set_extent_data_files_path", l.set_extent_data_files_path);
        break;
    case SMIF_KIND_VHDI:
    case SMIF_KIND_QCOW:
        bind_obj(m, d, "open", l.open);
        bind_obj(m, d, "get_bytes_per_sector", l.get_bytes_per_sector);
        break;
    case SMIF_KIND_SMRAW:
        // libsmraw's open takes a list of segment files, so it fills open_list instead of open.
        bind_obj(m, d, "open", l.open_list);
        bind(m, d, "glob", l.glob);
        bind(m, d, "glob_free", l.glob_free);
        break;
    case SMIF_KIND_EWF:
        bind_obj(m, d, "open", l.open_list);
        // libewf's glob takes an extra format argument, hence the separate glob_fmt slot.
        bind(m, d, "glob", l.glob_fmt);
        bind(m, d, "glob_free", l.glob_free);
        bind_obj(m, d, "get_bytes_per_sector", l.get_bytes_per_sector);
        bind_obj(m, d, "write_buffer_at_offset", l.write_buffer_at_offset);
        bind_obj(m, d, "set_media_size", l.set_media_size);
        bind_obj(m, d, "get_utf8_header_value", l.get_utf8_header_value);
        bind_obj(m, d, "set_utf8_header_value", l.set_utf8_header_value);
        bind_obj(m, d, "get_utf8_hash_value", l.get_utf8_hash_value);
        bind_obj(m, d, "set_utf8_hash_value", l.set_utf8_hash_value);
        bind_obj(m, d, "write_finalize", l.write_finalize);
        bind_obj(m, d, "set_maximum_segment_size", l.set_maximum_segment_size);
        bind_obj(m, d, "set_bytes_per_sector", l.set_bytes_per_sector);
        bind_obj(m, d, "get_offset", l.get_offset);
        bind_obj(m, d, "set_compression_method", l.set_compression_method);
        bind_obj(m, d, "set_compression_values", l.set_compression_values);
        // The legacy line of libewf (Debian's) names the positional calls *_random.
        if (!l.read_buffer_at_offset) bind_obj(m, d, "read_random", l.read_buffer_at_offset);
        if (!l.write_buffer_at_offset) bind_obj(m, d, "write_random", l.write_buffer_at_offset);
        bind_obj(m, d, "write_buffer", l.write_buffer);
        break;
    }
}

// The first of the ";"-separated module files that loads, or NULL.
void *load_module(const std::string &files) {
    size_t p = 0;
    // The loop runs to p == size so the last name is tried. With "a.so;b.so" it tries "a.so" (p 0,
    // e 4), then "b.so" (p 5, e 9), then stops at p 10. Empty names from ";;" or a trailing ";"
    // are skipped.
    while (p <= files.size()) {
        size_t e = files.find(';', p);
        if (e == std::string::npos) e = files.size();
        std::string name = files.substr(p, e - p);
        if (!name.empty()) {
            if (void *h = os_dlopen2(name.c_str())) return h;
        }
        p = e + 1;
    }
    return nullptr;
}

// Used for the short form of an error text. "x: y" gives "y", and a text without ':' comes back
// whole.
const char *after_first_colon(const char *text) {
    const char *c = strchr(text, ':');
    if (c == nullptr) return text;
    c++;
    while (*c == ' ')
        c++;
    return c;
}

} // namespace

void libyal_smif_exit() noexcept {
    for (smif_lib &l : g_libs) {
        if (l.module) os_dlclose(l.module);
        // Resetting the record clears every slot, so no stale entry point survives into the next
        // init.
        l = smif_lib{};
    }
    std::fill(std::begin(g_table), std::end(g_table), nullptr);
    g_count = 0;
    g_init_failed = false;
}

int32_t libyal_smif_init() noexcept {
    libyal_smif_exit();
    for (const lib_desc &d : DESCS) {
        size_t i = (size_t)d.kind - 1;
        const std::string files = g_has_override[i] ? g_files_override[i] : d.files;
        void *module = load_module(files);
        if (module == nullptr) continue;
        smif_lib &l = g_libs[i];
        l.kind = d.kind;
        l.name = d.name;
        l.patterns = d.patterns;
        l.module = module;
        resolve(l, d);
        // A module without a version call is taken as the wrong library. Init stops here: the
        // kinds loaded before it stay registered and later kinds are not tried.
        if (l.get_version == nullptr) {
            log_err(SMIF2_TAG, "%s", d.invalid_msg);
            os_dlclose(module);
            l = smif_lib{};
            g_init_failed = true;
            return -1;
        }
        const char *ver = l.get_version();
        LOG2(LOG2_VERB, SMIF2_TAG, d.ver_fmt, ver ? ver : "");
        // With five kinds and eight slots this bound is never reached.
        if (g_count < SMIF_LIB_SLOTS) g_table[g_count++] = &l;
    }
    return 0;
}

bool libyal_smif_init_ok() noexcept {
    return !g_init_failed;
}

const smif_lib *smif_lib_find(const char *path) noexcept {
    if (path == nullptr) return nullptr;
    // The table is searched from its end, so on overlapping patterns the kind loaded later wins.
    for (size_t i = g_count; i-- > 0;) {
        std::string pats = g_table[i]->patterns;
        // The ';' list is matched as a '|' list, e.g. "*.vhd;*.vhdx" becomes "*.vhd|*.vhdx".
        std::replace(pats.begin(), pats.end(), ';', '|');
        if (pl_glob_imatch_list(path, pats.c_str())) return g_table[i];
    }
    return nullptr;
}

char *bd_smif_exts(char *buf, size_t size) noexcept {
    if (buf == nullptr || size == 0) return buf;
    buf[0] = 0;
    // Each pattern list is preceded by ';', e.g. ";*.vmdk;*.vhd;*.vhdx" with VMDK and VHDI loaded.
    for (size_t i = 0; i < g_count; i++)
        strcat_printf2(buf, size, ";%s", g_table[i]->patterns);
    return buf;
}

void smif_set_lib_names(int32_t kind, const char *names) noexcept {
    if (kind < 1 || kind > SMIF_KIND_COUNT) return;
    // The flag is kept apart from the string so that NULL (built-in list) and "" (no file) stay
    // distinct.
    g_has_override[kind - 1] = names != nullptr;
    g_files_override[kind - 1] = names ? names : "";
}

void smif_error_free(const smif_lib *lib, void **error) noexcept {
    if (error == nullptr || *error == nullptr) return;
    // *error is cleared even when the library has no error_free.
    if (lib && lib->error_free) lib->error_free(error);
    *error = nullptr;
}

char *smif_error_text(const smif_lib *lib, void **error, bool after_colon, char *out,
                      size_t size) noexcept {
    if (out == nullptr || size == 0) return out;
    out[0] = 0;
    // The text is read only when the library can print errors, and a failed print leaves the
    // output empty. The object is freed in both cases below.
    if (lib && lib->error_sprint && error && *error) {
        char text[SMIF_ERROR_TEXT_SIZE] = "";
        if (lib->error_sprint(*error, text, sizeof text) < 0) text[0] = 0;
        str_safecopy2(out, size, after_colon ? after_first_colon(text) : text);
    }
    smif_error_free(lib, error);
    return out;
}

// This call leaves the error object alive, so a backtrace must be taken before smif_error_text,
// which frees it.
char *smif_error_backtrace(const smif_lib *lib, void *error, char *out, size_t size) noexcept {
    if (out == nullptr || size == 0) return out;
    out[0] = 0;
    if (lib && lib->error_backtrace_sprint && error) {
        if (lib->error_backtrace_sprint(error, out, size) < 0) out[0] = 0;
    }
    return out;
}
