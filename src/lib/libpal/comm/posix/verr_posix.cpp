// Fixed mappings between errno and the portable status codes, and errno texts.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libpal/comm/verr.h"
#include "liblog/log2.h"

namespace {

// Which way a row of the table is read: most pairs both ways; where several numbers of one
// side share a number of the other, the extra ones only towards it.
enum class errno_way : uint8_t { both, from_errno, to_errno };

// One errno/status pair; way says whether os_verr_get, verr_2_posix or both may use the row.
struct errno_row {
    int eno;
    verr code;
    errno_way way;
};

// Short aliases keep each table row on one line.
constexpr errno_way BOTH = errno_way::both;
constexpr errno_way FROM_ERRNO = errno_way::from_errno;
constexpr errno_way TO_ERRNO = errno_way::to_errno;

// The one table between errno and the portable codes; each direction takes its first row.
constexpr errno_row ERRNO_TABLE[] = {
    {0, 0, BOTH},
    {EPERM, VERR_ACCESS_DENIED, BOTH},
    {EACCES, VERR_ACCESS_DENIED, FROM_ERRNO},
    {EPERM, VERR_GENERAL_FAILURE, TO_ERRNO},
    {EPERM, VERR_INTERNAL_ERROR, TO_ERRNO}, // no "programming error" errno here
    {ENOENT, VERR_FILE_NOT_FOUND, BOTH},
    {ENODEV, VERR_FILE_NOT_FOUND, FROM_ERRNO},
    {ESRCH, VERR_PROCESS_NOT_FOUND, BOTH},
    {ECHILD, VERR_PROCESS_NOT_FOUND, FROM_ERRNO},
    {EINTR, VERR_INTERRUPTED, BOTH},
    {EIO, VERR_DEV_IO_ERROR, BOTH},
    {ENXIO, VERR_IO_NO_SUCH_DEVICE, BOTH},
    {ENXIO, VERR_IO_NOT_READY, TO_ERRNO},
    {E2BIG, VERR_TOO_MUCH_DATA, BOTH},
    {EOVERFLOW, VERR_TOO_MUCH_DATA, FROM_ERRNO},
    {ENOEXEC, VERR_BAD_EXE_FORMAT, BOTH},
    {EBADF, VERR_INVALID_HANDLE, BOTH},
    {EDEADLK, VERR_DEADLOCK, BOTH},
    {ENOMEM, VERR_NO_MEMORY, BOTH},
    {EFAULT, VERR_INVALID_POINTER, BOTH},
    {EBUSY, VERR_RESOURCE_BUSY, BOTH},
    {EEXIST, VERR_ALREADY_EXISTS, BOTH},
    {EXDEV, VERR_NOT_SAME_DEVICE, BOTH},
    {ENOTDIR, VERR_PATH_NOT_FOUND, BOTH},
    {EISDIR, VERR_IS_A_DIRECTORY, BOTH},
    {EINVAL, VERR_INVALID_PARAMETER, BOTH},
    {EDOM, VERR_INVALID_PARAMETER, FROM_ERRNO},
    {ERANGE, VERR_INVALID_PARAMETER, FROM_ERRNO},
    {EMFILE, VERR_TOO_MANY_OPEN_FILES, BOTH},
    {ENFILE, VERR_TOO_MANY_OPEN_FILES, FROM_ERRNO},
    {ENOTTY, VERR_INVALID_FUNCTION, BOTH},
    {ETXTBSY, VERR_SHARING_VIOLATION, BOTH},
    {EFBIG, VERR_FILE_TOO_BIG, BOTH},
    {ENOSPC, VERR_DISK_FULL, BOTH},
    {EDQUOT, VERR_DISK_FULL, FROM_ERRNO},
    {ESPIPE, VERR_SEEK_ON_DEVICE, BOTH},
    {EROFS, VERR_WRITE_PROTECT, BOTH},
    {EPIPE, VERR_BROKEN_PIPE, BOTH},
    {EAGAIN, VERR_TRY_AGAIN, BOTH},             // EWOULDBLOCK is the same number here
    {EAGAIN, VERR_MAX_PROCS_REACHED, TO_ERRNO}, // no process-limit error; fork reports EAGAIN
    {EINPROGRESS, VERR_NET_IN_PROGRESS, BOTH},
    {EALREADY, VERR_NET_ALREADY_IN_PROGRESS, BOTH},
    {ENOTSOCK, VERR_NET_NOT_SOCKET, BOTH},
    {EDESTADDRREQ, VERR_NET_DEST_ADDRESS_REQUIRED, BOTH},
    {EMSGSIZE, VERR_NET_MSG_SIZE, BOTH},
    {EPROTOTYPE, VERR_NET_PROTOCOL_TYPE, BOTH},
    {ENOPROTOOPT, VERR_NET_PROTOCOL_NOT_AVAILABLE, BOTH},
    {EPROTONOSUPPORT, VERR_NET_PROTOCOL_NOT_SUPPORTED, BOTH},
    {ESOCKTNOSUPPORT, VERR_NET_SOCKET_TYPE_NOT_SUPPORTED, BOTH},
    {EOPNOTSUPP, VERR_NOT_SUPPORTED, BOTH}, // ENOTSUP is the same number here
    {EOPNOTSUPP, VERR_NET_OPERATION_NOT_SUPPORTED, TO_ERRNO},
    {EPFNOSUPPORT, VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED, BOTH},
    {EAFNOSUPPORT, VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED, BOTH},
    {EADDRINUSE, VERR_NET_ADDRESS_IN_USE, BOTH},
    {EADDRNOTAVAIL, VERR_NET_ADDRESS_NOT_AVAILABLE, BOTH},
    {ENETDOWN, VERR_NET_DOWN, BOTH},
    {ENETUNREACH, VERR_NET_UNREACHABLE, BOTH},
    {ENETRESET, VERR_NET_CONNECTION_RESET, BOTH},
    {ECONNABORTED, VERR_NET_CONNECTION_ABORTED, BOTH},
    {ECONNRESET, VERR_NET_CONNECTION_RESET_BY_PEER, BOTH},
    {ENOBUFS, VERR_NET_NO_BUFFER_SPACE, BOTH},
    {EISCONN, VERR_NET_ALREADY_CONNECTED, BOTH},
    {ENOTCONN, VERR_NET_NOT_CONNECTED, BOTH},
    {ESHUTDOWN, VERR_NET_SHUTDOWN, BOTH},
    {ETOOMANYREFS, VERR_NET_TOO_MANY_REFERENCES, BOTH},
    {ETIMEDOUT, VERR_TIMEOUT, BOTH},
    {ECONNREFUSED, VERR_NET_CONNECTION_REFUSED, BOTH},
    {EHOSTDOWN, VERR_NET_HOST_DOWN, BOTH},
    {EHOSTUNREACH, VERR_NET_HOST_UNREACHABLE, BOTH},
    {EPROTO, VERR_NET_PROTOCOL_ERROR, BOTH},
    {ELOOP, VERR_TOO_MANY_SYMLINKS, BOTH},
    {ENAMETOOLONG, VERR_FILENAME_TOO_LONG, BOTH},
    {ENOTEMPTY, VERR_DIR_NOT_EMPTY, BOTH},
    {ENOLCK, VERR_FILE_LOCK_FAILED, BOTH},
    {ENOSYS, VERR_NOT_IMPLEMENTED, BOTH},
    {ECANCELED, VERR_CANCELLED, BOTH},
    {ECANCELED, VERR_CANCELLED_BY_OTHER, TO_ERRNO},
    {EILSEQ, VERR_NO_TRANSLATION, BOTH},
    {ENODATA, VERR_NO_DATA, FROM_ERRNO}, // the missing-attribute error of this platform
};

} // namespace

verr os_verr_get(int eno) noexcept {
    // The first row with this errno that isn't TO_ERRNO wins, so row order decides. Example: EPERM
    // gives VERR_ACCESS_DENIED from its first row, EACCES gives the same through its FROM_ERRNO
    // row, and 0 gives 0.
    for (const errno_row &r : ERRNO_TABLE)
        if (r.eno == eno && r.way != TO_ERRNO) return r.code;
    // Unknown numbers are logged as a warning and become VERR_GENERAL_FAILURE.
    log2_print(nullptr, LOG2_WARN, "pal", __FILE__, __LINE__, __func__, "unkown eno=%d\n", eno);
    return VERR_GENERAL_FAILURE;
}

int verr_2_posix(verr code) noexcept {
    // The first row with this code that isn't FROM_ERRNO wins. Example: VERR_GENERAL_FAILURE gives
    // EPERM and VERR_NET_OPERATION_NOT_SUPPORTED gives EOPNOTSUPP through TO_ERRNO rows. A
    // TO_ERRNO code does not come back unchanged: VERR_IO_NOT_READY goes to ENXIO, which
    // os_verr_get turns into VERR_IO_NO_SUCH_DEVICE.
    for (const errno_row &r : ERRNO_TABLE)
        if (r.code == code && r.way != FROM_ERRNO) return r.eno;
    log2_print(nullptr, LOG2_WARN, "pal", __FILE__, __LINE__, __func__, "unkown verrno = %d\n",
               code);
    // Codes without a usable row are logged and become EPERM. Examples are VERR_INVALID_MAGIC, and
    // VERR_NO_DATA, whose only row is FROM_ERRNO.
    return EPERM;
}

int os_verr_2_posix(verr code) noexcept {
    return verr_2_posix(code);
}

void os_verr_set(verr code) noexcept {
    // Stores the mapped number in errno, where the errno-reading text functions below pick it up.
    errno = verr_2_posix(code);
}

const char *os_errno_msg(int eno) noexcept {
    // 0 gives the fixed text "ok"; other numbers give strerror's text, which a later strerror call
    // may overwrite.
    return eno == 0 ? "ok" : strerror(eno);
}
// These three read errno at the time of the call and return the same text as os_errno_msg.
const char *os_errno_str() noexcept {
    return os_errno_msg(errno);
}
const char *os_last_error_str() noexcept {
    return os_errno_msg(errno);
}
const char *os_get_last_error_str() noexcept {
    return os_errno_msg(errno);
}

char *os_errno_cstr(int eno, char *buf, size_t len) noexcept {
    // A NULL buffer or zero length returns buf unchanged, without writing to it.
    if (!buf || len == 0) return buf;
    buf[0] = 0;
    const char *t = eno == 0 ? "ok" : strerror(eno);
    // Leading spaces and tabs are skipped before copying; snprintf cuts the text to len - 1
    // characters.
    while (*t == ' ' || *t == '\t')
        t++;
    snprintf(buf, len, "%s", t);
    size_t n = strlen(buf);
    // Trailing spaces, tabs and newlines are removed from the copy.
    while (n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == '\t' || buf[n - 1] == '\n'))
        buf[--n] = 0;
    // When nothing is left, the number is written as unsigned in decimal and hex, e.g. -1 shows as
    // 4294967295 and 0xffffffff. With len 1 the result stays empty.
    if (n == 0) snprintf(buf, len, "unkown os_errno=%u (0x%x)", (unsigned)eno, (unsigned)eno);
    return buf;
}

// Both do nothing.
void os_last_error_clear() noexcept {}
void os_last_error_hook() noexcept {}
