// The cached-image driver ("kti", type 7): device strings with the query key "wcache" and
// local ".kti" projects, served by this library through the comm-plugin adapter. The layer
// probes it before every other driver.
#pragma once

#include "libblock/bd_dev.h"

bdrv *bdrv_kti_get() noexcept;
// 0 for a string with the query key "wcache" or a local path ending in ".kti" (any case),
// else -1.
int bdrv_kti_probe(const char *str, uint32_t flags, void *priv) noexcept;
