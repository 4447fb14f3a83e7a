// Reads and writes of named-pipe and serial-line channels, forwarded to the platform's pipe
// records and serial descriptors.

#include "libnet/net_pipe.h"

#include "libnet/net_chan.h"
#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_serial.h"

namespace {

// Any type other than the pipe server reaches the pipe-client calls only after this assertion.
void check_cli(const net_chan *nc) noexcept {
    pl_assert(nc->type == NET_PIPE_CLI_TYPE);
}

} // namespace

int32_t npipe_read(net_chan *nc, void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0, -1);
    if (nc->type == NET_PIPE_SRV_TYPE) {
        auto *srv = static_cast<npipe_srv *>(nc->obj);
        // The server record is checked before each read, and a failed check returns -1.
        if (os_name_pipe_srv_check(srv) != 0) return -1;
        int32_t r = os_name_pipe_srv_read(srv, buf, (uint32_t)len);
        // A failed server read is logged and reported as 0 bytes, so read_text and the line
        // readers treat it as silence rather than as an error.
        if (r < 0) {
            LOG2(LOG2_VERB | LOG2_ERRNO, "net", "os_name_pipe_srv_read error: ");
            return 0;
        }
        return r;
    }
    check_cli(nc);
    return os_name_pipe_cli_read(static_cast<npipe_cli *>(nc->obj), buf, (uint32_t)len);
}

int32_t npipe_write(net_chan *nc, const void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0, -1);
    if (nc->type == NET_PIPE_SRV_TYPE)
        return os_name_pipe_srv_write(static_cast<npipe_srv *>(nc->obj), buf, (uint32_t)len);
    check_cli(nc);
    return os_name_pipe_cli_write(static_cast<npipe_cli *>(nc->obj), buf, (uint32_t)len);
}

bool npipe_srv_ready(net_chan *nc) noexcept {
    chk_assert(nc && nc->obj, false);
    // Waits up to the channel's io_timeout for a client to connect.
    return os_name_pipe_srv_connect(static_cast<npipe_srv *>(nc->obj), nc->io_timeout);
}

int32_t net_serial_read(net_chan *nc, void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0, -1);
    // net_serial_fd takes away the 1 that net_serial_obj added. Descriptor 0 is stored as 1, so
    // obj is non-null and passes the check above.
    return os_serial_read(net_serial_fd(nc->obj), buf, (uint32_t)len, nc->io_timeout);
}

int32_t net_serial_write(net_chan *nc, const void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0, -1);
    return os_serial_write(net_serial_fd(nc->obj), buf, (uint32_t)len);
}
