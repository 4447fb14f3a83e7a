// Hard and soft assertions.
//
// Each form logs "expr[<text>]: assert failed" (hard) or "expr[<text>]: chk_assert failed"
// (soft). The plain forms log the condition's source text; the _msg forms log the given text,
// for checks whose report must stay the same however the condition is written or formatted.
// The _tag forms log under the caller's tag instead of "pal".
#pragma once

#include "liblog/log2.h"

// Stops the process at once through the crash path (signal handler, panic record).
[[noreturn]] void pl_assert_crash() noexcept;
// Logs a backtrace text when the platform can give one; this one gives none.
void pl_dump_stack() noexcept;

// Logs a failed check's report; kind is "assert" or "chk_assert".
#define PL_ASSERT_REPORT(tag, kind, text)                                                          \
    log2_print(nullptr, LOG2_ERR, tag, __FILE__, __LINE__, __func__,                               \
               "expr[%s]: " kind " failed\n", text)

// Hard assertion: guards programming errors, never input.
#define pl_assert_tag_msg(tag, expr, text)                                                         \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            PL_ASSERT_REPORT(tag, "assert", text);                                                 \
            pl_assert_crash();                                                                     \
        }                                                                                          \
    } while (0)
#define pl_assert_msg(expr, text) pl_assert_tag_msg("pal", expr, text)
#define pl_assert(expr) pl_assert_msg(expr, #expr)

// Soft check: logs, asks for a stack dump and returns the function's failure value.
#define chk_assert_tag_msg(tag, expr, text, fail_value)                                            \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            chk_note_tag_msg(tag, text);                                                           \
            return fail_value;                                                                     \
        }                                                                                          \
    } while (0)
#define chk_assert_msg(expr, text, fail_value) chk_assert_tag_msg("pal", expr, text, fail_value)
#define chk_assert(expr, fail_value) chk_assert_msg(expr, #expr, fail_value)

#define chk_assert_msg_void(expr, text)                                                            \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            chk_note_msg(text);                                                                    \
            return;                                                                                \
        }                                                                                          \
    } while (0)
#define chk_assert_void(expr) chk_assert_msg_void(expr, #expr)

// The soft check's report without the return, for a caller that cleans up or goes on.
#define chk_note_tag_msg(tag, text)                                                                \
    do {                                                                                           \
        PL_ASSERT_REPORT(tag, "chk_assert", text);                                                 \
        pl_dump_stack();                                                                           \
    } while (0)
#define chk_note_msg(text) chk_note_tag_msg("pal", text)
