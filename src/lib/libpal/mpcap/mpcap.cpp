// Classic pcap files: header, packet records and the size cap.
#include "libpal/basic/nothrow.h"
#include "libpal/mpcap/mpcap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/byte_order.h"

namespace {

// A pcap log file is opened and trimmed through its own name only, never through a symbolic
// link there (whoever made it, in a folder that others may write), and is created readable by
// the service's user only; a FIFO in its place does not hold the open.
constexpr int PCAP_OPEN_FLAGS = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t PCAP_FILE_MODE = 0600;

FILE *open_own(const char *path, int flags, const char *mode) {
    int fd = open(path, flags | PCAP_OPEN_FLAGS, PCAP_FILE_MODE);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, mode);
    if (!fp) close(fd);
    return fp;
}

bool pwrite_all(int fd, const uint8_t *p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
        at += w;
    }
    return true;
}

constexpr uint16_t PCAP_VERSION_MAJOR = 2;
constexpr uint16_t PCAP_VERSION_MINOR = 4;

pcap_dumper *dumper_new(pcap_hdr *h, const char *path, FILE *fp) {
    auto *d = static_cast<pcap_dumper *>(os_malloc0(sizeof(pcap_dumper)));
    if (d) d->path = os_strdup(path);
    if (!d || !d->path) {
        if (d) os_free(d);
        fclose(fp);
        return nullptr;
    }
    d->hdr = h;
    d->kind = PCAP_DUMP_FILE;
    d->fp = fp;
    return d;
}

} // namespace

pcap_hdr *pcap_open_dead(uint32_t link_type, uint32_t snaplen, int32_t byte_order) noexcept {
    auto *h = static_cast<pcap_hdr *>(os_malloc0(sizeof(pcap_hdr)));
    if (!h) return nullptr;
    bool big = byte_order == 1;
    h->swap = big;
    store32_order(h->head, PCAP_MAGIC, big);
    store16_order(h->head + 4, PCAP_VERSION_MAJOR, big);
    store16_order(h->head + 6, PCAP_VERSION_MINOR, big);
    // time-zone offset and timestamp accuracy stay 0
    store32_order(h->head + 16, snaplen, big);
    store32_order(h->head + 20, link_type, big);
    return h;
}

void pcap_close(pcap_hdr *h) noexcept {
    os_free(h);
}

pcap_dumper *pcap_dump_open(pcap_hdr *h, const char *path) noexcept {
    if (!h || !path) return nullptr;
    FILE *fp = open_own(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    if (!fp) return nullptr;
    fwrite(h->head, 1, PCAP_FILE_HEAD, fp);
    return dumper_new(h, path, fp);
}

pcap_dumper *pcap_dump_open_append(pcap_hdr *h, const char *path) noexcept {
    if (!h || !path) return nullptr;
    FILE *fp = open_own(path, O_RDWR | O_CREAT | O_APPEND, "ab+");
    if (!fp) return nullptr;
    fseeko(fp, 0, SEEK_END);
    if (ftello(fp) == 0) fwrite(h->head, 1, PCAP_FILE_HEAD, fp);
    return dumper_new(h, path, fp);
}

int32_t pcap_dump(pcap_dumper *d, const pcap_pkthdr *rec_hdr, const void *data) noexcept {
    if (!d || !d->fp || !rec_hdr) return -1;
    bool big = d->hdr->swap;
    uint8_t head[PCAP_REC_HEAD];
    store32_order(head, rec_hdr->sec, big);
    store32_order(head + 4, rec_hdr->usec, big);
    store32_order(head + 8, rec_hdr->caplen, big);
    store32_order(head + 12, rec_hdr->len, big);
    fwrite(head, 1, sizeof head, d->fp);
    if (rec_hdr->caplen) fwrite(data, 1, rec_hdr->caplen, d->fp);
    return 0;
}

int32_t pcap_dump_set_fsize(pcap_dumper *d, int64_t fsize) noexcept {
    if (!d || !d->fp) return -1;
    if (fseeko(d->fp, 0, SEEK_END) != 0 || ftello(d->fp) < 0) {
        log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, "bsv", __FILE__, __LINE__, __func__,
                   "ftell error: ");
        return -1;
    }
    int64_t size = (int64_t)ftello(d->fp);
    if (size < fsize) return 0;
    std::vector<uint8_t> all;
    if (!nothrow_run([&] { all.resize((size_t)size); })) return -1;
    // A stream of its own for reading: the dumper's stream may be open for writing only.
    fflush(d->fp);
    FILE *in = open_own(d->path, O_RDONLY, "rb");
    bool read_ok = in && fread(all.data(), 1, all.size(), in) == all.size();
    if (in) fclose(in);
    if (!read_ok) return -1;
    // Lengths are read in the file's own byte order.
    bool big = d->hdr->swap;
    int64_t off = PCAP_FILE_HEAD;
    do {
        if (off + PCAP_REC_HEAD > size) {
            off = size + 1;
            break;
        }
        off += PCAP_REC_HEAD + load32_order(all.data() + off + 8, big);
    } while (off < fsize / 2);
    if (off > size) {
        log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__,
                   "file error offset=%d fsize=%d\n", (int)off, (int)size);
        fseeko(d->fp, 0, SEEK_END);
        return -1;
    }
    // The kept records move to just after the file's head, in place (a name beside the file
    // could be taken first by another user), and the rest is cut.
    int fd = open(d->path, O_RDWR | PCAP_OPEN_FLAGS);
    bool ok = fd >= 0 &&
              pwrite_all(fd, all.data() + off, (size_t)(size - off), (off_t)PCAP_FILE_HEAD) &&
              ftruncate(fd, (off_t)(PCAP_FILE_HEAD + size - off)) == 0;
    if (fd >= 0) close(fd);
    fseeko(d->fp, 0, SEEK_END);
    if (!ok) {
        log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, "bsv", __FILE__, __LINE__, __func__,
                   "trim error: ");
        return -1;
    }
    return 0;
}

int64_t pcap_dump_size(pcap_dumper *d) noexcept {
    if (!d) return -1;
    if (d->kind == PCAP_DUMP_FILE) return d->fp ? fflush(d->fp) : -1;
    return d->bytes;
}

int32_t pcap_dump_reset(pcap_dumper *d) noexcept {
    if (!d || d->kind != PCAP_DUMP_STREAM) return -1;
    d->bytes = 0;
    d->connected = 0;
    return 0;
}

int32_t pcap_dump_flush(pcap_dumper *d) noexcept {
    if (!d || d->kind != PCAP_DUMP_STREAM) return -1;
    return d->fp ? fflush(d->fp) : 0;
}

void pcap_dump_close(pcap_dumper *d) noexcept {
    if (!d) return;
    if (d->fp) fclose(d->fp);
    os_free(d->path);
    os_free(d);
}
