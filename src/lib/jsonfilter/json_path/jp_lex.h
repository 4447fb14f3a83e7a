// Tokens of the JSON path language and the lexer that cuts a path text into them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Token ids.
enum jp_tok : int32_t {
    JP_TOK_BLANK = 0, // skipped
    JP_TOK_AND = 1,   // &&
    JP_TOK_OR = 2,    // ||
    JP_TOK_COMMA = 3,
    JP_TOK_EQ = 4,
    JP_TOK_NE = 5,
    JP_TOK_GT = 6,
    JP_TOK_GE = 7,
    JP_TOK_LT = 8,
    JP_TOK_LE = 9,
    JP_TOK_MATCH = 10, // ~
    JP_TOK_NOT = 11,
    JP_TOK_LABEL = 12,
    JP_TOK_ROOT = 13, // $
    JP_TOK_THIS = 14, // @
    JP_TOK_DOT = 15,
    JP_TOK_WILD = 16,
    JP_TOK_LBRACKET = 17,
    JP_TOK_RBRACKET = 18,
    JP_TOK_BOOL = 19,
    JP_TOK_NUMBER = 20,
    JP_TOK_STRING = 21,
    JP_TOK_REGEX = 22,
    JP_TOK_LPAREN = 23,
    JP_TOK_RPAREN = 24,
};

// Error codes of the lexer and the parser.
enum : int32_t {
    JP_ERR_SYNTAX = -1,     // a token the grammar cannot take, or a missing one
    JP_ERR_NUMBER = -2,     // an unreadable number
    JP_ERR_LABEL_LONG = -3, // a label longer than JP_TEXT_MAX
    JP_ERR_CHAR = -4,       // a character no token starts with
    JP_ERR_QUOTE = -5,      // a missing closing quote or "/"
    JP_ERR_TEXT_LONG = -6,  // quoted text longer than JP_TEXT_MAX
    JP_ERR_DEPTH = -7,      // nesting deeper than JP_DEPTH_MAX
    JP_ERR_NOMEM = -8,
};

// Longest label or quoted text, in bytes.
constexpr size_t JP_TEXT_MAX = 127;

// Flags of a regular expression (POSIX regcomp flags).
int32_t jp_regex_default_flags() noexcept;

struct jp_token {
    jp_tok id;
    std::string text; // label, string or pattern text; the operator itself otherwise
    int64_t num;      // number value; 1 or 0 for a boolean
    int32_t reflags;  // regcomp flags of a regular expression
};

// Cuts the whole path into tokens (blanks dropped). 0, or a JP_ERR_ code.
int32_t jp_lex(const char *path, std::vector<jp_token> &out);
