// The "bsv" packet: head, CRC-8, optional RC4, parsing, and the id tables.
#include "libbsv/bsv_net.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_log.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/memory/byte_order.h"
#include "libpal/string/str_hex.h"
#include "libpal/tframe/app.h"

namespace {

// Read by bsv_net_head_init, so a change takes effect from the next packet built.
std::atomic<bool> cipher_on{false};
std::mutex key_mx;
// Replaced whole by bsv_net_set_key under key_mx; bsv_net_crypt copies it into a fresh RC4 state
// on each call.
uint8_t packet_key[BSV_NET_KEY_SIZE] = {0x3f, 0x91, 0xc0, 0xa7, 0xe2, 0x5d, 0x68, 0xb4,
                                        0x10, 0x7c, 0xe9, 0xd2, 0xa4, 0xf3, 0x5b, 0x86};

// bsv_app_id scans this by name in any order; the id-to-name lookups need it sorted by
// bsv_ids_sort first.
id_str app_table[] = {{1, "ktsd"},     {2, "ktbd"},       {3, "ktdk"},  {4, "ktdk-gui"},
                      {5, "ktdk-mnt"}, {6, "ktdk-setup"}, {7, "ktue"},  {8, "ktai"},
                      {9, "ktvl"},     {10, "ktpplug"},   {11, "ktdd"}, {12, "ktsh"}};
id_str os_table[] = {{1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"}};
id_str arch_table[] = {{1, "x86"},   {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
                       {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}, {27, "s390x"}};
std::once_flag sorted;

// id is decimal text and null reads as 0. An unknown id yields a text carrying its number, held in
// a per-thread buffer that the next miss on that thread overwrites.
template <size_t N> const char *name_of(const char *id, id_str (&table)[N]) {
    bsv_ids_sort();
    int32_t n = id ? atoi(id) : 0;
    const char *s = id_str_get_sorted(n, table, N);
    if (s) return s;
    static thread_local char buf[32];
    snprintf(buf, sizeof buf, "unkown(%d)", (int)n);
    return buf;
}

} // namespace

// Sorts each table once however many threads call it; every id-to-name lookup calls it first.
void bsv_ids_sort() noexcept {
    std::call_once(sorted, [] {
        id_str_table_sort(app_table, sizeof app_table / sizeof app_table[0]);
        id_str_table_sort(os_table, sizeof os_table / sizeof os_table[0]);
        id_str_table_sort(arch_table, sizeof arch_table / sizeof arch_table[0]);
    });
}

uint16_t bsv_app_id(const char *name) noexcept {
    if (!name || !*name) return 0;
    for (const id_str &row : app_table)
        if (strcmp(static_cast<const char *>(row.value), name) == 0) return (uint16_t)row.id;
    return 0;
}

const char *bsv_app_name(const char *id) noexcept {
    return name_of(id, app_table);
}
const char *bsv_os_name(const char *id) noexcept {
    return name_of(id, os_table);
}
const char *bsv_arch_name(const char *id) noexcept {
    return name_of(id, arch_table);
}

void bsv_net_set_cipher(bool on) noexcept {
    cipher_on = on;
}
bool bsv_net_get_cipher() noexcept {
    return cipher_on;
}

int32_t bsv_net_set_key(const uint8_t *key, size_t len) noexcept {
    if (!key || len != BSV_NET_KEY_SIZE) return -1;
    std::lock_guard<std::mutex> g(key_mx);
    memcpy(packet_key, key, BSV_NET_KEY_SIZE);
    return 0;
}

// Exactly 2 * BSV_NET_KEY_SIZE hex digits, all of which must decode.
int32_t bsv_net_set_key_hex(const char *hex) noexcept {
    uint8_t key[BSV_NET_KEY_SIZE];
    if (!hex || strlen(hex) != 2 * BSV_NET_KEY_SIZE ||
        str_hex_decode_bin(hex, false, key, sizeof key) != (ssize_t)BSV_NET_KEY_SIZE)
        return -1;
    return bsv_net_set_key(key, sizeof key);
}

// Bytes 0 to 2 hold "bsv", byte 3 the flags, bytes 4 and 5 the length that bsv_net_seal fills in,
// bytes 6 and 7 BSV_NET_TYPE.
void bsv_net_head_init(uint8_t *pkt) noexcept {
    memset(pkt, 0, BSV_NET_HEAD);
    memcpy(pkt, "bsv", 3);
    pkt[3] = BSV_NET_CRC | (cipher_on ? BSV_NET_RC4 : 0);
    store_le16(pkt + 6, BSV_NET_TYPE);
}

// Magic and flags, the first four bytes, stay plain so a receiver can read the flags before
// decrypting. A fresh state per call starts each packet's keystream anew, so the same call also
// decrypts.
void bsv_net_crypt(uint8_t *pkt, size_t len) noexcept {
    if (len <= 4) return;
    rc4_state st;
    {
        std::lock_guard<std::mutex> g(key_mx);
        rc4_init(&st, packet_key, sizeof packet_key);
    }
    rc4_crypt(&st, pkt + 4, pkt + 4, len - 4);
}

// Length first, then the CRC over flags through payload, then encryption covering the CRC byte.
// Example: len = 100 with CRC gives total 101, the CRC at pkt[100] over bytes 3 to 99.
int32_t bsv_net_seal(uint8_t *pkt, size_t len) noexcept {
    bool crc = pkt[3] & BSV_NET_CRC;
    size_t total = len + (crc ? 1 : 0);
    if (total > BSV_NET_MAX) return -1;
    store_le16(pkt + 4, (uint16_t)total);
    if (crc) pkt[len] = hash_crc8(pkt + 3, len - 3, 0);
    if (pkt[3] & BSV_NET_RC4) bsv_net_crypt(pkt, total);
    return (int32_t)total;
}

// Bytes 8 to 41 carry g_app's machine id, reserved value, start time, version, app, os and arch
// ids and type_id; the host name with its NUL follows at BSV_NET_HEAD, then the record.
int32_t bsv_pack_net(uint8_t *pkt, uint16_t type_id, const void *data, size_t len) noexcept {
    if (!pkt || (!data && len)) return -1;
    bsv_net_head_init(pkt);
    if (!g_app.app_id) g_app.app_id = bsv_app_id(g_app.app_name);
    store_le64(pkt + 8, g_app.app_machine_id);
    store_le64(pkt + 16, g_app.app_reserved);
    store_le64(pkt + 24, (uint64_t)g_app.app_start_time);
    store_le32(pkt + 32, g_app.app_ver_num);
    store_le16(pkt + 36, g_app.app_id);
    pkt[38] = g_app.app_os_id;
    pkt[39] = g_app.app_arch_id;
    store_le16(pkt + 40, type_id);
    // The host with its NUL, at most sizeof app_host bytes even when app_host holds no NUL.
    size_t host_len = strnlen(g_app.app_host, sizeof g_app.app_host - 1) + 1;
    // Room for host and record: the whole packet, CRC byte included, stays within the maximum.
    size_t room = BSV_NET_MAX - BSV_NET_HEAD - 1;
    size_t pos = BSV_NET_HEAD;
    memcpy(pkt + pos, g_app.app_host, host_len - 1);
    pkt[pos + host_len - 1] = 0;
    pos += host_len;
    size_t rec_room = room - host_len;
    // The message must begin inside the room so every earlier string stays whole; the room's last
    // byte is forced to NUL so the cut message stays terminated.
    if (len > rec_room) {
        // Only a log record is cut, and only inside its message (its last field).
        if (type_id != BSV_TYPE_LOG || bsv_log_msg_offset(data, len) < 0 ||
            (size_t)bsv_log_msg_offset(data, len) >= rec_room)
            return -1;
        memcpy(pkt + pos, data, rec_room);
        pkt[pos + rec_room - 1] = 0;
        pos += rec_room;
    } else {
        memcpy(pkt + pos, data, len);
        pos += len;
    }
    return bsv_net_seal(pkt, pos);
}

// Decrypts pkt in place, so the buffer is plaintext afterwards and must not be passed here again.
// Returns the packet's type field, or -1.
int32_t bsv_parse_net_type(uint8_t *pkt, size_t len) noexcept {
    if (!pkt || len <= 15) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__,
                   "len=%d error: len<16 \n", (int)len);
        return -1;
    }
    if (memcmp(pkt, "bsv", 3) != 0) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__,
                   "magic 0x%x-0x%x-0x%x error\n", pkt[0], pkt[1], pkt[2]);
        return -1;
    }
    uint8_t flags = pkt[3];
    // The high four bits are taken as a version; only 0 passes.
    if (flags > 15) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__, "ver=%d not supportd\n",
                   flags >> 4);
        return -1;
    }
    if (flags & BSV_NET_RC4) bsv_net_crypt(pkt, len);
    // Here len includes the CRC byte, so len - 4 bytes from byte 3 are the same bytes bsv_net_seal
    // hashed.
    if ((flags & BSV_NET_CRC) && hash_crc8(pkt + 3, len - 4, 0) != pkt[len - 1]) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__, "crc check failed\n");
        return -1;
    }
    // Packets are little-endian; one from a host of the other order has every field swapped.
    bool swap = flags & BSV_NET_SWAP;
    size_t dlen = (size_t)load16_order(pkt + 4, swap);
    if (dlen != len) {
        log2_print(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__,
                   "len=%d dlen=%d endian=%d error: len!=dlen\n", (int)len, (int)dlen, (int)swap);
        return -1;
    }
    return (int32_t)load16_order(pkt + 6, swap);
}

// Reads pkt as plaintext without checking or decrypting it, and ignores the bsv_value argument;
// host and data point into pkt.
int32_t bsv_parse_net_fields(const uint8_t *pkt, size_t len, bsv_value *,
                             bsv_net_info *out) noexcept {
    if (!pkt || !out || len < BSV_NET_HEAD + 1) return -1;
    bool swap = pkt[3] & BSV_NET_SWAP;
    // end excludes the trailing CRC byte, so data_len counts only the record.
    size_t end = len - ((pkt[3] & BSV_NET_CRC) ? 1 : 0);
    if (end < BSV_NET_HEAD + 1) return -1;
    out->flags = pkt[3];
    out->len = (uint16_t)load16_order(pkt + 4, swap);
    out->type = (uint16_t)load16_order(pkt + 6, swap);
    out->sid = load64_order(pkt + 8, swap);
    out->bid = load64_order(pkt + 16, swap);
    out->stime = load64_order(pkt + 24, swap);
    out->ver_id = (uint32_t)load32_order(pkt + 32, swap);
    out->app_id = (uint16_t)load16_order(pkt + 36, swap);
    out->os_id = pkt[38];
    out->arch_id = pkt[39];
    out->type_id = (uint16_t)load16_order(pkt + 40, swap);
    const void *nul = memchr(pkt + BSV_NET_HEAD, 0, end - BSV_NET_HEAD);
    if (!nul) return -1;
    out->host = reinterpret_cast<const char *>(pkt + BSV_NET_HEAD);
    out->data = static_cast<const uint8_t *>(nul) + 1;
    out->data_len = (size_t)(pkt + end - out->data);
    return 0;
}
