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
// Marks the service's stop as begun, for good (libsh_stop_begin).
void libsh_mark_stop() noexcept;

// The shell's show items and test functions, and the completion callback of the line editor.
int libsh_reg_items() noexcept;
void libsh_alias_init() noexcept;
int libsh_envv_init() noexcept;
void libsh_envv_free() noexcept;
