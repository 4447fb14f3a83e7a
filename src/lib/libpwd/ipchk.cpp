// The per-address lockout table: failures counted per address within a time window, the oldest
// entries dropped when full, and the login audit lines with escaped user names.

#include "libpwd/ipchk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "liblog/log_event.h"
#include "libpal/env/os_time.h"
#include "libpwd/libpwd.h"

namespace {

constexpr const char *TAG = "pwd";
constexpr int64_t MS_PER_MINUTE = 60000;
constexpr int32_t NAME_LOG_SIZE = 512;

int64_t default_now_ms() {
    return (int64_t)os_get_tick_ms();
}
// The clock is held as an atomic function pointer so that ipcheck_set_clock can swap it while
// other threads read it through now_ms.
std::atomic<int64_t (*)()> g_now{default_now_ms};

int64_t now_ms() {
    return g_now.load()();
}

} // namespace

// One tracked address. first_seen is set when the address is first checked, last_fail stays 0
// until a failure is recorded, and unlock_time only matters once count has reached fail_limit.
struct ipcheck_fail {
    int64_t first_seen;
    int64_t last_fail;
    int64_t unlock_time;
    int32_t count;
};

// Shared by every caller; fails is read and changed only under mx. With fail_limit 0, max_addr and
// lock_minutes stay zero because ipcheck_init returns before setting them.
struct ipcheck_state {
    log_event_file *audit;
    std::map<std::string, ipcheck_fail> fails;
    std::mutex mx;
    int32_t max_addr;
    int32_t fail_limit; // 0: lockout off
    int32_t lock_minutes;
};

char *pwd_escape_name(const char *text, char *out, int32_t size) noexcept {
    if (!out || size <= 0) return out;
    int32_t o = 0;
    // A null text is written as an empty string.
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        char tmp[5];
        int n;
        if (*p < 0x20 || *p >= 0x7F || *p == '\\')
            n = snprintf(tmp, sizeof tmp, "\\x%02X", *p);
        else {
            tmp[0] = (char)*p;
            n = 1;
        }
        // A step that would leave no room for the NUL is dropped whole, so an escape is never cut
        // in half. With size 4 and text "a\n": 'a' makes o 1, then the 4-byte "\x0A" gives 1+4 >=
        // 4, so out is "a".
        if (o + n >= size) break;
        std::copy(tmp, tmp + n, out + o);
        o += n;
    }
    out[o] = '\0';
    return out;
}

void ipcheck_set_clock(int64_t (*fn)()) noexcept {
    g_now = fn ? fn : default_now_ms;
}

ipcheck_state *ipcheck_init(const libpwd_param *param) noexcept {
    // Value-initialisation zeroes audit and the counters, so audit stays null when no path is
    // given.
    auto *st = new (std::nothrow) ipcheck_state();
    if (!st) return nullptr;
    if (param && param->audit_path && *param->audit_path) {
        log_event_file_conf conf{param->audit_size_limit, LOG_EVENT_TIME};
        st->audit = log_event_file_open(param->audit_path, &conf);
    }
    // A negative limit is clamped to 0, which turns the lockout off. The audit file is still
    // opened in that case.
    st->fail_limit = param ? std::max(0, param->fail_limit) : 0;
    if (st->fail_limit == 0) {
        log_warn(TAG, "login_fail_count=0 stop ipcheck!\n");
        return st;
    }
    st->lock_minutes =
        param && param->lock_minutes > 0 ? param->lock_minutes : IPCHK_LOCK_MINUTES_DEF;
    st->max_addr = param && param->max_addr > 0 ? param->max_addr : IPCHK_MAX_ADDR_DEF;
    return st;
}

void ipcheck_exit(ipcheck_state *st) noexcept {
    if (!st) return;
    if (st->audit) log_event_file_close(st->audit);
    delete st;
}

int32_t ipcheck_count(ipcheck_state *st) noexcept {
    // Counts every address seen by ipcheck_check, including those that never failed.
    if (!st || st->fail_limit == 0) return 0;
    std::lock_guard<std::mutex> lk(st->mx);
    return (int32_t)st->fails.size();
}

int32_t ipcheck_check(ipcheck_state *st, const char *client_ip, char *err_out) noexcept {
    if (!st || st->fail_limit == 0) return PWD_OK;
    std::string ip = client_ip ? client_ip : "";
    int64_t now = now_ms();
    std::lock_guard<std::mutex> lk(st->mx);
    auto it = st->fails.find(ip);
    if (it != st->fails.end()) {
        ipcheck_fail &f = it->second;
        // While locked, the wait is reported in minutes. Unlock at 150000 ms and now 60000 ms
        // gives "1.50 minutes".
        if (f.count >= st->fail_limit) {
            if (f.unlock_time > now) {
                if (err_out)
                    snprintf(err_out, PWD_ERR_SIZE,
                             "Login failed %d times, Please try again in %0.2f minutes", f.count,
                             (double)(f.unlock_time - now) / (double)MS_PER_MINUTE);
                return PWD_LOCKED;
            }
            // An expired lock resets only count. The entry stays, so the next failures start again
            // from 0.
            f.count = 0;
        }
        return PWD_OK;
    }
    // Every address that is checked gets an entry, not only failing ones, so the table is capped
    // at max_addr. Entries that never failed have last_fail 0, so they all go before any entry
    // that did fail; with last_fail values 0, 0 and 500 and max_addr 3, both zero entries are
    // removed.
    if ((int32_t)st->fails.size() >= st->max_addr) {
        // Make room: every entry with the oldest last failure goes (never failed counts oldest).
        int64_t oldest = INT64_MAX;
        for (auto &kv : st->fails)
            oldest = std::min(oldest, kv.second.last_fail);
        std::erase_if(st->fails, [&](const auto &kv) { return kv.second.last_fail == oldest; });
    }
    st->fails.emplace(ip, ipcheck_fail{now, 0, 0, 0});
    return PWD_OK;
}

void ipcheck_login_ok(ipcheck_state *st, const char *client_ip, const char *user) noexcept {
    if (!st) return;
    if (st->audit) {
        char name[NAME_LOG_SIZE], ip[NAME_LOG_SIZE];
        // The audit line is written whether or not the lockout is on.
        log_event_file_printf(st->audit, "\tinfo\t%s\tlogin\tlogin from %s\n",
                              pwd_escape_name(user, name, sizeof name),
                              pwd_escape_name(client_ip, ip, sizeof ip));
    }
    if (st->fail_limit == 0) return;
    std::lock_guard<std::mutex> lk(st->mx);
    // A success forgets the address, so its earlier failures no longer count.
    st->fails.erase(client_ip ? client_ip : "");
}

void ipcheck_login_failed(ipcheck_state *st, const char *client_ip, const char *user) noexcept {
    if (!st) return;
    if (st->audit) {
        char name[NAME_LOG_SIZE], ip[NAME_LOG_SIZE];
        log_event_file_printf(st->audit, "\twarn\t%s\tlogin\tlogin failed form %s\n",
                              pwd_escape_name(user, name, sizeof name),
                              pwd_escape_name(client_ip, ip, sizeof ip));
    }
    if (st->fail_limit == 0) return;
    int64_t now = now_ms();
    std::lock_guard<std::mutex> lk(st->mx);
    auto it = st->fails.find(client_ip ? client_ip : "");
    // Only addresses already entered by ipcheck_check are counted. A failure for any other address
    // changes nothing.
    if (it == st->fails.end()) return;
    ipcheck_fail &f = it->second;
    f.last_fail = now;
    f.count++;
    // Each failure at or past the limit moves the unlock time again. With lock_minutes 60 it
    // becomes now + 3,600,000 ms.
    if (f.count >= st->fail_limit) f.unlock_time = now + (int64_t)st->lock_minutes * MS_PER_MINUTE;
}
