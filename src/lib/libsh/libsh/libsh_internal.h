// Shared inside the shell: process-wide state, the built-in table and registration hooks.
#pragma once

#include <cstdint>

#include "libsh/libsh/libsh.h"

struct dvar_mgr;
struct rvar_mgr;
struct fvar_mgr;

extern const libsh_cmd libsh_cmd_table[];
extern const uint32_t libsh_cmd_count;

rvar_mgr *libsh_rvars() noexcept;
fvar_mgr *libsh_fvars() noexcept;
const libsh_cmd *libsh_app_cmds(uint32_t *count) noexcept;
void libsh_run_exit_proc() noexcept;
void libsh_pipe_hooks(void (**start)(), void (**end)()) noexcept;
const libsh_cmd *libsh_find_cmd(const char *name) noexcept;
// True while the commands of this thread unwind from a refused nesting (LIBSH_NEST_MAX): a
// command that runs commands stops at once instead of running its next one.
bool libsh_nest_refused() noexcept;
// Counts a stop of the service: commands that run commands end (libsh_run_ended).
void libsh_count_stop() noexcept;
// True once the session ended ("exit", "quit") or, for a command run inside another one, once
// the service's stop began after the outermost command did: no further command runs.
bool libsh_run_ended(const libsh_ctx *ctx) noexcept;

// The shell's show items and test functions, and the completion callback of the line editor.
int libsh_reg_items() noexcept;
void libsh_alias_init() noexcept;
int libsh_envv_init() noexcept;
void libsh_envv_free() noexcept;
