// Files of binary records in the pcap format: every record becomes one packet of the link type
// 146 + its type id.
#pragma once

#include <cstddef>
#include <cstdint>

struct pcap_hdr;
struct pcap_dumper;
struct bsv_value;

constexpr uint32_t BSVF_LINK_BASE = 146;
constexpr uint32_t BSVF_SNAPLEN = 65536;
constexpr size_t BSVF_REC_SKIP = 12; // sec and usec become the packet time

struct bsvf_pcap {
    pcap_hdr *hdr;
    pcap_dumper *dumper;
    bsv_value *value;
};

// The file is taken only when it is the service's own; why (when given) holds the reason of a
// refusal.
bsvf_pcap *bsvf_pcap_create_imp(const char *path, int32_t type, bool append, char *why = nullptr,
                                size_t why_size = 0) noexcept;
bsvf_pcap *bsvf_pcap_create(const char *path, int32_t type, char *why = nullptr,
                            size_t why_size = 0) noexcept;
bsvf_pcap *bsvf_pcap_append(const char *path, int32_t type, char *why = nullptr,
                            size_t why_size = 0) noexcept;
int32_t bsvf_pcap_write(bsvf_pcap *p, const void *rec, size_t len) noexcept;
int32_t bsvf_pcap_set_fsize(bsvf_pcap *p, int64_t fsize) noexcept;
int64_t bsvf_pcap_sync(bsvf_pcap *p) noexcept;
int32_t bsvf_pcap_reset(bsvf_pcap *p) noexcept;
int32_t bsvf_pcap_flush(bsvf_pcap *p) noexcept;
void bsvf_pcap_close(bsvf_pcap *p) noexcept;
