// The expression tree of a JSON path and its parser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum jp_node_type : int32_t {
    JP_AND,
    JP_OR, // from "||" and from ","
    JP_EQ,
    JP_NE,
    JP_GT,
    JP_GE,
    JP_LT,
    JP_LE,
    JP_MATCH,
    JP_NOT,
    JP_ROOT, // "$" path: kids are its steps
    JP_THIS, // "@" path: kids are its steps
    JP_WILD,
    JP_LABEL,
    JP_STRING,
    JP_NUMBER,
    JP_BOOL,
    JP_REGEX,
};

// Deepest nesting of parentheses, filters and negations a path may have.
constexpr int JP_DEPTH_MAX = 64;

struct jp_node {
    jp_node_type type;
    std::string text; // label, string or pattern
    int64_t num = 0;  // number; 1 or 0 for a boolean
    int32_t reflags = 0;
    std::vector<std::unique_ptr<jp_node>> kids; // operands, or a path's steps
};

// A parsed input: an optional name ("name = path") and the path.
struct jp_expr {
    std::string name;
    std::unique_ptr<jp_node> path;
};

// Parses a path text. 0, or a JP_ERR_ code ("jp_parse error_code=%d\n" is logged).
int32_t jp_parse(const char *text, jp_expr &out) noexcept;

// The expression as path text that parses back to the same tree.
std::string jp_expr_text(const jp_expr &e);
