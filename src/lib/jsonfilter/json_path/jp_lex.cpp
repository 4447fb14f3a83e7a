// The JSON path lexer: operators, names, numbers and quoted texts (with their escapes decoded
// to UTF-8, or kept as written for regular expressions) cut into a token list for the parser.

#include "jsonfilter/json_path/jp_lex.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex.h>

namespace {

// Pairs an operator spelling with its token id; kFixed is scanned in order and the first prefix
// that matches wins.
struct fixed_token {
    const char *text;
    jp_tok id;
};

// Two-character operators are tried before the single characters they start with.
const fixed_token kFixed[] = {
    {"<=", JP_TOK_LE},      {">=", JP_TOK_GE},    {"!=", JP_TOK_NE},    {"&&", JP_TOK_AND},
    {"||", JP_TOK_OR},      {",", JP_TOK_COMMA},  {"=", JP_TOK_EQ},     {">", JP_TOK_GT},
    {"<", JP_TOK_LT},       {"~", JP_TOK_MATCH},  {"!", JP_TOK_NOT},    {"$", JP_TOK_ROOT},
    {"@", JP_TOK_THIS},     {".", JP_TOK_DOT},    {"*", JP_TOK_WILD},   {"[", JP_TOK_LBRACKET},
    {"]", JP_TOK_RBRACKET}, {"(", JP_TOK_LPAREN}, {")", JP_TOK_RPAREN},
};

// Gives the value of one hex digit in either case, or -1 so callers can test each digit before
// using it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point as one to three UTF-8 bytes; the only caller passes at most four hex digits
// (up to 0xFFFF), so four-byte forms never arise. Example: 0xE9 is at least 0x80 and below 0x800,
// giving 0xC3 0xA9.
void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Reads quoted text from p (just past the opening quote) up to the closing quote. On success
// p points past the closing quote.
int32_t read_quoted(const char *&p, char quote, bool regex, std::string &out) {
    // The loop stops at the string end or at an unescaped quote; an escaped quote goes through the
    // default branch and stays in the text.
    while (*p && *p != quote) {
        if (*p != '\\') {
            out += *p++;
        } else {
            p++;
            char c = *p;
            // A backslash as the last character leaves nothing to escape, so the text is
            // unterminated.
            if (!c) return JP_ERR_QUOTE;
            p++;
            switch (c) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'e':
                out += '\x1b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
                // \x needs exactly two hex digits: \x41 gives 'A', while \x4 keeps the x (with its
                // backslash in a pattern) and reads 4 as an ordinary character.
                if (hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0) {
                    out += static_cast<char>(hex_value(p[0]) * 16 + hex_value(p[1]));
                    p += 2;
                } else {
                    if (regex) out += '\\';
                    out += c;
                }
                break;
            case 'u':
                if (hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0 &&
                    hex_value(p[3]) >= 0) {
                    uint32_t cp = 0;
                    for (int i = 0; i < 4; i++)
                        cp = cp * 16 + static_cast<uint32_t>(hex_value(p[i]));
                    append_utf8(out, cp);
                    p += 4;
                } else {
                    if (regex) out += '\\';
                    out += c;
                }
                break;
            default:
                // Octal takes up to three digits and keeps the low eight bits: \101 gives 'A',
                // \777 gives 0xFF.
                if (c >= '0' && c <= '7') {
                    int v = c - '0';
                    for (int i = 0; i < 2 && *p >= '0' && *p <= '7'; i++)
                        v = v * 8 + (*p++ - '0');
                    out += static_cast<char>(v & 0xff);
                } else {
                    // An unknown escape keeps its backslash in a regular expression, so regcomp
                    // still sees sequences such as \. or \/; quoted strings drop it.
                    if (regex) out += '\\';
                    out += c;
                }
            }
        }
        if (out.size() > JP_TEXT_MAX) return JP_ERR_TEXT_LONG;
    }
    if (*p != quote) return JP_ERR_QUOTE;
    p++;
    return 0;
}

bool is_label_start(char c) {
    return isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool is_label_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

} // namespace

// REG_NOSUB because only match or no match is needed; REG_NEWLINE keeps . and [^...] from crossing
// newlines, and the s flag after a pattern clears it.
int32_t jp_regex_default_flags() noexcept {
    return REG_NOSUB | REG_NEWLINE;
}

int32_t jp_lex(const char *path, std::vector<jp_token> &out) {
    const char *p = path;
    while (*p) {
        // Only space, tab and newline are skipped; a carriage return falls through to JP_ERR_CHAR.
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            p++;
            continue;
        }
        bool fixed = false;
        for (const auto &f : kFixed) {
            size_t n = strlen(f.text);
            if (strncmp(p, f.text, n) == 0) {
                out.push_back({f.id, f.text, 0, 0});
                p += n;
                fixed = true;
                break;
            }
        }
        if (fixed) continue;
        if (*p == '\'' || *p == '"') {
            char quote = *p++;
            jp_token t{JP_TOK_STRING, "", 0, 0};
            // Only the same quote character, single or double, ends the text.
            if (int32_t rc = read_quoted(p, quote, false, t.text)) return rc;
            out.push_back(std::move(t));
        } else if (*p == '/') {
            p++;
            jp_token t{JP_TOK_REGEX, "", 0, jp_regex_default_flags()};
            if (int32_t rc = read_quoted(p, '/', true, t.text)) return rc;
            // Flag letters may repeat and come in any order; the first other character ends them,
            // so /ab/ix sets REG_ICASE and then lexes x as a label.
            for (;; p++) {
                if (*p == 's')
                    t.reflags &= ~REG_NEWLINE;
                else if (*p == 'i')
                    t.reflags |= REG_ICASE;
                else if (*p == 'e')
                    t.reflags |= REG_EXTENDED;
                else
                    break;
            }
            out.push_back(std::move(t));
        } else if (is_label_start(*p)) {
            const char *b = p;
            while (is_label_char(*p))
                p++;
            std::string word(b, static_cast<size_t>(p - b));
            if (word.size() > JP_TEXT_MAX) return JP_ERR_LABEL_LONG;
            // true and false become booleans, not labels; the parser still accepts them after a
            // dot as member names.
            if (word == "true" || word == "false")
                out.push_back({JP_TOK_BOOL, word, word == "true" ? 1 : 0, 0});
            else
                out.push_back({JP_TOK_LABEL, std::move(word), 0, 0});
        } else if (*p == '-' || isdigit(static_cast<unsigned char>(*p))) {
            // A leading minus must be followed by a digit. Only digits are read, so 1.5 lexes as
            // NUMBER 1, DOT, NUMBER 5.
            const char *b = p;
            if (*p == '-') p++;
            if (!isdigit(static_cast<unsigned char>(*p))) return JP_ERR_NUMBER;
            while (isdigit(static_cast<unsigned char>(*p)))
                p++;
            std::string digits(b, static_cast<size_t>(p - b));
            errno = 0;
            long long v = strtoll(digits.c_str(), nullptr, 10);
            // strtoll reports ERANGE outside the int64 range, e.g. for 9223372036854775808.
            if (errno == ERANGE) return JP_ERR_NUMBER;
            out.push_back({JP_TOK_NUMBER, std::move(digits), v, 0});
        } else {
            return JP_ERR_CHAR;
        }
    }
    return 0;
}
