// Names handed to the image libraries, judged before the libraries open them.

#include "libblock/smif_judge.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "libpal/memory/byte_order.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/os/posix/os_wake.h"

namespace {

constexpr uint32_t SECTOR = 512;
// Header of a hosted sparse extent: its magic, and where its embedded descriptor lies.
constexpr char SPARSE_MAGIC[4] = {'K', 'D', 'M', 'V'};
constexpr size_t SPARSE_DESC_OFFSET_AT = 28; // u64 sector of the descriptor
constexpr size_t SPARSE_DESC_SIZE_AT = 36;   // u64 sectors of the descriptor
constexpr size_t SPARSE_HEADER_BYTES = 44;
constexpr int NO_MEMORY = -2;
// The information file a split raw image's library reads beside its segments.
constexpr char SMRAW_INFO_SUFFIX[] = ".raw.info";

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
        if (n < 0 && os_eintr_retry(errno)) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

// The descriptor text of the VMDK open on fd: embedded in a sparse extent, or the whole file.
// 0 with text filled (empty when there is none to read), or -1 with errno set and the reason
// in why.
int descriptor_of(int fd, const char *path, std::string &text, char *why, size_t why_size) {
    char head[SPARSE_HEADER_BYTES] = {};
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n >= 4 && memcmp(head, SPARSE_MAGIC, 4) == 0) {
        if (n < static_cast<ssize_t>(sizeof head)) return 0;
        const uint64_t at = load_le64(head + SPARSE_DESC_OFFSET_AT);
        const uint64_t sectors = load_le64(head + SPARSE_DESC_SIZE_AT);
        if (at == 0 || sectors == 0) return 0;
        // The library reads the whole descriptor, however large: one the judge does not read
        // whole is refused, never passed unread.
        if (sectors > OS_FILE_WHOLE_MAX / SECTOR) {
            snprintf(why, why_size,
                     "%s has a descriptor larger than %llu bytes, the most read of one", path,
                     static_cast<unsigned long long>(OS_FILE_WHOLE_MAX));
            errno = EFBIG;
            return -1;
        }
        text.resize(size_t(sectors * SECTOR));
        if (!read_at(fd, text.data(), text.size(), at * SECTOR)) text.clear();
        return 0;
    }
    // A text descriptor is read whole by the library: it is held to the same bound here.
    if (os_file_read_whole(path, OS_FILE_WHOLE_MAX, text) == 0) return 0;
    const int eno = errno;
    snprintf(why, why_size, "%s", os_peer_file_refusal());
    errno = eno;
    return -1;
}

// What an extent line names.
enum class extent_line { other, no_file, named, unreadable };

// Every byte the library takes for white space around a line's fields (isspace in the C
// locale), not only blanks and TABs: a line it reads as an extent line is one here too.
constexpr const char *WHITE_SPACE = " \t\n\v\f\r";

// Reads one descriptor line as an extent line ("RW 2048 FLAT "name" 0"): the file name
// between its one pair of double quotes. An extent line with no quote at all and no field
// after its type names no file (a ZERO extent); one with any other quoting (single quotes,
// more than one pair, a quote left open, a NUL) is not read the one way the library reads it.
extent_line read_extent_line(const std::string &line, std::string *name) {
    size_t b = line.find_first_not_of(WHITE_SPACE);
    if (b == std::string::npos) return extent_line::other;
    // A line that begins with an access word is taken for an extent line, whatever follows it
    // (the library's own reading of "RWX" is not the judge's to guess).
    static const char *const ACCESS[] = {"RW", "RDONLY", "NOACCESS"};
    bool extent = false;
    for (const char *a : ACCESS)
        extent = extent || strncasecmp(line.c_str() + b, a, strlen(a)) == 0;
    if (!extent) return extent_line::other;
    if (line.find('\'') != std::string::npos || line.find('\0') != std::string::npos)
        return extent_line::unreadable;
    const size_t q1 = line.find('"', b);
    if (q1 == std::string::npos) {
        // Access, sectors and type only.
        size_t fields = 0;
        for (size_t i = b; i < line.size();) {
            i = line.find_first_not_of(WHITE_SPACE, i);
            if (i == std::string::npos) break;
            fields++;
            i = line.find_first_of(WHITE_SPACE, i);
        }
        return fields <= 3 ? extent_line::no_file : extent_line::unreadable;
    }
    const size_t q2 = line.find('"', q1 + 1);
    if (q2 == std::string::npos || q2 == q1 + 1 || line.find('"', q2 + 1) != std::string::npos)
        return extent_line::unreadable;
    *name = line.substr(q1 + 1, q2 - q1 - 1);
    return extent_line::named;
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
        // A descriptor may hold many lines: the open it is judged for can end meanwhile.
        if (os_wake_ended()) {
            char why[OS_PEER_FILE_WHY_SIZE];
            snprintf(why, sizeof why, "%s: judging its extents stopped, the open has ended", path);
            errno = ECANCELED;
            return refused(why, errp);
        }
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::string name;
        const extent_line kind = read_extent_line(line, &name);
        if (kind == extent_line::unreadable) {
            char why[OS_PEER_FILE_WHY_SIZE];
            snprintf(why, sizeof why, "%s has an extent line that is not read as one name: %.256s",
                     path, line.c_str());
            errno = EOPNOTSUPP;
            return refused(why, errp);
        }
        if (kind != extent_line::named) continue;
        // As written (absolute, or from the current folder), beside the descriptor, and its
        // last part beside the descriptor: whichever the library opens is judged.
        const char *base = strrchr(name.c_str(), '/');
        const std::string tries[] = {name, dir + name, dir + (base ? base + 1 : name.c_str())};
        for (const std::string &t : tries)
            if (smif_judge_name(t.c_str(), errp) != 0) return -1;
    }
    return 0;
}

// Only a test turns it off, to hold a library in a system call it would have been kept out of.
bool judge_off() {
    return os_test_hook(OS_TEST_HOOK_LIBRARY_NAMES_UNJUDGED);
}

} // namespace

int smif_judge_name(const char *path, verr_info *errp) noexcept {
    if (judge_off()) return 0;
    char why[OS_PEER_FILE_WHY_SIZE] = "";
    if (os_peer_file_check(path, why, sizeof why) == 0) return 0;
    return refused(why, errp);
}

int smif_judge_smraw_info(const char *first_segment, verr_info *errp) noexcept {
    try {
        std::string info = first_segment;
        const size_t slash = info.rfind('/');
        const size_t dot = info.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            info.resize(dot);
        info += SMRAW_INFO_SUFFIX;
        return smif_judge_name(info.c_str(), errp);
    } catch (const std::bad_alloc &) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
}

int smif_judge_vmdk(const char *path, verr_info *errp) noexcept {
    if (judge_off()) return 0;
    char why[OS_PEER_FILE_WHY_SIZE] = "";
    int fd = os_peer_file_open(path, O_RDONLY, 0, why, sizeof why);
    if (fd < 0) return errno == ENOENT ? 0 : refused(why, errp);
    std::string text;
    int r = NO_MEMORY;
    try {
        r = descriptor_of(fd, path, text, why, sizeof why);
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
    if (r != NO_MEMORY) return refused(why, errp);
    VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
}
