// The pcap log's trim over records whose bytes anyone may have changed. The input picks the byte
// order, the cap, the records a first run wrote and those a second run appended, and patches of
// four bytes written over the file after each run (a client writing into the log through a
// writable export). The trim ends and leaves the file as it was when below its cap, else its
// head followed by the newest whole records within half the cap: from the first known record
// start (one the dumper wrote, or one a walk of what the appended file held found) to where a
// walk of the lengths in 64 bits ends (the file's end, or a record that runs past it).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/mpcap/mpcap.h"

namespace {

uint32_t trim_len_at(const std::string &b, size_t at, bool big) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | (uint8_t)b[at + (big ? i : 3 - i)];
    return v;
}

// The end of the whole records of f from off on (stopping at until), each start into starts.
int64_t trim_walk(const std::string &f, bool big, int64_t off, int64_t until,
                  std::vector<int64_t> *starts) {
    const int64_t size = (int64_t)f.size();
    while (off < until && off + (int64_t)PCAP_REC_HEAD <= size) {
        const int64_t next = off + PCAP_REC_HEAD + trim_len_at(f, (size_t)off + 8, big);
        if (next > size) break;
        if (starts) starts->push_back(off);
        off = next;
    }
    return off;
}

// Writes count records of the input's lengths through d; their starts into own.
void trim_write(pcap_dumper *d, const uint8_t *&p, const uint8_t *end, int count,
                std::vector<int64_t> *own, int64_t &at) {
    for (int i = 0; i < count && p < end; i++, p++) {
        const uint32_t len = (uint32_t)*p * 4;
        const std::string data(len, (char)('a' + i));
        const pcap_pkthdr rec{(uint32_t)i, 0, len, len};
        if (own) own->push_back(at);
        pcap_dump(d, &rec, data.data());
        at += PCAP_REC_HEAD + len;
    }
}

// Patches of four bytes (two bytes of place, four of value) over the file, as far as it goes.
void trim_patch(const std::string &path, const uint8_t *&p, const uint8_t *end, int count) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) abort();
    const off_t size = lseek(fd, 0, SEEK_END);
    for (int i = 0; i < count && end - p >= 6 && size > 0; i++, p += 6) {
        const off_t at = (off_t)((p[0] | p[1] << 8) % size);
        if (pwrite(fd, p + 2, (size_t)std::min<off_t>(4, size - at), at) < 0) abort();
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    if (size < 4) return 0;
    const bool big = data[0] & 1;
    const int64_t cap = 1 + ((int64_t)data[1] | (int64_t)data[2] << 8);
    const int first = data[3] & 15, second = data[3] >> 4;
    const uint8_t *p = data + 4, *end = data + size;
    pcap_hdr *h = pcap_open_dead(147, 65536, big ? 1 : 0);
    if (!h) return 0;
    const std::string &path = fuzz::scratch_path("pcap_trim");
    unlink(path.c_str());
    int64_t at = PCAP_FILE_HEAD;
    pcap_dumper *d = pcap_dump_open(h, path.c_str());
    if (!d) fuzz::fail("the harness's own new file was refused", path);
    trim_write(d, p, end, first, nullptr, at);
    pcap_dump_close(d);
    trim_patch(path, p, end, 2);
    const int64_t held = (int64_t)fuzz::get_file(path).size();
    d = pcap_dump_open_append(h, path.c_str());
    if (!d) fuzz::fail("the harness's own file was refused", path);
    at = held;
    std::vector<int64_t> own;
    trim_write(d, p, end, second, &own, at);
    pcap_dump_size(d); // written out, so that the patches land on it
    trim_patch(path, p, end, 2);
    const std::string before = fuzz::get_file(path);
    pcap_dump_set_fsize(d, cap);
    pcap_dump_close(d);
    pcap_close(h);
    const std::string got = fuzz::get_file(path);

    std::string want = before;
    const int64_t fsize = (int64_t)before.size();
    if (fsize >= cap && fsize > (int64_t)PCAP_FILE_HEAD) {
        const int64_t keep = std::max<int64_t>(cap / 2, 1);
        std::vector<int64_t> known;
        if (held > (int64_t)PCAP_FILE_HEAD && held <= cap)
            trim_walk(before, big, PCAP_FILE_HEAD, held, &known);
        known.insert(known.end(), own.begin(), own.end());
        int64_t start = fsize;
        for (int64_t k : known)
            if (k >= fsize - keep) {
                start = k;
                break;
            }
        const int64_t stop = trim_walk(before, big, start, fsize, nullptr);
        want =
            before.substr(0, PCAP_FILE_HEAD) + before.substr((size_t)start, (size_t)(stop - start));
        if (want.size() > PCAP_FILE_HEAD + (size_t)keep)
            fuzz::fail("kept more than half the cap", "");
    }
    if (got != want)
        fuzz::fail("the trim kept other bytes than the newest whole records within half the cap",
                   std::to_string(before.size()) + " bytes, cap " + std::to_string(cap) +
                       ", kept " + std::to_string(got.size()) + ", expected " +
                       std::to_string(want.size()));
    return 0;
}
