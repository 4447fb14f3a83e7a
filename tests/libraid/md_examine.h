// mdadm --examine of one member, as "Key : value" pairs: the reference reader of the
// superblocks the set writes.
#pragma once

#include <cstdint>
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

// The events of an examined member ("0.N" of a 0.90 superblock counts as N; 0 when none).
inline uint64_t examined_events(std::map<std::string, std::string> &ex) {
    std::string ev = ex["Events"];
    const size_t dot = ev.find('.');
    if (dot != std::string::npos) ev = ev.substr(dot + 1);
    return ev.empty() ? 0 : std::stoull(ev);
}

// Whether an examined member's superblock records role out of service: a 1.x one leaves it
// out of "Array State" ('.'), a 0.90 one marks the role's descriptor faulty.
inline bool examined_role_out(std::map<std::string, std::string> &ex, int role) {
    const std::string &state = ex["Array State"];
    if (!state.empty()) return static_cast<size_t>(role) < state.size() && state[role] == '.';
    // 0.90: "   N  major  minor  RaidDevice  state" per descriptor.
    const std::regex desc(R"((^|\n)\s+\d+\s+\d+\s+\d+\s+)" + std::to_string(role) +
                          R"(\s+[^\n]*faulty)");
    return std::regex_search(ex["_raw"], desc);
}

} // namespace raid_test
