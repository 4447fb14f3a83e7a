// Faults and holds that the tests ask a program for: the environment variable KT_TEST_HOOKS
// holds comma-separated words, read once. Without it nothing here does anything.
#pragma once

constexpr const char OS_TEST_HOOKS_ENV[] = "KT_TEST_HOOKS";
// The word that refuses the start of every thread of one name: "refuse_thread=<name>".
constexpr const char OS_TEST_HOOK_REFUSE_THREAD[] = "refuse_thread=";

// True when the word was given.
bool os_test_hook(const char *word) noexcept;
// The text after "<name>=" of the first word that starts so, or NULL when none does.
const char *os_test_hook_value(const char *name) noexcept;
// True when threads of this name are to fail to start (as a process limit makes them fail).
bool os_test_hook_refuses_thread(const char *name) noexcept;
