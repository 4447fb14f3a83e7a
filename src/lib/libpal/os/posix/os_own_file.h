// Opening a file the service writes at a name the operator gave (its log, its pcap log, its
// event file) only when what is at that name is the service's own file.
#pragma once

#include <cstddef>

// Room for the reason of a refusal (os_own_file_open's why).
constexpr size_t OS_OWN_FILE_WHY_SIZE = 192;
// Mode of a file os_own_file_open makes: readable by the service's user only.
constexpr unsigned OS_OWN_FILE_MODE = 0600;

// open(2) of path with flags (the access mode, O_APPEND, O_TRUNC, O_CREAT) that takes the file
// only when it is the service's own: a regular file, owned by the effective user, with one link,
// as fstat says of the opened descriptor. Anyone who can write the folder could otherwise have
// the service write into a file of theirs (which they read and rewrite), into a FIFO they read,
// or through a hard link into another file. A symbolic link at the name is never followed, a
// FIFO never holds the open, O_TRUNC cuts the file only once it is known to be the service's,
// and O_CREAT makes a missing file only exclusively (mode OS_OWN_FILE_MODE), so that nobody
// slips one in between the look and the make. The descriptor (close-on-exec), or -1 with errno
// set and, when why is given, a short reason there ("a FIFO, not a regular file", "owned by user
// 65534, not by this service's user 0", "2 links to it", or the system's error text).
int os_own_file_open(const char *path, int flags, char *why, size_t why_size) noexcept;
