// String vectors: creation, copy, splitting a text, lookups, and the best whole-component path
// prefix among the entries.

#include "libpal/basic/strv.h"

#include <cstring>
#include <strings.h>

#include "libpal/env/os_mem.h"

char **strv_new(size_t n, size_t size) noexcept {
    char **v = static_cast<char **>(os_calloc(n + 1, sizeof(char *)));
    if (!v || size == 0) return v;
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<char *>(os_malloc0(size));
        if (!v[i]) {
            strv_free(v);
            return nullptr;
        }
    }
    return v;
}

void strv_free(char **v) noexcept {
    if (!v) return;
    for (char **p = v; *p; p++)
        os_free(*p);
    os_free(v);
}

int strv_count(char *const *v) noexcept {
    if (!v) return -1;
    int n = 0;
    while (v[n])
        n++;
    return n;
}

char **strv_dup(char *const *v) noexcept {
    if (!v) return nullptr;
    int n = strv_count(v);
    char **d = static_cast<char **>(os_calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (!d) return nullptr;
    for (int i = 0; i < n; i++) {
        d[i] = os_strdup(v[i]);
        if (!d[i]) {
            strv_free(d);
            return nullptr;
        }
    }
    return d;
}

char **strv_split(const char *text, const char *seps) noexcept {
    if (!text) return nullptr;
    if (!seps) seps = "";
    size_t fields = 1;
    for (const char *p = text; *p; p++)
        if (strchr(seps, *p)) fields++;
    char **v = static_cast<char **>(os_calloc(fields + 1, sizeof(char *)));
    if (!v) return nullptr;
    const char *start = text;
    for (size_t i = 0; i < fields; i++) {
        size_t len = strcspn(start, seps);
        v[i] = os_strndup(start, len);
        if (!v[i]) {
            strv_free(v);
            return nullptr;
        }
        start += len + (start[len] ? 1 : 0);
    }
    return v;
}

int strv_find(char *const *v, const char *s) noexcept {
    if (!v || !s) return -1;
    for (int i = 0; v[i]; i++)
        if (strcmp(v[i], s) == 0) return i;
    return -1;
}

int strv_find_n(char *const *arr, int n, const char *s) noexcept {
    if (!arr || !s) return -1;
    for (int i = 0; i < n; i++)
        if (arr[i] && strcmp(arr[i], s) == 0) return i;
    return -1;
}

// An entry counts only when it is a whole-component prefix of path: it must end where path
// ends or has a '/', or end with a '/' itself. Its score is the number of '/' it holds, plus 1
// when path goes on with a '/' or ends there.
const char *strv_best_path_prefix(char *const *arr, int n, const char *path, int *score) noexcept {
    const char *best = nullptr;
    int best_score = 1;
    size_t plen = path ? strlen(path) : 0;
    for (int i = 0; path && arr && i < n; i++) {
        const char *e = arr[i];
        if (!e) continue;
        size_t elen = strlen(e);
        if (elen > plen || strncmp(e, path, elen) != 0) continue;
        bool at_boundary = path[elen] == '/' || path[elen] == '\0';
        if (!at_boundary && (elen == 0 || e[elen - 1] != '/')) continue;
        int s = 0;
        for (size_t k = 0; k < elen; k++)
            s += e[k] == '/';
        if (at_boundary) s++;
        if (s > best_score) {
            best_score = s;
            best = e;
        }
    }
    if (score) *score = best_score;
    return best;
}

strv_str_cmp_fn strv_cmp_proc(uint32_t flags) noexcept {
    return (flags & 0x80) ? strcasecmp : strcmp;
}
