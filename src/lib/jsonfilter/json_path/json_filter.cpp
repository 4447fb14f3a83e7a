// Path queries run over a document parsed by json-c: the walker follows each step of a parsed
// path, tests filter expressions on each child, and turns the matches into the answer texts.

#include "jsonfilter/json_path/json_filter.h"

#include <cstdio>
#include <cstring>
#include <json-c/json.h>
#include <new>
#include <regex.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "jsonfilter/json_path/jp_parse.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file_util.h"
#include "libpal/regex/regex_ex.h"
#include "libpal/string/str_map.h"
#include "liblog/log2.h"

namespace {

// Log tag shared with the parser.
constexpr const char *kFilterTag = "jsonpath";
// Bytes requested from standard input per read call.
constexpr size_t kStdinPiece = 256;
constexpr int32_t kMapMatches = 5; // matches read for json_filter_get_map

// A resolved operand of a comparison.
enum class kind { none, string, integer, boolean, regex };

// text holds strings and patterns, num holds integers and booleans; kind none marks a path that
// reached nothing or a value of another JSON type.
struct operand {
    kind k = kind::none;
    std::string text;
    int64_t num = 0;
    int32_t reflags = 0;
};

struct walker {
    // Where every $ path starts; @ paths start at the value handed to walk.
    json_object *root;

    // Every value the path reaches from start, in document order, up to max (0: no limit).
    void walk(const jp_node &path, json_object *start, std::vector<json_object *> &out,
              size_t max) const {
        // Steps run breadth first, each mapping every current value to its passing children. For
        // example, $.a.* on {"a":[1,2]} goes {root}, then {[1,2]}, then {1,2}.
        std::vector<json_object *> cur{path.type == JP_ROOT ? root : start};
        for (const auto &step : path.kids) {
            std::vector<json_object *> next;
            for (json_object *v : cur)
                apply(*step, v, next);
            cur.swap(next);
            // Once no value is left no later step can produce one, so the walk ends early.
            if (cur.empty()) return;
        }
        for (json_object *v : cur) {
            // max limits only what is copied out; every step is still applied to all values.
            if (max && out.size() >= max) return;
            out.push_back(v);
        }
    }

    bool matches_any(const jp_node &path, json_object *start) const {
        std::vector<json_object *> out;
        walk(path, start, out, 1);
        return !out.empty();
    }

    void apply(const jp_node &step, json_object *v, std::vector<json_object *> &next) const {
        // A name step, dotted or ['a'], looks up one member and yields nothing on arrays and
        // scalars.
        if (step.type == JP_LABEL || step.type == JP_STRING) {
            json_object *m;
            if (json_object_is_type(v, json_type_object) &&
                json_object_object_get_ex(v, step.text.c_str(), &m))
                next.push_back(m);
            return;
        }
        if (step.type == JP_NUMBER) {
            if (!json_object_is_type(v, json_type_array)) return;
            int64_t len = static_cast<int64_t>(json_object_array_length(v));
            // Negative indexes count from the end: -1 on a three-element array gives 2; anything
            // outside 0..len-1 yields nothing.
            int64_t i = step.num < 0 ? step.num + len : step.num;
            if (i >= 0 && i < len)
                next.push_back(json_object_array_get_idx(v, static_cast<size_t>(i)));
            return;
        }
        // Every other step (wildcard, boolean, union, filter) is tested against each element or
        // member; scalars have no children and yield nothing.
        if (json_object_is_type(v, json_type_array)) {
            size_t len = json_object_array_length(v);
            for (size_t i = 0; i < len; i++) {
                json_object *e = json_object_array_get_idx(v, i);
                if (test(step, e, static_cast<int64_t>(i), nullptr)) next.push_back(e);
            }
        } else if (json_object_is_type(v, json_type_object)) {
            json_object_object_foreach(v, key, val) {
                if (test(step, val, -1, key)) next.push_back(val);
            }
        }
    }

    // The step's test on one child: an element with its index, or a member with its key.
    bool test(const jp_node &n, json_object *child, int64_t index, const char *key) const {
        switch (n.type) {
        case JP_WILD:
            return true;
        case JP_NUMBER:
            // Inside a union a number compares with the element index, so [0,2] keeps elements 0
            // and 2 in array order; object members pass -1 and never match.
            return index >= 0 && index == n.num;
        case JP_STRING:
        case JP_LABEL:
            // Matches a member key only; array elements have no key.
            return key && n.text == key;
        case JP_BOOL:
            // true keeps every child, false none.
            return n.num != 0;
        case JP_REGEX:
            // A bare pattern selects nothing; patterns act only through ~.
            return false;
        case JP_ROOT:
        case JP_THIS:
            // An existence test: [@.price] keeps children that have a price member. A $ path
            // ignores child, so it answers the same for every child.
            return matches_any(n, child);
        case JP_AND:
            for (const auto &k : n.kids)
                if (!test(*k, child, index, key)) return false;
            return true;
        case JP_OR:
            for (const auto &k : n.kids)
                if (test(*k, child, index, key)) return true;
            return false;
        case JP_NOT:
            return !test(*n.kids[0], child, index, key);
        case JP_MATCH:
            return match(resolve(*n.kids[0], child), resolve(*n.kids[1], child));
        default:
            // The remaining types are the six ordering and equality comparisons.
            return compare(n.type, resolve(*n.kids[0], child), resolve(*n.kids[1], child));
        }
    }

    // Literals resolve to themselves, so a bare label compares as text: [@.name = bob] tests
    // against "bob". A path gives its first value, and only strings, integers and booleans
    // resolve; a double, null, object or array gives kind none.
    operand resolve(const jp_node &n, json_object *child) const {
        operand o;
        switch (n.type) {
        case JP_LABEL:
        case JP_STRING:
            o.k = kind::string;
            o.text = n.text;
            break;
        case JP_NUMBER:
            o.k = kind::integer;
            o.num = n.num;
            break;
        case JP_BOOL:
            o.k = kind::boolean;
            o.num = n.num;
            break;
        case JP_REGEX:
            o.k = kind::regex;
            o.text = n.text;
            o.reflags = n.reflags;
            break;
        case JP_ROOT:
        case JP_THIS: {
            std::vector<json_object *> out;
            walk(n, child, out, 1);
            if (out.empty()) break;
            json_object *v = out[0];
            if (json_object_is_type(v, json_type_string)) {
                o.k = kind::string;
                o.text.assign(json_object_get_string(v),
                              static_cast<size_t>(json_object_get_string_len(v)));
            } else if (json_object_is_type(v, json_type_int)) {
                o.k = kind::integer;
                o.num = json_object_get_int64(v);
            } else if (json_object_is_type(v, json_type_boolean)) {
                o.k = kind::boolean;
                o.num = json_object_get_boolean(v) ? 1 : 0;
            }
            break;
        }
        default:
            break;
        }
        return o;
    }

    static bool compare(jp_node_type op, const operand &a, const operand &b) {
        // No conversion across kinds: 1 never equals "1", and a none or regex operand makes every
        // comparison, even !=, false.
        if (a.k != b.k || a.k == kind::none || a.k == kind::regex) return false;
        int c;
        if (a.k == kind::string) {
            size_t n = std::min(a.text.size(), b.text.size());
            c = memcmp(a.text.data(), b.text.data(), n);
            // Bytes compare first, then the shorter text is less: "ab" against "abc" has memcmp 0
            // over two bytes and gives -1.
            if (c == 0) c = a.text.size() < b.text.size() ? -1 : a.text.size() > b.text.size();
        } else {
            c = a.num < b.num ? -1 : a.num > b.num;
        }
        switch (op) {
        case JP_EQ:
            return c == 0;
        case JP_NE:
            return c != 0;
        case JP_GT:
            return c > 0;
        case JP_GE:
            return c >= 0;
        case JP_LT:
            return c < 0;
        case JP_LE:
            return c <= 0;
        default:
            return false;
        }
    }

    // The operand as the text a pattern is matched against.
    static bool as_text(const operand &o, std::string &out) {
        // Integers and booleans become their text, so an integer 42 matches /^4/.
        switch (o.k) {
        case kind::string:
        case kind::regex:
            out = o.text;
            return true;
        case kind::integer:
            out = std::to_string(o.num);
            return true;
        case kind::boolean:
            out = o.num ? "true" : "false";
            return true;
        default:
            return false;
        }
    }

    // A regex operand on either side is the pattern. Without one, the right operand's text is
    // compiled with the default flags, as in [@.id ~ "^a"].
    static bool match(const operand &left, const operand &right) {
        const operand &pat = left.k == kind::regex ? left : right;
        const operand &subj = left.k == kind::regex ? right : left;
        std::string text, pattern;
        if (!as_text(subj, text) || !as_text(pat, pattern)) return false;
        int32_t flags = pat.k == kind::regex ? pat.reflags : REG_NOSUB | REG_NEWLINE;
        regex_t re;
        // A pattern that does not compile counts as no match; the pattern is compiled anew for
        // each child tested.
        if (regcomp_bounded(&re, pattern.c_str(), flags) != 0) return false;
        bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
        regfree(&re);
        return hit;
    }
};

// The whole text as one document, or NULL with json-c's error text in err.
json_object *parse_text(const char *text, size_t len, std::string &err) {
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        err = "out of memory";
        return nullptr;
    }
    json_object *obj = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    enum json_tokener_error e = json_tokener_get_error(tok);
    // json_tokener_continue with no object means the text ended inside the document, which is
    // reported as an early end.
    if (!obj && e == json_tokener_continue) e = json_tokener_error_parse_eof;
    if (obj) {
        // Only blanks may follow the document.
        for (size_t i = json_tokener_get_parse_end(tok); i < len; i++) {
            // "{} x" fails here while "{}\n" passes.
            if (!strchr(" \t\r\n", text[i])) {
                json_object_put(obj);
                obj = nullptr;
                err = "trailing data after the document";
                break;
            }
        }
    } else {
        err = json_tokener_error_desc(e);
    }
    json_tokener_free(tok);
    return obj;
}

// Feeds standard input to one tokener, kStdinPiece bytes at a time, and retries a read interrupted
// by a signal. It stops at a complete document, a parse error, or the end or failure of input, and
// does not look at what follows the document.
json_object *parse_stdin(std::string &err) {
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        err = "out of memory";
        return nullptr;
    }
    json_object *obj = nullptr;
    enum json_tokener_error e = json_tokener_continue;
    char piece[kStdinPiece];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        obj = json_tokener_parse_ex(tok, piece, static_cast<int>(n));
        e = json_tokener_get_error(tok);
        if (obj || e != json_tokener_continue) break;
    }
    if (!obj)
        err =
            json_tokener_error_desc(e == json_tokener_continue ? json_tokener_error_parse_eof : e);
    json_tokener_free(tok);
    return obj;
}

// Copies s with its NUL into os_malloc memory that callers release with os_free; null if
// allocation fails.
char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(os_malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

// json-c output with no added whitespace and no escaping of /.
int json_filter_print_flags() noexcept {
    return JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
}

// A null text reads the document from standard input instead.
json_filter *json_filter_open_string(const char *text) noexcept {
    std::string err;
    json_object *doc;
    try {
        doc = text ? parse_text(text, strlen(text), err) : parse_stdin(err);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (!doc) {
        log_dbg(kFilterTag, "parse_json Failed error: %s\n", err.c_str());
        return nullptr;
    }
    // os_malloc0 leaves last null, so json_filter_get and json_filter_destroy can free it without
    // a check.
    auto *f = static_cast<json_filter *>(os_malloc0(sizeof(json_filter)));
    if (!f) {
        json_object_put(doc);
        return nullptr;
    }
    f->doc = doc;
    return f;
}

json_filter *json_filter_open_file(const char *path) noexcept {
    if (!path) return nullptr;
    char *text = os_file_read_text(path);
    if (!text) return nullptr;
    json_filter *f = json_filter_open_string(text);
    os_free(text);
    return f;
}

// Drops the reference on doc and frees the last answer, so pointers from json_filter_get are
// invalid afterwards.
void json_filter_destroy(json_filter *f) noexcept {
    if (!f) return;
    json_object_put(f->doc);
    os_free(f->last);
    os_free(f);
}

// Parses path on every call and walks with both root and start at doc, so a top-level @ acts like
// $, and a "name =" prefix is ignored. Up to max values are joined by newlines: strings raw
// without quotes, others as compact JSON, so "a" and 3 give "a\n3". Returns null for no match, a
// bad path or max of zero or less.
char *filter_json(json_object *doc, const char *path, int32_t max) noexcept {
    if (!doc || !path || max <= 0) return nullptr;
    try {
        jp_expr e;
        if (jp_parse(path, e) != 0) return nullptr;
        walker w{doc};
        std::vector<json_object *> hits;
        w.walk(*e.path, doc, hits, static_cast<size_t>(max));
        if (hits.empty()) return nullptr;
        std::string out;
        for (json_object *v : hits) {
            if (json_object_is_type(v, json_type_string))
                out.append(json_object_get_string(v),
                           static_cast<size_t>(json_object_get_string_len(v)));
            else
                out += json_object_to_json_string_ext(v, json_filter_print_flags());
            out += '\n';
        }
        // Drops the newline after the last answer; hits is not empty here.
        out.pop_back();
        return dup_text(out);
    } catch (const std::bad_alloc &) {
        log_err(kFilterTag, "jp_parse out of memory\n");
        return nullptr;
    }
}

const char *json_filter_get(json_filter *f, const char *path) noexcept {
    if (!f) return nullptr;
    // Each call frees the previous answer, so the returned pointer stays valid only until the next
    // json_filter_get or json_filter_destroy.
    os_free(f->last);
    f->last = filter_json(f->doc, path, 1);
    return f->last;
}

str_map *json_filter_get_map(json_filter *f, const char *path) noexcept {
    if (!f) return nullptr;
    // The joined answers must parse as one document, so a second match is refused as trailing data
    // unless its text is blank. A string match is parsed from its raw text, so a string holding
    // JSON object text also gives a map.
    char *text = filter_json(f->doc, path, kMapMatches);
    if (!text) return nullptr;
    std::string err;
    json_object *obj = nullptr;
    try {
        obj = parse_text(text, strlen(text), err);
    } catch (const std::bad_alloc &) {
    }
    os_free(text);
    if (!obj) return nullptr;
    str_map *m = nullptr;
    // Only a JSON object becomes a map; any other document gives null.
    if (json_object_is_type(obj, json_type_object)) {
        m = str_map_new(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY);
        json_object_object_foreach(obj, key, val) {
            if (!m) break;
            // A JSON null member is a null pointer and is written as null. Values are stored as
            // compact JSON, so {"a":1,"b":"x"} maps a to 1 and b to "x" with its quotes.
            const char *v =
                val ? json_object_to_json_string_ext(val, json_filter_print_flags()) : "null";
            // A failed add frees the map, and the check at the top of the loop then stops it.
            if (str_map_add(m, key, v) != 0) {
                str_map_free(m);
                m = nullptr;
            }
        }
    }
    // obj is released only after every key and value has been added.
    json_object_put(obj);
    return m;
}

// Parses json, returns the first answer of path as new os_malloc text, and releases the document
// again.
char *json_get_val(const char *json, const char *path) noexcept {
    if (!json) return nullptr;
    std::string err;
    json_object *doc = nullptr;
    try {
        doc = parse_text(json, strlen(json), err);
    } catch (const std::bad_alloc &) {
        err = "out of memory";
    }
    if (!doc) {
        log_err(kFilterTag, "Failed to parse json data: %s\n", err.c_str());
        return nullptr;
    }
    char *out = filter_json(doc, path, 1);
    json_object_put(doc);
    return out;
}

// Gives def when obj, key or the member is missing, and "null" for a member holding JSON null.
// Strings come back raw, anything else as compact JSON, in text owned by json-c that lives only as
// long as the member.
const char *json_obj_get_str_def(json_object *obj, const char *key, const char *def) noexcept {
    json_object *m;
    if (!obj || !key || !json_object_object_get_ex(obj, key, &m)) return def;
    if (!m) return "null";
    return json_object_is_type(m, json_type_string)
               ? json_object_get_string(m)
               : json_object_to_json_string_ext(m, json_filter_print_flags());
}
