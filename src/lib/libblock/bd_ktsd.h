// Remote file driver "ktsd": ktp:// (TCP) and ktps:// (TLS) strings served through the remote
// file client, one session and one remote file per block handle.
#pragma once

#include <cstdint>

#include "libblock/bd_dev.h"
#include "libktcli/ktsd/ktsd_cli.h"
#include "libpal/os/os_file.h"

struct bdrv_ktsd {
    ktsd_cli *cli;
    ktsd_file *file;
    os_file_info info; // as the server reported it at open
};
static_assert(sizeof(bdrv_ktsd) == 168, "bdrv_ktsd: two pointers and the 152-byte record");

int bdrv_ktsd_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_ktsd_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_ktsd_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
bdrv *bdrv_ktsd_get() noexcept;
extern const bd_builtin_driver bd_builtin_ktsd;
