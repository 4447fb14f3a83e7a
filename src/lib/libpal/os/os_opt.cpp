// Option tables: a "key=value" text stored into its row, and the rows applied to their
// settings and released.

#include "libpal/os/os_opt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_atoi.h"
#include "liblog/log2.h"

namespace {

// Case-insensitive linear scan that stops at the NULL-key row. A null table yields nullptr, and
// with duplicate keys the first row wins.
os_opt *find_row(os_opt *table, const char *key) {
    for (os_opt *row = table; row && row->key; row++)
        if (strcasecmp(row->key, key) == 0) return row;
    return nullptr;
}

// Does nothing for a row without a target. An OS_OPT_INT row gets str_atoi of the text. Any other
// row gets a fresh os_strdup copy, and the earlier char * stays the caller's to free. A failed
// copy leaves the target as it was.
void store(os_opt *row, const char *value) {
    if (!row->target) return;
    if (row->type == OS_OPT_INT) {
        *static_cast<int32_t *>(row->target) = str_atoi(value);
        return;
    }
    char *copy = os_strdup(value);
    if (copy) *static_cast<char **>(row->target) = copy;
}

} // namespace

// Only records the text in row->pending, and nothing reaches the target until os_opt_apply. For
// example, "port=80" gives klen 4, key "port" and pending "80", while "=80" fails because klen is
// 0.
int32_t os_opt_kv_get(os_opt *table, const char *kv) noexcept {
    if (!table || !kv) return -1;
    if (strcmp(kv, "list") == 0) {
        printf("support the following key settings\n");
        for (os_opt *row = table; row->key; row++)
            printf("%s\n", row->key);
        fflush(stdout);
        exit(0);
    }
    const char *eq = strchr(kv, '=');
    size_t klen = eq ? static_cast<size_t>(eq - kv) : 0;
    if (!eq || klen == 0 || klen > 255 || strlen(eq + 1) > 255) {
        log_err("pal", "%s syntax error Example: k=v\n", kv);
        return -1;
    }
    // 256 bytes hold the longest accepted key of 255 characters plus its terminator, which the
    // klen check guarantees.
    char key[256];
    memcpy(key, kv, klen);
    key[klen] = 0;
    os_opt *row = find_row(table, key);
    if (!row) {
        log_err("pal", "unsupported key [%s]\n", key);
        return -1;
    }
    char *value = os_strdup(eq + 1);
    if (!value) return -1;
    // A repeated key frees and replaces the earlier pending text.
    os_free(row->pending);
    row->pending = value;
    return 0;
}

// Pending texts are kept, so each call stores them again, and every text row gets another new
// copy.
void os_opt_apply(os_opt *table) noexcept {
    for (os_opt *row = table; row && row->key; row++)
        if (row->pending) store(row, row->pending);
}

// Skips pending and stores straight into the target. An unknown key is logged only at debug level.
int32_t os_opt_kv_set2(os_opt *table, const char *key, const char *value) noexcept {
    if (!table || !key || !value) return -1;
    os_opt *row = find_row(table, key);
    if (!row) {
        log_dbg("pal", "unsupported key=[%s] val=[%s]\n", key, value);
        return -1;
    }
    store(row, value);
    return 0;
}

// Releases pending texts only; values already stored in targets stay with the caller.
void os_opt_free(os_opt *table) noexcept {
    for (os_opt *row = table; row && row->key; row++) {
        os_free(row->pending);
        row->pending = nullptr;
    }
}
