// Names handed to the image libraries, judged before the libraries open them.

#include "libblock/smif_judge.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "libpal/memory/byte_order.h"
#include "libpal/os/posix/os_peer_file.h"

namespace {

constexpr uint32_t SECTOR = 512;
// Header of a hosted sparse extent: its magic, and where its embedded descriptor lies.
constexpr char SPARSE_MAGIC[4] = {'K', 'D', 'M', 'V'};
constexpr size_t SPARSE_DESC_OFFSET_AT = 28; // u64 sector of the descriptor
constexpr size_t SPARSE_DESC_SIZE_AT = 36;   // u64 sectors of the descriptor
constexpr size_t SPARSE_HEADER_BYTES = 44;
constexpr int NO_MEMORY = -2;

int refused(const char *why, verr_info *errp) {
    int eno = errno;
    VERR_SET(errp, os_verr_get(eno), "%s", why[0] ? why : os_file_open_error_text(eno));
    errno = eno;
    return -1;
}

bool read_at(int fd, void *buf, size_t len, uint64_t off) {
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

// The descriptor text of the VMDK open on fd: embedded in a sparse extent, or the whole file.
// 0 with text filled (empty when there is none to read), or -1 with errno and the thread's
// refusal set.
int descriptor_of(int fd, const char *path, std::string &text) {
    char head[SPARSE_HEADER_BYTES] = {};
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n >= 4 && memcmp(head, SPARSE_MAGIC, 4) == 0) {
        if (n < static_cast<ssize_t>(sizeof head)) return 0;
        const uint64_t at = load_le64(head + SPARSE_DESC_OFFSET_AT);
        const uint64_t sectors = load_le64(head + SPARSE_DESC_SIZE_AT);
        if (at == 0 || sectors == 0 || sectors > OS_FILE_WHOLE_MAX / SECTOR) return 0;
        text.resize(size_t(sectors * SECTOR));
        if (!read_at(fd, text.data(), text.size(), at * SECTOR)) text.clear();
        return 0;
    }
    // A text descriptor is read whole by the library: it is held to the same bound here.
    return os_file_read_whole(path, OS_FILE_WHOLE_MAX, text);
}

// The file name of an extent line ("RW 2048 FLAT "name" 0"); "" for any other line.
std::string extent_name(const std::string &line) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    static const char *const ACCESS[] = {"RW ", "RDONLY ", "NOACCESS "};
    bool extent = false;
    for (const char *a : ACCESS)
        extent = extent || line.compare(b, strlen(a), a) == 0;
    if (!extent) return "";
    size_t q1 = line.find('"', b);
    size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (q2 == std::string::npos || q2 == q1 + 1) return "";
    return line.substr(q1 + 1, q2 - q1 - 1);
}

std::string dir_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? std::string(path, size_t(slash - path) + 1) : std::string();
}

// Judges every extent the descriptor text names. 0, or -1 with errp filled.
int judge_extents(const std::string &text, const char *path, verr_info *errp) {
    const std::string dir = dir_of(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string name = extent_name(text.substr(at, end - at));
        at = end + 1;
        if (name.empty()) continue;
        // As written (absolute, or from the current folder), beside the descriptor, and its
        // last part beside the descriptor: whichever the library opens is judged.
        const char *base = strrchr(name.c_str(), '/');
        const std::string tries[] = {name, dir + name, dir + (base ? base + 1 : name.c_str())};
        for (const std::string &t : tries)
            if (smif_judge_name(t.c_str(), errp) != 0) return -1;
    }
    return 0;
}

} // namespace

int smif_judge_name(const char *path, verr_info *errp) noexcept {
    char why[OS_PEER_FILE_WHY_SIZE] = "";
    if (os_peer_file_check(path, why, sizeof why) == 0) return 0;
    return refused(why, errp);
}

int smif_judge_vmdk(const char *path, verr_info *errp) noexcept {
    char why[OS_PEER_FILE_WHY_SIZE] = "";
    int fd = os_peer_file_open(path, O_RDONLY, 0, why, sizeof why);
    if (fd < 0) return errno == ENOENT ? 0 : refused(why, errp);
    std::string text;
    int r = NO_MEMORY;
    try {
        r = descriptor_of(fd, path, text);
    } catch (const std::bad_alloc &) {
    }
    close(fd);
    if (r == 0) {
        try {
            return judge_extents(text, path, errp);
        } catch (const std::bad_alloc &) {
            r = NO_MEMORY;
        }
    }
    if (r != NO_MEMORY) return refused(os_peer_file_refusal(), errp);
    VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
}
