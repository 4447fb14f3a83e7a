// Per-address lockout after repeated failed logins, and the login audit lines.
#pragma once

#include <cstdint>

struct libpwd_param;
struct ipcheck_state;

constexpr int32_t IPCHK_LOCK_MINUTES_DEF = 60;
constexpr int32_t IPCHK_MAX_ADDR_DEF = 10000;
constexpr int32_t PWD_ERR_SIZE = 4096; // size of every err_out buffer

// Answers of ipcheck_check and libpwd_check_user_pwd.
enum : int32_t {
    PWD_OK = 0,
    PWD_REFUSED = 1,
    PWD_LOCKED = 2,
};

ipcheck_state *ipcheck_init(const libpwd_param *param) noexcept;
void ipcheck_exit(ipcheck_state *st) noexcept;
// 0, or 2 with the lock message in err_out (PWD_ERR_SIZE bytes) while the address is locked.
int32_t ipcheck_check(ipcheck_state *st, const char *client_ip, char *err_out) noexcept;
void ipcheck_login_ok(ipcheck_state *st, const char *client_ip, const char *user) noexcept;
void ipcheck_login_failed(ipcheck_state *st, const char *client_ip, const char *user) noexcept;

// Number of tracked addresses (0 with the lockout off).
int32_t ipcheck_count(ipcheck_state *st) noexcept;
// The monotonic millisecond clock of the lockout; tests replace it (NULL restores the default).
void ipcheck_set_clock(int64_t (*now_ms)()) noexcept;

// Copies text into out (size bytes) with control characters, '\' and bytes from 0x7F on written
// as \xHH, so that a name given by a client cannot forge or break a log line. Returns out.
char *pwd_escape_name(const char *text, char *out, int32_t size) noexcept;
