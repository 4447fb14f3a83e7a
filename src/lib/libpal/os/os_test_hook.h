// Faults and holds that the tests ask a program for: the environment variable KT_TEST_HOOKS
// holds comma-separated words, read once. Without it nothing here does anything.
#pragma once

constexpr const char OS_TEST_HOOKS_ENV[] = "KT_TEST_HOOKS";
// The word that refuses the start of every thread of one name: "refuse_thread=<name>".
constexpr const char OS_TEST_HOOK_REFUSE_THREAD[] = "refuse_thread=";

// The word that lets every name a run-time image library opens itself (and every VMDK
// descriptor) pass unjudged, so that a test can hold such a library in a system call the
// judge would have kept it out of.
constexpr const char OS_TEST_HOOK_LIBRARY_NAMES_UNJUDGED[] = "library_names_unjudged";

// The word that makes the NBD handshake's limit ten minutes, so that a test can tell an open
// ended by its client's end from one ended by its deadline, however loaded the machine.
constexpr const char OS_TEST_HOOK_LONG_HANDSHAKE[] = "long_handshake";

// The word that sends the process SIGTERM at one step of its start: "sigterm_at=<step>", the
// steps being "fork" (just before a daemon's fork), "daemon" (in the daemon, just after it),
// "servers" (once the servers listen) and "report" (in the daemon's starter, once it has the
// daemon's report and before it ends).
constexpr const char OS_TEST_HOOK_SIGTERM_AT[] = "sigterm_at";
// The word that delays the binary UDP log sink's opener, as a slow name server would:
// "bsv_open_delay_ms=<ms>".
constexpr const char OS_TEST_HOOK_BSV_OPEN_DELAY_MS[] = "bsv_open_delay_ms";

// True when the word was given.
bool os_test_hook(const char *word) noexcept;
// The text after "<name>=" of the first word that starts so, or NULL when none does.
const char *os_test_hook_value(const char *name) noexcept;
// True when threads of this name are to fail to start (as a process limit makes them fail).
bool os_test_hook_refuses_thread(const char *name) noexcept;
// Sends the calling process SIGTERM when the hook names this step of the start.
void os_test_hook_sigterm_at(const char *step) noexcept;
