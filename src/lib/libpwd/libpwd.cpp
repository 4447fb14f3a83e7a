// Passwords: the {SHA} hash and the RC4 copy under the key prefix, challenge answers built and
// checked, and the user table whose logins pass the per-address lockout.

#include "libpwd/libpwd.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/hash_sha1.h"
#include "libpal/hash/rc4.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_uri.h"

namespace {

constexpr const char *PWD_TAG = "pwd";
constexpr bool FALSE = false;
constexpr size_t PREFIX_LEN = 5; // "{SHA}"
constexpr int32_t PWD_NAME_LOG_SIZE = 512;
constexpr size_t KEY_PREFIX_MAX = 64;

// Guards g_key_prefix, which libpwd_set_key_prefix writes and libpwd_build_key copies.
std::mutex g_prefix_mx;
std::string g_key_prefix = PWD_KEY_PREFIX_DEF;

void set_err(char *err_out, const char *fmt, const char *arg) {
    if (err_out) snprintf(err_out, PWD_ERR_SIZE, fmt, arg);
}

// Fills buf from the kernel's random source; false when it cannot.
bool fill_random(void *buf, size_t len) {
    uint8_t *p = (uint8_t *)buf;
    // getrandom may return fewer bytes than asked or be interrupted, so it is called until len is
    // filled. EINTR is retried and any other error gives false.
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// out must hold 2*n+1 chars. Each byte becomes two digits, high nibble first, so 0xA5 gives "a5".
void hex_lower(const uint8_t *in, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * n] = '\0';
}

// The table key is binary; RC4 takes a key text up to its NUL, so the hex form is used.
std::string table_key(const libpwd_ctx *ctx) {
    char hex[PWD_RANDOM_KEY_SIZE * 2 + 1];
    // ctx->key is filled from the random source in libpwd_init and wiped in libpwd_exit. A
    // recoverable copy can therefore be read back only by the same context while it lives.
    hex_lower(ctx->key, sizeof ctx->key, hex);
    return hex;
}

void wipe(void *p, size_t n) {
    explicit_bzero(p, n);
}

// An escaped, possibly truncated copy of a name, made only for log and error lines.
struct esc {
    char buf[PWD_NAME_LOG_SIZE];
    explicit esc(const char *t) { pwd_escape_name(t, buf, sizeof buf); }
    const char *c_str() const { return buf; }
};

// Failed logins are refusals: a few lines per reason and interval, with a count of the rest. The
// reasons are fixed texts, so that varying names or addresses cannot make every line new.
log_burst g_failures;

bool failure_logged(const char *reason, char (&more)[LOG_BURST_MORE_SIZE]) {
    // Returns whether to write this line. When it does, more receives the text with the count of
    // suppressed lines.
    return log_burst_line(&g_failures, reason, more);
}

} // namespace

bool pwd_str_equal_ct(const char *a, const char *b) noexcept {
    if (!a) a = "";
    if (!b) b = "";
    size_t la = strlen(a), lb = strlen(b);
    // Walk the given text's length whatever the stored one is.
    unsigned diff = (unsigned)(la != lb);
    // The run time depends only on lb. a="ab", b="abc": the length check already sets diff, and a
    // is read only while i < la. The result is true only for equal lengths and equal bytes.
    for (size_t i = 0; i < lb; i++)
        diff |= (unsigned char)(b[i] ^ (i < la ? a[i] : 0));
    return diff == 0;
}

char *libpwd_hash_pwd(const char *password, char *out, size_t size) noexcept {
    if (!out || size == 0) return out;
    out[0] = '\0';
    // An empty or null password gives an empty hash, not a hash of "".
    if (!password || !*password) return out;
    if (size <= PREFIX_LEN) return out;
    uint8_t dg[PL_SHA1_DIGEST_SIZE];
    pl_sha1(password, strlen(password), dg);
    memcpy(out, PWD_HASH_PREFIX, PREFIX_LEN);
    // out becomes "{SHA}" followed by the base64 of the 20-byte digest. If that does not fit in
    // size, out is emptied.
    if (str_base64_encode(dg, sizeof dg, out + PREFIX_LEN, size - PREFIX_LEN) < 0) out[0] = '\0';
    wipe(dg, sizeof dg);
    return out;
}

bool libpwd_is_hash(const char *text) noexcept {
    if (!text || strncmp(text, PWD_HASH_PREFIX, PREFIX_LEN) != 0) return false;
    const char *b = text + PREFIX_LEN;
    // Only the exact length of a hash made by libpwd_hash_pwd is accepted, and the decoded text
    // must be exactly one SHA-1 digest.
    if (strlen(b) != PWD_HASH_SIZE - 1 - PREFIX_LEN) return false;
    uint8_t dg[PL_SHA1_DIGEST_SIZE + 3];
    return str_base64_decode(b, dg, sizeof dg) == (int)PL_SHA1_DIGEST_SIZE;
}

char *libpwd_hash_pwd_dup(const char *password) noexcept {
    char buf[PWD_HASH_DUP_MAX];
    libpwd_hash_pwd(password, buf, sizeof buf);
    return os_strdup(buf);
}

int libpwd_encrypt(const char *text, const char *key, char *out, size_t size) noexcept {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!text) text = "";
    size_t n = strlen(text);
    // Returns 0 in every case. An empty text, or a result that does not fit, leaves out empty.
    if (n == 0) return 0;
    std::vector<uint8_t> tmp(n);
    rc4_state st;
    const char *k = key && *key ? key : "";
    // With no key the text is only base64-encoded. RC4 is symmetric, so libpwd_decrypt undoes
    // either form with the same key.
    if (*k) {
        rc4_init(&st, k, strlen(k));
        rc4_crypt(&st, text, tmp.data(), n);
        wipe(&st, sizeof st);
    } else {
        memcpy(tmp.data(), text, n);
    }
    if (str_base64_encode(tmp.data(), n, out, size) < 0) out[0] = '\0';
    wipe(tmp.data(), n);
    return 0;
}

int libpwd_decrypt(const char *copy, const char *key, char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    int n = str_base64_decode(copy ? copy : "", out, size);
    // The decoded bytes need one more byte for the NUL. An empty copy (n == 0) also fails, with
    // out left empty.
    if (n <= 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    const char *k = key && *key ? key : "";
    if (*k) {
        rc4_state st;
        rc4_init(&st, k, strlen(k));
        rc4_crypt(&st, out, out, (size_t)n);
        wipe(&st, sizeof st);
    }
    return 0;
}

void libpwd_set_key_prefix(const char *word) noexcept {
    std::lock_guard<std::mutex> lk(g_prefix_mx);
    // A null word, or one of 64 or more chars, restores the default prefix.
    g_key_prefix = word && strlen(word) < KEY_PREFIX_MAX ? word : PWD_KEY_PREFIX_DEF;
}

int libpwd_build_key(const char *user, const char *secret, const char *challenge, char *out,
                     size_t size) noexcept {
    // out must hold PWD_KEY_SIZE chars: 40 hex digits and the NUL.
    bool ret = out && size > PWD_KEY_SIZE - 1;
    pl_assert(ret != FALSE);
    std::string prefix;
    {
        std::lock_guard<std::mutex> lk(g_prefix_mx);
        // The prefix is copied under the lock so that hashing can run without holding it.
        prefix = g_key_prefix;
    }
    sha1_ctx c;
    pl_sha1_init(&c);
    pl_sha1_update(&c, prefix.data(), prefix.size());
    // The digest covers prefix, user, secret and challenge joined in this order with nothing
    // between them. A null piece adds nothing.
    for (const char *t : {user, secret, challenge})
        if (t) pl_sha1_update(&c, t, strlen(t));
    uint8_t dg[PL_SHA1_DIGEST_SIZE];
    pl_sha1_final(&c, dg);
    hex_lower(dg, sizeof dg, out);
    wipe(&c, sizeof c);
    wipe(dg, sizeof dg);
    return 0;
}

libpwd_ctx *libpwd_init(const libpwd_param *param) noexcept {
    auto *ctx = new (std::nothrow) libpwd_ctx();
    if (!ctx) return nullptr;
    ctx->hipchk = ipcheck_init(param);
    // ipcheck_init fails only when it cannot allocate, and that is asserted here.
    pl_assert(ctx->hipchk != NULL);
    // User data is later released through free_proc, or os_free when none is given.
    ctx->free_proc = param && param->free_proc ? param->free_proc : os_free;
    ctx->keep_recoverable = param ? param->keep_recoverable : 0;
    if (!fill_random(ctx->key, sizeof ctx->key)) {
        log_err(PWD_TAG, "getrandom failed\n");
        ipcheck_exit(ctx->hipchk);
        delete ctx;
        return nullptr;
    }
    // A failed initial user is only logged; the context is still returned. With a null param no
    // user is added.
    if (param && !param->no_init_user) {
        char err[PWD_ERR_SIZE] = "";
        if (libpwd_user_add(ctx, param->user, param->password, nullptr, err) != 0)
            log_err(PWD_TAG, "err: %s", err);
    }
    return ctx;
}

void libpwd_user_free(libpwd_ctx *ctx, libpwd_user *u) noexcept {
    if (!u) return;
    // free_proc runs only for non-null data. Both secret texts are wiped before they are freed.
    if (u->data && ctx && ctx->free_proc) ctx->free_proc(u->data);
    for (char *s : {u->hash, u->pwd_copy}) {
        if (s) {
            wipe(s, strlen(s));
            os_free(s);
        }
    }
    delete u;
}

int libpwd_exit(libpwd_ctx *ctx) noexcept {
    if (!ctx) return 0;
    // Runs without users_mx, so no other call may use ctx while it exits.
    for (auto &kv : ctx->users)
        libpwd_user_free(ctx, kv.second);
    ctx->users.clear();
    ipcheck_exit(ctx->hipchk);
    wipe(ctx->key, sizeof ctx->key);
    delete ctx;
    return 0;
}

namespace {

bool check_names(const char *user, const char *password, char *err_out) {
    // The user must be non-empty, and both the user and the password must pass
    // str_url_name_is_valid.
    if (!user || !*user || !str_url_name_is_valid(user)) {
        set_err(err_out, "user is invalid, Cannot use [%s]", PWD_INVALID_CHARS);
        return false;
    }
    if (!str_url_name_is_valid(password)) {
        set_err(err_out, "passwd is invalid, Cannot use [%s]", PWD_INVALID_CHARS);
        return false;
    }
    return true;
}

// Hash and recoverable copy of a password into u (old texts released).
bool set_secret(libpwd_ctx *ctx, libpwd_user *u, const char *password) {
    char hash[PWD_HASH_SIZE];
    libpwd_hash_pwd(password, hash, sizeof hash);
    std::string copy;
    // The recoverable copy is made only with keep_recoverable and a non-empty password. Otherwise
    // the copy stored is "".
    if (ctx->keep_recoverable && password && *password) {
        std::vector<char> buf(PL_BASE64_ENCODE_LEN(strlen(password)));
        libpwd_encrypt(password, table_key(ctx).c_str(), buf.data(), buf.size());
        copy = buf.data();
        wipe(buf.data(), buf.size());
    }
    // Both new texts are made before the old ones are released, so a failed allocation leaves u as
    // it was.
    char *h = os_strdup(hash), *c = os_strdup(copy.c_str());
    if (!h || !c) {
        os_free(h);
        os_free(c);
        return false;
    }
    for (char *s : {u->hash, u->pwd_copy}) {
        if (s) {
            wipe(s, strlen(s));
            os_free(s);
        }
    }
    u->hash = h;
    u->pwd_copy = c;
    return true;
}

} // namespace

int libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *password, void *data,
                    char *err_out) noexcept {
    if (!ctx || !check_names(user, password, err_out)) return -1;
    std::lock_guard<std::mutex> lk(ctx->users_mx);
    // A duplicate name is refused and its escaped form is placed in the error.
    if (ctx->users.count(user)) {
        set_err(err_out, "User [%s] already exists", esc(user).c_str());
        return -1;
    }
    auto *u = new (std::nothrow) libpwd_user();
    if (!u || !set_secret(ctx, u, password)) {
        delete u;
        set_err(err_out, "%s", "out of memory");
        return -1;
    }
    u->data = data;
    // Ownership of u passes to the table. It is released by libpwd_user_del or libpwd_exit.
    ctx->users.emplace(user, u);
    return 0;
}

int libpwd_user_update(libpwd_ctx *ctx, const char *user, const char *password,
                       char *err_out) noexcept {
    if (!ctx || !check_names(user, password, err_out)) return -1;
    std::lock_guard<std::mutex> lk(ctx->users_mx);
    auto it = ctx->users.find(user);
    if (it == ctx->users.end()) {
        set_err(err_out, "User [%s] not exists", esc(user).c_str());
        return -1;
    }
    if (!set_secret(ctx, it->second, password)) {
        set_err(err_out, "%s", "out of memory");
        return -1;
    }
    return 0;
}

int libpwd_user_set_flags(libpwd_ctx *ctx, const char *user, void *word) noexcept {
    if (!ctx) return -1;
    std::lock_guard<std::mutex> lk(ctx->users_mx);
    auto it = ctx->users.find(user ? user : "");
    if (it == ctx->users.end()) return -1;
    it->second->data = word;
    return 0;
}

void *libpwd_user_get_flags(libpwd_ctx *ctx, const char *user) noexcept {
    libpwd_user *u = libpwd_user_get(ctx, user);
    // The user's lock is released inside libpwd_user_get, so u is read outside it.
    return u ? u->data : nullptr;
}

libpwd_user *libpwd_user_get(libpwd_ctx *ctx, const char *user) noexcept {
    if (!ctx) return nullptr;
    std::lock_guard<std::mutex> lk(ctx->users_mx);
    auto it = ctx->users.find(user ? user : "");
    // The pointer is returned after users_mx is released. It stays valid only while no
    // libpwd_user_del or libpwd_exit releases that user.
    return it == ctx->users.end() ? nullptr : it->second;
}

int libpwd_user_del(libpwd_ctx *ctx, const char *user) noexcept {
    if (!ctx) return -1;
    libpwd_user *u = nullptr;
    {
        std::lock_guard<std::mutex> lk(ctx->users_mx);
        auto it = ctx->users.find(user ? user : "");
        if (it == ctx->users.end()) return -1;
        u = it->second;
        // The user is unlinked under the lock and released after it, so free_proc runs without
        // users_mx held.
        ctx->users.erase(it);
    }
    libpwd_user_free(ctx, u);
    return 0;
}

void libpwd_user_walk(libpwd_ctx *ctx, libpwd_walk_fn proc, void *user_word) noexcept {
    if (!ctx || !proc) return;
    // proc runs with users_mx held, and std::mutex is not recursive. proc must not call any
    // function here that takes that lock.
    std::lock_guard<std::mutex> lk(ctx->users_mx);
    for (auto &kv : ctx->users)
        proc(user_word, kv.first.c_str(), kv.second->data);
}

char *libpwd_user_get_pwd(libpwd_ctx *ctx, const char *user, char *out, size_t size) noexcept {
    // Returns null when recoverable copies are off or the user is unknown. Otherwise out is
    // returned, holding "" when there is no copy or it cannot be decrypted.
    if (!ctx || !out || size == 0 || !ctx->keep_recoverable) return nullptr;
    std::lock_guard<std::mutex> lk(ctx->users_mx);
    auto it = ctx->users.find(user ? user : "");
    if (it == ctx->users.end()) return nullptr;
    out[0] = '\0';
    if (it->second->pwd_copy && *it->second->pwd_copy)
        libpwd_decrypt(it->second->pwd_copy, table_key(ctx).c_str(), out, size);
    return out;
}

int libpwd_check_user_pwd(libpwd_ctx *ctx, const char *client_ip, const char *user,
                          const char *password, char *err_out) noexcept {
    if (!ctx) return PWD_REFUSED;
    if (!user) user = "";
    char msg[PWD_ERR_SIZE] = "";
    // The lockout is checked before any hashing or lookup. A locked address gets the lock message
    // and is not counted again.
    if (ipcheck_check(ctx->hipchk, client_ip, msg) == PWD_LOCKED) {
        char more[LOG_BURST_MORE_SIZE];
        if (failure_logged("locked out", more))
            log_warn(PWD_TAG, "ip=[%s] user=[%s] err: %s%s\n", esc(client_ip).c_str(),
                     esc(user).c_str(), msg, more);
        if (err_out) snprintf(err_out, PWD_ERR_SIZE, "%s", msg);
        return PWD_LOCKED;
    }
    // The given password is hashed whether or not the user exists, so that the time taken
    // does not tell which names exist.
    char given[PWD_HASH_SIZE];
    libpwd_hash_pwd(password, given, sizeof given);
    std::string stored;
    bool known = false;
    {
        std::lock_guard<std::mutex> lk(ctx->users_mx);
        auto it = ctx->users.find(user);
        if (it != ctx->users.end()) {
            known = true;
            // The stored hash is copied under the lock and compared after it is released.
            stored = it->second->hash ? it->second->hash : "";
        }
    }
    // Both known and match are needed. An unknown user has stored "", which an empty password
    // (hashed to "") would otherwise match.
    bool match = pwd_str_equal_ct(stored.c_str(), given);
    wipe(given, sizeof given);
    if (known && match) {
        ipcheck_login_ok(ctx->hipchk, client_ip, user);
        log_dbg(PWD_TAG, "ip=[%s] user=[%s] login_ok\n", esc(client_ip).c_str(), esc(user).c_str());
        return PWD_OK;
    }
    set_err(err_out, "%s", PWD_WRONG_USER_OR_PWD);
    char more[LOG_BURST_MORE_SIZE];
    // A known user with a wrong password and an unknown user both count as failures. An unknown
    // user named exactly ":" is neither logged nor counted.
    if (known) {
        if (failure_logged("wrong pwd", more))
            log_warn(PWD_TAG, "ip=[%s] user=[%s] err: wrong pwd%s\n", esc(client_ip).c_str(),
                     esc(user).c_str(), more);
        ipcheck_login_failed(ctx->hipchk, client_ip, user);
    } else if (strcmp(user, ":") != 0) {
        if (failure_logged("user does not exist", more))
            log_warn(PWD_TAG, "ip=[%s] user=[%s] err: user does not exist%s\n",
                     esc(client_ip).c_str(), esc(user).c_str(), more);
        ipcheck_login_failed(ctx->hipchk, client_ip, user);
    }
    return PWD_REFUSED;
}

int libpwd_user_get_cert_comm(const char *client_ip, libpwd_ctx *ctx, const char *user,
                              char *challenge_out, size_t size, libpwd_user **record_out,
                              char *err_out) noexcept {
    // challenge_out must hold PWD_CHALLENGE_SIZE chars. It is emptied before any failure can
    // return.
    bool ret = challenge_out && size >= PWD_CHALLENGE_SIZE;
    pl_assert(ret != FALSE);
    challenge_out[0] = '\0';
    libpwd_user *u = libpwd_user_get(ctx, user);
    if (!u) {
        char more[LOG_BURST_MORE_SIZE];
        if (failure_logged("wrong user", more))
            log_warn(PWD_TAG, "ip=[%s] wrong user [%s]%s\n", esc(client_ip).c_str(),
                     esc(user).c_str(), more);
        set_err(err_out, "%s", PWD_WRONG_USER_OR_PWD);
        // An unknown user counts as a failed login for the address, but this path does not consult
        // the lockout first.
        if (ctx) ipcheck_login_failed(ctx->hipchk, client_ip, user);
        return 1;
    }
    uint8_t rnd[PWD_CHALLENGE_BYTES];
    if (!fill_random(rnd, sizeof rnd)) {
        set_err(err_out, "%s", "no random source");
        return 1;
    }
    // PWD_CHALLENGE_BYTES random bytes become twice that many hex digits, so every call gives a
    // new challenge.
    hex_lower(rnd, sizeof rnd, challenge_out);
    if (record_out) *record_out = u;
    return 0;
}

int libpwd_user_get_key(libpwd_ctx *ctx, const char *client_ip, const char *user,
                        char *challenge_out, size_t size, char *key_out, size_t key_size,
                        char *err_out) noexcept {
    libpwd_user *u = nullptr;
    if (libpwd_user_get_cert_comm(client_ip, ctx, user, challenge_out, size, &u, err_out) != 0)
        return 1;
    std::string hash;
    {
        std::lock_guard<std::mutex> lk(ctx->users_mx);
        hash = u->hash ? u->hash : "";
    }
    // The stored {SHA} hash is the secret, so the client can build the same key from the hash of
    // its password.
    libpwd_build_key(user, hash.c_str(), challenge_out, key_out, key_size);
    wipe(hash.data(), hash.size());
    return 0;
}

int libpwd_user_get_key_plain(libpwd_ctx *ctx, const char *client_ip, const char *user,
                              char *challenge_out, size_t size, char *key_out, size_t key_size,
                              char *err_out) noexcept {
    libpwd_user *u = nullptr;
    if (libpwd_user_get_cert_comm(client_ip, ctx, user, challenge_out, size, &u, err_out) != 0)
        return 1;
    char clear[PWD_HASH_DUP_MAX] = "";
    // The decrypted password is the secret. With recoverable copies off or no copy stored, clear
    // stays "" and the key is built from the prefix, user and challenge alone.
    libpwd_user_get_pwd(ctx, user, clear, sizeof clear);
    libpwd_build_key(user, clear, challenge_out, key_out, key_size);
    wipe(clear, sizeof clear);
    return 0;
}

int libpwd_check_key(ipcheck_state *st, const char *client_ip, const char *user,
                     const char *expected, const char *given, char *err_out) noexcept {
    // An empty or null expected key never matches, whatever was given.
    if (expected && *expected && pwd_str_equal_ct(expected, given)) {
        log_dbg(PWD_TAG, "ip=[%s] user=[%s] key ok\n", esc(client_ip).c_str(), esc(user).c_str());
        ipcheck_login_ok(st, client_ip, user);
        return 0;
    }
    char more[LOG_BURST_MORE_SIZE];
    if (failure_logged("wrong key", more))
        log_warn(PWD_TAG, "ip=[%s] user=[%s] err: wrong key%s\n", esc(client_ip).c_str(),
                 esc(user).c_str(), more);
    set_err(err_out, "%s", PWD_WRONG_USER_OR_PWD);
    // A wrong key counts toward the lockout like a wrong password.
    ipcheck_login_failed(st, client_ip, user);
    return 1;
}
