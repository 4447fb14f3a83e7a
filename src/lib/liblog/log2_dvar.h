// The logger's settable variable "log.level" in a shell registry.
#pragma once

struct dvar_mgr;

int log2_add_dvar(dvar_mgr *mgr) noexcept;
int log2_dvar_set(const char *value, char *err) noexcept;
int log2_dvar_get(char *out) noexcept;
