// The judge of a VMDK that a client names: whatever the bytes (a sparse extent's header or a
// text descriptor), it either refuses them with its reason recorded, or, for a text
// descriptor, every extent line it let pass names its file between exactly one pair of double
// quotes (or names none: access, sectors and type alone), so that the library never opens a
// name the judge did not read.
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "fuzz/fuzz_util.h"
#include "libblock/smif_judge.h"

namespace {

// Whether line is an extent line the library reads in only the judge's way.
bool vj_plain_extent_line(const std::string &line) {
    // Any white space may stand before the access word (the library skips all of it).
    const size_t b = line.find_first_not_of(" \t\n\v\f\r");
    if (b == std::string::npos) return true;
    bool extent = false;
    for (const char *a : {"RW", "RDONLY", "NOACCESS"})
        extent = extent || strncasecmp(line.c_str() + b, a, strlen(a)) == 0;
    if (!extent) return true;
    size_t quotes = 0;
    for (char c : line) {
        if (c == '\'' || c == '\0') return false;
        quotes += c == '"';
    }
    return quotes == 0 || quotes == 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    const std::string &path = fuzz::scratch_path("vmdk_judge_fuzz");
    if (!fuzz::put_file(path, data, size)) return 0;
    verr_info err{};
    if (smif_judge_vmdk(path.c_str(), &err) != 0) {
        if (err.code == 0 || err.msg[0] == '\0') fuzz::fail("a refusal without its reason", path);
        return 0;
    }
    // A sparse extent's descriptor is a region of it; a text descriptor is the whole input.
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (text.compare(0, 4, "KDMV") == 0) return 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!vj_plain_extent_line(line)) fuzz::fail("an extent line let pass", line);
        at = end + 1;
    }
    return 0;
}
