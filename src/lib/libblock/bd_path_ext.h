// Probing helper of the image drivers that serve local files by their extension.
#pragma once

#include <cstddef>

// True when str names a local file (a plain path or a file URL) whose path ends in ext, in
// any case. When path is given, the path is copied into it (size bytes) as well.
bool bd_local_path_has_ext(const char *str, const char *ext, char *path = nullptr,
                           size_t size = 0) noexcept;
