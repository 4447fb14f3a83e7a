// The NBD handshake over a socket pair: whatever a client sends in the option phase, the
// server never crashes or allocates more than the bounded name, and everything it writes is
// the greeting followed by well-formed option replies (and at most one export answer at the
// end). Only /dev/null may be opened: read-only, or writable when the input's length is odd.
// The device list offers /dev/null among names the allow-list hides.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbdsrv.h"
#include "libpal/env/os_mem.h"

namespace {

void write_all_then_close(int fd, const uint8_t *data, size_t size) {
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
}

void read_all(int fd, std::string *out) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        out->append(buf, (size_t)n);
    }
}

// The server's output: greeting, then option replies, then optionally the export answer.
bool well_formed(const std::string &out, bool entered) {
    if (out.size() < NBD_GREETING_SIZE) return out.empty() || !entered;
    if (memcmp(out.data(), NBD_INIT_PASSWD, 8) != 0) return false;
    size_t at = NBD_GREETING_SIZE;
    while (at < out.size()) {
        const auto *p = reinterpret_cast<const uint8_t *>(out.data()) + at;
        size_t left = out.size() - at;
        if (left >= NBD_OPT_REPLY_SIZE && nbd_get64(p) == NBD_REP_MAGIC) {
            uint32_t len = nbd_get32(p + 16);
            if (left < NBD_OPT_REPLY_SIZE + (size_t)len) return false;
            at += NBD_OPT_REPLY_SIZE + len;
            continue;
        }
        // The answer to NBD_OPT_EXPORT_NAME, with or without padding, ends the phase.
        return entered &&
               (left == NBD_EXPORT_INFO_SIZE || left == NBD_EXPORT_INFO_SIZE + NBD_EXPORT_PAD_SIZE);
    }
    return true;
}

// A device list as the lister writes it: names that are turned into other exported names, and
// one the allow-list lets through.
char *option_list_text() noexcept {
    return os_strdup("dev[0].name=[\\\\.\\PhysicalDrive0]\n"
                     "dev[1].name=[/dev/null]\n"
                     "dev[2].name=[\\\\.\\C:]\n"
                     "dev[3].name=[\\\\.\\PhysicalMemory]\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    nbd_server_defaults();
    nbd_server_set_export_allow("/dev/null");
    nbd_list_text_fn.store(option_list_text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 16)) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // Non-blocking server end, as accepted sockets are.
    int fl = fcntl(sv[0], F_GETFL);
    fcntl(sv[0], F_SETFL, fl | O_NONBLOCK);

    alignas(nbd_client) unsigned char storage[sizeof(nbd_client)];
    ctx_item_init_func(storage, nullptr);
    auto *c = reinterpret_cast<nbd_client *>(storage);
    c->nc.obj = os_socket_from_fd(sv[0]);
    c->readonly = size % 2 ? 0 : 1;

    std::string out;
    std::thread writer(write_all_then_close, sv[1], data, size);
    std::thread reader(read_all, sv[1], &out);
    int32_t r = negotiate(c);
    bool entered = r == 0;
    if (entered && (!c->dev || c->size != 0)) abort();
    ctx_item_exit_func(storage, nullptr); // closes the server end
    writer.join();
    reader.join();
    close(sv[1]);
    if (!well_formed(out, entered)) abort();
    return 0;
}
