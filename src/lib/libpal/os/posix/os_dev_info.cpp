// Disk descriptions and properties read from /sys/class/block, or from a command run without
// a shell.

#include "libpal/basic/nothrow.h"
#include "libpal/os/posix/os_dev_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

// Strips the same six whitespace characters from both ends; a string of nothing but whitespace
// becomes "".
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// First line of a /sys attribute, trimmed; "" when it cannot be read.
std::string read_attr(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    return trim(line);
}

std::string base_name(const std::string &p) {
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// /sys/class/block/<disk> of a block device; a partition is described by its disk.
std::string sys_block_dir(const char *device) {
    // stat follows a symbolic link to the device node, so a link name works too; anything that is
    // not a block device gives "".
    struct stat st;
    if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    // The major:minor entry under /sys/dev/block is a link into the device tree, and realpath
    // turns it into the disk's or the partition's own directory.
    std::string link = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev));
    char *rp = realpath(link.c_str(), nullptr);
    if (!rp) return "";
    std::string dir(rp);
    free(rp);
    // A partition's directory holds a "partition" file and lies inside its disk's directory, so
    // cutting the last component turns ".../sda/sda1" into ".../sda".
    if (access((dir + "/partition").c_str(), F_OK) == 0) {
        size_t s = dir.find_last_of('/');
        if (s == std::string::npos) return "";
        dir.resize(s);
    }
    return "/sys/class/block/" + base_name(dir);
}

} // namespace

int32_t os_dev_get_desc(char *out, size_t size, const char *device) noexcept {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!device) return 0;
    if (!strcmp(device, "/dev/mem") || !strcmp(device, "/dev/pmem") ||
        !strcmp(device, "/dev/ram")) {
        str_safecopy2(out, size, "PhysicalMemory");
        return 0;
    }
    // Read from /sys rather than from a command: the name never reaches a command line.
    auto describe = [&] {
        std::string dir = sys_block_dir(device);
        if (dir.empty()) return;
        // The model comes from the device directory; the serial comes from device/serial, else
        // from the block directory's own serial attribute.
        std::string descr = read_attr(dir + "/device/model");
        std::string ident = read_attr(dir + "/device/serial");
        if (ident.empty()) ident = read_attr(dir + "/serial");
        // The serial is cut to 63 characters before it is appended.
        char id[64];
        str_safecopy2(id, sizeof id, ident.c_str());
        str_safecopy2(out, size, descr.c_str());
        // "|serial" is added only when a serial was read: a disk without one gives just its model,
        // and a disk with neither gives "".
        if (id[0]) {
            size_t n = strlen(out);
            snprintf(out + n, size - n, "|%s", id);
        }
    };
    // An exception inside the lambda, such as a failed string allocation, leaves out empty rather
    // than half written.
    if (!nothrow_run(describe)) out[0] = 0;
    return 0;
}

int32_t get_popen_val(const char *key, const char *cmd, char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!key || !cmd) return -1;
    char *text = nullptr;
    // Words of the command as arguments: nothing in it is interpreted by a shell.
    if (os_system_read_argv(cmd, 0, &text, nullptr) < 0 && !text) return -1;
    int32_t rc = -1;
    auto find_key = [&] {
        std::string all = text ? text : "";
        size_t pos = 0;
        // Using <= lets a final line with no newline be checked; an empty output is one empty
        // line.
        while (pos <= all.size()) {
            size_t nl = all.find('\n', pos);
            std::string line =
                all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            // The first '#' splits a line: "  /dev/sda1 # dev" with key "dev" gives "/dev/sda1".
            // The first matching line wins.
            size_t hash = line.find('#');
            if (hash != std::string::npos && trim(line.substr(hash + 1)) == key) {
                str_safecopy2(out, size, trim(line.substr(0, hash)).c_str());
                rc = 0;
                break;
            }
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    };
    // text is freed whether or not the search threw.
    if (!nothrow_run(find_key)) rc = -1;
    os_free(text);
    return rc;
}

int32_t os_dev_get_prop(const char *device, const char *key, char *out, size_t size) noexcept {
    return 0;
}
