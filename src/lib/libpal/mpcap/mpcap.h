// Writer of classic pcap capture files (version 2.4) that keeps a file below a size cap by
// dropping its oldest records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t PCAP_MAGIC = 0xA1B2C3D4;
constexpr uint32_t PCAP_FILE_HEAD = 24;
constexpr uint32_t PCAP_REC_HEAD = 16;

// Dumper kinds: only files are created; 2 and 3 are reserved for stream targets.
enum : int32_t {
    PCAP_DUMP_FILE = 0,
    PCAP_DUMP_STREAM = 2,
    PCAP_DUMP_STREAM2 = 3,
};

struct pcap_hdr {
    uint8_t head[PCAP_FILE_HEAD]; // as written
    uint8_t swap;                 // big-endian file
};

// A packet record header in host order.
struct pcap_pkthdr {
    uint32_t sec;
    uint32_t usec;
    uint32_t caplen;
    uint32_t len;
};

struct pcap_known_starts;

struct pcap_dumper {
    pcap_hdr *hdr;
    int32_t kind;
    FILE *fp;
    int64_t bytes; // kinds 2 and 3
    char *path;
    uint8_t connected; // kind 2
    // Where records are known to start (those the dumper wrote), for the trim.
    pcap_known_starts *known;
    // The end of what an appended file held at the open, until the first trim has walked it.
    int64_t held_end;
};

// byte_order 0: little-endian, 1: big-endian.
pcap_hdr *pcap_open_dead(uint32_t link_type, uint32_t snaplen, int32_t byte_order) noexcept;
void pcap_close(pcap_hdr *h) noexcept;
// The file at path, created or cut to its header, or appended to; only when it is the service's
// own (os_own_file_open). NULL on failure, with the reason in why when given.
pcap_dumper *pcap_dump_open(pcap_hdr *h, const char *path, char *why = nullptr,
                            size_t why_size = 0) noexcept;
pcap_dumper *pcap_dump_open_append(pcap_hdr *h, const char *path, char *why = nullptr,
                                   size_t why_size = 0) noexcept;
int32_t pcap_dump(pcap_dumper *d, const pcap_pkthdr *rec_hdr, const void *data) noexcept;
// Once the file reaches fsize, keeps its header and its newest whole records within fsize / 2
// bytes, reading through the dumper's own descriptor only those bytes (and, once, what a file
// appended to held at the open, when that is no larger than fsize; a larger one is dropped),
// however large the file is. Records start where the dumper wrote them; their lengths are the
// file's bytes, trusted only as far as the file goes: a record that runs past the end is dropped
// with all that follows it.
int32_t pcap_dump_set_fsize(pcap_dumper *d, int64_t fsize) noexcept;
int64_t pcap_dump_size(pcap_dumper *d) noexcept;
int32_t pcap_dump_reset(pcap_dumper *d) noexcept;
int32_t pcap_dump_flush(pcap_dumper *d) noexcept;
void pcap_dump_close(pcap_dumper *d) noexcept;
