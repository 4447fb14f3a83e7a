// The file layer tests' names for the shared helpers: a temporary directory, reference programs
// and the logger's messages.
#pragma once

#include "common/test_util.h"

namespace file_test {

using test_util::captured;
using test_util::log_capture;
using test_util::logged;
using test_util::python;
using test_util::read_all;
using test_util::run;
using test_util::shq;
using test_util::write_all;

// Directories named for the file tests, to tell their leftovers apart.
class file_temp_dir : public test_util::temp_dir {
  public:
    file_temp_dir() : test_util::temp_dir("ktbd_file") {}
};

inline std::string trim(std::string s) {
    return test_util::rtrim(std::move(s));
}

} // namespace file_test
