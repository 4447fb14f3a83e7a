// The RAID command: shows a set described by a project file, or writes Linux md 1.2
// superblocks on its members, printing a tab-separated report.
#pragma once

#include <cstdint>

// Runs like a program's main: 0, or 1 for usage problems (help, missing project path).
int32_t raid_cmd(int argc, char **argv) noexcept;
