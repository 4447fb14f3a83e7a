// Registers pcap files of log records with the logger, which writes a log file whose name ends
// in ".pcap" through them. The registration runs at start-up wherever this library is linked:
// its link interface names bsvf_logger_registered, which pulls this file into the program.
#include "libbsv/bsv_log.h"
#include "libbsvf/pcap.h"
#include "liblog/log_rec.h"

namespace {

void *pcap_logger_open(const char *path, bool append, char *why, size_t why_size) {
    bsv_reg_log();
    return append ? bsvf_pcap_append(path, BSV_TYPE_LOG, why, why_size)
                  : bsvf_pcap_create(path, BSV_TYPE_LOG, why, why_size);
}

void pcap_logger_write(void *file, const void *rec, size_t len, int64_t cap) {
    auto *p = static_cast<bsvf_pcap *>(file);
    bsvf_pcap_write(p, rec, len);
    bsvf_pcap_set_fsize(p, cap);
}

void pcap_logger_close(void *file) {
    bsvf_pcap_close(static_cast<bsvf_pcap *>(file));
}

constexpr log_pcap_ops PCAP_LOGGER_OPS = {
    .open = pcap_logger_open,
    .write = pcap_logger_write,
    .close = pcap_logger_close,
};

} // namespace

extern const bool bsvf_logger_registered;
const bool bsvf_logger_registered = (log_pcap_register(&PCAP_LOGGER_OPS), true);
