// Block devices on Linux: names listed from /sys/class/block, the mount table read from
// /proc/self/mountinfo, and a device's size and sector size asked of the opened device.

#include "libpal/os/posix/os_blk_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <linux/fs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/posix/os_dev_info.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

// Used when BLKSSZGET fails or reports a sector size of zero or below.
constexpr uint32_t kDefaultSector = 512;

// mountinfo writes space, tab, newline and backslash as three octal digits.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() + 1 &&
            std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // The three octal digits form one byte: "\040" gives (0<<6)|(4<<3)|0 = 32, a space, so
            // "a\040b" becomes "a b". Any other backslash is copied as it is.
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) |
                                     (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool safe_name(const std::string &s) {
    return s.find(']') == std::string::npos && s.find('\n') == std::string::npos;
}

} // namespace

int32_t os_mount_walk(const char *mountinfo, int32_t (*fn)(const os_mount_entry *, void *),
                      void *user) noexcept {
    if (!mountinfo || !fn) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::ifstream in(mountinfo);
        if (!in) {
            if (!errno) errno = ENOENT;
            return -1;
        }
        // One entry is reused for every line and kept on the heap, since it holds 8256 bytes of
        // text. fn sees its contents only until the next call.
        auto m = std::make_unique<os_mount_entry>();
        int32_t n = 0;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::vector<std::string> f;
            for (std::string w; ls >> w;)
                f.push_back(w);
            // Example: "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw" gives dir "/mnt2", type
            // "ext3" and source "/dev/root". Lines with fewer than five fields, or without two
            // fields after "-", are skipped and not counted.
            auto dash = std::find(f.begin(), f.end(), "-");
            if (f.size() < 5 || dash == f.end() || f.end() - dash < 3) continue;
            str_safecopy2(m->dir, sizeof m->dir, unescape(f[4]).c_str());
            str_safecopy2(m->type, sizeof m->type, unescape(dash[1]).c_str());
            str_safecopy2(m->source, sizeof m->source, unescape(dash[2]).c_str());
            // The count includes the entry on which fn stops the walk.
            n++;
            if (fn(m.get(), user)) break;
        }
        return n;
    } catch (const std::exception &) {
        errno = ENOMEM;
        return -1;
    }
}

int32_t os_blk_class_names(const char *class_dir, str_vector *out) noexcept {
    if (!class_dir || !out) {
        errno = EINVAL;
        return -1;
    }
    DIR *d = opendir(class_dir);
    if (!d) return -1;
    // Names are gathered and sorted before any is appended, so out gets nothing when reading fails
    // partway.
    std::vector<std::string> names;
    try {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || !safe_name(n)) continue;
            // Example: the kernel name "cciss!c0d0" becomes "/dev/cciss/c0d0".
            std::replace(n.begin(), n.end(), '!', '/');
            names.push_back("/dev/" + n);
        }
    } catch (const std::exception &) {
        closedir(d);
        errno = ENOMEM;
        return -1;
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        str_vector_push_back(out, n.c_str());
    return static_cast<int32_t>(names.size());
}

int32_t os_blk_rdev(const char *path, uint64_t *rdev) noexcept {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOTBLK;
        return -1;
    }
    if (rdev) *rdev = st.st_rdev;
    return 0;
}

int32_t os_blk_dev_query(const char *path, os_blk_dev_info *out) noexcept {
    if (!path || !out) {
        errno = EINVAL;
        return -1;
    }
    // out is zeroed first, so a failure leaves no stale size, rdev or description in it.
    memset(out, 0, sizeof *out);
    // The path is checked with stat first, so a file that is not block-special is never opened.
    if (os_blk_rdev(path, nullptr) != 0) return -1;
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The path may have been replaced between the two looks: only the opened file counts.
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        close(fd);
        errno = ENOTBLK;
        return -1;
    }
    uint64_t size = 0;
    int sector = 0;
    // A failing size ioctl gives size 0 instead of failing the whole query.
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    if (ioctl(fd, BLKSSZGET, &sector) != 0 || sector <= 0) sector = kDefaultSector;
    close(fd);
    out->size = size;
    out->sector_size = static_cast<uint32_t>(sector);
    // rdev comes from fstat of the opened descriptor, not from the earlier lookup by path.
    out->rdev = st.st_rdev;
    os_dev_get_desc(out->desc, sizeof out->desc, path);
    return 0;
}
