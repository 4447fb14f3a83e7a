// The built-in debug page and icon.
#pragma once

#include <cstdint>
#include <vector>

// HTML and script with the template names $title, $sh_psa and $token_value.
extern const char *const dbg_http_page;
// A 16x16 icon in the ICO format.
const std::vector<uint8_t> &dbg_http_icon() noexcept;
