// Rule sets: staging and activation, directives, the keep/drop filter and the dump.
#include "libpal/basic/nothrow.h"
#include "libpal/qexpr/qexpr.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_time_str.h"
#include "libpal/os/pl_assert.h"
#include "libpal/qexpr/qexpr_imp.h"
#include "libpal/string/str_expand.h"

namespace {

// Formats a message into the caller's buffer, cut at QEXPR_ERR_SIZE bytes including the
// terminator; a null buffer turns every error report into a no-op, so callers may pass null.
void set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_err(char *err, const char *fmt, ...) {
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, QEXPR_ERR_SIZE, fmt, ap);
    va_end(ap);
}

// Accepts null, so a failed rule_new result or a rule that could not be pushed can be handed
// straight here; the prepared hex pattern and regexes go first, then the two strings and the
// record.
void rule_free(qexpr_rule *r) {
    if (!r) return;
    qexpr_rule_unprepare(r);
    os_free(r->name);
    os_free(r->value);
    os_free(r);
}

// Builds one rule with its own copies of name and value, turning null into the empty string, and
// prepares it; on any allocation or preparation failure the partial rule is freed and null
// returned, so callers never hold a half-built rule.
qexpr_rule *rule_new(uint8_t enabled, const char *name, int32_t op, const char *value,
                     int32_t kind) {
    auto *r = static_cast<qexpr_rule *>(os_malloc0(sizeof(qexpr_rule)));
    if (!r) return nullptr;
    r->enabled = enabled;
    r->op = kind == QEXPR_DIRECTIVE ? 0 : op;
    r->kind = kind;
    r->name = os_strdup(name ? name : "");
    r->value = os_strdup(value ? value : "");
    if (!r->name || !r->value || !qexpr_rule_prepare(r)) {
        rule_free(r);
        return nullptr;
    }
    return r;
}

// Frees every rule the array owns, then empties it; the array itself stays initialised for reuse.
void list_clear(sync_array *a) {
    for (uint32_t i = 0; i < a->count; i++)
        rule_free(static_cast<qexpr_rule *>(a->items[i]));
    sync_array_clear(a);
}

// No bounds check: callers keep i below a->count.
qexpr_rule *at(const sync_array *a, uint32_t i) {
    return static_cast<qexpr_rule *>(a->items[i]);
}

// Discards everything staged and leaves include level; it runs before each parse and on every
// failure path, so stale staged rules never reach a later apply.
void stage_drop(qexpr *q) {
    list_clear(&q->stage_main);
    list_clear(&q->stage_include);
    q->level = 0;
}

// ${name} from the rule set's map, the date words, then the environment.
std::string expand_value(qexpr *q, const char *value) {
    std::string out;
    // A "${" with no later "}" is copied one byte at a time like plain text, so "a${b" comes out
    // unchanged.
    for (const char *p = value; *p;) {
        const char *close = nullptr;
        if (p[0] == '$' && p[1] == '{') close = strchr(p + 2, '}');
        if (!close) {
            out.push_back(*p++);
            continue;
        }
        // The name is the text between the braces ("${}" gives an empty name); the first source
        // that yields a value wins, in the order the function's comment gives.
        std::string name(p + 2, close);
        const char *v = nullptr;
        // os_date_str writes the date text here, and the buffer lasts until that text is appended
        // to out below.
        char date[32];
        if (q->vars && q->vars->expand)
            v = static_cast<const char *>(pl_map_get(q->vars->expand, name.c_str()));
        if (!v &&
            (name == "today" || name == "last_week" || name == "last_mon" || name == "last_year"))
            v = os_date_str(name.c_str(), date, sizeof date);
        if (!v) v = getenv(name.c_str());
        if (v)
            out += v;
        else
            out.append(p, close + 1); // unknown names stay as written
        // Example with HOME=/h: "x${HOME}y" becomes "x/hy", while "${nope}" with no source stays
        // "${nope}".
        p = close + 1;
    }
    return out;
}

// Requires q->vars to be non-null; a name counts as known when either the values map or the consts
// map holds it.
bool var_known(qexpr *q, const char *name) {
    qexpr_vars *v = q->vars;
    return (v->values && pl_map_get(v->values, name)) || (v->consts && pl_map_get(v->consts, name));
}

// Parser callback that stages one rule: it expands the value when asked, rejects an unknown
// variable with -2 (directives, and rule sets without vars, skip that check), and appends to
// stage_include while an include file loads, else to stage_main.
int32_t add_rule_imp(uint8_t enabled, const char *name, int32_t op, const char *value, bool expand,
                     int32_t kind, void *user) {
    auto *q = static_cast<qexpr *>(user);
    std::string v = expand ? expand_value(q, value) : std::string(value);
    if (q->vars && kind != QEXPR_DIRECTIVE && !var_known(q, name)) return -2;
    qexpr_rule *r = rule_new(enabled, name, op, v.c_str(), kind);
    if (!r) return -1;
    sync_array *list = q->level ? &q->stage_include : &q->stage_main;
    // A rule that could not be appended is not owned by the list, so it is freed here.
    if (sync_array_push(list, r) < 0) {
        rule_free(r);
        return -1;
    }
    return 0;
}

// Accepts every rule: the parse-only checks.
int32_t accept_rule(uint8_t, const char *, int32_t, const char *, bool, int32_t, void *) {
    return 0;
}

// Loads the file named by the value after environment expansion and parses it at level 1, so its
// rules land in stage_include. The early failures return before level changes; rules already
// staged stay for the caller's stage_drop.
int32_t run_include(qexpr *q, const char *value, char *err) {
    if (q->level) {
        set_err(err, "Only one level of include is supported");
        return -1;
    }
    char *path = str_expand_env_dup(value);
    if (!path) {
        set_err(err, "expr malloc failed");
        return -1;
    }
    char *text = os_file_read_text(path);
    if (!text) {
        set_err(err, "include [%s][%s] error: %s", value, path, strerror(errno));
        os_free(path);
        return -1;
    }
    os_free(path);
    q->level = 1;
    // Two include directives in the main text both append to stage_include, so this start index
    // keeps the directive pass below to the file just parsed.
    uint32_t first = q->stage_include.count;
    int32_t rc = qexpr_parse(text, add_rule_imp, q, err);
    os_free(text);
    // Directives of the include file run at include level: another include is refused.
    for (uint32_t i = first; rc == 0 && i < q->stage_include.count; i++) {
        qexpr_rule *r = at(&q->stage_include, i);
        // Disabled entries and keep or drop rules are passed over; rc in the loop condition stops
        // the pass at the first error, leaving that error's message in err.
        if (r->kind != QEXPR_DIRECTIVE || !r->enabled) continue;
        if (strcmp(r->name, "include") == 0) {
            set_err(err, "Only one level of include is supported");
            rc = -1;
        } else if (strcmp(r->name, "rule_mode") == 0) {
            if (strcmp(r->value, "or") == 0)
                q->stage_mode = QEXPR_MODE_OR;
            else if (strcmp(r->value, "and") == 0)
                q->stage_mode = QEXPR_MODE_AND;
            else {
                set_err(err, "rule_mode = %s error, [or and]", r->value);
                rc = -1;
            }
        } else {
            set_err(err, "unsupprot cmd [%s] error", r->name);
            rc = -1;
        }
    }
    // Reset on success and failure alike, so later rules of the main text go back to stage_main.
    q->level = 0;
    return rc;
}

// Backslash, both quotes, newline, return and tab get their C escapes, other control bytes and
// 0x7f a three-digit octal escape (0x1b becomes "\033"); bytes from 0x80 up pass through
// unchanged.
std::string c_escape(const char *s) {
    std::string out;
    for (const char *p = s; *p; p++) {
        unsigned char c = (unsigned char)*p;
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                // Octal: a hexadecimal escape would swallow a following hex digit.
                snprintf(hex, sizeof hex, "\\%03o", c);
                out += hex;
            } else {
                out.push_back((char)c);
            }
        }
    }
    return out;
}

// Writes one line per rule: "~ " marks a disabled rule, "@ name value" a directive, and a drop
// rule gets "!" before its name, operator name and value. Example: an enabled drop rule on host
// with find and value "a b" prints as !host find "a b".
void dump_list(std::string &out, const sync_array *a) {
    for (uint32_t i = 0; i < a->count; i++) {
        const qexpr_rule *r = at(a, i);
        const char *dis = r->enabled ? "" : "~ ";
        std::string v = c_escape(r->value);
        // Quoted when a blank is in it, and also when the text would not read back unquoted.
        bool blank = strpbrk(r->value, " ;#") != nullptr || !r->value[0];
        char *line = nullptr;
        if (r->kind == QEXPR_DIRECTIVE)
            os_asprintf(&line, blank ? "%s@ %s '%s'\n" : "%s@ %s %s\n", dis, r->name, v.c_str());
        else
            os_asprintf(&line, blank ? "%s%s %s %s \"%s\"\n" : "%s%s %s %s %s\n", dis,
                        r->kind == QEXPR_DROP ? "!" : "", r->name, qexpr_op_name(r->op), v.c_str());
        // When formatting fails the line stays null and that rule is left out of the text.
        if (line) out += line;
        os_free(line);
    }
}

// Any mode other than QEXPR_MODE_AND prints as "or"; the include section appears only when inc is
// given and non-empty. Callers that dump the active lists hold the mutex.
std::string dump(const qexpr *q, int32_t mode, const sync_array *main, const sync_array *inc) {
    std::string out = "# rule_mode=";
    out += mode == QEXPR_MODE_AND ? "and" : "or";
    out += "\n#main----------------------\n";
    dump_list(out, main);
    if (inc && inc->count) {
        out += "#include-------------------\n";
        dump_list(out, inc);
    }
    out += "#end-----------------------\n";
    return out;
}

// The copy comes from os_strndup, so callers release it with os_free.
char *dup_text(const std::string &s) {
    return os_strndup(s.c_str(), s.size());
}

// Each copy goes through rule_new, so it gets its own strings, hex pattern and regexes instead of
// sharing the source's. On failure the rules copied so far stay in dst for the caller to clear.
int32_t copy_list(sync_array *dst, const sync_array *src) {
    for (uint32_t i = 0; i < src->count; i++) {
        const qexpr_rule *r = at(src, i);
        qexpr_rule *c = rule_new(r->enabled, r->name, r->op, r->value, r->kind);
        if (!c || sync_array_push(dst, c) < 0) {
            rule_free(c);
            return -1;
        }
    }
    return 0;
}

enum class walk_result { next, keep, drop };

} // namespace

// vars may be null, as qexpr_normalize passes it. Any failed step hands the zeroed, partly built
// object to qexpr_free, which skips arrays whose items pointer is still null.
qexpr *qexpr_new(qexpr_vars *vars) noexcept {
    auto *q = static_cast<qexpr *>(os_malloc0(sizeof(qexpr)));
    if (!q) return nullptr;
    q->vars = vars;
    q->mx = mutex_malloc();
    if (!q->mx || sync_array_init(&q->main) < 0 || sync_array_init(&q->include) < 0 ||
        sync_array_init(&q->stage_main) < 0 || sync_array_init(&q->stage_include) < 0) {
        qexpr_free(q);
        return nullptr;
    }
    return q;
}

// Releases the rules of all four lists, the mutex and the object; vars belongs to the caller and
// is left alone.
void qexpr_free(qexpr *q) noexcept {
    if (!q) return;
    for (sync_array *a : {&q->main, &q->include, &q->stage_main, &q->stage_include}) {
        if (!a->items) continue;
        list_clear(a);
        sync_array_exit(a);
    }
    mutex_free(q->mx);
    os_free(q);
}

// Stages one rule without ${} expansion; it becomes active only at the next qexpr_apply. Both
// failure codes of add_rule_imp fold into -1. Staging lists are changed outside the mutex, so
// calls that stage rules on one rule set must not overlap.
int32_t qexpr_add_rules(qexpr *q, uint8_t enabled, const char *name, const char *op_name,
                        const char *value, int32_t kind) noexcept {
    if (!q || !name) return -1;
    int32_t op = 0;
    if (kind != QEXPR_DIRECTIVE) {
        op = qexpr_op_code(op_name);
        if (op < 0) {
            log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                       "opcode=[%s] Unsupported", op_name ? op_name : "");
            return -1;
        }
    }
    return add_rule_imp(enabled, name, op, value ? value : "", false, kind, q) < 0 ? -1 : 0;
}

// Runs the enabled directives of stage_main in order, then makes the staged lists active.
// stage_mode starts from the current mode, so the mode changes only through a rule_mode directive,
// and the last one run wins. On any error the staging is dropped and the active rules stay. With
// nothing staged, the active rules are replaced by empty lists.
int32_t qexpr_apply(qexpr *q, char *err) noexcept {
    if (!q) return -1;
    q->stage_mode = q->mode;
    for (uint32_t i = 0; i < q->stage_main.count; i++) {
        qexpr_rule *r = at(&q->stage_main, i);
        if (r->kind != QEXPR_DIRECTIVE || !r->enabled) continue;
        if (strcmp(r->name, "rule_mode") == 0) {
            if (strcmp(r->value, "or") == 0)
                q->stage_mode = QEXPR_MODE_OR;
            else if (strcmp(r->value, "and") == 0)
                q->stage_mode = QEXPR_MODE_AND;
            else {
                set_err(err, "rule_mode = %s error, [or and]", r->value);
                stage_drop(q);
                return -1;
            }
        } else if (strcmp(r->name, "include") == 0) {
            if (run_include(q, r->value, err) < 0) {
                stage_drop(q);
                return -1;
            }
        } else {
            set_err(err, "unsupprot cmd [%s] error", r->name);
            stage_drop(q);
            return -1;
        }
    }
    // Swap the staged lists in; the old active rules leave with the staging lists.
    {
        // Filters take the same mutex, so each filter call sees either all of the old rules or all
        // of the new ones.
        mutex_guard g(q->mx);
        std::swap(q->main, q->stage_main);
        std::swap(q->include, q->stage_include);
        q->mode = q->stage_mode;
    }
    // The former active rules, now in the staging arrays, are freed after the lock is released, so
    // a filter is not held up by the frees.
    stage_drop(q);
    return 0;
}

// Rules left staged by qexpr_add_rules are discarded first, so only this text becomes active.
int32_t qexpr_set_rules(qexpr *q, const char *text, char *err) noexcept {
    if (!q || !text) return -1;
    stage_drop(q);
    if (qexpr_parse(text, add_rule_imp, q, err) < 0) {
        stage_drop(q);
        return -1;
    }
    return qexpr_apply(q, err);
}

int32_t qexpr_load_file(qexpr *q, const char *path, char *err) noexcept {
    if (!q || !path) return -1;
    char *text = os_file_read_text(path);
    // An unreadable file returns 0 and leaves the current rules in place.
    if (!text) return 0;
    // A syntax error is reported before anything is staged.
    int32_t rc = qexpr_syntax_check(text, err);
    if (rc == 0) rc = qexpr_set_rules(q, text, err);
    os_free(text);
    return rc;
}

int32_t qexpr_syntax_check(const char *text, char *err) noexcept {
    // The callback accepts every rule, so only the text form is checked, not variable names.
    return qexpr_parse(text, accept_rule, nullptr, err);
}

int32_t qexpr_check_file(const char *path, char *err) noexcept {
    // A null path and an unreadable file both give the same "file open failed" message.
    char *text = path ? os_file_read_text(path) : nullptr;
    if (!text) {
        set_err(err, "file open failed");
        return -1;
    }
    int32_t rc = qexpr_syntax_check(text, err);
    os_free(text);
    return rc;
}

// Parses into a throwaway rule set with no vars, so every variable name is accepted, and dumps
// stage_main only. Directives are printed as "@" lines but never run: includes are not followed,
// and the header always reads "rule_mode=or" because the zeroed mode is QEXPR_MODE_OR.
char *qexpr_normalize(const char *text, char *err) noexcept {
    qexpr *q = qexpr_new(nullptr);
    if (!q) return nullptr;
    char *out = nullptr;
    if (qexpr_parse(text, add_rule_imp, q, err) == 0) {
        out = nothrow_or(nullptr,
                         [&] { return dup_text(dump(q, q->mode, &q->stage_main, nullptr)); });
    }
    qexpr_free(q);
    return out;
}

char *qexpr_normalize_file(const char *path, char *err) noexcept {
    char *text = path ? os_file_read_text(path) : nullptr;
    if (!text) {
        set_err(err, "file open failed");
        return nullptr;
    }
    char *out = qexpr_normalize(text, err);
    os_free(text);
    return out;
}

// Returns 1 to drop the record and 0 to keep it. A rule's outcome is 1 when a drop rule matches or
// a keep rule does not. "or" mode returns the outcome of the first matching rule, "and" mode that
// of the first rule that fails; otherwise the last evaluated outcome stands. Example, "or" with
// one keep rule host find abc: "xabcx" matches and gives 0, "zzz" runs off the end and gives 1.
int32_t qexpr_filter_drop(qexpr *q, qexpr_var_proc var_proc, void *user) noexcept {
    if (!q) return 0;
    mutex_guard g(q->mx);
    // Without vars, comparisons ignore letter case.
    bool nocase = !q->vars || q->vars->nocase;
    bool trace = q->vars && q->vars->trace;
    int32_t evaluated = 0, outcome = 0;
    for (const sync_array *list : {&q->main, &q->include}) {
        for (uint32_t i = 0; i < list->count; i++) {
            const qexpr_rule *r = at(list, i);
            if (!r->enabled || r->kind == QEXPR_DIRECTIVE) continue;
            qexpr_value left{};
            // A var_proc, when given, is the only source of left operands; the maps are consulted
            // only without one. A rule whose variable cannot be found is skipped and not counted
            // as evaluated.
            if (var_proc) {
                if (var_proc(r->name, &left, user) < 0) {
                    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                               "var_proc get_arg1 [%s] failed\n", r->name);
                    continue;
                }
            } else if (q->vars && q->vars->values && pl_map_get(q->vars->values, r->name)) {
                left = *static_cast<qexpr_value *>(pl_map_get(q->vars->values, r->name));
            } else if (q->vars && q->vars->consts && pl_map_get(q->vars->consts, r->name)) {
                left.type = QEXPR_TYPE_STR;
                left.v.str = static_cast<const char *>(pl_map_get(q->vars->consts, r->name));
            } else {
                continue;
            }
            bool is_text = left.type == QEXPR_TYPE_STR;
            if (is_text && !left.v.str) left.v.str = "";
            char num_text[24];
            const char *left_text = left.v.str;
            if (!is_text) {
                // A number also gets its decimal text, used by the text operators and the trace
                // line.
                snprintf(num_text, sizeof num_text, "%" PRIu64, left.v.num);
                left_text = num_text;
            }
            int32_t op = r->op;
            // Moves to the case-insensitive code: for text, every operator from == up (6 "<"
            // becomes 8, 14 "find" becomes 16); for numbers, only the text operators from find up,
            // so numeric comparisons keep codes 2 to 11. findhex and !findhex never move.
            if (nocase && ((is_text && op >= 2) || (!is_text && op >= 14))) op += 2;
            bool match =
                is_text ? qexpr_text_op(r, left_text, op) : qexpr_num_op(r, &left, left_text, op);
            evaluated++;
            if (trace)
                log2_print(nullptr, LOG2_DBG, "pal", __FILE__, __LINE__, __func__,
                           "%s%s %s[%s] [%s] = %d\n", r->kind == QEXPR_DROP ? "!" : "",
                           qexpr_op_name(op), r->name, left_text, r->value, (int)match);
            outcome = (r->kind == QEXPR_DROP) == match ? 1 : 0;
            if (q->mode == QEXPR_MODE_OR ? match : !match) return outcome;
        }
    }
    // With no rule evaluated, "and" mode keeps the record and "or" mode drops it.
    if (!evaluated) return q->mode == QEXPR_MODE_AND ? 0 : 1;
    return outcome;
}

// Dumps only the active main list, under the lock; the text is released with os_free.
char *qexpr_dump_main_rules(qexpr *h) noexcept {
    chk_assert(h != NULL, nullptr);
    mutex_guard g(h->mx);
    return nothrow_or(nullptr, [&] { return dup_text(dump(h, h->mode, &h->main, nullptr)); });
}

// Same as qexpr_dump_main_rules, with the include file's active rules added in their own section.
char *qexpr_dump_rules_str(qexpr *h) noexcept {
    chk_assert(h != NULL, nullptr);
    mutex_guard g(h->mx);
    return nothrow_or(nullptr, [&] { return dup_text(dump(h, h->mode, &h->main, &h->include)); });
}

// Hashes the full dump, so disabled rules, rule order and mode all change the value; 0 when the
// dump cannot be made.
uint64_t qexpr_hash(qexpr *q) noexcept {
    char *text = qexpr_dump_rules_str(q);
    if (!text) return 0;
    uint64_t h = hash_crc64(text, strlen(text), 0);
    os_free(text);
    return h;
}

// Reports the active main list in order, passing op and kind as 0 for directives; fn runs while
// the mutex is held.
void qexpr_walk(qexpr *q, qexpr_walk_fn fn, void *user) noexcept {
    if (!q || !fn) return;
    mutex_guard g(q->mx);
    for (uint32_t i = 0; i < q->main.count; i++) {
        const qexpr_rule *r = at(&q->main, i);
        bool dir = r->kind == QEXPR_DIRECTIVE;
        fn(r->enabled, dir, r->name, dir ? 0 : r->op, r->value, dir ? 0 : r->kind, user);
    }
}

// Replaces dst's active rules and mode with copies of src's; staging lists and vars are left
// alone. The copies are built under src's lock and swapped in under dst's, so the two locks are
// never held together, and dst's old rules leave through the local arrays. On a failed copy dst is
// unchanged.
int32_t qexpr_copy(qexpr *dst, qexpr *src) noexcept {
    if (!dst || !src || dst == src) return -1;
    sync_array main{}, inc{};
    sync_array_init(&main);
    sync_array_init(&inc);
    int32_t mode;
    int32_t rc;
    {
        mutex_guard g(src->mx);
        // Bitwise "|" runs both copies; each returns 0 or -1, so the result is -1 if either
        // failed.
        rc = copy_list(&main, &src->main) | copy_list(&inc, &src->include);
        mode = src->mode;
    }
    if (rc == 0) {
        mutex_guard g(dst->mx);
        std::swap(dst->main, main);
        std::swap(dst->include, inc);
        dst->mode = mode;
    }
    list_clear(&main);
    list_clear(&inc);
    sync_array_exit(&main);
    sync_array_exit(&inc);
    return rc < 0 ? -1 : 0;
}

// Counts every entry of the active main list, directives and disabled rules included, but not the
// include file's rules.
int32_t qexpr_rule_count(qexpr *q) noexcept {
    if (!q) return 0;
    mutex_guard g(q->mx);
    return (int32_t)q->main.count;
}

// True when either active list holds an enabled keep or drop rule; directives and disabled rules
// do not count.
bool qexpr_has_rules(qexpr *q) noexcept {
    if (!q) return false;
    mutex_guard g(q->mx);
    for (const sync_array *list : {&q->main, &q->include})
        for (uint32_t i = 0; i < list->count; i++) {
            const qexpr_rule *r = at(list, i);
            if (r->enabled && r->kind != QEXPR_DIRECTIVE) return true;
        }
    return false;
}

// Sets the active mode at once; a later qexpr_apply keeps it unless the staged text runs a
// rule_mode directive.
void qexpr_set_mode(qexpr *q, int32_t mode) noexcept {
    if (!q) return;
    mutex_guard g(q->mx);
    q->mode = mode;
}
