// The owner of the test programs' shared precompiled header: it compiles the header once with
// the flags every test source uses.
#include "common/test_pch.h"
