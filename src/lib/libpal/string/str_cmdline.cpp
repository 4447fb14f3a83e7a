// Command lines split into argument words (quotes and backslashes as the shell's rules have
// them), arguments joined back, and the program name read or replaced.

#include "libpal/string/str_cmdline.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_safe.h"

namespace {

bool is_sep(char c) {
    return c == ' ' || c == '\t';
}
bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// Collects the arguments; with argv/text NULL it only counts.
struct splitter {
    // With argv and text NULL, put only advances nbytes, so the counting pass and the filling pass
    // reach the same offsets; start is the offset where the current argument begins.
    char **argv;
    char *text;
    uint32_t nargs = 0;
    size_t nbytes = 0;
    size_t start = 0;

    void begin() { start = nbytes; }
    void put(char c) {
        if (text) text[nbytes] = c;
        nbytes++;
    }
    void end() {
        // The slot points into the text block at the argument's first byte; the NUL from put(0)
        // ends that argument.
        if (argv) argv[nargs] = text + start;
        put(0);
        nargs++;
    }
};

} // namespace

char *str_cmd_get_name(const char *line, char *out, size_t size) noexcept {
    if (!out || size == 0) return out;
    if (!line) {
        out[0] = 0;
        return out;
    }
    // Only a space ends the name here; a tab does not.
    const char *sp = strchr(line, ' ');
    if (!sp) {
        str_safecopy(out, size, line);
        return out;
    }
    size_t n = (size_t)(sp - line);
    if (n > size - 1) n = size - 1;
    memcpy(out, line, n);
    out[n] = 0;
    return out;
}

char *str_cmd_replace_name(const char *line, const char *name, char *out, size_t size) noexcept {
    // When the name does not fit, the rest of the line is not added.
    if (str_safecopy(out, size, name) != 0) return out;
    if (const char *sp = strchr(line, ' ')) str_safecat(out, size, sp);
    return out;
}

int str_argv_join(int argc, const char *const *argv, char *out, size_t size) noexcept {
    str_safecopy(out, size, "");
    char tmp[4096];
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i] ? argv[i] : "";
        int rc;
        if (strchr(a, ' ')) {
            if (str_sprintf_s(tmp, sizeof(tmp), "\"%s\"", a) >= (int)sizeof(tmp)) {
                out[0] = 0;
                return -1;
            }
            rc = str_safecat(out, size, tmp);
        } else {
            rc = str_safecat(out, size, a);
        }
        // Every argument is followed by one space, so {"a", "b c"} gives `a "b c" ` with a
        // trailing space.
        if (rc != 0 || str_safecat(out, size, " ") != 0) {
            out[0] = 0;
            return -1;
        }
    }
    return 0;
}

int str_cmd_split_argv_imp(const char *line, char **argv, char *text, uint32_t *nslots,
                           size_t *nbytes) noexcept {
    if (!line) return -1;
    splitter sp{argv, text};
    const char *p = line;
    while (is_sep(*p))
        p++;
    // Quote characters in the first word are dropped and toggle whether separators are taken as
    // text.
    if (*p) {
        // The program name: quotes toggle, backslashes are ordinary.
        bool quoted = false;
        sp.begin();
        for (; *p && (quoted || !is_sep(*p)); p++) {
            if (is_quote(*p))
                quoted = !quoted;
            else
                sp.put(*p);
        }
        sp.end();
    }
    for (;;) {
        while (is_sep(*p))
            p++;
        if (!*p) break;
        bool quoted = false;
        sp.begin();
        while (*p && (quoted || !is_sep(*p))) {
            // A run of n backslashes before a quote gives n/2 backslashes, and an odd n makes that
            // quote literal; for example three backslashes and a quote give one backslash and a
            // quote. Backslashes not before a quote are copied unchanged.
            if (*p == '\\') {
                size_t n = strspn(p, "\\");
                if (is_quote(p[n])) {
                    for (size_t i = 0; i < n / 2; i++)
                        sp.put('\\');
                    p += n;
                    if (n % 2) {
                        sp.put(*p++);
                        continue;
                    }
                    // An even run: the quote below toggles.
                } else {
                    for (size_t i = 0; i < n; i++)
                        sp.put('\\');
                    p += n;
                    continue;
                }
            }
            if (is_quote(*p)) {
                // Inside quotes, two quote characters give the second one as text; for example
                // `"a""b"` gives a"b.
                if (quoted && is_quote(p[1])) {
                    sp.put(p[1]);
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                p++;
                continue;
            }
            sp.put(*p++);
        }
        sp.end();
    }
    // The terminating NULL takes the extra slot that nslots counts.
    if (argv) argv[sp.nargs] = nullptr;
    if (nslots) *nslots = sp.nargs + 1;
    if (nbytes) *nbytes = sp.nbytes;
    return 0;
}

char **str_cmd_split_argv(const char *line, uint32_t *nslots) noexcept {
    uint32_t n = 0;
    size_t bytes = 0;
    // The first pass only measures; the block then holds n pointer slots followed by all texts. An
    // empty line gives a single NULL slot.
    if (str_cmd_split_argv_imp(line, nullptr, nullptr, &n, &bytes) < 0) return nullptr;
    size_t slots = (size_t)n * sizeof(char *);
    auto *argv = static_cast<char **>(os_malloc0(slots + bytes));
    if (!argv) return nullptr;
    str_cmd_split_argv_imp(line, argv, reinterpret_cast<char *>(argv) + slots, &n, &bytes);
    if (nslots) *nslots = n;
    return argv;
}
