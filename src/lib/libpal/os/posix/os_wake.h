// Waking a thread out of any system call it blocks in, once what it waits for has ended (its
// client's end, the deadline of its handshake, the stop).
//
// A thread marks the spans in which it may be woken (os_wake_span): a few stores of its own,
// no lock and no system call, so that a request can hold one. The "wake" thread looks at every
// span that has lasted a step; when the span's ask says its owner has ended, the thread is sent
// a signal of the service's own, installed without SA_RESTART, and is sent it again at every
// step while it is still inside the span: a blocking call (open of a FIFO, read of a pipe or of
// a file that never ends, poll) returns EINTR, and a library that retries on EINTR is asked
// again until it gives up or leaves. Retry loops ask os_eintr_retry, so that they give up once
// the span was told to end.
#pragma once

#include <cstdint>

// What ends the spans of one owner (a connection). Asked by the wake thread while the thread
// that holds the span is inside it (the span's end waits for an ask in progress), so ended
// reads only what another thread may read while the owner's thread blocks: atomics, fields set
// before the span began, the state of a socket.
struct os_wake_ask {
    bool (*ended)(uintptr_t user) noexcept;
    uintptr_t user;
};

// A span is first asked once it has lasted a step; a thread still inside a span that has ended
// is signalled again every step.
constexpr int32_t OS_WAKE_STEP_MS = 100;

// For its life, the calling thread may be woken as ask says (nullptr: the span of the enclosing
// one, if any, goes on). Spans nest; the innermost ask is the one asked.
class os_wake_span {
  public:
    explicit os_wake_span(const os_wake_ask *ask) noexcept;
    ~os_wake_span();
    os_wake_span(const os_wake_span &) = delete;
    os_wake_span &operator=(const os_wake_span &) = delete;

  private:
    const os_wake_ask *saved_;
    bool held_;
};

// True once the calling thread's span was told to end (false outside a span).
bool os_wake_ended() noexcept;

// For a call that failed with eno: true when it was interrupted (EINTR) and may be made again,
// that is, the calling thread's span was not told to end.
bool os_eintr_retry(int eno) noexcept;
