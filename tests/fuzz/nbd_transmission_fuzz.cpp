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
// stream. Bit 1 set: read-only. Bit 2 set (with bit 0 clear): the export is the same file
// behind a driver whose reads fail over a range the next 8 bytes give (start and length,
// big-endian u32 each, taken modulo the export's size and TX_FAULT_LEN_MAX); then a read that
// reaches the range is answered with the device's error and no data, or, when the range lies
// past its first piece, its reply is cut short before the range and the connection ends.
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
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbdsrv.h"

namespace {

constexpr char TX_EXPORT[] = "disk"; // in the scratch folder, the working directory of the run
// Over two of the largest read pieces, and of an unaligned size.
constexpr uint64_t TX_EXPORT_SIZE = 2 * NBD_READ_PIECE + 1000;
constexpr uint8_t TX_MODE_RAW = 0x1;
constexpr uint8_t TX_MODE_READONLY = 0x2;
constexpr uint8_t TX_MODE_FAULT = 0x4;
constexpr size_t TX_FAULT_WORDS = 8;
constexpr uint32_t TX_FAULT_LEN_MAX = 1u << 16;
// The export's file behind the failing driver.
constexpr char TX_FAULT_SCHEME[] = "txfault://";
constexpr char TX_FAULT_EXPORT[] = "txfault://disk";
constexpr size_t TX_INPUT_MAX = 1u << 20;
// The protocol's values, written here rather than taken from the server's headers.
constexpr uint32_t TX_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t TX_REPLY_MAGIC = 0x67446698;
constexpr uint16_t TX_READ = 0, TX_WRITE = 1, TX_DISC = 2, TX_FLUSH = 3, TX_TRIM = 4,
                   TX_WRITE_ZEROES = 6;
constexpr uint16_t TX_FLAGS_KNOWN = 0x1 | 0x2; // FUA, NO_HOLE
constexpr uint32_t TX_EPERM = 1, TX_EIO = 5, TX_EINVAL = 22;
// The reply to a read the device failed with an I/O error (the driver's status below).
constexpr uint32_t TX_READ_FAULT_ERROR = TX_EIO;
constexpr uint32_t TX_LENGTH_LIMIT = 32u << 20;
constexpr size_t TX_OPTION_DATA_MAX = 1u << 16;

std::string g_tx_dir;
std::string g_tx_image; // the export's bytes at the start of every input

// The range the failing driver's reads refuse (length 0: none), set before each input's
// server starts.
struct tx_fault_range {
    uint64_t from = 0;
    uint64_t len = 0;
    bool hit(uint64_t off, uint64_t n) const {
        return len > 0 && n > 0 && off < from + len && from < off + n;
    }
};
tx_fault_range g_tx_fault;

// The failing driver: the export's file, read and written as the file driver would, except that
// a read reaching the fault range fails with an I/O error.
struct tx_fault_file {
    int fd = -1;
};
tx_fault_file g_tx_fault_file;

int tx_fault_probe(const char *str, uint32_t, void *) {
    return strncmp(str, TX_FAULT_SCHEME, sizeof TX_FAULT_SCHEME - 1) == 0 ? 0 : 1;
}

// The one export it serves is the harness's file, whatever the rest of the string.
void *tx_fault_open(const char *, bdrv_open_args *a) {
    tx_fault_file &f = g_tx_fault_file;
    if (f.fd >= 0) close(f.fd);
    f.fd = open(TX_EXPORT, O_RDWR | O_CLOEXEC);
    if (f.fd < 0) return nullptr;
    a->dev->size = TX_EXPORT_SIZE;
    a->dev->kind = BD_KIND_FILE;
    if (a->dev->sector_size == 0) a->dev->sector_size = 512;
    a->dev->seekable = 0;
    return &f;
}

int tx_fault_close(void *p) {
    auto *f = static_cast<tx_fault_file *>(p);
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
    return 0;
}

int32_t tx_fault_read(bd_dev *dev, void *p, int64_t off, void *buf, uint32_t len) {
    if (off < 0 || g_tx_fault.hit((uint64_t)off, len)) {
        VERR_SET(&dev->errp, VERR_DEV_IO_ERROR, "read fault");
        return -1;
    }
    return (int32_t)pread(static_cast<tx_fault_file *>(p)->fd, buf, len, off);
}

int32_t tx_fault_write(bd_dev *, void *p, int64_t off, const void *buf, uint32_t len) {
    if (off < 0) return -1;
    return (int32_t)pwrite(static_cast<tx_fault_file *>(p)->fd, buf, len, off);
}

int64_t tx_fault_size(bd_dev *, void *) {
    return (int64_t)TX_EXPORT_SIZE;
}

int tx_fault_ioctl(bd_dev *dev, void *, uint32_t code, void *arg, uint32_t) {
    switch (code) {
    case BD_IOCTL_SYNC:
        return 0;
    case BD_IOCTL_DEV_INFO: {
        auto *i = static_cast<bd_dev_info *>(arg);
        i->kind = BD_KIND_FILE;
        i->size = TX_EXPORT_SIZE;
        i->pos = 0;
        i->sector_size = 512;
        snprintf(i->text, sizeof i->text, "bd_type=txfault");
        return 0;
    }
    default:
        VERR_SET(&dev->errp, BD_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

bdrv g_tx_fault_drv{
    .type = 101,
    .priv = nullptr,
    .name = "txfault",
    .exts = nullptr,
    .open_modes = 0,
    .bdrv_probe = tx_fault_probe,
    .bdrv_open = tx_fault_open,
    .bdrv_close = tx_fault_close,
    .bdrv_read = tx_fault_read,
    .bdrv_readz = nullptr,
    .bdrv_write = tx_fault_write,
    .bdrv_writez = nullptr,
    .bdrv_size = tx_fault_size,
    .bdrv_ioctl = tx_fault_ioctl,
};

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
std::string tx_handshake(const std::string &name) {
    std::string go = tx_be32((uint32_t)name.size()) + name + std::string(2, '\0');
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
    tx_fault_range fault;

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

// A read whose range reaches the failing one, after its reply's header: with the device's error
// when the failure is in its first piece (at most NBD_READ_PIECE bytes); else (a read over one
// piece) the header says success, the bytes before the range follow as the model has them, and
// the connection ends before the read is complete.
void tx_check_failed_read(tx_stream &in, uint32_t got, uint64_t from, uint32_t len,
                          const tx_model &m) {
    const std::string what = "from " + std::to_string(from) + " len " + std::to_string(len);
    if (got == TX_READ_FAULT_ERROR) {
        if (m.fault.from >= from + NBD_READ_PIECE)
            fuzz::fail("a read failed before its failing piece", what);
        return;
    }
    if (got != 0) fuzz::fail("a failed read's error", what + ": got " + std::to_string(got));
    if (len <= NBD_SMALL_REQUEST_MAX || m.fault.from <= from)
        fuzz::fail("a failed device read answered as success", what);
    uint8_t buf[65536];
    uint64_t done = 0;
    for (;;) {
        ssize_t k = recv(in.fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        if (done + (uint64_t)k > m.fault.from - from)
            fuzz::fail("a failed device read sent bytes of the failing range", what);
        if (memcmp(buf, m.bytes.data() + from + done, (size_t)k) != 0)
            fuzz::fail("read data differ from the export's", "from " + std::to_string(from + done));
        done += (uint64_t)k;
    }
}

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
        if (type == TX_READ && error == 0 && m.fault.hit(from, len)) {
            // The device fails this read: no byte of the failing range ever arrives.
            tx_check_failed_read(in, nbd_get32(r + 4), from, len, m);
            if (nbd_get32(r + 4) == 0) return; // the connection has ended
            answered++;
            continue;
        }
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
    nbd_server_set_export_allow((std::string(TX_EXPORT) + "|" + TX_FAULT_EXPORT).c_str());
    bd_init();
    bd_add_plugin_drv(&g_tx_fault_drv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > TX_INPUT_MAX) return 0;
    const bool raw = data[0] & TX_MODE_RAW;
    const bool readonly = data[0] & TX_MODE_READONLY;
    const bool faulty = !raw && (data[0] & TX_MODE_FAULT);
    const uint8_t *rest = data + 1;
    size_t rest_size = size - 1;
    g_tx_fault = tx_fault_range{};
    if (faulty) {
        if (rest_size < TX_FAULT_WORDS) return 0;
        g_tx_fault.from = nbd_get32(rest) % TX_EXPORT_SIZE;
        g_tx_fault.len = 1 + nbd_get32(rest + 4) % TX_FAULT_LEN_MAX;
        rest += TX_FAULT_WORDS;
        rest_size -= TX_FAULT_WORDS;
    }
    tx_reset_export();
    std::string stream = raw ? std::string() : tx_handshake(faulty ? TX_FAULT_EXPORT : TX_EXPORT);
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
    tx_model model{g_tx_image, readonly, g_tx_fault};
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
