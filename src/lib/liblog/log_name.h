// Names a peer gives (an export's device string, a path in a request) as log lines show them:
// a peer may send names of kilobytes, as often as it connects, and each would otherwise take
// that much of the size-capped log file.
#pragma once

#include <cstddef>

// Bytes of a name a log line shows before the mark.
constexpr size_t LOG_NAME_SHOWN = 256;
// Size for log_name_shown's text: the bytes shown and the mark.
constexpr size_t LOG_NAME_SIZE = LOG_NAME_SHOWN + 32;

// The name for a log line: its secrets masked by the device-string masking routine
// (url_hide_secret), then cut after LOG_NAME_SHOWN bytes (never inside a UTF-8 character),
// marked "... (N bytes)" with the length of the name as given. Control bytes stay: the logger
// shows them as escapes in every line. Returns out.
char *log_name_shown(const char *name, char (&out)[LOG_NAME_SIZE]) noexcept;
