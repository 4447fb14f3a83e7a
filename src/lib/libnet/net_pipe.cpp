// Named pipes and serial lines come from the platform layer's transports, which this build
// does not have yet: the channel types report so instead of moving bytes.
#include "libnet/net_pipe.h"

#include "libnet/net_chan.h"
#include "liblog/log2.h"

namespace {

int32_t unavailable(net_chan *nc, const char *what) noexcept {
    log_err("net", "%s channels are not available in this build\n", what);
    VERR_SET(&nc->err, NET_ERR_NOT_SUPPORTED, "%s channels are not available in this build", what);
    return -1;
}

} // namespace

int32_t npipe_read(net_chan *nc, void *buf, int32_t len) noexcept {
    return unavailable(nc, "named pipe");
}

int32_t npipe_write(net_chan *nc, const void *buf, int32_t len) noexcept {
    return unavailable(nc, "named pipe");
}

bool npipe_srv_ready(net_chan *nc) noexcept {
    unavailable(nc, "named pipe");
    return false;
}

int32_t net_serial_read(net_chan *nc, void *buf, int32_t len) noexcept {
    return unavailable(nc, "serial line");
}

int32_t net_serial_write(net_chan *nc, const void *buf, int32_t len) noexcept {
    return unavailable(nc, "serial line");
}
