// Portable status codes, their fixed messages, and the located error record.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t verr;

// Names of the status codes the code itself uses (their messages: verr_msg_table).
enum : verr {
    VERR_OK = 0,                  // Success.
    VERR_GENERAL_FAILURE = -1,    // General failure - DON'T USE THIS!!!.
    VERR_INVALID_PARAMETER = -2,  // Invalid parameter.
    VERR_INVALID_MAGIC = -3,      // Invalid magic or cookie.
    VERR_INVALID_HANDLE = -4,     // Invalid handle.
    VERR_INVALID_POINTER = -6,    // Invalid memory pointer.
    VERR_NO_MEMORY = -8,          // Memory allocation failed.
    VERR_NOT_IMPLEMENTED = -12,   // The request function is not implemented.
    VERR_CANCELLED = -14,         // The request was aborted.
    VERR_INVALID_FUNCTION = -36,  // Invalid function.
    VERR_NOT_SUPPORTED = -37,     // Not supported.
    VERR_ACCESS_DENIED = -38,     // Access denied.
    VERR_INTERRUPTED = -39,       // Call interrupted.
    VERR_TIMEOUT = -40,           // Timeout.
    VERR_BUFFER_OVERFLOW = -41,   // Buffer too small to save result.
    VERR_TOO_MUCH_DATA = -42,     // Data size overflow.
    VERR_MAX_PROCS_REACHED = -44, // Max process number reached.
    VERR_PROCESS_NOT_FOUND = -50, // The specified process was not found.
    VERR_TRY_AGAIN = -52,         // Retry the operation.
    VERR_NO_TRANSLATION = -58,    // Error while characters translation (unicode and so).
    VERR_CANCELLED_BY_OTHER =
        -70, // The operation was cancelled by the user (copy) or another thread (local ipc).
    VERR_FILE_NOT_FOUND = -102,      // File not found.
    VERR_PATH_NOT_FOUND = -103,      // Path not found.
    VERR_ALREADY_EXISTS = -105,      // The object in question already exists.
    VERR_TOO_MANY_OPEN_FILES = -106, // Too many open files.
    VERR_SEEK_ON_DEVICE = -109,      // Trying to seek on device.
    VERR_EOF = -110,                 // Reached the end of the file.
    VERR_WRITE_PROTECT = -113,       // Write protect error.
    VERR_SHARING_VIOLATION = -114,   // Sharing violation, file is being used by another process.
    VERR_FILE_LOCK_FAILED = -115,    // Unable to lock a region of a file.
    VERR_NOT_SAME_DEVICE = -119,     // Can't move file to another disk.
    VERR_FILENAME_TOO_LONG = -120,   // The filename or extension is too long.
    VERR_DIR_NOT_EMPTY = -125,       // Can't delete directory with files.
    VERR_IS_A_DIRECTORY = -127, // A non-directory operation was attempted on a directory object.
    VERR_FILE_TOO_BIG =
        -128, // Tried to grow a file beyond the limit imposed by the process or the filesystem.
    VERR_RESOURCE_BUSY = -138,           // Device or resource is busy.
    VERR_DISK_FULL = -152,               // Disk is full.
    VERR_TOO_MANY_SYMLINKS = -156,       // Too many symbolic links.
    VERR_INTERNAL_ERROR = -225,          // Internal error - this should never happen.
    VERR_DEV_IO_ERROR = -250,            // Device i/o error.
    VERR_IO_NOT_READY = -252,            // Device i/o: Not ready.
    VERR_IO_CRC_ERROR = -254,            // Device i/o: CRC error.
    VERR_IO_NO_SUCH_DEVICE = -258,       // Device i/o: No such device or address.
    VERR_BROKEN_PIPE = -301,             // Broken pipe.
    VERR_NO_DATA = -304,                 // No data in pipe.
    VERR_DEADLOCK = -365,                // Deadlock detected.
    VERR_NET_IN_PROGRESS = -436,         // Operation in progress.
    VERR_NET_ALREADY_IN_PROGRESS = -437, // Operation already in progress.
    VERR_NET_NOT_SOCKET = -438, // Attempted socket operation with a non-socket handle. (This
                                // includes closed handles.).
    VERR_NET_DEST_ADDRESS_REQUIRED = -439,         // Destination address required.
    VERR_NET_MSG_SIZE = -440,                      // Message too long.
    VERR_NET_PROTOCOL_TYPE = -441,                 // Protocol wrong type for socket.
    VERR_NET_PROTOCOL_NOT_AVAILABLE = -442,        // Protocol not available.
    VERR_NET_PROTOCOL_NOT_SUPPORTED = -443,        // Protocol not supported.
    VERR_NET_SOCKET_TYPE_NOT_SUPPORTED = -444,     // Socket type not supported.
    VERR_NET_OPERATION_NOT_SUPPORTED = -445,       // Operation not supported.
    VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED = -446, // Protocol family not supported.
    VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED =
        -447,                                 // Address family not supported by protocol family.
    VERR_NET_ADDRESS_IN_USE = -448,           // Address already in use.
    VERR_NET_ADDRESS_NOT_AVAILABLE = -449,    // Can't assign requested address.
    VERR_NET_DOWN = -450,                     // Network is down.
    VERR_NET_UNREACHABLE = -451,              // Network is unreachable.
    VERR_NET_CONNECTION_RESET = -452,         // Network dropped connection on reset.
    VERR_NET_CONNECTION_ABORTED = -453,       // Software caused connection abort.
    VERR_NET_CONNECTION_RESET_BY_PEER = -454, // Connection reset by peer.
    VERR_NET_NO_BUFFER_SPACE = -455,          // No buffer space available.
    VERR_NET_ALREADY_CONNECTED = -456,        // Socket is already connected.
    VERR_NET_NOT_CONNECTED = -457,            // Socket is not connected.
    VERR_NET_SHUTDOWN = -458,                 // Can't send after socket shutdown.
    VERR_NET_TOO_MANY_REFERENCES = -459,      // Too many references: can't splice.
    VERR_NET_CONNECTION_REFUSED = -461,       // Connection refused.
    VERR_NET_HOST_DOWN = -464,                // Host is down.
    VERR_NET_HOST_UNREACHABLE = -465,         // No route to host.
    VERR_NET_PROTOCOL_ERROR = -466,           // Protocol error.
    VERR_BAD_EXE_FORMAT = -608,               // Bad executable or dir.
};

// Caller-owned error record, normally the last argument of an operation (errp).
struct verr_info {
    const char *file; // constant source path of the place that filled the record
    const char *func; // constant function name of that place
    int32_t line;
    int32_t code;   // the verr
    char msg[4096]; // empty: the record has no text of its own
};

// One row of an id-to-text table. value is a text, or for some tables an operation table.
struct id_str {
    int32_t id;
    const void *value;
};

const char *verr2str(verr code) noexcept;

// errno <-> status code.
verr os_verr_get(int eno) noexcept;
int verr_2_posix(verr code) noexcept;
int os_verr_2_posix(verr code) noexcept; // plain wrapper of verr_2_posix
void os_verr_set(verr code) noexcept;

// Texts of the operating system's errors.
const char *os_errno_str() noexcept;
const char *os_last_error_str() noexcept;
const char *os_get_last_error_str() noexcept;
const char *os_errno_msg(int eno) noexcept;
char *os_errno_cstr(int eno, char *buf, size_t len) noexcept;
void os_last_error_clear() noexcept;
void os_last_error_hook() noexcept;

// Error record. Every call accepts a NULL record and then does nothing.
void verr_info_set(verr_info *errp, const char *file, int line, const char *func, verr code,
                   const char *fmt, ...) noexcept __attribute__((format(printf, 6, 7)));
void verr_info_set2(verr_info *errp, const char *file, int line, const char *func, verr code,
                    const char *suffix, const char *fmt, ...) noexcept
    __attribute__((format(printf, 7, 8)));
const char *verr_info_str(const verr_info *errp) noexcept;
void verr_info_copy(verr_info *dst, const verr_info *src) noexcept;
void verr_info_clear(verr_info *errp) noexcept;

// Fills errp with the calling place. Outside text goes through "%s", never as the format.
#define VERR_SET(errp, code, ...)                                                                  \
    verr_info_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)

// Id-to-text tables.
int id_str_table_sort(id_str *table, size_t n) noexcept;
const char *id_str_get(int32_t id, const id_str *table, size_t n) noexcept;
const char *id_str_get_sorted(int32_t id, const id_str *table, size_t n) noexcept;
int id_str_set(int32_t id, id_str *table, size_t n, const void *value) noexcept;
int32_t id_str_find_id(const char *text, const id_str *table, size_t n) noexcept;
int32_t id_str_find_ptr(const void *value, const id_str *table, size_t n) noexcept;
