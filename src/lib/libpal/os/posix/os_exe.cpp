// The executable's directory from /proc/self/exe, a change into it, and the path of a
// configuration file beside it.

#include "libpal/os/posix/os_exe.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

int32_t os_exe_get_dir(char *buf, uint32_t size) noexcept {
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    char path[4096];
    // One byte is kept back because readlink writes no terminator; a result of 0 bytes counts as
    // failure too.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        LOG2(LOG2_VERB | LOG2_ERRNO, "pal", "os_exe_get_name error:");
        return -1;
    }
    path[n] = 0;
    char *slash = strrchr(path, '/');
    // The slash stays so names can be appended directly: "/opt/app/bin/tool" gives
    // "/opt/app/bin/".
    if (slash) slash[1] = 0;
    // Any nonzero result from the copy fails the call.
    if (str_safecopy(buf, size, path) != 0) return -1;
    return 0;
}

int32_t os_chdir_exe_dir() noexcept {
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof dir) != 0) return -1;
    return os_chdir(dir);
}

char *os_get_conf_path(char out[4096], const char *name) noexcept {
    if (!out) return out;
    // Cleared first, so an empty string marks every failure after the null check.
    out[0] = 0;
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof dir) != 0) return out;
    std::string conf = std::string(dir) + "conf";
    struct stat st;
    // The conf subdirectory is used only when stat shows a directory; a plain file named conf is
    // passed over and the executable's directory is used.
    std::string base = (stat(conf.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? conf + "/" : dir;
    str_safecopy(out, 4096, (base + (name ? name : "")).c_str());
    return out;
}
