// Aliases (39 buckets of insertion-ordered lists) and the shell's own environment, shared by all
// sessions under one lock.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libsh/libsh/libsh_internal.h"

extern char **environ;

namespace {

struct alias_item {
    std::string name;
    std::string value;
    uint32_t flags;
};

// One lock guards both the alias buckets and the environment copy, so alias and environment calls
// from different sessions wait on each other.
std::mutex g_mx;
// An alias lives in bucket alias_hash(name), and each bucket keeps its names in the order they
// were first set.
std::vector<alias_item> g_buckets[LIBSH_ALIAS_BUCKETS];
// Entries are whole "name=value" strings copied from environ; envv_set and envv_unset change only
// this copy.
std::vector<std::string> g_envv;

const char *const DEFAULT_ALIASES[][2] = {
    {"a", "alias"},      {"c", "call"},         {"e", "exit"},       {"s", "show"},
    {"q", "quit"},       {"sc", "show config"}, {"sd", "show dvar"}, {"si", "show info"},
    {"sl", "show llog"}, {"sm", "show memory"},
};

// The copy includes the terminating NUL; callers release it with os_free.
char *dup_text(const std::string &s) {
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

// Index of the entry "name=...", or -1.
int env_find(const char *name) {
    // The caller holds g_mx. A match needs the whole name followed by '=': name "PA" does not
    // match "PATH=/bin", because byte 2 is 'T'.
    size_t n = strlen(name);
    for (size_t i = 0; i < g_envv.size(); i++)
        if (g_envv[i].compare(0, n, name) == 0 && g_envv[i].size() > n && g_envv[i][n] == '=')
            return (int)i;
    return -1;
}

} // namespace

// The hash is 16 times the first byte plus the sum of all bytes. For "sc": 16*115 + 115 + 99 =
// 2054, taken modulo the bucket count.
uint32_t alias_hash(const char *name) noexcept {
    if (!name || !*name) return 0;
    uint32_t h = 16u * (unsigned char)name[0];
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        h += *p;
    return h % LIBSH_ALIAS_BUCKETS;
}

void libsh_alias_init() noexcept {
    for (auto &a : DEFAULT_ALIASES)
        alias_set(a[0], a[1]);
}

// Setting an existing name replaces its value in place and keeps its position. An empty value is
// accepted, but a null value or an empty name returns -1.
int alias_set(const char *name, const char *value) noexcept {
    if (!name || !*name || !value) return -1;
    std::lock_guard<std::mutex> lk(g_mx);
    auto &b = g_buckets[alias_hash(name)];
    for (auto &a : b)
        if (a.name == name) {
            a.value = value;
            return 0;
        }
    b.push_back({name, value, 0});
    return 0;
}

// The value is copied while the lock is held, so a later alias_set or alias_del cannot change what
// the caller holds.
char *alias_get(const char *name) noexcept {
    if (!name || !*name) return nullptr;
    std::lock_guard<std::mutex> lk(g_mx);
    for (auto &a : g_buckets[alias_hash(name)])
        if (a.name == name) return dup_text(a.value);
    return nullptr;
}

int alias_del(const char *name) noexcept {
    if (!name || !*name) return -1;
    std::lock_guard<std::mutex> lk(g_mx);
    auto &b = g_buckets[alias_hash(name)];
    for (auto it = b.begin(); it != b.end(); ++it)
        if (it->name == name) {
            b.erase(it);
            return 0;
        }
    return -1;
}

void alias_del_all() noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    for (auto &b : g_buckets)
        b.clear();
}

// The text is grouped by bucket rather than by overall insertion order. With no aliases, the
// result is a copy of "".
char *alias_list() noexcept {
    std::string s;
    {
        std::lock_guard<std::mutex> lk(g_mx);
        for (auto &b : g_buckets)
            for (auto &a : b)
                s += a.name + "=" + a.value + "\n";
    }
    return dup_text(s);
}

// Any earlier copy is dropped first, so calling this again reloads the environment instead of
// appending to it.
int libsh_envv_init() noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    g_envv.clear();
    for (char **e = environ; e && *e; e++)
        g_envv.emplace_back(*e);
    return 0;
}

void libsh_envv_free() noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    g_envv.clear();
}

char *envv_get(const char *name) noexcept {
    if (!name || !*name) return nullptr;
    std::lock_guard<std::mutex> lk(g_mx);
    int i = env_find(name);
    // The value starts after "name=": for "HOME=/root", it starts at offset 4 + 1 = 5, giving
    // "/root".
    return i < 0 ? nullptr : dup_text(g_envv[(size_t)i].substr(strlen(name) + 1));
}

int envv_set(const char *name, const char *value) noexcept {
    // A name containing '=' is refused, because the first '=' of an entry must end its name. A
    // null value is stored as "name=".
    if (!name || !*name || strchr(name, '=')) return -1;
    std::string e = std::string(name) + "=" + (value ? value : "");
    std::lock_guard<std::mutex> lk(g_mx);
    int i = env_find(name);
    if (i >= 0)
        g_envv[(size_t)i] = e;
    else
        g_envv.push_back(e);
    return 0;
}

int envv_unset(const char *name) noexcept {
    if (!name || !*name) return -1;
    std::lock_guard<std::mutex> lk(g_mx);
    int i = env_find(name);
    if (i < 0) return -1;
    g_envv.erase(g_envv.begin() + i); // the rest keep their order
    return 0;
}

char *envv_list() noexcept {
    std::string s;
    {
        std::lock_guard<std::mutex> lk(g_mx);
        for (auto &e : g_envv)
            s += e + "\n";
    }
    return dup_text(s);
}
