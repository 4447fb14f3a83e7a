// The NBD request loop over a socket pair, behind a real handshake, checked against a model of
// the export: the harness keeps its own copy of the export's bytes and its own rule for which
// requests fail and with which error (a bad magic or a payload cut short ends the connection,
// NBD_CMD_DISC ends it without a reply, unknown flags or commands are EINVAL, anything but a
// read or flush on a read-only export is EPERM, a read or write over the length limit or any
// range past the end is EINVAL, the rest succeeds with error 0). Every request taken in is
// answered in the order sent with the model's error; a read that succeeds carries exactly the
// model's bytes; writes and write-zeroes change the model (trim does not: the export does not
// promise zeros after it); nothing follows the last reply; the export's size never changes.
// Each input starts from the same export bytes.
//
// The first byte chooses: bit 0 set, the input is the client's whole stream (greeting answer
// and options included) and only the export's size is checked; clear, the harness answers the
// greeting and opens the export with NBD_OPT_GO itself and the rest of the input is the request
// stream. Bit 1 set: read-only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbdsrv.h"

namespace {

constexpr char TX_EXPORT[] = "disk"; // in the scratch folder, the working directory of the run
// Over two of the largest read pieces, and of an unaligned size.
constexpr uint64_t TX_EXPORT_SIZE = 2 * NBD_READ_PIECE + 1000;
constexpr uint8_t TX_MODE_RAW = 0x1;
constexpr uint8_t TX_MODE_READONLY = 0x2;
constexpr size_t TX_INPUT_MAX = 1u << 20;
// The protocol's values, written here rather than taken from the server's headers.
constexpr uint32_t TX_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t TX_REPLY_MAGIC = 0x67446698;
constexpr uint16_t TX_READ = 0, TX_WRITE = 1, TX_DISC = 2, TX_FLUSH = 3, TX_TRIM = 4,
                   TX_WRITE_ZEROES = 6;
constexpr uint16_t TX_FLAGS_KNOWN = 0x1 | 0x2; // FUA, NO_HOLE
constexpr uint32_t TX_EPERM = 1, TX_EINVAL = 22;
constexpr uint32_t TX_LENGTH_LIMIT = 32u << 20;
constexpr size_t TX_OPTION_DATA_MAX = 1u << 16;

std::string g_tx_dir;
std::string g_tx_image; // the export's bytes at the start of every input

void tx_remove_dir() {
    if (chdir("/") != 0) return;
    if (DIR *d = opendir(g_tx_dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((g_tx_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(g_tx_dir.c_str());
}

void tx_send_all_then_close(int fd, std::string data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
}

std::string tx_be32(uint32_t v) {
    uint8_t b[4];
    nbd_put32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

// The client's side of the handshake up to transmission.
std::string tx_handshake() {
    std::string go = tx_be32(sizeof TX_EXPORT - 1) + TX_EXPORT + std::string(2, '\0');
    std::string s = tx_be32(NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES);
    uint8_t m[8];
    nbd_put64(m, NBD_OPTS_MAGIC);
    s.append(reinterpret_cast<char *>(m), 8);
    return s + tx_be32(NBD_OPT_GO) + tx_be32((uint32_t)go.size()) + go;
}

// The server's stream as it arrives: exactly n bytes, or false at its end.
struct tx_stream {
    int fd;
    bool take(void *into, size_t n) {
        auto *p = static_cast<uint8_t *>(into);
        while (n > 0) {
            ssize_t got = recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= (size_t)got;
        }
        return true;
    }
    // Everything up to the end (the raw mode's stream, unchecked).
    void drain() {
        uint8_t buf[65536];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
};

// Greeting and option replies up to the NBD_REP_ACK of NBD_OPT_GO.
void tx_check_handshake(tx_stream &in) {
    uint8_t g[NBD_GREETING_SIZE];
    if (!in.take(g, sizeof g) || memcmp(g, NBD_INIT_PASSWD, 8) != 0) fuzz::fail("greeting", "");
    for (;;) {
        uint8_t h[NBD_OPT_REPLY_SIZE];
        if (!in.take(h, sizeof h)) fuzz::fail("option reply cut short", "");
        if (nbd_get64(h) != NBD_REP_MAGIC) fuzz::fail("option reply magic", "");
        const uint32_t type = nbd_get32(h + 12);
        const uint32_t len = nbd_get32(h + 16);
        if (len > TX_OPTION_DATA_MAX) fuzz::fail("option reply data length", std::to_string(len));
        std::string data(len, '\0');
        if (!in.take(data.data(), len)) fuzz::fail("option reply data", "");
        if (type == NBD_REP_ACK) return;
        if (type != NBD_REP_INFO) fuzz::fail("the export did not open", std::to_string(type));
    }
}

// The export as the model has it, and the model's verdict on each request of the input.
struct tx_model {
    std::string bytes;
    bool readonly;

    // The error the request must get (0: it succeeds).
    uint32_t verdict(uint16_t flags, uint16_t type, uint64_t from, uint32_t len) const {
        if (flags & ~TX_FLAGS_KNOWN) return TX_EINVAL;
        switch (type) {
        case TX_FLUSH:
            return 0;
        case TX_READ:
        case TX_WRITE:
        case TX_TRIM:
        case TX_WRITE_ZEROES:
            break;
        default:
            return TX_EINVAL;
        }
        if (readonly && type != TX_READ) return TX_EPERM;
        if ((type == TX_READ || type == TX_WRITE) && len > TX_LENGTH_LIMIT) return TX_EINVAL;
        if (from > bytes.size() || len > bytes.size() - from) return TX_EINVAL;
        return 0;
    }
};

// Walks the request stream and the server's replies together: each reply against the model's
// verdict and bytes, the model changed by each write that succeeds, in the order the requests
// were sent (the server performs them one after the other).
void tx_check_replies(tx_stream &in, const uint8_t *p, size_t n, tx_model &m) {
    size_t at = 0;
    size_t answered = 0;
    while (n - at >= NBD_REQUEST_SIZE) {
        const uint8_t *h = p + at;
        if (nbd_get32(h) != TX_REQUEST_MAGIC) break; // the connection ends
        const uint16_t flags = nbd_get16(h + 4);
        const uint16_t type = nbd_get16(h + 6);
        const uint64_t from = nbd_get64(h + 16);
        const uint32_t len = nbd_get32(h + 24);
        at += NBD_REQUEST_SIZE;
        const uint8_t *payload = p + at;
        if (type == TX_WRITE) {
            if (n - at < len) break; // a payload cut short ends the connection
            at += len;
        }
        if (type == TX_DISC && flags == 0) break;
        const uint32_t error = m.verdict(flags, type, from, len);

        uint8_t r[NBD_REPLY_SIZE];
        if (!in.take(r, sizeof r))
            fuzz::fail("a request taken in was not answered", std::to_string(answered));
        if (nbd_get32(r) != TX_REPLY_MAGIC) fuzz::fail("reply magic", "");
        if (memcmp(r + 8, h + 8, 8) != 0) fuzz::fail("reply out of order", "");
        if (nbd_get32(r + 4) != error)
            fuzz::fail("reply error", "type " + std::to_string(type) + " from " +
                                          std::to_string(from) + " len " + std::to_string(len) +
                                          ": got " + std::to_string(nbd_get32(r + 4)) +
                                          ", the model says " + std::to_string(error));
        answered++;
        if (error) continue;
        switch (type) {
        case TX_READ: {
            uint8_t buf[65536];
            for (uint32_t done = 0; done < len;) {
                const uint32_t k = std::min<uint32_t>(len - done, sizeof buf);
                if (!in.take(buf, k)) fuzz::fail("read data cut short", std::to_string(done));
                if (memcmp(buf, m.bytes.data() + from + done, k) != 0)
                    fuzz::fail("read data differ from the export's",
                               "from " + std::to_string(from + done));
                done += k;
            }
            break;
        }
        case TX_WRITE:
            m.bytes.replace(from, len, reinterpret_cast<const char *>(payload), len);
            break;
        case TX_WRITE_ZEROES:
            m.bytes.replace(from, len, len, '\0');
            break;
        default: // flush; trim leaves the bytes as they are
            break;
        }
    }
    uint8_t extra;
    if (in.take(&extra, 1)) fuzz::fail("bytes after the last reply", "");
}

// The export back to the bytes every input starts from.
void tx_reset_export() {
    int fd = open(TX_EXPORT, O_WRONLY | O_CLOEXEC);
    if (fd < 0 ||
        pwrite(fd, g_tx_image.data(), g_tx_image.size(), 0) != (ssize_t)g_tx_image.size() ||
        ftruncate(fd, (off_t)g_tx_image.size()) != 0)
        abort();
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    char tmpl[] = "/tmp/nbd_tx_fuzz_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir || chdir(dir) != 0) abort();
    g_tx_dir = dir;
    atexit(tx_remove_dir);
    g_tx_image.assign(TX_EXPORT_SIZE, '\0');
    for (size_t i = 0; i < g_tx_image.size(); i++)
        g_tx_image[i] = static_cast<char>(i * 7 + 1 + i / 4096);
    if (!fuzz::put_file(TX_EXPORT, reinterpret_cast<const uint8_t *>(g_tx_image.data()),
                        g_tx_image.size()))
        abort();
    nbd_server_defaults();
    nbd_server_set_export_allow(TX_EXPORT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > TX_INPUT_MAX) return 0;
    const bool raw = data[0] & TX_MODE_RAW;
    const bool readonly = data[0] & TX_MODE_READONLY;
    const uint8_t *rest = data + 1;
    const size_t rest_size = size - 1;
    tx_reset_export();
    std::string stream = raw ? std::string() : tx_handshake();
    stream.append(reinterpret_cast<const char *>(rest), rest_size);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // Non-blocking server end, as accepted sockets are.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    alignas(nbd_client) unsigned char storage[sizeof(nbd_client)];
    ctx_item_init_func(storage, nullptr);
    auto *c = reinterpret_cast<nbd_client *>(storage);
    c->nc.obj = os_socket_from_fd(sv[0]);
    c->readonly = readonly ? 1 : 0;

    // The replies are checked as they arrive, so that reads of the whole export over many
    // requests need no room for all of them.
    tx_model model{g_tx_image, readonly};
    std::thread writer(tx_send_all_then_close, sv[1], std::move(stream));
    std::thread checker([&] {
        tx_stream in{sv[1]};
        if (raw) {
            in.drain();
            return;
        }
        tx_check_handshake(in);
        tx_check_replies(in, rest, rest_size, model);
    });
    const bool entered = negotiate(c) == 0;
    if (entered) mainloop_threaded(c);
    ctx_item_exit_func(storage, nullptr); // closes the server end
    writer.join();
    checker.join();
    close(sv[1]);

    struct stat st;
    if (stat(TX_EXPORT, &st) != 0 || (uint64_t)st.st_size != TX_EXPORT_SIZE)
        fuzz::fail("the export's size changed", std::to_string((long long)st.st_size));
    if (!raw && !entered) fuzz::fail("the harness's handshake failed", "");
    return 0;
}
