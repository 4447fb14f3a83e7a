// Remote file replies: arbitrary bytes arrive as a server's reply frame on a memory-backed
// socket; the receive path and the reply checks of every command must end with a status and
// never read outside the frame. A complete, well-formed frame that fails a check leaves the
// stream usable; anything else retires the connection.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "libktcli/ktsd/ktsd_cli.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
    size_t off = 1;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    auto *ctx = new ktsd_cli{};
    verr_info err{};
    ctx->errp = &err;
    ctx->nc.type = NET_SOCK_TYPE;
    ctx->nc.obj = os_socket_from_fd(sv[0]);
    ctx->nc.io_timeout = 50;
    int32_t cmd = data[0] % KTSD_CMD_MAX;
    int n = 0;
    const blobmsg_policy *p = ktsd_reply_policy(cmd, &n);
    int32_t len = 0;
    int32_t st = client_recv_response(ctx, &len);
    if (st == KTSD_OK) {
        if (len < 4 || static_cast<uint32_t>(len) + 4 > ctx->rbuf_size) abort();
        blob_attr *tb[32];
        const blob_attr *root = reinterpret_cast<const blob_attr *>(ctx->rbuf);
        if (cli_blobmsg_parse(p, n, tb, blob_data(root), blob_len(root)) == 0) {
            if (!tb[0] || !tb[1]) abort();
            for (int i = 2; i < n && blobmsg_get_i32(tb[0]) == 0; i++)
                if (!tb[i]) abort();
        }
        if (ctx->broken) abort();
    } else if (!ctx->broken) {
        abort(); // a failed receive must retire the connection
    }
    ktsd_cli_set_last_error(ctx, st);
    os_free(ctx->rbuf);
    os_socket_exit(static_cast<os_socket>(ctx->nc.obj));
    ctx->nc.obj = nullptr;
    delete ctx;
    close(sv[1]);
    return 0;
}
