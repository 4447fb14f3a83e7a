// Glob patterns: '*', '?', '[...]' classes ('!' negates, a-b ranges) and backslash escapes,
// matched against a whole text; pattern lists are "|"-separated.
#pragma once

// True when the whole text matches the pattern; nocase compares through the locale's
// lower-case mapping; dbg logs why a match failed (debug level, tag "pal").
bool pl_glob_match(const char *pattern, const char *text, bool nocase, bool dbg) noexcept;
// True when the text matches one of the "|"-separated patterns.
bool pl_glob_match_list(const char *text, const char *patterns) noexcept;
bool pl_glob_imatch_list(const char *text, const char *patterns) noexcept;
bool pl_glob_match_list_dbg(const char *text, const char *patterns) noexcept;
bool pl_glob_imatch_list_dbg(const char *text, const char *patterns) noexcept;
