// The INI reader and writer: lines of text into dictionary entries (sections, keys, quoted
// values, comments), and a dictionary written back in its order with its comments.

#include "libconf/ini/iniparser.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libconf/ini/dictionary.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_wake.h"
#include "liblog/log2.h"

namespace {

void default_error_proc(const char *text) {
    fputs(text, stderr);
}

ini_error_proc g_error_proc = default_error_proc;

// Lines of an in-memory text as a stream gives them: each with its "\n", a CR LF read as
// "\n", at most room - 1 characters at a time.
struct line_reader {
    const char *p;
    const char *end;

    bool at_end() const { return p >= end; }

    // false at the end of the text.
    bool next(char *buf, size_t room) {
        if (at_end() || room < 2) return false;
        size_t n = 0;
        while (n + 1 < room && p < end) {
            char ch = *p;
            if (ch == '\r' && p + 1 < end && p[1] == '\n') {
                p += 2;
                buf[n++] = '\n';
                break;
            }
            p++;
            buf[n++] = ch;
            if (ch == '\n') break;
        }
        buf[n] = 0;
        return true;
    }
};

bool is_blank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        b++;
    while (e > b && is_blank(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

void rtrim(std::string &s) {
    while (!s.empty() && is_blank(s.back()))
        s.pop_back();
}

// Reads "key = value" the way the four scan patterns do; false for a syntax error.
bool parse_key_line(const std::string &line, std::string &key, std::string &value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = trim(line.substr(0, eq));
    size_t v = eq + 1;
    while (v < line.size() && is_blank(line[v]))
        v++;
    std::string rest = line.substr(v);
    // Quoted: everything up to the closing quote, kept as it is.
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        size_t close = rest.find(rest[0], 1);
        size_t n = (close == std::string::npos ? rest.size() : close) - 1;
        if (n > 0) {
            value = rest.substr(1, n);
            return true;
        }
    }
    size_t stop = rest.find_first_of(";#");
    if (stop != 0 && !rest.empty()) {
        value = trim(rest.substr(0, stop));
        if (value == "\"\"" || value == "''") value.clear();
        return true;
    }
    // Nothing, or only a comment, after the "=".
    value.clear();
    return true;
}

// A value that would not read back as it is goes between quotes.
bool needs_quotes(const char *v) {
    size_t n = strlen(v);
    if (n == 0) return false;
    if (strpbrk(v, ";#")) return true;
    if (is_blank(v[0]) || is_blank(v[n - 1]) || v[n - 1] == '\\') return true;
    if (v[0] == '"' || v[0] == '\'') return true;
    return false;
}

void append_kv(std::string &out, const char *key, const char *val, const char *fmt_sep) {
    out += key;
    out += fmt_sep;
    if (!val) val = "";
    if (needs_quotes(val)) {
        char q = strchr(val, '"') && !strchr(val, '\'') ? '\'' : '"';
        out += q;
        out += val;
        out += q;
    } else {
        out += val;
    }
    out += '\n';
}

bool is_section(const dictionary *d, int32_t i) {
    return d->key[i] && !d->val[i] && !strchr(d->key[i], '\t');
}

// The writer's text of one section: header and its keys.
void dump_section(const dictionary *d, int32_t sec, std::string &out, bool blank_first) {
    const char *name = d->key[sec];
    if (d->comment[sec])
        out += d->comment[sec];
    else if (blank_first)
        out += '\n';
    out += '[';
    out += name;
    out += "]\n";
    size_t nl = strlen(name);
    for (int32_t j = 0; j < d->size; j++) {
        const char *k = d->key[j];
        if (!k || strncmp(k, name, nl) != 0 || k[nl] != '\t') continue;
        if (d->comment[j]) out += d->comment[j];
        append_kv(out, k + nl + 1, d->val[j], "=");
    }
}

bool has_edge_blank(const char *s) {
    size_t n = strlen(s);
    return n > 0 && (is_blank(s[0]) || is_blank(s[n - 1]));
}

} // namespace

const char *ini_entry_unwritable(const char *section, const char *key, const char *value) noexcept {
    if (!section) section = "";
    if (!key) key = "";
    if (!value) value = "";
    // The reader trims names, ends a section name at the first "]" and a key at the first "=",
    // and takes lines starting with "#", ";" or "[" for comments and section lines.
    // A TAB joins section and key in the dictionary's names: such a section could not be told
    // from a key when written back.
    if (strpbrk(section, "]\t") || has_edge_blank(section)) return "section name";
    // A key starting with a byte-order mark would lose it when written first in the file.
    if (!key[0] || strchr(key, '=') || strchr("#;[", key[0]) || has_edge_blank(key) ||
        strncmp(key, "\xEF\xBB\xBF", 3) == 0)
        return "key name";
    // A quoted value ends at its first quote character: it cannot hold both kinds.
    bool quoted = needs_quotes(value);
    if (quoted && strchr(value, '"') && strchr(value, '\'')) return "value quotes";
    // Longer lines, or longer entry keys, would not be read back.
    size_t sl = strlen(section), kl = strlen(key);
    if (sl + 2 > INI_LINE_MAX - 2 || sl + 1 + kl > INI_DICT_KEY_MAX ||
        kl + 1 + strlen(value) + (quoted ? 2 : 0) > INI_LINE_MAX - 2)
        return "length";
    return nullptr;
}

void ini_set_error_proc(ini_error_proc proc) noexcept {
    g_error_proc = proc ? proc : default_error_proc;
}

void ini_error_printf(const char *fmt, ...) noexcept {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_error_proc(buf);
}

dictionary *iniparser_load_all(const char *text, size_t len) noexcept {
    if (!text) return nullptr;
    dictionary *d = ini_dict_new(0);
    if (!d) return nullptr;
    auto parse = [&]() -> dictionary * {
        // A byte-order mark in front of the first line is not part of it.
        if (len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
            text += 3;
            len -= 3;
        }
        line_reader in{text, text + len};
        char line[INI_LINE_MAX];
        size_t last = 0;
        int32_t lineno = 0;
        std::string pending, section;
        for (;;) {
            // A file a client names may hold many lines: the open it serves can end (its
            // client, its deadline, the stop) while they are read, and nothing here blocks
            // where the wake could reach it.
            if (os_wake_ended()) {
                log_err("conf", "stopped reading at line %d: the open it serves has ended\n",
                        lineno + 1);
                ini_dict_free(d);
                errno = ECANCELED;
                return nullptr;
            }
            if (!in.next(line + last, sizeof line - last)) break;
            lineno++;
            size_t n = strlen(line);
            if (n <= 1) {
                pending += '\n';
                continue;
            }
            if (line[n - 1] != '\n' && !in.at_end()) {
                log_err("conf", "input line too long in (%d): \n", lineno);
                ini_dict_free(d);
                return nullptr;
            }
            while (n > 0 && (line[n - 1] == '\n' || is_blank(line[n - 1])))
                line[--n] = 0;
            if (n > 0 && line[n - 1] == '\\') {
                log_dbg("conf", "null_line_3\n");
                last = n - 1;
                continue;
            }
            last = 0;
            std::string raw(line);
            std::string l = trim(raw);
            if (l.empty()) {
                pending += '\n';
                continue;
            }
            if (l[0] == '#' || l[0] == ';') {
                rtrim(raw);
                pending += raw;
                pending += '\n';
                continue;
            }
            std::string key, value;
            bool is_sec = l[0] == '[' && l.back() == ']';
            if (is_sec) {
                size_t close = l.find(']', 1);
                section = trim(l.substr(1, close - 1));
                // The dictionary joins section and key with a TAB: such a section could not be
                // saved back, and its keys would be lost.
                if (section.find('\t') != std::string::npos) {
                    log_err("conf", "line %d: a section name cannot hold a TAB\n", lineno);
                    ini_dict_free(d);
                    return nullptr;
                }
                key = section;
                // "[]" goes back to the unnamed section, which has no header of its own.
                if (section.empty()) continue;
            } else if (parse_key_line(l, key, value)) {
                key = section + '\t' + key;
            } else {
                log_dbg("conf", "syntax error in (%d):\n-> %s\n", lineno, line);
                continue;
            }
            if (ini_dict_set_comment(d, key.c_str(), is_sec ? nullptr : value.c_str(),
                                     pending.empty() ? nullptr : pending.c_str()) != 0) {
                log_err("conf", "memory allocation failure\n");
                break;
            }
            pending.clear();
        }
        if (!pending.empty()) {
            os_free(d->tail_comment);
            d->tail_comment = os_strdup(pending.c_str());
        }
        return d;
    };
    return nothrow_or_else(parse, [&]() -> dictionary * {
        ini_dict_free(d);
        return nullptr;
    });
}

char *ini_dump_text(const dictionary *d) noexcept {
    if (!d) return nullptr;
    return nothrow_or(nullptr, [&]() -> char * {
        // An entry that was read but would not read back (a value ending in a backslash that
        // holds both quote characters, a line grown too long by its quotes or by joined lines)
        // stops the save rather than being written changed.
        for (int32_t i = 0; i < d->size; i++) {
            if (!d->key[i] || !d->val[i]) continue;
            const char *tab = strchr(d->key[i], '\t');
            std::string sec = tab ? std::string(d->key[i], (size_t)(tab - d->key[i])) : "";
            const char *key = tab ? tab + 1 : d->key[i];
            if (const char *why = ini_entry_unwritable(sec.c_str(), key, d->val[i])) {
                log_err("conf", "[%s] [%s]: cannot be saved as INI (%s)\n", sec.c_str(), key, why);
                return nullptr;
            }
        }
        std::string out;
        bool has_sections = false;
        for (int32_t i = 0; i < d->size; i++) {
            if (is_section(d, i) && d->key[i][0]) has_sections = true;
        }
        // Keys of the unnamed section come first, before any section header.
        for (int32_t i = 0; i < d->size; i++) {
            const char *k = d->key[i];
            if (!k || k[0] != '\t') continue;
            if (d->comment[i]) out += d->comment[i];
            append_kv(out, k + 1, d->val[i], "=");
        }
        if (!has_sections) {
            for (int32_t i = 0; i < d->size; i++) {
                const char *k = d->key[i];
                if (!k || k[0] == '\t' || is_section(d, i)) continue;
                if (d->comment[i]) out += d->comment[i];
                append_kv(out, k, d->val[i], " = ");
            }
        } else {
            bool first = true;
            for (int32_t i = 0; i < d->size; i++) {
                if (!is_section(d, i) || !d->key[i][0]) continue;
                dump_section(d, i, out, !first);
                first = false;
            }
        }
        out += d->tail_comment ? d->tail_comment : "\n";
        return os_strdup(out.c_str());
    });
}

void ini_dump_section(const dictionary *d, const char *section, FILE *out,
                      bool blank_first) noexcept {
    if (!d || !section || !out) return;
    int32_t i = ini_dict_find(d, section);
    if (i < 0 || !is_section(d, i)) return;
    nothrow_or_else(
        [&] {
            std::string text;
            dump_section(d, i, text, blank_first);
            fputs(text.c_str(), out);
        },
        [] {});
}

void ini_print_entries(const dictionary *d, FILE *out) noexcept {
    if (!d || !out) return;
    for (int32_t i = 0; i < d->size; i++) {
        if (!d->key[i]) continue;
        if (d->val[i])
            fprintf(out, "[%s]=[%s]\n", d->key[i], d->val[i]);
        else
            fprintf(out, "[%s]=UNDEF\n", d->key[i]);
    }
}

long ini_get_long(const dictionary *d, const char *key, long def) noexcept {
    const char *v = ini_dict_get(d, key, nullptr);
    return v ? strtol(v, nullptr, 0) : def;
}

int32_t ini_get_int(const dictionary *d, const char *key, int32_t def) noexcept {
    return int32_t(ini_get_long(d, key, def));
}

double ini_get_double(const dictionary *d, const char *key, double def) noexcept {
    const char *v = ini_dict_get(d, key, nullptr);
    return v ? strtod(v, nullptr) : def;
}

int32_t ini_get_bool(const dictionary *d, const char *key, int32_t def) noexcept {
    const char *v = ini_dict_get(d, key, nullptr);
    if (!v) return def;
    if (strchr("0FNfn", v[0]) && v[0]) return 0;
    if (strchr("1TYty", v[0]) && v[0]) return 1;
    return def;
}
