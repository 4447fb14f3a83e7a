// The JSON path parser: recursive descent over the lexer's tokens into an expression tree, and
// the tree written back as a path text the parser reads again unchanged.

#include "jsonfilter/json_path/jp_parse.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <regex.h>

#include "jsonfilter/json_path/jp_lex.h"
#include "liblog/log2.h"

namespace {

// Log tag for jp_parse errors.
constexpr const char *kTag = "jsonpath";

// Recursive descent over the token list, loosest binding first.
class parser {
  public:
    // Keeps a reference to the token vector, so the tokens must outlive the parser.
    explicit parser(const std::vector<jp_token> &t) : toks_(t) {}

    // An optional leading "label =" names the input, then one path must use every token. For
    // example, "x = $.a" sets name x and path $.a, while "$.a b" fails on the leftover token.
    int32_t input(jp_expr &out) {
        if (peek(JP_TOK_LABEL) && pos_ + 1 < toks_.size() && toks_[pos_ + 1].id == JP_TOK_EQ) {
            out.name = toks_[pos_].text;
            pos_ += 2;
        }
        out.path = path();
        // path() has recorded the error code in err_ whenever it returns null.
        if (!out.path) return err_;
        if (pos_ != toks_.size()) return JP_ERR_SYNTAX;
        return 0;
    }

  private:
    // Looking past the last token just answers false.
    bool peek(jp_tok id) const { return pos_ < toks_.size() && toks_[pos_].id == id; }

    bool take(jp_tok id) {
        if (!peek(id)) return false;
        pos_++;
        return true;
    }

    // Keeps only the first error code, so the code reported is the one where parsing first
    // stopped.
    std::unique_ptr<jp_node> fail(int32_t code = JP_ERR_SYNTAX) {
        if (!err_) err_ = code;
        return nullptr;
    }

    static std::unique_ptr<jp_node> node(jp_node_type t) {
        auto n = std::make_unique<jp_node>();
        n->type = t;
        return n;
    }

    // A path starts with $ or @ and takes steps until a token is neither a dot nor an opening
    // bracket; e.g. $.a[0].* gives a ROOT node with kids LABEL a, NUMBER 0 and WILD.
    std::unique_ptr<jp_node> path() {
        std::unique_ptr<jp_node> p;
        if (take(JP_TOK_ROOT))
            p = node(JP_ROOT);
        else if (take(JP_TOK_THIS))
            p = node(JP_THIS);
        else
            return fail();
        for (;;) {
            if (take(JP_TOK_DOT)) {
                if (take(JP_TOK_WILD)) {
                    p->kids.push_back(node(JP_WILD));
                } else if (peek(JP_TOK_LABEL) || peek(JP_TOK_BOOL)) {
                    auto s = node(JP_LABEL);
                    s->text = toks_[pos_++].text;
                    p->kids.push_back(std::move(s));
                } else {
                    return fail();
                }
            } else if (take(JP_TOK_LBRACKET)) {
                // Anything inside brackets is a full union expression; a plain index or name stays
                // a single node because list returns lone items unwrapped.
                auto u = nest(&parser::union_expr);
                if (!u) return nullptr;
                if (!take(JP_TOK_RBRACKET)) return fail();
                p->kids.push_back(std::move(u));
            } else {
                return p;
            }
        }
    }

    // Calls one level deeper, refusing nesting beyond JP_DEPTH_MAX.
    std::unique_ptr<jp_node> nest(std::unique_ptr<jp_node> (parser::*f)()) {
        // depth_ goes up before the call and down after it, so JP_DEPTH_MAX bounds recursion
        // through parentheses, negations, bracket contents and paths inside filters.
        if (++depth_ > JP_DEPTH_MAX) return fail(JP_ERR_DEPTH);
        auto n = (this->*f)();
        depth_--;
        return n;
    }

    // Parses item (sep item)*: one item comes back as is, and two or more become one flat node, so
    // a,b,c is a single OR node with three kids.
    std::unique_ptr<jp_node> list(jp_tok sep, jp_node_type type,
                                  std::unique_ptr<jp_node> (parser::*item)()) {
        auto first = (this->*item)();
        // If the first item failed, the null passes up with err_ already set.
        if (!first || !peek(sep)) return first;
        auto n = node(type);
        n->kids.push_back(std::move(first));
        while (take(sep)) {
            auto next = (this->*item)();
            if (!next) return nullptr;
            n->kids.push_back(std::move(next));
        }
        return n;
    }

    // Commas and || both build JP_OR nodes, with commas binding loosest: "a,b||c" gives OR(a,
    // OR(b,c)).
    std::unique_ptr<jp_node> union_expr() { return list(JP_TOK_COMMA, JP_OR, &parser::or_expr); }
    std::unique_ptr<jp_node> or_expr() { return list(JP_TOK_OR, JP_OR, &parser::and_expr); }
    std::unique_ptr<jp_node> and_expr() { return list(JP_TOK_AND, JP_AND, &parser::comparison); }

    // At most one comparison operator is taken: "a=b=c" leaves the second = for the enclosing
    // rule, which then reports a syntax error.
    std::unique_ptr<jp_node> comparison() {
        static const struct {
            jp_tok tok;
            jp_node_type type;
        } ops[] = {{JP_TOK_EQ, JP_EQ},      {JP_TOK_NE, JP_NE}, {JP_TOK_GT, JP_GT},
                   {JP_TOK_GE, JP_GE},      {JP_TOK_LT, JP_LT}, {JP_TOK_LE, JP_LE},
                   {JP_TOK_MATCH, JP_MATCH}};
        auto left = unary();
        if (!left) return nullptr;
        for (const auto &op : ops) {
            if (take(op.tok)) {
                auto right = unary();
                if (!right) return nullptr;
                auto n = node(op.type);
                n->kids.push_back(std::move(left));
                n->kids.push_back(std::move(right));
                return n;
            }
        }
        return left;
    }

    std::unique_ptr<jp_node> unary() {
        if (pos_ >= toks_.size()) return fail();
        const jp_token &t = toks_[pos_];
        switch (t.id) {
        case JP_TOK_NOT: {
            pos_++;
            auto inner = nest(&parser::unary);
            if (!inner) return nullptr;
            auto n = node(JP_NOT);
            n->kids.push_back(std::move(inner));
            return n;
        }
        case JP_TOK_LPAREN: {
            pos_++;
            // Parentheses hold an or_expr, so a comma is not accepted inside them.
            auto inner = nest(&parser::or_expr);
            if (!inner) return nullptr;
            if (!take(JP_TOK_RPAREN)) return fail();
            return inner;
        }
        case JP_TOK_ROOT:
        case JP_TOK_THIS:
            // A path used as an operand goes through nest, so its own brackets count toward the
            // depth limit.
            return nest(&parser::path);
        case JP_TOK_LABEL:
        case JP_TOK_STRING:
        case JP_TOK_NUMBER:
        case JP_TOK_BOOL:
        case JP_TOK_REGEX:
        case JP_TOK_WILD: {
            static const jp_node_type kinds[] = {JP_LABEL, JP_STRING, JP_NUMBER,
                                                 JP_BOOL,  JP_REGEX,  JP_WILD};
            // WILD is the fallback because the case labels above leave only JP_TOK_WILD.
            jp_node_type type = t.id == JP_TOK_LABEL    ? kinds[0]
                                : t.id == JP_TOK_STRING ? kinds[1]
                                : t.id == JP_TOK_NUMBER ? kinds[2]
                                : t.id == JP_TOK_BOOL   ? kinds[3]
                                : t.id == JP_TOK_REGEX  ? kinds[4]
                                                        : kinds[5];
            auto n = node(type);
            // A wildcard keeps no text. num and reflags are copied for every literal, and they are
            // zero where the token has none.
            if (type != JP_WILD) n->text = t.text;
            n->num = t.num;
            n->reflags = t.reflags;
            pos_++;
            return n;
        }
        default:
            return fail();
        }
    }

    const std::vector<jp_token> &toks_;
    // Index of the next unread token.
    size_t pos_ = 0;
    int depth_ = 0;
    // Zero until fail records the first error.
    int32_t err_ = 0;
};

// Quoted text in a form the lexer reads back byte for byte.
std::string quote(const std::string &s, char q) {
    // Escapes the backslash, the quote character, control bytes and bytes 0x7F and above as \xHH,
    // which the lexer decodes back to the same byte. For example, the UTF-8 bytes of é become
    // \xc3\xa9 and a pattern's \. becomes \x5c.
    std::string out(1, q);
    for (unsigned char c : s) {
        if (c == '\\' || c == static_cast<unsigned char>(q) || c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += q;
    return out;
}

std::string node_text(const jp_node &n);

// Writes $ or @, then label and wildcard steps in dotted form and every other step inside
// brackets.
std::string path_text(const jp_node &n) {
    std::string out = n.type == JP_ROOT ? "$" : "@";
    for (const auto &s : n.kids) {
        if (s->type == JP_LABEL)
            out += "." + s->text;
        else if (s->type == JP_WILD)
            out += ".*";
        else
            out += "[" + node_text(*s) + "]";
    }
    return out;
}

std::string node_text(const jp_node &n) {
    // Indexed by node type, so the spellings must follow the order JP_AND through JP_MATCH have in
    // jp_node_type (0 to 8).
    static const char *ops[] = {"&&", "||", "=", "!=", ">", ">=", "<", "<=", "~"};
    switch (n.type) {
    case JP_AND:
    case JP_OR:
    case JP_EQ:
    case JP_NE:
    case JP_GT:
    case JP_GE:
    case JP_LT:
    case JP_LE:
    case JP_MATCH: {
        // Every operator node is wrapped in parentheses, which the parser accepts around any
        // or_expr, so grouping survives the round trip. A comma union comes back as || since both
        // are JP_OR: [a,b] prints as [(a||b)].
        std::string out = "(";
        for (size_t i = 0; i < n.kids.size(); i++) {
            if (i) out += ops[n.type];
            out += node_text(*n.kids[i]);
        }
        return out + ")";
    }
    case JP_NOT:
        return "!" + node_text(*n.kids[0]);
    case JP_ROOT:
    case JP_THIS:
        return path_text(n);
    case JP_WILD:
        return "*";
    case JP_LABEL:
        return n.text;
    case JP_STRING:
        return quote(n.text, '"');
    case JP_NUMBER:
        return std::to_string(n.num);
    case JP_BOOL:
        return n.num ? "true" : "false";
    case JP_REGEX: {
        std::string out = quote(n.text, '/');
        // Flags come from reflags: s when REG_NEWLINE is cleared, then i and e.
        if (!(n.reflags & REG_NEWLINE)) out += 's';
        if (n.reflags & REG_ICASE) out += 'i';
        if (n.reflags & REG_EXTENDED) out += 'e';
        return out;
    }
    }
    return "";
}

} // namespace

int32_t jp_parse(const char *text, jp_expr &out) noexcept {
    int32_t rc;
    try {
        std::vector<jp_token> toks;
        // A null text counts as a syntax error.
        rc = text ? jp_lex(text, toks) : JP_ERR_SYNTAX;
        if (rc == 0) {
            parser p(toks);
            rc = p.input(out);
        }
    } catch (const std::bad_alloc &) {
        log_err(kTag, "jp_parse out of memory\n");
        rc = JP_ERR_NOMEM;
    }
    if (rc) {
        // On failure out is emptied, so no half-built tree or name is left for the caller.
        out.path.reset();
        out.name.clear();
        log_err(kTag, "jp_parse error_code=%d\n", rc);
    }
    return rc;
}

std::string jp_expr_text(const jp_expr &e) {
    if (!e.path) return "";
    // The name prefix is written only when set, so "x = $.a" comes back as "x=$.a".
    std::string out = e.name.empty() ? "" : e.name + "=";
    return out + path_text(*e.path);
}
