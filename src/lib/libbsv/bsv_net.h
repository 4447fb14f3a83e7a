// The "bsv" network packet that carries a binary record to a collector, and the id tables of
// programs, operating systems and architectures carried in its head.
#pragma once

#include <cstddef>
#include <cstdint>

struct bsv_value;

constexpr size_t BSV_NET_MAX = 1472; // a whole packet, CRC byte included
constexpr size_t BSV_NET_HEAD = 42;
constexpr size_t BSV_NET_KEY_SIZE = 16;
constexpr uint16_t BSV_NET_TYPE = 5;

// Flag bits of the packet.
enum : uint8_t {
    BSV_NET_SWAP = 0x01,
    BSV_NET_CRC = 0x02,
    BSV_NET_RC4 = 0x04,
};

#pragma pack(push, 1)
struct bsv_net_head {
    char magic[3]; // "bsv"
    uint8_t flags;
    uint16_t len; // whole packet, CRC byte included
    uint16_t type;
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;
};
#pragma pack(pop)
static_assert(sizeof(bsv_net_head) == BSV_NET_HEAD, "packet head is 42 bytes");

// The head fields of a parsed packet (host order), the host name and the carried record.
struct bsv_net_info {
    uint8_t flags;
    uint16_t len;
    uint16_t type;
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;
    const char *host;
    const uint8_t *data;
    size_t data_len;
};

void bsv_net_head_init(uint8_t *pkt) noexcept;
// The packet length, or -1 when it would exceed BSV_NET_MAX.
int32_t bsv_net_seal(uint8_t *pkt, size_t len) noexcept;
void bsv_net_crypt(uint8_t *pkt, size_t len) noexcept;
// pkt holds BSV_NET_MAX bytes. A record of type 1 that does not fit is cut inside its message.
int32_t bsv_pack_net(uint8_t *pkt, uint16_t type_id, const void *data, size_t len) noexcept;
void bsv_net_set_cipher(bool on) noexcept;
bool bsv_net_get_cipher() noexcept;
// The packet key shared with the collector: 16 bytes, or 32 hexadecimal digits.
int32_t bsv_net_set_key(const uint8_t *key, size_t len) noexcept;
int32_t bsv_net_set_key_hex(const char *hex) noexcept;
// The packet type or -1; deciphers the packet in place when it is ciphered.
int32_t bsv_parse_net_type(uint8_t *pkt, size_t len) noexcept;
// After bsv_parse_net_type: the head, host name and record; 0 or -1.
int32_t bsv_parse_net_fields(const uint8_t *pkt, size_t len, bsv_value *v,
                             bsv_net_info *out) noexcept;

enum : uint8_t {
    BSV_OS_LINUX = 2,
    BSV_ARCH_X64 = 2,
};

uint16_t bsv_app_id(const char *name) noexcept;
// The name for a decimal id text, "unkown(%d)" for an unknown id (a per-thread buffer).
const char *bsv_app_name(const char *id) noexcept;
const char *bsv_os_name(const char *id) noexcept;
const char *bsv_arch_name(const char *id) noexcept;
void bsv_ids_sort() noexcept;
