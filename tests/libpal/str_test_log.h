// The string tests' names for the shared helpers: log capture and reference programs.
#pragma once

#include "common/test_util.h"

namespace str_test {

using test_util::captured;
using test_util::log_capture;
using test_util::logged;
using test_util::run;

} // namespace str_test
