// Registers the record path of this library with the logger, which hands every message to it
// and opens the binary UDP collector's sink through it. The registration runs at start-up
// wherever this library is linked: its link interface names bsv_logger_registered, which pulls
// this file into the program.
#include <type_traits>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log_rec.h"

namespace {

static_assert(std::is_same_v<bsv_sink_fn, log_rec_sink_fn>, "the logger calls these sinks");

constexpr log_rec_ops BSV_LOGGER_OPS = {
    .fanout = bsv_fanout,
    .set_udp_sink = bsv_set_udp_sink,
    .set_pcap_sink = bsv_set_pcap_sink,
    .set_cipher = bsv_net_set_cipher,
    .exit = bsv_types_exit,
};

} // namespace

extern const bool bsv_logger_registered;
const bool bsv_logger_registered = (log_rec_register(&BSV_LOGGER_OPS), true);
