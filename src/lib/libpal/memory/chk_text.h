#pragma once

#include "libpal/os/pl_assert.h"

// Soft check whose logged condition text is given verbatim, under the caller's log tag; the
// buffer files report the condition in their own historical spelling rather than the C text.
#define PAL_CHK_TEXT(tag, cond, text, fail)                                                        \
    do {                                                                                           \
        if (__builtin_expect(!(cond), 0)) {                                                        \
            log2_print(nullptr, 3, tag, __FILE__, __LINE__, __func__,                              \
                       "expr[%s]: chk_assert failed\n", text);                                     \
            pl_dump_stack();                                                                       \
            return fail;                                                                           \
        }                                                                                          \
    } while (0)
