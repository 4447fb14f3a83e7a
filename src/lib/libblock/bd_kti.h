// The cached-image driver's place in the built-in list ("kti", probed before every other
// driver). The driver lives in the kti library above this layer, which sets bd_kti_driver at
// start-up wherever it is linked; without it the place stays empty.
#pragma once

#include "libblock/bd_dev.h"

extern const bd_builtin_driver *bd_kti_driver;
extern const bd_builtin_driver bd_builtin_kti;
