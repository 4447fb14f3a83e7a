// Classic pcap files: header, packet records and the size cap.
#include "libpal/basic/nothrow.h"
#include "libpal/mpcap/mpcap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/byte_order.h"
#include "libpal/os/posix/os_own_file.h"

// Record starts known to the dumper, oldest first (pcap_dumper::known).
struct pcap_known_starts {
    std::deque<int64_t> starts;
};

namespace {

// A pcap log file is taken only when it is the service's own (os_own_file_open: never through a
// symbolic link, a FIFO, another user's file or a hard link at its name) and is made readable by
// the service's user only. The stream reads too, so that the trim works through it alone: a
// name is looked up once, at the open, and a file put at the name later is never touched.
FILE *open_own(const char *path, int flags, char *why, size_t why_size) {
    int fd = os_own_file_open(path, O_RDWR | flags, why, why_size);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "rb+");
    if (!fp) {
        if (why && why_size) snprintf(why, why_size, "%s", strerror(errno));
        close(fd);
    }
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

bool pread_all(int fd, uint8_t *p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
        at += r;
    }
    return true;
}

// The trim reads the file through a buffer of this size, however large the file has grown.
constexpr size_t PCAP_TRIM_CHUNK = 64 * 1024;

// The record heads of a file, read a chunk at a time through its descriptor.
struct head_reader {
    int fd;
    int64_t size;
    std::vector<uint8_t> buf;
    int64_t at = 0;
    size_t len = 0;
    // The 16 bytes of the head at off; NULL when they are not all in the file.
    const uint8_t *head(int64_t off) {
        if (off < PCAP_FILE_HEAD || off + PCAP_REC_HEAD > size) return nullptr;
        if (off < at || off + PCAP_REC_HEAD > at + (int64_t)len) {
            len = (size_t)std::min<int64_t>((int64_t)buf.size(), size - off);
            at = off;
            if (!pread_all(fd, buf.data(), len, (off_t)off)) {
                len = 0;
                return nullptr;
            }
        }
        return buf.data() + (off - at);
    }
};

// The end of the whole records from off on, within the file: a record's length is the file's
// bytes, trusted only as far as the file goes, so one that runs past the end ends the walk.
// With starts, the start of each record walked is appended.
int64_t walk_records(head_reader &rd, bool big, int64_t off, int64_t until,
                     std::deque<int64_t> *starts) {
    while (off < until) {
        const uint8_t *h = rd.head(off);
        if (!h) break;
        const int64_t next = off + (int64_t)PCAP_REC_HEAD + (int64_t)load32_order(h + 8, big);
        if (next > rd.size) break;
        if (starts) starts->push_back(off);
        off = next;
    }
    return off;
}

// The offsets of records known to start there: those this dumper wrote, and those a walk found
// in what the file held when it was opened for appending. At most this many, the newest.
constexpr size_t PCAP_KNOWN_STARTS_MAX = 16384;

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
    d->known = new (std::nothrow) pcap_known_starts;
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

pcap_dumper *pcap_dump_open(pcap_hdr *h, const char *path, char *why, size_t why_size) noexcept {
    if (!h || !path) return nullptr;
    FILE *fp = open_own(path, O_CREAT | O_TRUNC, why, why_size);
    if (!fp) return nullptr;
    fwrite(h->head, 1, PCAP_FILE_HEAD, fp);
    return dumper_new(h, path, fp);
}

pcap_dumper *pcap_dump_open_append(pcap_hdr *h, const char *path, char *why,
                                   size_t why_size) noexcept {
    if (!h || !path) return nullptr;
    // Records go at the end: the logger is the file's one writer, so the stream, positioned at
    // the end at the open and after each trim, stays there.
    FILE *fp = open_own(path, O_CREAT, why, why_size);
    if (!fp) return nullptr;
    fseeko(fp, 0, SEEK_END);
    const int64_t held = (int64_t)ftello(fp);
    if (held == 0) fwrite(h->head, 1, PCAP_FILE_HEAD, fp);
    pcap_dumper *d = dumper_new(h, path, fp);
    if (d && held > (int64_t)PCAP_FILE_HEAD) d->held_end = held;
    return d;
}

int32_t pcap_dump(pcap_dumper *d, const pcap_pkthdr *rec_hdr, const void *data) noexcept {
    if (!d || !d->fp || !rec_hdr) return -1;
    bool big = d->hdr->swap;
    uint8_t head[PCAP_REC_HEAD];
    store32_order(head, rec_hdr->sec, big);
    store32_order(head + 4, rec_hdr->usec, big);
    store32_order(head + 8, rec_hdr->caplen, big);
    store32_order(head + 12, rec_hdr->len, big);
    if (d->known) {
        const int64_t at = (int64_t)ftello(d->fp);
        std::deque<int64_t> &k = d->known->starts;
        nothrow_run([&] {
            if (at >= 0) k.push_back(at);
            while (k.size() > PCAP_KNOWN_STARTS_MAX)
                k.pop_front();
        });
    }
    fwrite(head, 1, sizeof head, d->fp);
    if (rec_hdr->caplen) fwrite(data, 1, rec_hdr->caplen, d->fp);
    return 0;
}

int32_t pcap_dump_set_fsize(pcap_dumper *d, int64_t fsize) noexcept {
    if (!d || !d->fp) return -1;
    if (fflush(d->fp) != 0 || fseeko(d->fp, 0, SEEK_END) != 0 || ftello(d->fp) < 0) {
        log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, "bsv", __FILE__, __LINE__, __func__,
                   "ftell error: ");
        return -1;
    }
    const int64_t size = (int64_t)ftello(d->fp);
    if (size < fsize || size <= (int64_t)PCAP_FILE_HEAD) return 0;
    const int fd = fileno(d->fp);
    const bool big = d->hdr->swap;
    const int64_t keep = std::max<int64_t>(fsize / 2, 1);
    // The file is read through the dumper's own descriptor, a chunk at a time, and only what the
    // trim keeps: neither a name nor the file's size decides what is read or how much memory it
    // takes. Where records start is known from the dumper's own writes, not from the file.
    head_reader rd{fd, size, {}};
    std::deque<int64_t> empty;
    std::deque<int64_t> &known = d->known ? d->known->starts : empty;
    if (!nothrow_run([&] {
            rd.buf.resize(PCAP_TRIM_CHUNK);
            // What the file held when it was opened to append to is walked once, when it is no
            // larger than the cap; a larger one is dropped unread.
            if (d->held_end > 0 && d->held_end <= fsize) {
                std::deque<int64_t> held;
                walk_records(rd, big, PCAP_FILE_HEAD, d->held_end, &held);
                while (!known.empty() && known.front() < d->held_end)
                    known.pop_front();
                known.insert(known.begin(), held.begin(), held.end());
            }
        }))
        return -1;
    d->held_end = 0;
    while (!known.empty() && known.front() < size - keep)
        known.pop_front();
    const int64_t start = known.empty() ? size : known.front();
    const int64_t end = walk_records(rd, big, start, size, nullptr);
    if (end < size)
        log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__,
                   "file error offset=%lld fsize=%lld: the record there runs past the end, it "
                   "and what follows are dropped\n",
                   (long long)end, (long long)size);
    // The kept records move to just after the file's head, in place (a name beside the file
    // could be taken first by another user), front to back, and the rest is cut.
    bool ok = true;
    for (int64_t from = start; ok && from < end;) {
        const size_t n = (size_t)std::min<int64_t>((int64_t)rd.buf.size(), end - from);
        ok = pread_all(fd, rd.buf.data(), n, (off_t)from) &&
             pwrite_all(fd, rd.buf.data(), n, (off_t)(PCAP_FILE_HEAD + from - start));
        from += (int64_t)n;
    }
    ok = ok && ftruncate(fd, (off_t)(PCAP_FILE_HEAD + end - start)) == 0;
    fseeko(d->fp, 0, SEEK_END);
    // The known starts move with their records; those past the walk's end are gone.
    while (!known.empty() && known.back() >= end)
        known.pop_back();
    for (int64_t &k : known)
        k = k - start + (int64_t)PCAP_FILE_HEAD;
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
    delete d->known;
    os_free(d->path);
    os_free(d);
}
