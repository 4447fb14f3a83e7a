// mdadm --examine of one member, as "Key : value" pairs: the reference reader of the
// superblocks the set writes.
#pragma once

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "common/test_util.h"

namespace raid_test {

inline bool have_mdadm() {
    return system("command -v mdadm >/dev/null 2>&1") == 0;
}

// The "Key : value" lines of mdadm --examine; "_raw" holds the whole output.
inline std::map<std::string, std::string> examine(const std::string &dev) {
    std::string out = test_util::run("mdadm --examine " + test_util::shq(dev) + " 2>&1");
    std::map<std::string, std::string> m;
    std::regex line(R"(^\s*([^:]+?)\s+:\s(.*)$)");
    std::smatch mt;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos) e = out.size();
        std::string l = out.substr(p, e - p);
        if (std::regex_match(l, mt, line)) m[mt[1]] = test_util::rtrim(mt[2]);
        p = e + 1;
    }
    m["_raw"] = out;
    return m;
}

} // namespace raid_test
