// The INI back end's table: loads a file or a text into a dictionary, answers sections and
// keys, and saves through a temporary file renamed over the original.

#include "libconf/ini/ini_conf.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/os/posix/os_wake.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"

namespace {

ini_dat_decode_fn g_dat_decoder = nullptr;

// The absolute real path; for a file that does not exist yet, the real path of its
// directory with the name appended. "" when neither resolves.
std::string resolve_path(const char *path) {
    char buf[PATH_MAX];
    if (realpath(path, buf)) return buf;
    if (errno != ENOENT) return "";
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !realpath(dir.c_str(), buf)) return "";
    std::string r(buf);
    if (r.back() != '/') r += '/';
    return r + name;
}

// 0, or the errno of the failed open or read. A file of a client (a project) is judged and
// every file is bounded, so that a FIFO or a huge sparse file named as a project holds neither
// a thread nor memory.
int read_whole(const char *path, std::string &data) {
    if (os_file_read_whole(path, OS_FILE_WHOLE_MAX, data) == 0) return 0;
    return errno ? errno : EIO;
}

// "section<TAB>key" in buf, cut to INI_DICT_KEY_MAX as the dictionary cuts every key it
// stores or looks up.
using key_buf = char[INI_DICT_KEY_MAX + 1];
const char *full_key(const char *section, const char *key, key_buf &buf) {
    snprintf(buf, sizeof buf, "%s\t%s", section ? section : "", key ? key : "");
    return buf;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// "%s_%s" of the path and 16 random letters and digits, created exclusively.
int create_temp(const std::string &path, mode_t mode, std::string &name) {
    static const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int tries = 0; tries < 256; tries++) {
        unsigned char rnd[16];
        if (getrandom(rnd, sizeof rnd, 0) != ssize_t(sizeof rnd)) return -1;
        std::string suffix;
        for (unsigned char c : rnd)
            suffix += alnum[c % (sizeof alnum - 1)];
        name = path + "_" + suffix;
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

ini_conf *state_of(void *s) {
    return static_cast<ini_conf *>(s);
}

// The names that name_of gives for the dictionary's entries (sections: entries without a
// value only), in slot order, each once and none empty. Each name is checked against the ones
// before it through a set, so that a file of many keys lists in time linear in their number;
// the vector keeps its unique flag for whatever its caller adds. A long listing asks the
// thread's wake at each step and gives NULL once the open it serves has ended.
template <class NameOf>
str_vector *list_names(const dictionary *d, NameOf name_of, bool sections_only) {
    str_vector *v = str_vector_new(STR_VECTOR_OWN | STR_VECTOR_SKIP_EMPTY);
    if (!v) return nullptr;
    bool ok = nothrow_or(false, [&] {
        std::unordered_set<std::string_view> seen;
        for (int32_t i = 0; i < d->size; i++) {
            if (os_wake_ended()) return false;
            const char *k = d->key[i];
            if (!k || (sections_only && d->val[i])) continue;
            const char *name = name_of(k);
            if (!name || !name[0] || !seen.insert(name).second) continue;
            if (str_vector_push_back(v, name) != 0) return false;
        }
        return true;
    });
    if (!ok) {
        str_vector_free(v);
        return nullptr;
    }
    v->flags |= STR_VECTOR_UNIQUE;
    str_vector_null_term(v);
    return v;
}

} // namespace

void ini_conf_set_dat_decoder(ini_dat_decode_fn fn) noexcept {
    g_dat_decoder = fn;
}

int32_t ini_conf_probe(const char *name) noexcept {
    if (!name) return 1;
    return pl_glob_imatch_list(name, "*.ini|*.kti|*.inf|*.cfg|*.dat") ? 0 : 1;
}

void *ini_conf_load(const char *path, int32_t create) noexcept {
    if (!path) return nullptr;
    return nothrow_or(nullptr, [&]() -> void * {
        std::string real = resolve_path(path);
        std::string data;
        int err = read_whole(real.c_str(), data);
        if (err != 0) {
            int fd = -1;
            // Only a missing file is created: one that exists but cannot be read must not be
            // taken for empty, or the next save would replace its contents.
            // A new configuration file may come to hold passwords: readable by its owner only.
            if (create && err == ENOENT && !real.empty())
                fd = open(real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                // An optional file that is absent is no fault (traced at the most verbose level
                // only: some are looked for at every open of a device, which a client can ask
                // for as often as it likes); one that exists and cannot be read is.
                if (err == ENOENT)
                    log_verb("conf", "no file %s\n", path);
                else
                    ini_error_printf("iniparser: cannot open %s\n", path);
                errno = err;
                return nullptr;
            }
            close(fd);
            data.clear();
        }
        dictionary *d = nullptr;
        if (pl_glob_imatch_list(real.c_str(), "*.dat")) {
            if (data.size() < 2 || !g_dat_decoder) return nullptr;
            std::vector<uint8_t> buf(data.begin(), data.end());
            if (g_dat_decoder(buf.data(), uint32_t(buf.size())) != 0) return nullptr;
            buf.back() = 0;
            d = iniparser_load_all(reinterpret_cast<const char *>(buf.data()),
                                   strlen(reinterpret_cast<const char *>(buf.data())));
        } else {
            d = iniparser_load_all(data.data(), data.size());
        }
        if (!d) return nullptr;
        auto *s = static_cast<ini_conf *>(os_malloc0(sizeof(ini_conf)));
        if (!s || !(s->path = os_strdup(real.c_str()))) {
            os_free(s);
            ini_dict_free(d);
            return nullptr;
        }
        s->dict = d;
        return s;
    });
}

void *ini_conf_load_str(const char *text) noexcept {
    if (!text) {
        ini_error_printf("iniparser: cannot open [str]\n");
        return nullptr;
    }
    dictionary *d = iniparser_load_all(text, strlen(text));
    if (!d) return nullptr;
    auto *s = static_cast<ini_conf *>(os_malloc0(sizeof(ini_conf)));
    if (!s) {
        ini_dict_free(d);
        return nullptr;
    }
    s->dict = d;
    return s;
}

void ini_conf_free(void *state) noexcept {
    ini_conf *s = state_of(state);
    if (!s) return;
    os_free(s->path);
    ini_dict_free(s->dict);
    os_free(s);
}

const char *ini_conf_get(void *state, const char *section, const char *key,
                         const char *def) noexcept {
    ini_conf *s = state_of(state);
    if (!s || !key) return def;
    key_buf k;
    const char *v = ini_dict_get(s->dict, full_key(section, key, k), nullptr);
    return v ? v : def;
}

int32_t ini_conf_set(void *state, const char *section, const char *key,
                     const char *value) noexcept {
    ini_conf *s = state_of(state);
    if (!s || !key) return -1;
    if (!section) section = "";
    if (!value) value = "";
    // A line break would let a value write further sections and keys into the saved file; a
    // TAB joins section and key in the dictionary's names.
    if (strpbrk(section, "\r\n\t") || strpbrk(key, "\r\n\t") || strpbrk(value, "\r\n")) {
        log_err("conf", "[%s] [%s]: line break or TAB in name, or line break in value\n", section,
                key);
        return -1;
    }
    // Refused rather than saved in a form that would read back differently or not at all.
    if (const char *why = ini_entry_unwritable(section, key, value)) {
        log_err("conf", "[%s] [%s]: cannot be saved as INI (%s)\n", section, key, why);
        return -1;
    }
    if (ini_dict_find(s->dict, section) < 0 &&
        ini_dict_set_comment(s->dict, section, nullptr, nullptr) != 0)
        return -1;
    key_buf k;
    return ini_dict_set(s->dict, full_key(section, key, k), value);
}

str_vector *ini_conf_sections(void *state) noexcept {
    ini_conf *s = state_of(state);
    if (!s) return nullptr;
    return list_names(
        s->dict, [](const char *k) -> const char * { return strchr(k, '\t') ? nullptr : k; }, true);
}

str_vector *ini_conf_keys(void *state, const char *section) noexcept {
    ini_conf *s = state_of(state);
    if (!s) return nullptr;
    if (!section) section = "";
    const size_t nl = strlen(section);
    return list_names(
        s->dict,
        [&](const char *k) -> const char * {
            return strncmp(k, section, nl) == 0 && k[nl] == '\t' ? k + nl + 1 : nullptr;
        },
        false);
}

int32_t ini_conf_remove_section(void *state, const char *section) noexcept {
    ini_conf *s = state_of(state);
    if (!s || !section) return -2;
    dictionary *d = s->dict;
    size_t nl = strlen(section);
    int32_t removed = 0;
    for (int32_t i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        if (k && strncmp(k, section, nl) == 0 && (k[nl] == 0 || k[nl] == '\t')) {
            ini_dict_unset_slot(d, i);
            removed++;
        }
    }
    return removed ? 0 : -2;
}

int32_t ini_conf_remove_key(void *state, const char *section, const char *key) noexcept {
    ini_conf *s = state_of(state);
    if (!s || !key) return -1;
    key_buf k;
    return ini_dict_unset(s->dict, full_key(section, key, k));
}

int32_t ini_conf_rename_section(void *state, const char *old_name, const char *new_name) noexcept {
    ini_conf *s = state_of(state);
    if (!s || !old_name || !new_name) return -1;
    // The unnamed section has no section entry: renamed keys of it, or keys renamed into it,
    // would be left out of the saved file or clash with its keys.
    if (!old_name[0] || !new_name[0] || strpbrk(new_name, "\r\n\t") ||
        ini_entry_unwritable(new_name, "k", "")) {
        log_err("conf", "rename [%s] to [%s]: invalid section name\n", old_name, new_name);
        return -1;
    }
    return dictionary_secrename(s->dict, old_name, new_name);
}

int32_t ini_conf_rename_key(void *state, const char *section, const char *old_name,
                            const char *new_name) noexcept {
    ini_conf *s = state_of(state);
    if (!s || !old_name || !new_name) return -1;
    key_buf ok, nk;
    dictionary *d = s->dict;
    int32_t i = ini_dict_find(d, full_key(section, old_name, ok));
    if (i < 0) return -2;
    if (strcmp(old_name, new_name) == 0) return 0;
    if (strpbrk(new_name, "\r\n\t") ||
        ini_entry_unwritable(section, new_name, d->val[i] ? d->val[i] : "")) {
        log_err("conf", "[%s] rename [%s] to [%s]: invalid key name\n", section ? section : "",
                old_name, new_name);
        return -1;
    }
    if (ini_dict_find(d, full_key(section, new_name, nk)) >= 0) {
        log_err("conf", "nkey=%s exist error\n", new_name);
        return -1;
    }
    // Renamed in its slot, so the key keeps its place and its comment.
    return ini_dict_rekey_slot(d, i, nk);
}

char *ini_conf_dump(void *state) noexcept {
    ini_conf *s = state_of(state);
    return s ? ini_dump_text(s->dict) : nullptr;
}

int32_t ini_conf_save(void *state) noexcept {
    ini_conf *s = state_of(state);
    if (!s || !s->path) return -1;
    std::unique_ptr<char, os_free_deleter> text(ini_dump_text(s->dict));
    if (!text) return -1;
    return nothrow_or(-1, [&] {
        std::string path(s->path);
        struct stat st;
        bool have_old = stat(path.c_str(), &st) == 0;
        // The copy gets the original's mode from the start, so secrets never lie open.
        mode_t mode = have_old ? (st.st_mode & 07777) : 0600;
        std::string tmp;
        int fd = create_temp(path, mode & 0700, tmp);
        if (fd < 0) {
            LOG2(LOG2_DBG | LOG2_ERRNO, "conf", "fopen [%s] err: ", tmp.c_str());
            return -1;
        }
        bool ok = true;
        if (have_old) {
            if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) ok = false;
            if (fchmod(fd, mode) != 0) ok = false;
        }
        ok =
            ok && write_all(fd, "\xEF\xBB\xBF", 3) && write_all(fd, text.get(), strlen(text.get()));
        ok = ok && fsync(fd) == 0;
        if (close(fd) != 0) ok = false;
        if (!ok) {
            LOG2(LOG2_DBG | LOG2_ERRNO, "conf", "fopen [%s] err: ", tmp.c_str());
            unlink(tmp.c_str());
            return -1;
        }
        int r = rename(tmp.c_str(), path.c_str());
        if (r != 0) {
            LOG2(LOG2_DBG | LOG2_ERRNO, "conf", "rename [%s] to [%s] err: ", tmp.c_str(),
                 path.c_str());
            unlink(tmp.c_str());
            return r;
        }
        // The rename itself is made durable through the directory.
        std::string dir = path.substr(0, path.find_last_of('/') + 1);
        int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        return 0;
    });
}

const conf_ops ini_conf_ops = {
    .type = 0,
    .probe = ini_conf_probe,
    .load = ini_conf_load,
    .load_str = ini_conf_load_str,
    .free = ini_conf_free,
    .get = ini_conf_get,
    .set = ini_conf_set,
    .sections = ini_conf_sections,
    .keys = ini_conf_keys,
    .remove_section = ini_conf_remove_section,
    .remove_key = ini_conf_remove_key,
    .rename_section = ini_conf_rename_section,
    .rename_key = ini_conf_rename_key,
    .dump = ini_conf_dump,
    .save = ini_conf_save,
};
