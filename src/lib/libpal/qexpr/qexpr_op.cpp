// Operators of the rule language: names, codes and evaluation over prepared rule values.
#include "libpal/qexpr/qexpr_imp.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <regex.h>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/regex/regex_ex.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_tool.h"

namespace {

// One name-to-code pair of the operator table.
struct op_row {
    const char *name;
    int32_t code;
};

// Holds only the case-sensitive forms and their odd negations; the case-insensitive codes (4, 8,
// 16 and so on) have no name of their own and are reached only by adding 2.
constexpr op_row op_table[] = {
    {"findhex", 0},    {"!findhex", 1}, {"==", 2},          {"!=", 3},           {"<", 6},
    {">", 7},          {"<=", 10},      {">=", 11},         {"find", 14},        {"!find", 15},
    {"gfind", 18},     {"!gfind", 19},  {"startswith", 22}, {"!startswith", 23}, {"endswith", 26},
    {"!endswith", 27}, {"glob", 30},    {"!glob", 31},      {"match", 34},       {"!match", 35},
};

// Naive scan: '?' in the mask matches any byte.
bool find_masked(const uint8_t *data, size_t len, const uint8_t *pat, const char *mask,
                 size_t plen) {
    if (plen > len) return false;
    for (size_t i = 0; i + plen <= len; i++) {
        size_t j = 0;
        while (j < plen && (mask[j] == '?' || data[i + j] == pat[j]))
            j++;
        if (j == plen) return true;
    }
    return false;
}

// Sunday's quick search.
bool find_sunday(const uint8_t *data, size_t len, const uint8_t *pat, size_t plen) {
    // Sunday's shift table: a byte absent from the pattern moves the window plen + 1, a present
    // one the distance from its last occurrence to just past the pattern's end. For "abc": 'a' 3,
    // 'b' 2, 'c' 1, any other byte 4.
    if (plen > len) return false;
    size_t shift[256];
    for (size_t &s : shift)
        s = plen + 1;
    for (size_t i = 0; i < plen; i++)
        shift[pat[i]] = plen - i;
    for (size_t i = 0; i + plen <= len;) {
        if (memcmp(data + i, pat, plen) == 0) return true;
        // Stops before data[i + plen] would be read past the end.
        if (i + plen >= len) break;
        i += shift[data[i + plen]];
    }
    return false;
}

// With no decoded pattern nothing is found, so !findhex then always holds; the masked scan is used
// only when the mask contains a '?'.
bool find_hex(const qexpr_rule *r, const void *data, size_t len) {
    if (!r->hex) return false;
    auto *d = static_cast<const uint8_t *>(data);
    if (r->hex_mask && strchr(r->hex_mask, '?'))
        return find_masked(d, len, r->hex, r->hex_mask, r->hex_len);
    return find_sunday(d, len, r->hex, r->hex_len);
}

bool text_match(const qexpr_rule *r, const char *text, bool icase) {
    auto *re = static_cast<regex_t *>(icase ? r->re_icase : r->re);
    // A value that did not compile never matches, so !match then always holds.
    return re && regexec(re, text, 0, nullptr, 0) == 0;
}

bool ends_with_nocase(const char *text, const char *suffix) {
    size_t a = strlen(text), b = strlen(suffix);
    // Checking b <= a first keeps text + a - b inside the string; an empty suffix always matches.
    return b <= a && strcasecmp(text + a - b, suffix) == 0;
}

// The even (positive) form of an operator on texts.
bool text_op_pos(const qexpr_rule *r, const char *left, int32_t code) {
    const char *right = r->value;
    // Only even codes outside 6 to 13 arrive here; any code without a case gives false. startswith
    // with an empty value always matches, since strncmp then compares 0 bytes.
    switch (code) {
    case 0:
        return find_hex(r, left, strlen(left));
    case 2:
        return strcmp(left, right) == 0;
    case 4:
        return strcasecmp(left, right) == 0;
    case 14:
        return strstr(left, right) != nullptr;
    case 16:
        return str_istr(left, right) != nullptr;
    case 18:
        return str_find_word(left, right) != nullptr;
    case 20:
        return str_ifind_word(left, right) != nullptr;
    case 22:
        return strncmp(left, right, strlen(right)) == 0;
    case 24:
        return strncasecmp(left, right, strlen(right)) == 0;
    case 26:
        return str_ends_with(left, right);
    case 28:
        return ends_with_nocase(left, right);
    case 30:
        return pl_glob_match_list(left, right);
    case 32:
        return pl_glob_imatch_list(left, right);
    case 34:
        return text_match(r, left, false);
    case 36:
        return text_match(r, left, true);
    }
    return false;
}

} // namespace

// Exact, case-sensitive lookup; -1 for null or unknown names, and never a case-insensitive code.
int32_t qexpr_op_code(const char *name) noexcept {
    if (!name) return -1;
    for (const op_row &row : op_table)
        if (strcmp(row.name, name) == 0) return row.code;
    return -1;
}

// Example: 16 has no name, so the loop steps down to 14 and returns "find"; 5 gives "!="; a
// negative code gives "".
const char *qexpr_op_name(int32_t code) noexcept {
    // The case-insensitive forms carry the name of the form they fold.
    for (int32_t c = code; c >= 0; c -= 2)
        for (const op_row &row : op_table)
            if (row.code == c) return row.name;
    return "";
}

// num is set only when the whole value parses with base 0, so "0x10" gives 16, "010" gives 8, and
// "10k" or "" give 0. Directives stop there; a findhex value that fails to decode, or decodes to
// nothing, leaves hex null.
bool qexpr_rule_prepare(qexpr_rule *r) noexcept {
    const char *v = r->value ? r->value : "";
    char *end = nullptr;
    unsigned long long n = strtoull(v, &end, 0);
    r->num = (*v && end && !*end) ? n : 0;
    if (r->kind == QEXPR_DIRECTIVE) return true;
    if (r->op == 0 || r->op == 1) {
        uint8_t *bytes = nullptr;
        char *mask = nullptr;
        size_t count = 0;
        if (str_hex_pattern_decode_dup(v, &bytes, &count, &mask) == 0 && count > 0) {
            r->hex = bytes;
            r->hex_mask = mask;
            r->hex_len = count;
        } else {
            os_free(bytes);
            os_free(mask);
        }
    }
    // Both case forms are compiled because whether letter case counts is chosen at each filter
    // call, not stored in the rule. A pattern that fails to compile just leaves its pointer null;
    // only an allocation failure returns false, and a regex already set is freed later by
    // unprepare.
    if (r->op >= QEXPR_OP_MATCH) {
        for (int icase = 0; icase < 2; icase++) {
            auto *re = static_cast<regex_t *>(os_malloc0(sizeof(regex_t)));
            if (!re) return false;
            if (regcomp_bounded(re, v, REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0)) != 0) {
                os_free(re);
                continue;
            }
            (icase ? r->re_icase : r->re) = re;
        }
    }
    return true;
}

// Nulls every pointer it frees, so a second call frees nothing twice.
void qexpr_rule_unprepare(qexpr_rule *r) noexcept {
    os_free(r->hex);
    os_free(r->hex_mask);
    for (void *p : {r->re, r->re_icase}) {
        if (!p) continue;
        regfree(static_cast<regex_t *>(p));
        os_free(p);
    }
    r->hex = nullptr;
    r->hex_mask = nullptr;
    r->re = r->re_icase = nullptr;
}

// Codes outside 0 to 37 give false. The ordering codes are compared here; every other odd code is
// the negation of the even code before it, so 15 (!find) runs find and inverts the result.
bool qexpr_text_op(const qexpr_rule *r, const char *left, int32_t code) noexcept {
    if (code < 0 || code > QEXPR_OP_MAX) return false;
    if (code >= 6 && code <= 13) {
        // Ordering by byte compare (8, 9, 12 and 13 without regard to case).
        bool nocase = code == 8 || code == 9 || code == 12 || code == 13;
        int cmp = nocase ? strcasecmp(left, r->value) : strcmp(left, r->value);
        switch (code) {
        case 6:
        case 8:
            return cmp < 0;
        case 7:
        case 9:
            return cmp > 0;
        case 10:
        case 12:
            return cmp <= 0;
        default:
            return cmp >= 0;
        }
    }
    bool pos = text_op_pos(r, left, code & ~1);
    return (code & 1) ? !pos : pos;
}

// findhex searches the value's little-endian bytes over the field's width, 8 for any type not
// listed: a U16 value 0x1234 is searched as 34 12. Codes 2 to 11 compare numerically; any other
// code falls back to the text operators on left_text.
bool qexpr_num_op(const qexpr_rule *r, const qexpr_value *left, const char *left_text,
                  int32_t code) noexcept {
    // r->num is 0 for a value that is not wholly a number, so == then matches a zero field.
    uint64_t a = left->v.num, b = r->num;
    switch (code) {
    case 0:
    case 1: {
        size_t width = left->type == QEXPR_TYPE_U8    ? 1
                       : left->type == QEXPR_TYPE_U16 ? 2
                       : left->type == QEXPR_TYPE_U32 ? 4
                                                      : 8;
        uint8_t le[8];
        for (size_t i = 0; i < 8; i++)
            le[i] = (uint8_t)(a >> (8 * i));
        bool found = find_hex(r, le, width);
        return code == 0 ? found : !found;
    }
    // Compared at 64-bit width, so a value wider than the field still compares as written.
    case 2:
        return a == b;
    case 3:
        return a != b;
    case 6:
        return a < b;
    case 7:
        return a > b;
    case 10:
        return a <= b;
    case 11:
        return a >= b;
    }
    return qexpr_text_op(r, left_text, code);
}

// Compares two texts once without a rule set: a stack rule borrows right as its value, is
// prepared, evaluated and unprepared, and unprepare frees only the prepared data, never the
// borrowed text. nocase moves every operator from == up to its case-insensitive code, as the
// filter does for text.
bool expr_operate_str(const char *left, const char *right, int32_t op, bool nocase,
                      bool trace) noexcept {
    if (!left || !right) return false;
    if (nocase && op >= 2) op += 2;
    qexpr_rule r{};
    r.value = const_cast<char *>(right);
    r.op = op;
    r.kind = QEXPR_KEEP;
    qexpr_rule_prepare(&r);
    if (trace)
        log2_print(nullptr, LOG2_DBG, "pal", __FILE__, __LINE__, __func__, "%s [%s] [%s]\n",
                   qexpr_op_name(op), left, right);
    bool rc = qexpr_text_op(&r, left, op);
    qexpr_rule_unprepare(&r);
    return rc;
}
