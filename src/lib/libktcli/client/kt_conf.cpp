// The client settings: the directory holding "kt_client.ini" and "kt_proxy.ini" chosen once at
// start, the time limits and cache directory read from it, and time limits added to URLs.

#include "libktcli/client/kt_conf.h"

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>

#include "libconf/conf/conf.h"
#include "libktcli/client/kt_conf_file.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/posix/os_exe.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

constexpr const char *TAG = "ktcli";
constexpr const char *KEY_CACHE_DIR = "cache_dir";

struct timeout_key {
    const char *key;
    int32_t def;
};
// read and set_url_timeouts index this table in step with the connect, read and write fields, so
// the entries must stay in that order.
constexpr timeout_key kTimeouts[] = {
    {"connect_timeout", KT_CONF_DEF_CONNECT_TIMEOUT},
    {"read_timeout", KT_CONF_DEF_READ_TIMEOUT},
    {"write_timeout", KT_CONF_DEF_WRITE_TIMEOUT},
};

// Chosen once at start, read by every later call. The cache directory set at run time is kept
// here rather than in the environment: setenv would race with other threads' getenv.
std::mutex g_mx;
std::string g_conf_file;
std::string g_proxy_file;
std::string g_cache_dir;
bool g_cache_dir_set = false;

// Returns an empty string when path_join fails, for example when the result would not fit. Callers
// treat an empty path as "no file".
std::string join(const std::string &dir, const char *name) {
    char out[KT_CONF_PATH_SIZE];
    if (path_join(out, sizeof out, dir.c_str(), name) != 0) return std::string();
    return out;
}

// Empty when the executable's directory cannot be determined.
std::string exe_dir() {
    char dir[KT_CONF_PATH_SIZE];
    return os_exe_get_dir(dir, sizeof dir) == 0 ? std::string(dir) : std::string();
}

// A settings file worth taking: a file (not a directory) that nobody but its owner, this user
// or root, can have written. Sessions carry hosts and passwords, so a file planted in a shared
// directory must not redirect them.
bool settings_file_usable(const std::string &file) {
    if (file.empty() || os_file_exists(file.c_str()) != 1) return false;
    os_file_stat st;
    if (os_stat(file.c_str(), &st) != 0) return false;
    // The 022 mask catches group- or world-writable files, so mode 0644 passes and 0664 is
    // refused. Owner must be the effective user or root.
    if ((st.uid != (uint32_t)geteuid() && st.uid != 0) || (st.mode & 022) != 0) {
        log_warn(TAG, "settings file [%s] skipped: owner %u mode %o\n", file.c_str(),
                 (unsigned)st.uid, (unsigned)(st.mode & 07777));
        return false;
    }
    return true;
}

// An unset settings path, an unreadable file or a missing key all give an empty string.
std::string read_conf_str(const char *key) {
    std::string v;
    conf_ctx *c = kt_conf_detail::open_settings(false);
    if (c) {
        const char *s = conf_get_string(c, KT_CONF_SECTION, key, "");
        v = s ? s : "";
        conf_free(c);
    }
    return v;
}

// The run-time cache directory, else KT_CACHE when set; false when neither is.
bool cache_override(std::string &out) {
    {
        std::lock_guard<std::mutex> lk(g_mx);
        if (g_cache_dir_set) {
            out = g_cache_dir;
            return true;
        }
    }
    const char *env = os_getenv(KT_ENV_CACHE);
    if (env) {
        out = env;
        return true;
    }
    return false;
}

// Rewrites the whole settings file through save_settings. A missing file is created by
// conf_create_load.
int32_t set_value(const char *key, const char *value) {
    if (!key || !value) return -1;
    std::string file = kt_conf_detail::settings_path();
    conf_ctx *c = kt_conf_detail::open_settings(true);
    if (!c) {
        log_err(TAG, "conf_create_load [%s] fail\n", file.c_str());
        return -1;
    }
    int32_t rc = conf_set_string(c, KT_CONF_SECTION, key, value) == 0 ? 0 : -1;
    if (rc == 0) rc = kt_conf_detail::save_settings(c) == 0 ? 0 : -1;
    conf_free(c);
    return rc;
}

// The proxy path is also exported through KT_ENV_PROXY_FILE, so code that reads the environment
// sees the same choice as kt_conf_get_proxy_file.
void publish(const std::string &conf_file, const std::string &proxy_file) {
    {
        std::lock_guard<std::mutex> lk(g_mx);
        g_conf_file = conf_file;
        g_proxy_file = proxy_file;
    }
    os_setenv(KT_ENV_PROXY_FILE, proxy_file.c_str(), 1);
}

} // namespace

namespace kt_conf_detail {

std::string settings_path() {
    std::lock_guard<std::mutex> lk(g_mx);
    return g_conf_file;
}

// With no settings path chosen yet, this returns null, and readers fall back to defaults.
conf_ctx *open_settings(bool create) {
    std::string file = settings_path();
    if (file.empty()) return nullptr;
    return create ? conf_create_load(file.c_str()) : conf_load(file.c_str());
}

// Before saving, the file mode is forced to KT_CONF_FILE_MODE. A failed chmod stops the save. When
// stat fails, for example because the file does not exist yet, saving goes ahead unchanged.
int save_settings(conf_ctx *c) {
    std::string file = settings_path();
    os_file_stat st;
    if (!file.empty() && os_stat(file.c_str(), &st) == 0 &&
        (st.mode & 07777) != KT_CONF_FILE_MODE && os_chmod(file.c_str(), KT_CONF_FILE_MODE) != 0) {
        log_err(TAG, "chmod [%s] failed\n", file.c_str());
        return -1;
    }
    return conf_save(c);
}

} // namespace kt_conf_detail

int32_t kt_conf_init_env() noexcept {
    nothrow_or_else(
        [] {
            // Only the first call picks a directory; later calls keep it until kt_conf_env_reset
            // clears the paths.
            if (!kt_conf_detail::settings_path().empty()) return;
            std::string chosen;
            const char *env = os_getenv(KT_ENV_CONF_DIR);
            char cwd[KT_CONF_PATH_SIZE];
            std::string candidates[3];
            if (env && *env) candidates[0] = env;
            if (getcwd(cwd, sizeof cwd)) candidates[1] = cwd;
            candidates[2] = exe_dir();
            // The search order is the KT conf dir variable, then the working directory, then the
            // executable's directory. The first one holding a usable client file wins.
            for (const std::string &dir : candidates) {
                if (!dir.empty() && settings_file_usable(join(dir, KT_CONF_CLIENT_FILE))) {
                    chosen = dir;
                    break;
                }
            }
            // With no usable file anywhere, the executable's directory is used anyway, so a
            // settings file can later be created there.
            if (chosen.empty()) chosen = candidates[2];
            kt_set_conf_env(chosen.c_str());
        },
        [] {});
    return 0;
}

void kt_set_conf_env(const char *dir) noexcept {
    nothrow_or_else(
        [&] {
            std::string d = dir ? dir : "";
            publish(join(d, KT_CONF_CLIENT_FILE), join(d, KT_CONF_PROXY_FILE));
            char cache[KT_CONF_PATH_SIZE];
            kt_conf_get_str(KEY_CACHE_DIR, cache, sizeof cache);
            // The cache directory goes into KT_CACHE only when non-empty. kt_conf_get_str clears
            // cache first, so a failed read exports nothing.
            if (cache[0]) os_setenv(KT_ENV_CACHE, cache, 1);
            log_verb(TAG, "conf_session_file=[%s]", kt_conf_get_file());
            log_verb(TAG, "conf_proxy_file=[%s]", kt_conf_get_proxy_file());
            log_verb(TAG, "conf_wcache_dir=[%s]", cache);
        },
        [] {});
}

int32_t kt_conf_set_path(const char *path) noexcept {
    nothrow_or_else(
        [&] {
            // A non-empty KT conf dir variable overrides the path argument. Unlike
            // kt_conf_init_env, the chosen files are not checked for owner or mode.
            const char *env = os_getenv(KT_ENV_CONF_DIR);
            std::string dir;
            if (env && *env) {
                log_dbg(TAG, "use env_conf_dir=[%s]\n", env);
                dir = env;
            } else {
                dir = path ? path : "";
            }
            log_verb(TAG, "path=[%s] epath=[%s]\n", path ? path : "", dir.c_str());
            std::string file = join(dir, KT_CONF_GUI_FILE);
            // The GUI settings file is preferred when it exists; otherwise the client file is
            // used.
            if (os_file_exists(file.c_str()) != 1) file = join(dir, KT_CONF_CLIENT_FILE);
            publish(file, join(dir, KT_CONF_PROXY_FILE));
            char cache[KT_CONF_PATH_SIZE];
            kt_conf_get_str(KEY_CACHE_DIR, cache, sizeof cache);
            // KT_CACHE is written even when empty, replacing any earlier value.
            os_setenv(KT_ENV_CACHE, cache, 1);
            log_verb(TAG, "conf_client=[%s] conf_proxy=[%s]\n", kt_conf_get_file(),
                     kt_conf_get_proxy_file());
        },
        [] {});
    return 0;
}

void kt_conf_env_reset() noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    g_conf_file.clear();
    g_proxy_file.clear();
    g_cache_dir.clear();
    g_cache_dir_set = false;
}

// The pointer refers to the global string's buffer, so it stays valid only until the next publish
// or kt_conf_env_reset.
const char *kt_conf_get_file() noexcept {
    // The paths are set once at start and only read afterwards.
    std::lock_guard<std::mutex> lk(g_mx);
    return g_conf_file.c_str();
}

const char *kt_conf_get_proxy_file() noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    return g_proxy_file.c_str();
}

// The value comes from the run-time cache directory, else KT_CACHE, else the executable's
// directory plus KT_CONF_DEF_CACHE_SUBDIR. The result is empty if all three are unavailable.
int32_t kt_conf_get_cache_dir(char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    return nothrow_or_else(
        [&] {
            std::string dir;
            if (!cache_override(dir) || dir.empty()) {
                std::string exe = exe_dir();
                dir = exe.empty() ? std::string() : exe + KT_CONF_DEF_CACHE_SUBDIR;
            }
            return str_safecopy(out, size, dir.c_str()) == 0 ? 0 : -1;
        },
        [&] {
            out[0] = 0;
            return -1;
        });
}

int32_t kt_conf_get_str(const char *key, char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!key) return -1;
    return nothrow_or(-1, [&] {
        std::string v;
        // The run-time or environment cache directory is returned as is; only values read from the
        // file go through path_clean.
        if (strcmp(key, KEY_CACHE_DIR) == 0 && cache_override(v)) {
            str_safecopy2(out, size, v.c_str());
            return 0;
        }
        // Every string key read from the file is passed through path_clean, not only path keys. A
        // missing value still returns 0 with an empty output.
        v = read_conf_str(key);
        str_safecopy2(out, size, v.c_str());
        path_clean(out);
        return 0;
    });
}

// Only the three timeout keys are recognized; any other key returns 0. A timeout returns its
// default when there is no settings file or the key is absent.
int32_t kt_conf_get_int(const char *key) noexcept {
    if (!key) return 0;
    for (const auto &t : kTimeouts) {
        if (strcmp(key, t.key) != 0) continue;
        conf_ctx *c = kt_conf_detail::open_settings(false);
        int32_t v = c ? conf_get_int(c, KT_CONF_SECTION, key, t.def) : t.def;
        conf_free(c);
        return v;
    }
    return 0;
}

int32_t kt_conf_set_int(const char *key, int32_t value) noexcept {
    // 16 bytes hold the longest int32_t text, "-2147483648" plus its NUL.
    char text[16];
    snprintf(text, sizeof text, "%d", (int)value);
    return set_value(key, text);
}

int32_t kt_conf_set_str(const char *key, const char *value) noexcept {
    int32_t rc = set_value(key, value);
    // set_value rejects a null key with -1, so strcmp here always gets a key. Storing the new
    // cache dir in memory lets cache_override see it without rereading the file or changing the
    // environment.
    if (rc == 0 && strcmp(key, KEY_CACHE_DIR) == 0) {
        rc = nothrow_or(-1, [&] {
            std::lock_guard<std::mutex> lk(g_mx);
            g_cache_dir = value;
            g_cache_dir_set = true;
            return 0;
        });
    }
    return rc;
}

int32_t kt_conf_read_url_timeouts(kt_url_timeouts *out) noexcept {
    if (!out) return 0;
    conf_ctx *c = kt_conf_detail::open_settings(false);
    // The static_assert checks only the count. Pairing fields to keys relies on both lists being
    // in connect, read, write order.
    int32_t *const fields[] = {&out->connect, &out->read, &out->write};
    static_assert(std::size(fields) == std::size(kTimeouts));
    for (size_t i = 0; i < std::size(kTimeouts); i++)
        *fields[i] = c ? conf_get_int(c, KT_CONF_SECTION, kTimeouts[i].key, kTimeouts[i].def)
                       : kTimeouts[i].def;
    conf_free(c);
    return 0;
}

int32_t kt_conf_set_url_timeouts(char *url, const kt_url_timeouts *t) noexcept {
    if (!url || !t) return 0;
    const int32_t values[] = {t->connect, t->read, t->write};
    static_assert(std::size(values) == std::size(kTimeouts));
    for (size_t i = 0; i < std::size(kTimeouts); i++)
        url_set_query_int(url, kTimeouts[i].key, values[i], URL_QUERY_SET_NOT_EXIST);
    return 0;
}

// Timeouts come from the settings file, or from the defaults when there is none, and are then
// written into the URL.
int32_t kt_conf_add_url_timeouts(char *url) noexcept {
    if (!url) return 0;
    kt_url_timeouts t{};
    kt_conf_read_url_timeouts(&t);
    return kt_conf_set_url_timeouts(url, &t);
}
