// Binary records as pcap packets.
#include "libbsvf/pcap.h"

#include "libbsv/value.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/mpcap/mpcap.h"
#include "libpal/os/pl_assert.h"

// Builds the value descriptor, then a dead capture header with link type BSVF_LINK_BASE plus the
// record type, then the dumper that creates or appends to path. Any failing step releases the
// partly built object through bsvf_pcap_close. Ids 1 to 15 pass the range check, but only ids
// bsv_type_open_value knows get past the descriptor step.
bsvf_pcap *bsvf_pcap_create_imp(const char *path, int32_t type, bool append, char *why,
                                size_t why_size) noexcept {
    if (type < 1 || type > 15) {
        log2_print(nullptr, LOG2_ERR, "bsvf", __FILE__, __LINE__, __func__, "type=%d error\n",
                   (int)type);
        return nullptr;
    }
    auto *p = static_cast<bsvf_pcap *>(os_malloc0(sizeof(bsvf_pcap)));
    if (!p) return nullptr;
    p->value = bsv_type_open_value(type);
    if (!p->value) {
        log2_print(nullptr, LOG2_DBG, "bsvf", __FILE__, __LINE__, __func__,
                   "bsv_value_init_form_type failed.\n");
        bsvf_pcap_close(p);
        return nullptr;
    }
    p->hdr =
        pcap_open_dead(BSVF_LINK_BASE + (uint32_t)type, BSVF_SNAPLEN, bsv_type_get_os_endian(type));
    if (!p->hdr) {
        log2_print(nullptr, LOG2_DBG, "bsvf", __FILE__, __LINE__, __func__,
                   "pcap_open_dead failed.\n");
        bsvf_pcap_close(p);
        return nullptr;
    }
    p->dumper = append ? pcap_dump_open_append(p->hdr, path, why, why_size)
                       : pcap_dump_open(p->hdr, path, why, why_size);
    if (!p->dumper) {
        log2_print(nullptr, LOG2_DBG, "bsvf", __FILE__, __LINE__, __func__,
                   "pcap_dump_open failed.\n");
        bsvf_pcap_close(p);
        return nullptr;
    }
    return p;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int32_t type, char *why, size_t why_size) noexcept {
    return bsvf_pcap_create_imp(path, type, false, why, why_size);
}

bsvf_pcap *bsvf_pcap_append(const char *path, int32_t type, char *why, size_t why_size) noexcept {
    return bsvf_pcap_create_imp(path, type, true, why, why_size);
}

int32_t bsvf_pcap_write(bsvf_pcap *p, const void *rec, size_t len) noexcept {
    if (!p) return -1;
    pcap_pkthdr h{};
    // An empty record writes a zeroed header with no data.
    if (len == 0) return pcap_dump(p->dumper, &h, nullptr);
    chk_assert(len > 12, -1);
    // Fields 0 and 1 of the record's schema supply the seconds and microseconds, truncated to 32
    // bits. The first BSVF_REC_SKIP bytes are left out of the stored packet and its lengths.
    h.sec = (uint32_t)bsv_value_get(p->value, rec, len, 0);
    h.usec = (uint32_t)bsv_value_get(p->value, rec, len, 1);
    h.caplen = h.len = (uint32_t)(len - BSVF_REC_SKIP);
    return pcap_dump(p->dumper, &h, static_cast<const uint8_t *>(rec) + BSVF_REC_SKIP);
}

int32_t bsvf_pcap_set_fsize(bsvf_pcap *p, int64_t fsize) noexcept {
    return p ? pcap_dump_set_fsize(p->dumper, fsize) : -1;
}

// Reports the dumper's current size, or -1 for a null object.
int64_t bsvf_pcap_sync(bsvf_pcap *p) noexcept {
    return p ? pcap_dump_size(p->dumper) : -1;
}
int32_t bsvf_pcap_reset(bsvf_pcap *p) noexcept {
    return p ? pcap_dump_reset(p->dumper) : -1;
}
int32_t bsvf_pcap_flush(bsvf_pcap *p) noexcept {
    return p ? pcap_dump_flush(p->dumper) : -1;
}

// Also the release path for the partly built objects of bsvf_pcap_create_imp.
void bsvf_pcap_close(bsvf_pcap *p) noexcept {
    if (!p) return;
    bsv_value_exit(p->value);
    pcap_dump_close(p->dumper);
    pcap_close(p->hdr);
    os_free(p);
}
