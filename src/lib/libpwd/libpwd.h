// Passwords: the {SHA} hash text, the reversible RC4 copy, challenge answers for a login, and
// a table of users whose logins go through the per-address lockout (ipchk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "libpwd/ipchk.h"

constexpr const char *PWD_HASH_PREFIX = "{SHA}";
constexpr size_t PWD_HASH_SIZE = 34;     // "{SHA}" (5), 28 Base64 characters and the NUL
constexpr size_t PWD_HASH_DUP_MAX = 256; // libpwd_hash_pwd_dup
constexpr size_t PWD_KEY_SIZE = 41;      // 40 hex characters and the NUL
constexpr size_t PWD_CHALLENGE_BYTES = 128;
constexpr size_t PWD_CHALLENGE_SIZE = PWD_CHALLENGE_BYTES * 2 + 1;
constexpr size_t PWD_RANDOM_KEY_SIZE = 16;
constexpr const char *PWD_INVALID_CHARS = "; / \\ \" ' ? : @ # blank";
constexpr const char *PWD_WRONG_USER_OR_PWD = "Wrong user or password";
// Prefix word of libpwd_build_key; both sides of a login must use the same.
constexpr const char *PWD_KEY_PREFIX_DEF = "KTBD";

typedef void (*libpwd_free_fn)(void *data);
typedef void (*libpwd_walk_fn)(void *user_word, const char *user, void *data);

struct libpwd_param {
    const char *user;     // initial user
    const char *password; // its password
    const char *audit_path;
    int64_t audit_size_limit;
    int32_t fail_limit;   // 0: no lockout
    int32_t lock_minutes; // 0: 60
    int32_t max_addr;     // 0: 10000
    uint8_t no_init_user;
    uint8_t keep_recoverable;
    libpwd_free_fn free_proc; // NULL: os_free
};

struct libpwd_user {
    char *hash;     // "{SHA}..." or ""
    char *pwd_copy; // RC4+Base64 copy under the table's random key, or ""
    void *data;
};

struct libpwd_ctx {
    ipcheck_state *hipchk;
    std::map<std::string, libpwd_user *> users;
    std::mutex users_mx;
    libpwd_free_fn free_proc;
    uint8_t keep_recoverable;
    uint8_t key[PWD_RANDOM_KEY_SIZE];
};

char *libpwd_hash_pwd(const char *password, char *out, size_t size) noexcept;
char *libpwd_hash_pwd_dup(const char *password) noexcept;
// Whether text is a hash text as libpwd_hash_pwd makes it ("{SHA}" and the Base64 of a digest).
bool libpwd_is_hash(const char *text) noexcept;
int libpwd_encrypt(const char *text, const char *key, char *out, size_t size) noexcept;
int libpwd_decrypt(const char *copy, const char *key, char *out, size_t size) noexcept;
int libpwd_build_key(const char *user, const char *secret, const char *challenge, char *out,
                     size_t size) noexcept;
// The prefix word of libpwd_build_key (NULL restores the default); set before any login.
void libpwd_set_key_prefix(const char *word) noexcept;

libpwd_ctx *libpwd_init(const libpwd_param *param) noexcept;
int libpwd_exit(libpwd_ctx *ctx) noexcept;

int libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *password, void *data,
                    char *err_out) noexcept;
int libpwd_user_update(libpwd_ctx *ctx, const char *user, const char *password,
                       char *err_out) noexcept;
int libpwd_user_set_flags(libpwd_ctx *ctx, const char *user, void *word) noexcept;
void *libpwd_user_get_flags(libpwd_ctx *ctx, const char *user) noexcept;
libpwd_user *libpwd_user_get(libpwd_ctx *ctx, const char *user) noexcept;
int libpwd_user_del(libpwd_ctx *ctx, const char *user) noexcept;
void libpwd_user_walk(libpwd_ctx *ctx, libpwd_walk_fn proc, void *user_word) noexcept;
char *libpwd_user_get_pwd(libpwd_ctx *ctx, const char *user, char *out, size_t size) noexcept;
void libpwd_user_free(libpwd_ctx *ctx, libpwd_user *u) noexcept;

int libpwd_check_user_pwd(libpwd_ctx *ctx, const char *client_ip, const char *user,
                          const char *password, char *err_out) noexcept;
int libpwd_user_get_cert_comm(const char *client_ip, libpwd_ctx *ctx, const char *user,
                              char *challenge_out, size_t size, libpwd_user **record_out,
                              char *err_out) noexcept;
int libpwd_user_get_key(libpwd_ctx *ctx, const char *client_ip, const char *user,
                        char *challenge_out, size_t size, char *key_out, size_t key_size,
                        char *err_out) noexcept;
int libpwd_user_get_key_plain(libpwd_ctx *ctx, const char *client_ip, const char *user,
                              char *challenge_out, size_t size, char *key_out, size_t key_size,
                              char *err_out) noexcept;
int libpwd_check_key(ipcheck_state *st, const char *client_ip, const char *user,
                     const char *expected, const char *given, char *err_out) noexcept;

// Equality of two texts in time that depends only on their lengths.
bool pwd_str_equal_ct(const char *a, const char *b) noexcept;
