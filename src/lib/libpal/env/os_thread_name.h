// Process-wide registry from thread id to a readable thread label.
#pragma once

#include <cstddef>
#include <cstdint>

int os_thread_name_init() noexcept;
// Registers "name_XXXX" for the calling thread and hands it to the OS (except on the main thread).
int os_thread_name_set(const char *name) noexcept;
// "label_tid", or the bare decimal tid when the thread has no label.
char *os_thread_name_get(char *buf, size_t len) noexcept;
int os_thread_name_del() noexcept;
void os_thread_name_exit() noexcept;

// What the calling thread waits on (a step of a stop, a command it runs), for the report of the
// threads still running when a stop passes its bound; NULL clears it. The text is copied.
void os_thread_note_set(const char *what) noexcept;
// The calling thread's note as a new text (os_free), NULL when it has none.
char *os_thread_note_get() noexcept;
// Calls fn for each registered thread with its label ("" for none), its id and its note (""
// for none), under the registry's lock, with no allocation: a process that ends because a thread
// is stuck still says what each thread waits on. The lock is tried for at most wait_ms, since a
// stuck thread may hold it; false when it could not be had.
typedef void (*os_thread_each_fn)(const char *label, uint32_t tid, const char *note, void *user);
bool os_thread_name_each(os_thread_each_fn fn, void *user, int32_t wait_ms) noexcept;

// The calling thread's note for the scope's span; the one it had before is put back at its end.
class os_thread_note {
  public:
    explicit os_thread_note(const char *what) noexcept;
    ~os_thread_note();
    os_thread_note(const os_thread_note &) = delete;
    os_thread_note &operator=(const os_thread_note &) = delete;

  private:
    char *prev_;
};
