// Client-side settings shared by the remote devices: "kt_client.ini" (section conf: time
// limits and the cache directory) beside the proxy list "kt_proxy.ini", the choice of their
// directory, and the default time limits of device URLs.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *KT_CONF_CLIENT_FILE = "kt_client.ini";
constexpr const char *KT_CONF_GUI_FILE = "ktdk-gui-user.ini";
constexpr const char *KT_CONF_PROXY_FILE = "kt_proxy.ini";
constexpr const char *KT_CONF_SECTION = "conf";
constexpr const char *KT_ENV_CONF_DIR = "KT_ENV_CONF_DIR";
constexpr const char *KT_ENV_PROXY_FILE = "KT_PROXY_FILE";
constexpr const char *KT_ENV_CACHE = "KT_CACHE";
// Below the executable's directory when neither KT_CACHE nor cache_dir names one.
constexpr const char *KT_CONF_DEF_CACHE_SUBDIR = "var/cache/";
constexpr size_t KT_CONF_PATH_SIZE = 4096;
// The settings file may hold passwords: its owner alone may read it.
constexpr uint32_t KT_CONF_FILE_MODE = 0600;

constexpr int32_t KT_CONF_DEF_CONNECT_TIMEOUT = 6; // seconds
constexpr int32_t KT_CONF_DEF_READ_TIMEOUT = 15;
constexpr int32_t KT_CONF_DEF_WRITE_TIMEOUT = 8;

// Chooses the settings directory once: KT_ENV_CONF_DIR, the working directory or the
// executable's directory, the first holding a trustworthy "kt_client.ini" (owned by this user
// or root, writable by its owner only); else the executable's directory. 0.
int32_t kt_conf_init_env() noexcept;
// Makes dir the settings directory and publishes KT_PROXY_FILE (and KT_CACHE when cache_dir is
// set) in the environment; meant for the start, before other threads run.
void kt_set_conf_env(const char *dir) noexcept;
// Makes path (or KT_ENV_CONF_DIR when set) the settings directory, preferring
// "ktdk-gui-user.ini" there over "kt_client.ini". 0.
int32_t kt_conf_set_path(const char *path) noexcept;
// Forgets the chosen directory and the run-time cache directory, so that kt_conf_init_env
// chooses again.
void kt_conf_env_reset() noexcept;

// The chosen files ("" before the choice).
const char *kt_conf_get_file() noexcept;
const char *kt_conf_get_proxy_file() noexcept;

// The client cache directory: the one set at run time through kt_conf_set_str("cache_dir"),
// else KT_CACHE, else the executable's directory and "var/cache/". 0, or -1 when it does not
// fit (out "").
int32_t kt_conf_get_cache_dir(char *out, size_t size) noexcept;

// A key of section conf, cleaned as a path; "cache_dir" answers the run-time or KT_CACHE
// directory first. Absent keys and files read as "". 0.
int32_t kt_conf_get_str(const char *key, char *out, size_t size) noexcept;
// connect_timeout, read_timeout and write_timeout with their defaults; 0 for other keys.
int32_t kt_conf_get_int(const char *key) noexcept;
// Write a key of section conf (the file is created 0600 when absent, and kept 0600) and save.
// Setting "cache_dir" also makes it the process's cache directory. 0 or -1.
int32_t kt_conf_set_int(const char *key, int32_t value) noexcept;
int32_t kt_conf_set_str(const char *key, const char *value) noexcept;

// connect_timeout, read_timeout and write_timeout in seconds.
struct kt_url_timeouts {
    int32_t connect, read, write;
};
// The three from the settings file, read once (their defaults where it gives none). 0.
int32_t kt_conf_read_url_timeouts(kt_url_timeouts *out) noexcept;
// Adds the three to the query of url (URL_BUF_SIZE bytes), each only when the URL does not have
// it yet. 0.
int32_t kt_conf_set_url_timeouts(char *url, const kt_url_timeouts *t) noexcept;
// Both: the settings' time limits (or their defaults) added to url. 0.
int32_t kt_conf_add_url_timeouts(char *url) noexcept;
