// Hard and soft assertions.
#pragma once

#include "liblog/log2.h"

// Stops the process at once through the crash path (signal handler, panic record).
[[noreturn]] void pl_assert_crash() noexcept;
// Logs a backtrace text when the platform can give one; this one gives none.
void pl_dump_stack() noexcept;

// Hard assertion: guards programming errors, never input.
#define pl_assert(expr)                                                                            \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            log2_print(nullptr, 3, "pal", __FILE__, __LINE__, __func__,                            \
                       "expr[%s]: assert failed\n", #expr);                                        \
            pl_assert_crash();                                                                     \
        }                                                                                          \
    } while (0)

// Soft check: logs, asks for a stack dump and returns the function's failure value.
#define chk_assert(expr, fail_value)                                                               \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            log2_print(nullptr, 3, "pal", __FILE__, __LINE__, __func__,                            \
                       "expr[%s]: chk_assert failed\n", #expr);                                    \
            pl_dump_stack();                                                                       \
            return fail_value;                                                                     \
        }                                                                                          \
    } while (0)

#define chk_assert_void(expr)                                                                      \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            log2_print(nullptr, 3, "pal", __FILE__, __LINE__, __func__,                            \
                       "expr[%s]: chk_assert failed\n", #expr);                                    \
            pl_dump_stack();                                                                       \
            return;                                                                                \
        }                                                                                          \
    } while (0)
