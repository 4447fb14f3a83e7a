// The project written beside a write cache holds a client's device string and cache name. Its
// writer either refuses a value it cannot hold (a line break, both quote characters: EINVAL; a
// value too long: ENAMETOOLONG) or writes a project its reader gives back byte for byte: the
// device string, and the cache file by its name alone beside the project or by its path
// elsewhere.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fuzz_util.h"
#include "libkti/libkti.h"

namespace {

bool holdable(const std::string &v) {
    return v.find_first_of("\r\n") == std::string::npos &&
           !(v.find('"') != std::string::npos && v.find('\'') != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    if (size < 2) return 0;
    // The first byte splits the rest into the device string and the cache name; its low bit
    // puts the cache beside the project or elsewhere.
    const size_t split = 1 + data[0] % (size - 1);
    const bool beside = data[0] & 1;
    const std::string raw = fuzz::text_of(data + 1, split - 1);
    std::string name = fuzz::text_of(data + split, size - split);
    // A cache name holds no separator (the service refuses one in a wcache name).
    for (char &c : name)
        if (c == '/' || c == '\\') c = '_';
    if (name.empty() || name == "." || name == "..") return 0;
    // A project is read by its ".kti" name.
    static const std::string proj = fuzz::scratch_path("kti_project_fuzz", ".kti") + ".kti";
    const std::string dir = proj.substr(0, proj.rfind('/'));
    const std::string cache = (beside ? dir : "/elsewhere") + "/" + name;
    unlink(proj.c_str());
    errno = 0;
    if (kti_create_wcache_proj(proj.c_str(), raw.c_str(), cache.c_str()) != 0) {
        const int eno = errno;
        const bool too_long = raw.size() >= KTI_NAME_SIZE || cache.size() >= KTI_CACHE_NAME_SIZE;
        if (eno == ENAMETOOLONG && too_long) return 0;
        if (eno == EINVAL && (!holdable(raw) || !holdable(beside ? name : cache))) return 0;
        fuzz::fail("a holdable value refused", raw + "] [" + cache);
    }
    static char got_raw[KTI_NAME_SIZE], got_cache[KTI_CACHE_NAME_SIZE];
    if (kti_read_wcache_proj(proj.c_str(), got_raw, sizeof got_raw, got_cache, sizeof got_cache) !=
        0)
        fuzz::fail("written project does not read", fuzz::get_file(proj));
    if (raw != got_raw) fuzz::fail("raw_file round trip", raw + "] [" + got_raw);
    if ((beside ? name : cache) != got_cache)
        fuzz::fail("cache_file round trip", cache + "] [" + got_cache);
    return 0;
}
