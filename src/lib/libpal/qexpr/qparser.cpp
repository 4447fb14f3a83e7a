// The rule language: one character at a time, with line and column for the messages.
//   [~][@|!]name op value   a rule (@ a directive: name value); values may be quoted
//   # comment up to the end of the line or ";"; a line starting with ' skips to the next '
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_escape2.h"

namespace {

// Parser states; the number is reported in "Incomplete expression error".
enum state : int32_t {
    // Between rules: blanks, carriage returns, newlines and ';' are skipped here, and a rule's
    // first character decides the next state.
    S_IDLE = 0,
    S_TILDE = 1,
    S_PREFIX = 2,
    S_NAME = 3,
    S_AFTER_NAME = 4,
    S_OP = 5,
    S_BEFORE_VALUE = 6,
    S_VALUE = 7,
    S_QUOTED = 8,
    S_AFTER_QUOTE = 9,
    S_COMMENT = 10,
    // Entered by a single quote that is the first character of a line; everything up to the next
    // single quote, newlines included, is skipped.
    S_QLINE = 11,
};

// Writes the formatted message, cut to QEXPR_ERR_SIZE bytes; a null err means the caller wants no
// message, and the format attribute lets the compiler check each call's arguments.
void parser_set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void parser_set_err(char *err, const char *fmt, ...) {
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, QEXPR_ERR_SIZE, fmt, ap);
    va_end(ap);
}

bool is_blank(int c) {
    return c == ' ' || c == '\t';
}
bool is_op_char(int c) {
    return c == '=' || c == '!' || c == '<' || c == '>';
}
bool is_name_start(int c) {
    return isalpha(c) || c == '_';
}
// After its first character a name may also hold '.', '@' and '-', so "a.b-c" is one name; '@'
// starts a directive only as a rule's first character.
bool is_name_char(int c) {
    return isalnum(c) || c == '.' || c == '@' || c == '_' || c == '-';
}

// Holds the rule being collected: name, op and value grow one character at a time and are cleared
// by reset after each rule is handed to the callback, so one parser serves a whole text.
struct parser {
    qexpr_rule_cb cb;
    void *user;
    char *err;
    int32_t line = 1;
    int32_t col = 0;
    // 0 when the rule began with '~'; passed unchanged as the callback's first argument.
    uint8_t enabled = 1;
    int32_t kind = QEXPR_KEEP;
    std::string name, op, value;
    // The quote that opened the value, 0 when unquoted; the callback's flag is true unless it was
    // a single quote.
    char quote = 0;

    void reset() {
        enabled = 1;
        kind = QEXPR_KEEP;
        name.clear();
        op.clear();
        value.clear();
        quote = 0;
    }

    // code names the state that refused the character: 2 in a name, 3 after a name, 4 in an
    // operator, 5 where a value is missing, 6 after a closing quote. It returns -1 so callers can
    // return its result directly.
    int32_t syntax(int c, int code) {
        parser_set_err(err, "%d:%d [%c-0x%2x] syntax error=%d", line, col, c, (unsigned)(uint8_t)c,
                       code);
        return -1;
    }

    // Finishes a rule: operator lookup, C unescape, then the callback.
    int32_t finish() {
        int32_t code = 0;
        // Directives have no operator, so their code stays 0 and qexpr_op_code is not asked.
        if (kind != QEXPR_DIRECTIVE) {
            code = qexpr_op_code(op.c_str());
            if (code < 0) {
                parser_set_err(err, "%d:0 opcode=[%s] Unsupported", line, op.c_str());
                return -1;
            }
        }
        std::string v = value;
        if (!v.empty()) {
            std::string buf(v.size() + 1, '\0');
            size_t len = 0;
            // len is taken to count the terminator, so len - 1 characters are kept; when
            // unescaping fails the raw value goes on to the callback and the failure is only
            // logged at debug level.
            if (str_unescape_cstr_buf(v.c_str(), buf.data(), buf.size(), &len) && len > 0)
                v.assign(buf.data(), len - 1);
            else
                log2_print(nullptr, LOG2_DBG, "pal", __FILE__, __LINE__, __func__,
                           "avg2=%s escape fail\n", v.c_str());
        }
        int32_t rc = cb(enabled, name.c_str(), code, v.c_str(), quote != '\'', kind, user);
        // The callback's -2 means an unknown name; any other negative result is reported as a
        // memory failure.
        if (rc == -2) {
            parser_set_err(err, "var [%s] does not exist", name.c_str());
            return -1;
        }
        if (rc < 0) {
            parser_set_err(err, "expr malloc failed");
            return -1;
        }
        reset();
        return 0;
    }

    int32_t run(const char *text) {
        state st = S_IDLE;
        bool line_start = true;
        // col counts the characters of the current line from 1, and line grows only after a
        // newline has been handled, so an error on a newline reports the line it ends.
        for (const char *p = text; *p; p++) {
            int c = (uint8_t)*p;
            col++;
            bool at_line_start = line_start;
            line_start = false;
            switch (st) {
            case S_IDLE:
                if (is_blank(c) || c == '\r' || c == ';') break;
                if (c == '\n') break;
                if (c == '#') {
                    st = S_COMMENT;
                    break;
                }
                // A single quote anywhere else is not a name start and fails just below.
                if (c == '\'' && at_line_start) {
                    st = S_QLINE;
                    break;
                }
                // '~' may come before '@' or '!', never after; following a prefix only a name is
                // allowed.
                if (c == '~') {
                    enabled = 0;
                    st = S_TILDE;
                    break;
                }
                if (c == '@' || c == '!') {
                    kind = c == '@' ? QEXPR_DIRECTIVE : QEXPR_DROP;
                    st = S_PREFIX;
                    break;
                }
                if (!is_name_start(c)) {
                    parser_set_err(
                        err, "%d:%d [%c-0x%2x] error: Var must start with letter or underscore",
                        line, col, c, (unsigned)c);
                    return -1;
                }
                name.push_back((char)c);
                st = S_NAME;
                break;
            case S_TILDE:
                if (is_blank(c)) break;
                if (c == '@' || c == '!') {
                    kind = c == '@' ? QEXPR_DIRECTIVE : QEXPR_DROP;
                    st = S_PREFIX;
                    break;
                }
                if (!is_name_start(c)) {
                    parser_set_err(err, "%d:%d [%c-0x%2x] error:  ban_cmd character cannot appear",
                                   line, col, c, (unsigned)c);
                    return -1;
                }
                name.push_back((char)c);
                st = S_NAME;
                break;
            case S_PREFIX:
                if (is_blank(c)) break;
                if (!is_name_start(c)) {
                    parser_set_err(
                        err, "%d:%d [%c-0x%2x] error: Var must start with letter or underscore",
                        line, col, c, (unsigned)c);
                    return -1;
                }
                name.push_back((char)c);
                st = S_NAME;
                break;
            case S_NAME:
                if (is_name_char(c)) {
                    name.push_back((char)c);
                } else if (is_blank(c)) {
                    // A directive takes no operator: its blank leads straight to the value, and an
                    // operator character inside it is syntax error 2.
                    st = kind == QEXPR_DIRECTIVE ? S_BEFORE_VALUE : S_AFTER_NAME;
                } else if (kind != QEXPR_DIRECTIVE && is_op_char(c)) {
                    op.push_back((char)c);
                    st = S_OP;
                } else {
                    return syntax(c, 2);
                }
                break;
            case S_AFTER_NAME:
                if (is_blank(c)) break;
                // After a blank the operator may also start with a letter or digit, so an operator
                // written as a word is collected here; whether it exists is checked only in
                // finish.
                if (is_op_char(c) || isalnum(c)) {
                    op.push_back((char)c);
                    st = S_OP;
                    break;
                }
                return syntax(c, 3);
            case S_OP:
                if (is_blank(c)) {
                    st = S_BEFORE_VALUE;
                } else if (c == '\n' || c == '\r') {
                    return syntax(c, 5);
                } else if (isalnum(c) && (op[0] == '=' || op[0] == '<' || op[0] == '>')) {
                    // "level>=4": the digit already belongs to the value.
                    value.push_back((char)c);
                    st = S_VALUE;
                } else if (is_op_char(c) || isalnum(c)) {
                    op.push_back((char)c);
                } else {
                    return syntax(c, 4);
                }
                break;
            case S_BEFORE_VALUE:
                if (is_blank(c)) break;
                // Each rule needs a value on its own line: "a= ;" or "a=#" is error 5.
                if (c == '\n' || c == '\r' || c == ';' || c == '#') return syntax(c, 5);
                if (c == '"' || c == '\'') {
                    quote = (char)c;
                    st = S_QUOTED;
                    break;
                }
                value.push_back((char)c);
                st = S_VALUE;
                break;
            case S_VALUE:
                // An unquoted value ends at its first blank, line end, ';' or '#'; with '#' the
                // rest of the line becomes a comment, so "a=1#note" still finishes the rule.
                if (is_blank(c) || c == '\r' || c == '\n' || c == ';' || c == '#') {
                    if (finish() < 0) return -1;
                    st = c == '#' ? S_COMMENT : S_IDLE;
                    break;
                }
                value.push_back((char)c);
                break;
            case S_QUOTED:
                if (c == quote) {
                    st = S_AFTER_QUOTE;
                    break;
                }
                // A backslash keeps the next character, so an escaped quote stays in the value.
                if (c == '\\' && p[1]) {
                    value.push_back((char)c);
                    c = (uint8_t) * ++p;
                    col++;
                }
                value.push_back((char)c);
                break;
            case S_AFTER_QUOTE:
                // Only blanks may follow a closing quote before the rule's end: "a='x'y" is error
                // 6.
                if (is_blank(c)) break;
                if (c == ';' || c == '#' || c == '\n' || c == '\r') {
                    if (finish() < 0) return -1;
                    st = c == '#' ? S_COMMENT : S_IDLE;
                    break;
                }
                return syntax(c, 6);
            case S_COMMENT:
                // A comment ends at ';' as well as at a newline, so "# note; a=1" still parses the
                // rule.
                if (c == ';') st = S_IDLE;
                if (c == '\n') st = S_IDLE;
                break;
            case S_QLINE:
                if (c == '\'') st = S_IDLE;
                break;
            }
            // Counted after the switch so newlines inside quotes, comments and quote lines all
            // move the line number.
            if (c == '\n') {
                line++;
                col = 0;
                line_start = true;
            }
        }
        // Text that ends inside a value still finishes its rule, so "a=1" needs no newline; ending
        // inside quotes (mode 8) or before a value is an incomplete expression.
        if (st == S_VALUE || st == S_AFTER_QUOTE) return finish();
        if (st != S_IDLE && st != S_COMMENT && st != S_QLINE) {
            parser_set_err(err, "%d:0 mode=%d Incomplete expression error", line, (int)st);
            return -1;
        }
        return 0;
    }
};

} // namespace

int32_t qexpr_parse(const char *text, qexpr_rule_cb cb, void *user, char *err) noexcept {
    if (!text || !cb) return -1;
    return nothrow_or_else(
        [&] {
            parser p;
            p.cb = cb;
            p.user = user;
            p.err = err;
            return p.run(text);
        },
        [&] {
            parser_set_err(err, "expr malloc failed");
            return -1;
        });
}
