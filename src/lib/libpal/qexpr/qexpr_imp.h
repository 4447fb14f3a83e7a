// Internals shared by the rule set, its parser and its operators.
#pragma once

#include "libpal/qexpr/qexpr.h"

// Fills the value's number, hexadecimal pattern and regular expressions; false without memory.
bool qexpr_rule_prepare(qexpr_rule *r) noexcept;
void qexpr_rule_unprepare(qexpr_rule *r) noexcept;
bool qexpr_text_op(const qexpr_rule *r, const char *left, int32_t code) noexcept;
bool qexpr_num_op(const qexpr_rule *r, const qexpr_value *left, const char *left_text,
                  int32_t code) noexcept;
