// The binary log record type "log" for the debug web's log view; no pipe service runs.
#pragma once

int debug_bsv_pipe_srv_init(const char *name) noexcept;
void debug_bsv_pipe_srv_exit() noexcept;
