// The shell's line splitter: any text either fails (unbalanced quotes, too many parts, too long)
// or gives parts that are trimmed, hold ";" only inside quotes, and join back with ";" to a
// text that splits the same way again.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libsh/libsh/libsh.h"

namespace {

std::vector<std::string> parts_of(const char *out, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
        v.emplace_back(out);
        out += strlen(out) + 1;
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    static char out[LIBSH_CMD_SIZE * 2];
    int n = libsh_split_line(text.c_str(), out, sizeof out);
    if (n < 0) return 0;
    if (n < 1 || n > (int)LIBSH_SPLIT_MAX) __builtin_trap();
    std::vector<std::string> parts = parts_of(out, n);
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string &p = parts[i];
        if (!p.empty() && (strchr(" \t\r\n\v\f", p.front()) || strchr(" \t\r\n\v\f", p.back())))
            __builtin_trap();
        char q = 0;
        for (char c : p) {
            if (q) {
                if (c == q) q = 0;
            } else if (c == '"' || c == '\'') {
                q = c;
            } else if (c == ';') {
                __builtin_trap();
            }
        }
        if (q) __builtin_trap();
        joined += (i ? ";" : "") + p;
    }
    static char again[LIBSH_CMD_SIZE * 2];
    int m = libsh_split_line(joined.c_str(), again, sizeof again);
    if (m != n || parts_of(again, m) != parts) __builtin_trap();
    return 0;
}
