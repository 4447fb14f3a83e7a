// Files opened by a name a client gave, or by a name written in a file a client named (a
// project, a descriptor, a segment list): opened without blocking and judged by their kind on
// the opened descriptor before anything reads them. A FIFO at such a name would otherwise hold
// the connection's thread in open(2) or read(2) until someone writes it, past every deadline
// and every stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Room for the reason of a refusal (the path and what stands there).
constexpr size_t OS_PEER_FILE_WHY_SIZE = 4096 + 128;

// Largest file read whole for a client (a project, a descriptor): 128 members of the longest
// device string (8 KiB each) take 1 MiB, and twice that leaves room for comments and keys.
constexpr uint64_t OS_FILE_WHOLE_MAX = 2 * 1024 * 1024;

// While one lives on a thread, every local file that thread opens by name through the file
// layer (os_file_open, os_file_open_raw, os_file_open_disp, os_file_read_whole) is a client's
// and meets the judge. A connection's thread holds one for its life, so that no open made
// on a client's behalf, however deep, escapes it. Scopes nest.
class os_peer_files_scope {
  public:
    os_peer_files_scope() noexcept;
    ~os_peer_files_scope();
    os_peer_files_scope(const os_peer_files_scope &) = delete;
    os_peer_files_scope &operator=(const os_peer_files_scope &) = delete;
};

// True while an os_peer_files_scope lives on the calling thread.
bool os_peer_files_active() noexcept;

// The judge, on an opened descriptor: a regular file or a block device passes (its O_NONBLOCK
// is cleared, so that it reads as any file does) and 0 is returned. Anything else is refused:
// -1 with errno EISDIR for a directory and EOPNOTSUPP for the rest (a FIFO, a socket, a
// character device), and the reason, naming path, in why (when given) and in the thread's
// last refusal (os_peer_file_refusal).
int os_peer_file_judge(int fd, const char *path, char *why, size_t why_size) noexcept;

// open(2) of path for a client: flags (access mode, O_CREAT, O_EXCL, O_APPEND, O_TRUNC,
// O_SYNC) with O_NONBLOCK, O_NOCTTY and O_CLOEXEC added, so that neither a FIFO nor a terminal
// holds the open, then the judge. The descriptor, or -1 with errno set (and the reason as the
// judge gives it, or the system's error text, in why).
int os_peer_file_open(const char *path, int flags, mode_t mode, char *why,
                      size_t why_size) noexcept;

// For a name that another program opens itself (a run-time loaded image library): opened
// read-only as above, judged and closed. 0 when it passes or does not exist (the program's
// own open then reports that), else -1 with errno and why as os_peer_file_open gives them.
int os_peer_file_check(const char *path, char *why, size_t why_size) noexcept;

// The reason of the last refusal of the judge on this thread, or "" when the last open by the
// file layer on this thread was not refused by it.
const char *os_peer_file_refusal() noexcept;
// Forgets the last refusal (an open that is not judged starts with this).
void os_peer_file_refusal_clear() noexcept;
// The text of a failed open's errno eno: the judge's reason when it refused that open, else
// the system's text.
const char *os_file_open_error_text(int eno) noexcept;

// Reads the file at path whole into out, at most max bytes: refused (-1, errno EFBIG, the
// reason naming path and max in the thread's last refusal) when the opened file's size says
// more, or when more arrives while it is read (the file grew). Inside an os_peer_files_scope
// the file is opened and judged as os_peer_file_open does. 0, or -1 with errno set.
int os_file_read_whole(const char *path, uint64_t max, std::string &out) noexcept;
