// The settings file as the client's modules open and save it.
#pragma once

#include <string>

struct conf_ctx;

namespace kt_conf_detail {

// The chosen settings file ("" before the choice).
std::string settings_path();
// Opens the settings file; with create a missing file is made, readable by its owner only.
conf_ctx *open_settings(bool create);
// Saves c, first narrowing the file to its owner: the save keeps the file's mode.
int save_settings(conf_ctx *c);

} // namespace kt_conf_detail
