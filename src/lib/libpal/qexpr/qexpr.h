// Rule sets that decide whether a record is dropped: keep and drop rules, each comparing one
// named variable of the record with a value through one of 20 operators, combined in "or" or
// "and" mode, loaded from a small rule language.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/sync_array.h"

struct mutex;
struct pl_map;

// Operator codes: an odd code negates the even one before it; code + 2 of a named operator from
// 2 upwards is its form without regard to letter case.
enum : int32_t {
    QEXPR_OP_FINDHEX = 0,
    QEXPR_OP_EQ = 2,
    QEXPR_OP_NE = 3,
    QEXPR_OP_LT = 6,
    QEXPR_OP_GT = 7,
    QEXPR_OP_LE = 10,
    QEXPR_OP_GE = 11,
    QEXPR_OP_FIND = 14,
    QEXPR_OP_GFIND = 18,
    QEXPR_OP_STARTSWITH = 22,
    QEXPR_OP_ENDSWITH = 26,
    QEXPR_OP_GLOB = 30,
    QEXPR_OP_MATCH = 34,
    QEXPR_OP_MAX = 37,
};

// Rule kinds.
enum : int32_t {
    QEXPR_KEEP = 0,
    QEXPR_DROP = 1,
    QEXPR_DIRECTIVE = 2,
};

// Rule modes.
enum : int32_t {
    QEXPR_MODE_OR = 0,
    QEXPR_MODE_AND = 1,
};

// Field type codes shared with the binary value records.
enum : int32_t {
    QEXPR_TYPE_U8 = 2,
    QEXPR_TYPE_U16 = 6,
    QEXPR_TYPE_U32 = 10,
    QEXPR_TYPE_U64 = 14,
    QEXPR_TYPE_STR = 28,
};

constexpr size_t QEXPR_ERR_SIZE = 4096; // the caller's message buffer

#pragma pack(push, 4)
// The operand handed between the filter and its variable source.
struct qexpr_value {
    int32_t type;
    union {
        uint64_t num;
        const char *str;
    } v;
    union {
        const char *str; // decimal text of a number
        uint64_t num;    // number of a text
    } other;
};
#pragma pack(pop)
static_assert(sizeof(qexpr_value) == 20, "operand record is 20 bytes");

struct qexpr_rule {
    uint8_t enabled;
    char *name;
    int32_t op;
    char *value;
    int32_t kind;
    // Prepared at load: the value's number, its hexadecimal pattern and its regular expressions.
    uint64_t num;
    uint8_t *hex;
    char *hex_mask;
    size_t hex_len;
    void *re;       // regex_t, or NULL when the value does not compile
    void *re_icase; // regex_t
};

// Variables of the records a rule set filters; owned by the caller.
struct qexpr_vars {
    pl_map *values; // name -> qexpr_value *
    pl_map *consts; // name -> constant text
    pl_map *expand; // name -> text for ${name} in rule values
    uint8_t trace;
    uint8_t nocase;
};

struct qexpr {
    qexpr_vars *vars;
    int32_t mode;
    mutex *mx;
    sync_array main;    // active rules
    sync_array include; // active rules of the include file
    sync_array stage_main;
    sync_array stage_include;
    int32_t level; // 1 while an include file loads
    int32_t stage_mode;
};

// Gives a record's variable; < 0 when the record does not have it.
typedef int32_t (*qexpr_var_proc)(const char *name, qexpr_value *out, void *user);
typedef void (*qexpr_walk_fn)(uint8_t enabled, bool directive, const char *name, int32_t op,
                              const char *value, int32_t kind, void *user);

int32_t qexpr_op_code(const char *name) noexcept;
const char *qexpr_op_name(int32_t code) noexcept;

qexpr *qexpr_new(qexpr_vars *vars) noexcept;
void qexpr_free(qexpr *q) noexcept;
int32_t qexpr_set_rules(qexpr *q, const char *text, char *err) noexcept;
int32_t qexpr_load_file(qexpr *q, const char *path, char *err) noexcept;
int32_t qexpr_add_rules(qexpr *q, uint8_t enabled, const char *name, const char *op_name,
                        const char *value, int32_t kind) noexcept;
int32_t qexpr_apply(qexpr *q, char *err) noexcept;
int32_t qexpr_filter_drop(qexpr *q, qexpr_var_proc var_proc, void *user) noexcept;
bool expr_operate_str(const char *left, const char *right, int32_t op, bool nocase,
                      bool trace) noexcept;
char *qexpr_dump_main_rules(qexpr *h) noexcept;
char *qexpr_dump_rules_str(qexpr *h) noexcept;
uint64_t qexpr_hash(qexpr *q) noexcept;
void qexpr_walk(qexpr *q, qexpr_walk_fn fn, void *user) noexcept;
int32_t qexpr_copy(qexpr *dst, qexpr *src) noexcept;
int32_t qexpr_rule_count(qexpr *q) noexcept;
bool qexpr_has_rules(qexpr *q) noexcept;
void qexpr_set_mode(qexpr *q, int32_t mode) noexcept;

int32_t qexpr_syntax_check(const char *text, char *err) noexcept;
int32_t qexpr_check_file(const char *path, char *err) noexcept;
// The rules printed back in the dump format: a new text (os_free), NULL on a parse error.
char *qexpr_normalize(const char *text, char *err) noexcept;
char *qexpr_normalize_file(const char *path, char *err) noexcept;

// Rule callback of the parser: (enabled, name, op code, value, expand, kind); -2 for an unknown
// variable, other negative values for a failure.
typedef int32_t (*qexpr_rule_cb)(uint8_t enabled, const char *name, int32_t op, const char *value,
                                 bool expand, int32_t kind, void *user);
int32_t qexpr_parse(const char *text, qexpr_rule_cb cb, void *user, char *err) noexcept;
