// The line editor's history: a ring of 256 lines, the newest overwriting the oldest.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "libsh/le/le.h"
#include "libsh/le/le_internal.h"

namespace {

// Slots holding an empty string count as unused: le_history_count and le_history_get skip them,
// which is why an empty line is never stored.
std::array<std::string, LE_HISTORY_MAX> g_ring;
uint8_t g_next = 0; // write index; wraps at 256

static_assert(LE_HISTORY_MAX == 256, "the write index is one byte");

} // namespace

void le_history_add(const char *line) noexcept {
    if (!line || !*line || strcmp(line, "history") == 0) return;
    std::string s(line, strnlen(line, LE_LINE_SIZE - 1));
    // The slot written last; when g_next is 0 this wraps to 255, which stays empty until the first
    // lap ends.
    uint8_t newest = (uint8_t)(g_next - 1);
    // Only a repeat of the newest line is dropped; an earlier duplicate is stored again.
    if (g_ring[newest] == s) return;
    g_ring[g_next] = s;
    g_next++;
}

uint32_t le_history_count() noexcept {
    uint32_t n = 0;
    for (const auto &e : g_ring)
        n += !e.empty();
    return n;
}

const char *le_history_get(uint32_t i) noexcept {
    // Oldest first: start at the write index, skipping unused entries.
    uint32_t seen = 0;
    for (uint32_t k = 0; k < LE_HISTORY_MAX; k++) {
        // Example: with slots 0 to 2 filled and g_next 3, k from 0 to 252 meets empty slots and k
        // 253 reaches slot 0, the oldest.
        const std::string &e = g_ring[(uint8_t)(g_next + k)];
        if (e.empty()) continue;
        if (seen++ == i) return e.c_str();
    }
    return nullptr;
}

void le_history_clear() noexcept {
    for (auto &e : g_ring)
        e.clear();
    g_next = 0;
}

void le_history_show() noexcept {
    le_page_begin();
    char b[LE_LINE_SIZE + 16];
    for (uint32_t i = 0, n = le_history_count(); i < n; i++) {
        snprintf(b, sizeof b, "%4u  %s\n", i + 1, le_history_get(i));
        if (!le_page_print(b)) break;
    }
}

int le_history_save(const char *path) noexcept {
    FILE *f = path ? fopen(path, "w") : nullptr;
    if (!f) return -1;
    int rc = 0;
    for (uint32_t i = 0, n = le_history_count(); i < n; i++)
        if (fprintf(f, "%s\n", le_history_get(i)) < 0) rc = -1;
    if (fclose(f) != 0) rc = -1;
    return rc;
}

int le_history_load(const char *path) noexcept {
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (!f) return -1;
    char b[LE_LINE_SIZE];
    // A line longer than the buffer arrives in pieces, each stored as its own entry, and every
    // piece goes through le_history_add's filters.
    while (fgets(b, sizeof b, f)) {
        size_t len = strlen(b);
        while (len > 0 && (b[len - 1] == '\n' || b[len - 1] == '\r'))
            b[--len] = 0;
        le_history_add(b);
    }
    fclose(f);
    return 0;
}
