// The service's own files at names the operator gave: checked on the opened descriptor.

#include "libpal/os/posix/os_own_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens that find the name taken between the look and the exclusive make (a file made and
// removed again and again by someone racing the open) before the open gives up.
constexpr int OWN_FILE_OPEN_TRIES = 16;
constexpr int OWN_FILE_BASE_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "something else";
}

// The reason an open of path failed with eno: what is at the name when it is not a file.
void open_failed(const char *path, int eno, char *why, size_t size) {
    struct stat st {};
    if (eno != ENOENT && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        if (why && size) snprintf(why, size, "%s, not a regular file", kind_of(st.st_mode));
    } else if (why && size) {
        snprintf(why, size, "%s", strerror(eno));
    }
    errno = eno;
}

// True when the opened descriptor is the service's own file; else the reason in why.
bool is_own(int fd, char *why, size_t size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        if (why && size) snprintf(why, size, "%s", strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why && size) snprintf(why, size, "%s, not a regular file", kind_of(st.st_mode));
        return false;
    }
    if (st.st_uid != geteuid()) {
        if (why && size)
            snprintf(why, size, "owned by user %lu, not by this service's user %lu",
                     (unsigned long)st.st_uid, (unsigned long)geteuid());
        return false;
    }
    if (st.st_nlink != 1) {
        if (why && size)
            snprintf(why, size, "%lu links to it (another name reaches the same file)",
                     (unsigned long)st.st_nlink);
        return false;
    }
    return true;
}

} // namespace

int os_own_file_open(const char *path, int flags, char *why, size_t why_size) noexcept {
    if (why && why_size) why[0] = '\0';
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const bool create = flags & O_CREAT;
    const bool trunc = flags & O_TRUNC;
    const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | OWN_FILE_BASE_FLAGS;
    for (int tries = 0; tries < OWN_FILE_OPEN_TRIES; tries++) {
        int fd = open(path, base);
        if (fd < 0 && errno == ENOENT && create) {
            fd = open(path, base | O_CREAT | O_EXCL, (mode_t)OS_OWN_FILE_MODE);
            // Made by someone else since the look: look at what is there now.
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) {
            open_failed(path, errno, why, why_size);
            return -1;
        }
        if (!is_own(fd, why, why_size)) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        if (trunc && ftruncate(fd, 0) != 0) {
            int eno = errno;
            close(fd);
            open_failed(path, eno, why, why_size);
            return -1;
        }
        return fd;
    }
    if (why && why_size) snprintf(why, why_size, "%s", "the name changed under every open");
    errno = EAGAIN;
    return -1;
}
