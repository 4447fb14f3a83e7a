// Helpers shared by the remote file client's tests: a session closed at scope end, and the hex
// form of bytes for request logs.
#pragma once

#include <memory>
#include <string>

#include "libktcli/ktsd/ktsd_cli.h"

namespace ktsd_test {

struct session_deleter {
    void operator()(ktsd_cli *c) const { ktsd_cli_disconnect(c); }
};
using session = std::unique_ptr<ktsd_cli, session_deleter>;

inline std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace ktsd_test
