// Open flags written as names and read back from short texts, an argument list joined into a
// command line, and a bounded copy that returns its target.

#include "libpal/os/os_file_flags.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "libpal/os/os_file.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

// Pairs one open-flag bit with the name os_file_flag_str prints for it.
struct flag_name {
    const char *name;
    uint32_t bit;
};

// The flag-name table, in the order texts list the bits. EXCL has no entry.
const flag_name kFlagNames[] = {
    {"RO", OS_O_RO},
    {"WO", OS_O_WO},
    {"RW", OS_O_RW},
    {"CREAT", OS_O_CREAT},
    {"APPEND", OS_O_APPEND},
    {"TRUNC", OS_O_TRUNC},
    {"DIRECT", OS_O_DIRECT},
    {"POPEN", OS_O_POPEN},
    {"SHREAD", OS_O_SHREAD},
    {"SHWRIT", OS_O_SHWRIT},
    {"SHDEL", OS_O_SHDEL},
    {"SYNC", OS_O_SYNC},
    {"SEQUENTIAL", OS_O_SEQUENTIAL},
    {"RANDOM_RW", OS_O_RANDOM_RW},
    {"FORCE_SYNC", OS_O_FORCE_SYNC},
    {"BDEV", OS_O_BDEV},
    {"BAK_VSS", OS_O_BAK_VSS},
    {"SPARSE_W", OS_O_SPARSE_W},
    {"FORCE_OPEN", OS_O_FORCE_OPEN},
    {"NAME_ZZ_END", OS_O_NAME_ZZ_END},
    {"ARGS", OS_O_ARGS},
    {"NAME_NO_FMT", OS_O_NAME_NO_FMT},
};

} // namespace

// Splits the text at each ',', '.' or '-' and matches each word without regard to case. Empty
// words from doubled or trailing separators are skipped, and unknown words are only logged. The
// access words replace each other, so the later of "rw" and "readonly" wins, while the other words
// accumulate. Example: "RW,sparse" reads "RW" from 0 to 2, then "sparse" from 3 to 9, and gives
// RW|SPARSE_W. A null or "" text gives 0.
uint32_t os_sflag2pf(const char *text) noexcept {
    if (!text) return 0;
    uint32_t access = 0, extra = 0;
    std::string t(text);
    size_t pos = 0;
    // The <= lets the last word be read even though no separator follows it: find_first_of then
    // returns npos, and the word runs to the end.
    while (pos <= t.size()) {
        size_t end = t.find_first_of(",.-", pos);
        if (end == std::string::npos) end = t.size();
        std::string w = t.substr(pos, end - pos);
        pos = end + 1;
        if (w.empty()) continue;
        const char *s = w.c_str();
        if (strcasecmp(s, "rw") == 0)
            access = OS_O_RW;
        else if (strcasecmp(s, "readonly") == 0)
            access = OS_O_RO;
        else if (strcasecmp(s, "direct") == 0)
            extra |= OS_O_DIRECT;
        else if (strcasecmp(s, "sync") == 0)
            extra |= OS_O_SYNC;
        else if (strcasecmp(s, "sparse") == 0)
            extra |= OS_O_SPARSE_W;
        else if (strcasecmp(s, "vss") == 0)
            extra |= OS_O_BAK_VSS;
        else if (strcasecmp(s, "bdev") == 0)
            extra |= OS_O_BDEV;
        else
            log_warn("pal", "flags=[%s] not support\n", s);
    }
    return access | extra;
}

// Walks the table in order and joins the names of the set bits with '|', so RW|CREAT gives
// "RW|CREAT". Bits with no table entry never appear. The full text is built first and then passed
// to str_safecopy2 for the bounded copy into out.
char *os_file_flag_str(uint32_t flags, char *out, uint32_t size) noexcept {
    if (!out || size == 0) return out;
    std::string text;
    for (const auto &f : kFlagNames) {
        if (!(flags & f.bit)) continue;
        if (!text.empty()) text += '|';
        text += f.name;
    }
    str_safecopy2(out, size, text.c_str());
    return out;
}

char *os_args_to_cmdline(int argc, const char *const *argv, char *out, uint32_t size) noexcept {
    if (!out || size == 0) return out;
    // Emptied first so that each early return below leaves a terminated string.
    out[0] = 0;
    if (argc <= 0 || !argv) return out;
    char buf[4096];
    // The join goes through a fixed 4096-byte buffer. Any nonzero result from str_argv_join leaves
    // the command line empty rather than partial.
    if (str_argv_join(argc, argv, buf, sizeof buf) != 0) buf[0] = 0;
    str_safecopy2(out, size, buf);
    return out;
}

char *os_strcpy_ret(const char *src, char *dst, uint32_t size) noexcept {
    // A null src copies an empty string. A null dst or a zero size writes nothing, and dst is
    // returned in either case.
    if (dst && size) str_safecopy(dst, size, src ? src : "");
    return dst;
}
