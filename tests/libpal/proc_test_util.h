// The process tests' names for the shared helpers: temporary directories, reference programs and
// capture of the logger's messages.
#pragma once

#include "common/test_util.h"

namespace proc_test {

using test_util::captured;
using test_util::log_capture;
using test_util::logged;
using test_util::run;
using test_util::shq;
using test_util::temp_dir;

// Also drops leading spaces, as wc and friends pad their counts.
inline std::string trim_blanks(std::string s) {
    s = test_util::rtrim(std::move(s));
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b);
}

inline std::string read_file(const std::string &path) {
    return test_util::read_all(path);
}

inline void write_file(const std::string &path, const std::string &data) {
    test_util::write_all(path, data);
}

} // namespace proc_test
