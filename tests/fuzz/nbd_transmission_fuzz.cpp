// The NBD request loop over a socket pair, behind a real handshake: whatever a client sends
// once it is in transmission, the server never crashes, answers every request it takes in the
// order sent (a read that succeeds with exactly its length of data), sends nothing for a
// request that ends the connection, and never changes the export's size. The export is a file
// of an unaligned size in a scratch folder of the run, removed at exit.
//
// The first byte chooses: bit 0 set, the input is the client's whole stream (greeting answer
// and options included); clear, the harness answers the greeting and opens the export with
// NBD_OPT_GO itself and the rest of the input is the request stream. Bit 1 set: read-only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbdsrv.h"

namespace {

constexpr char TX_EXPORT[] = "disk"; // in the scratch folder, the working directory of the run
constexpr uint64_t TX_EXPORT_SIZE = (1u << 20) + 1000;
constexpr uint8_t TX_MODE_RAW = 0x1;
constexpr uint8_t TX_MODE_READONLY = 0x2;
constexpr size_t TX_INPUT_MAX = 1u << 20;

std::string g_tx_dir;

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

void tx_read_all(int fd, std::string *out) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        out->append(buf, (size_t)n);
    }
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

// What the server owes a request stream: per reply, the request's handle bytes and the data
// length of a read that succeeds.
struct tx_owed {
    std::string handle;
    uint32_t read_len;
};

std::vector<tx_owed> tx_expected(const uint8_t *p, size_t n, bool readonly) {
    std::vector<tx_owed> owed;
    size_t at = 0;
    while (n - at >= NBD_REQUEST_SIZE) {
        nbd_request_wire w;
        memcpy(w.b, p + at, NBD_REQUEST_SIZE);
        nbd_request r;
        nbd_request_decode(&w, &r);
        nbd_req_verdict v = nbd_request_check(&r, (int64_t)TX_EXPORT_SIZE, readonly);
        if (v.action == NBD_REQ_CLOSE) break;
        at += NBD_REQUEST_SIZE;
        if (n - at < v.payload) break; // a payload cut short ends the connection
        at += v.payload;
        if (v.action == NBD_REQ_DISC) break;
        const bool read = v.action == NBD_REQ_RUN && r.type == NBD_CMD_READ;
        owed.push_back({std::string(reinterpret_cast<const char *>(w.b) + 8, 8), read ? r.len : 0});
    }
    return owed;
}

// Greeting and option replies up to the NBD_REP_ACK of NBD_OPT_GO; the offset after them.
size_t tx_skip_handshake(const std::string &out) {
    if (out.size() < NBD_GREETING_SIZE || memcmp(out.data(), NBD_INIT_PASSWD, 8) != 0)
        fuzz::fail("greeting", out.substr(0, 64));
    size_t at = NBD_GREETING_SIZE;
    for (;;) {
        if (out.size() - at < NBD_OPT_REPLY_SIZE) fuzz::fail("option reply cut short", "");
        const auto *h = reinterpret_cast<const uint8_t *>(out.data()) + at;
        if (nbd_get64(h) != NBD_REP_MAGIC) fuzz::fail("option reply magic", "");
        const uint32_t len = nbd_get32(h + 16);
        const uint32_t type = nbd_get32(h + 12);
        if (out.size() - at - NBD_OPT_REPLY_SIZE < len) fuzz::fail("option reply data", "");
        at += NBD_OPT_REPLY_SIZE + len;
        if (type == NBD_REP_ACK) return at;
    }
}

void tx_check_replies(const std::string &out, size_t at, const std::vector<tx_owed> &owed) {
    for (const tx_owed &o : owed) {
        if (out.size() - at < NBD_REPLY_SIZE)
            fuzz::fail("a request taken in was not answered", std::to_string(owed.size()));
        const auto *h = reinterpret_cast<const uint8_t *>(out.data()) + at;
        if (nbd_get32(h) != NBD_REPLY_MAGIC) fuzz::fail("reply magic", "");
        if (memcmp(h + 8, o.handle.data(), 8) != 0) fuzz::fail("reply out of order", "");
        at += NBD_REPLY_SIZE;
        if (nbd_get32(h + 4) == 0 && o.read_len) {
            if (out.size() - at < o.read_len) fuzz::fail("read data cut short", "");
            at += o.read_len;
        }
    }
    if (at != out.size()) fuzz::fail("bytes after the last reply", std::to_string(out.size() - at));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logger();
    char tmpl[] = "/tmp/nbd_tx_fuzz_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir || chdir(dir) != 0) abort();
    g_tx_dir = dir;
    atexit(tx_remove_dir);
    std::string img(TX_EXPORT_SIZE, '\0');
    for (size_t i = 0; i < img.size(); i++)
        img[i] = static_cast<char>(i * 7 + 1);
    if (!fuzz::put_file(TX_EXPORT, reinterpret_cast<const uint8_t *>(img.data()), img.size()))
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

    std::string out;
    std::thread writer(tx_send_all_then_close, sv[1], std::move(stream));
    std::thread reader(tx_read_all, sv[1], &out);
    const bool entered = negotiate(c) == 0;
    if (entered) mainloop_threaded(c);
    ctx_item_exit_func(storage, nullptr); // closes the server end
    writer.join();
    reader.join();
    close(sv[1]);

    struct stat st;
    if (stat(TX_EXPORT, &st) != 0 || (uint64_t)st.st_size != TX_EXPORT_SIZE)
        fuzz::fail("the export's size changed", std::to_string((long long)st.st_size));
    if (raw) return 0; // the handshake was the input's: only the above is promised
    if (!entered) fuzz::fail("the harness's handshake failed", "");
    tx_check_replies(out, tx_skip_handshake(out), tx_expected(rest, rest_size, readonly));
    return 0;
}
