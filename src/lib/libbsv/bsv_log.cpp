// The "log" record and the record path of the logger.
#include "libbsv/bsv_log.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libbsv/value.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/rbuf.h"
#include "libpal/os/pl_assert.h"

namespace {

// The fields in the order make_rec writes them: u64 sec, u32 usec, pid and tid, u8 level
// (8+4+4+4+1 = 21 bytes, BSV_LOG_HEAD), then six NUL-terminated strings; a reader's value is built
// from this same text.
const char LOG_TYPE_SCHEMA[] =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
// Source paths of the original build machine are stored without this prefix.
const char BUILD_PREFIX[] = "d:\\work\\kts\\";
constexpr size_t BUILD_PREFIX_LEN = 12;
constexpr size_t THREAD_LABEL_SIZE = 256;

// Set only after bsv_type_register succeeds; bsv_fanout reads it to decide whether readers can
// exist and whether it must register first.
std::atomic<bool> log_registered{false};
// Off until the first bsv_reg_log call, so records made before that call keep the whole file path.
std::atomic<bool> strip_prefix{false};

// A callback and its user pointer, copied together under sink_mx so a caller never pairs one
// sink's callback with another sink's user value.
struct sink {
    bsv_sink_fn fn;
    void *user;
};
std::mutex sink_mx;
sink udp_sink, pcap_sink;

sink get_sink(const sink &s) {
    std::lock_guard<std::mutex> g(sink_mx);
    return s;
}

// Least significant byte first: v = 0x0102 with n = 2 gives p[0] = 0x02 and p[1] = 0x01; get_le
// reads it back from the highest byte down.
void put_le(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// A fixed head (21 bytes, or 24 for a klog record), then tag, thread name, file, line, func and
// message packed as strings; returns the total length or -1.
int32_t make_rec(void *buf, size_t size, uint32_t flags, const char *tag, const char *file,
                 int32_t line, const char *func, const char *msg, bool klog) {
    size_t head = klog ? BSV_KLOG_HEAD : BSV_LOG_HEAD;
    if (!buf || size < head + 6) return -1;
    // Caps the strings at BSV_LOG_STRS_MAX whatever buf's size, which also keeps any kept message
    // within the cut buffer below.
    if (size > head + BSV_LOG_STRS_MAX) size = head + BSV_LOG_STRS_MAX;
    auto *p = static_cast<uint8_t *>(buf);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    put_le(p, (uint64_t)tv.tv_sec, 8);
    put_le(p + 8, (uint32_t)tv.tv_usec, 4);
    put_le(p + 12, (uint32_t)os_getpid(), 4);
    put_le(p + 16, os_get_tid(), 4);
    if (klog) {
        put_le(p + 20, 1, 2); // cpu_num
        p[22] = 2;            // irql
        p[23] = (uint8_t)(flags & LOG2_LEVEL_MASK);
    } else {
        p[20] = (uint8_t)(flags & LOG2_LEVEL_MASK);
    }
    char label[THREAD_LABEL_SIZE];
    os_thread_name_get(label, sizeof label);
    const char *f = file ? file : "";
    if (strip_prefix && strncmp(f, BUILD_PREFIX, BUILD_PREFIX_LEN) == 0) f += BUILD_PREFIX_LEN;
    char line_text[16];
    snprintf(line_text, sizeof line_text, "%d", (int)line);
    const char *t = tag ? tag : "", *fn = func ? func : "", *m = msg ? msg : "";
    // A message that does not fit is cut at a whole escape or character (the web log view
    // shows it), never inside one.
    char cut[BSV_LOG_STRS_MAX];
    // The five strings before the message plus their five NULs. Example: with 100 bytes after the
    // head, before = 40 and an 80-byte message, 81 > 60, so at most 59 message bytes are kept and
    // the last of the 100 bytes holds its NUL.
    size_t before = strlen(t) + strlen(label) + strlen(f) + strlen(line_text) + strlen(fn) + 5;
    size_t msg_len = strlen(m);
    if (before < size - head && msg_len + 1 > size - head - before) {
        size_t keep = log2_text_cut(m, msg_len, size - head - before - 1);
        memcpy(cut, m, keep);
        cut[keep] = 0;
        m = cut;
    }
    // The null pointer ends the string list, cast so that a pointer, not an integer, reaches the
    // variadic call; a negative count becomes -1.
    int64_t n =
        mem_add_strs(p + head, size - head, t, label, f, line_text, fn, m, (const char *)nullptr);
    return n < 0 ? -1 : (int32_t)(head + (size_t)n);
}

// Fills out with pointers into rec itself, valid only while rec is; each of the six strings must
// end in a NUL inside len, or -1 is returned.
int32_t parse_rec(const void *rec, size_t len, bsv_log_fields *out, bool klog) {
    size_t head = klog ? BSV_KLOG_HEAD : BSV_LOG_HEAD;
    if (!rec || !out || len < head) return -1;
    auto *p = static_cast<const uint8_t *>(rec);
    // Zeroing leaves cpu_num and irql at 0 for a plain log record.
    memset(out, 0, sizeof *out);
    out->sec = get_le(p, 8);
    out->usec = (uint32_t)get_le(p + 8, 4);
    out->pid = (uint32_t)get_le(p + 12, 4);
    out->tid = (uint32_t)get_le(p + 16, 4);
    if (klog) {
        out->cpu_num = (uint16_t)get_le(p + 20, 2);
        out->irql = p[22];
        out->level = p[23];
    } else {
        out->level = p[20];
    }
    const char **fields[] = {&out->tag,  &out->tid_name, &out->file,
                             &out->line, &out->func,     &out->msg};
    size_t off = head;
    for (const char **f : fields) {
        const void *nul = off < len ? memchr(p + off, 0, len - off) : nullptr;
        if (!nul) return -1;
        *f = reinterpret_cast<const char *>(p + off);
        off = (size_t)(static_cast<const uint8_t *>(nul) - p) + 1;
    }
    return 0;
}

} // namespace

// Returns BSV_TYPE_LOG once registered, else whatever bsv_type_register returns; prefix stripping
// is turned on even when registration fails.
int32_t bsv_reg_log() noexcept {
    log2_print(nullptr, LOG2_VERB, "bsv", __FILE__, __LINE__, __func__, "==>\n");
    if (log_registered) return BSV_TYPE_LOG;
    strip_prefix = true;
    int32_t id = bsv_type_register("log", BSV_TYPE_LOG, 0, (int32_t)BSV_LOG_MAX, LOG_TYPE_SCHEMA);
    if (id >= 0) log_registered = true;
    return id;
}

int32_t bsv_reg_log_type() noexcept {
    return bsv_reg_log() < 0 ? -1 : BSV_TYPE_LOG;
}

int32_t bsv_make_log_rec(void *buf, size_t size, uint32_t flags, const char *tag, const char *file,
                         int32_t line, const char *func, const char *msg) noexcept {
    return make_rec(buf, size, flags, tag, file, line, func, msg, false);
}

int32_t bsv_make_klog_rec(void *buf, size_t size, uint32_t flags, const char *tag, const char *file,
                          int32_t line, const char *func, const char *msg) noexcept {
    return make_rec(buf, size, flags, tag, file, line, func, msg, true);
}

int32_t bsv_parse_log_rec(const void *rec, size_t len, bsv_log_fields *out) noexcept {
    return parse_rec(rec, len, out, false);
}

int32_t bsv_parse_klog_rec(const void *rec, size_t len, bsv_log_fields *out) noexcept {
    return parse_rec(rec, len, out, true);
}

// Skips the five strings before the message of a plain log record. Example: "a", "b", "c", "1",
// "f" after the 21-byte head end at offset 31, which is returned only if len exceeds 31.
int64_t bsv_log_msg_offset(const void *rec, size_t len) noexcept {
    auto *p = static_cast<const uint8_t *>(rec);
    size_t off = BSV_LOG_HEAD;
    for (int i = 0; i < 5; i++) {
        const void *nul = off < len ? memchr(p + off, 0, len - off) : nullptr;
        if (!nul) return -1;
        off = (size_t)(static_cast<const uint8_t *>(nul) - p) + 1;
    }
    return off < len ? (int64_t)off : -1;
}

void bsv_set_udp_sink(bsv_sink_fn fn, void *user) noexcept {
    std::lock_guard<std::mutex> g(sink_mx);
    udp_sink = {fn, fn ? user : nullptr};
}

void bsv_set_pcap_sink(bsv_sink_fn fn, void *user) noexcept {
    std::lock_guard<std::mutex> g(sink_mx);
    pcap_sink = {fn, fn ? user : nullptr};
}

// A record is built only when at least one receiver exists, and the type is registered lazily by
// the first message that has one.
void bsv_fanout(uint32_t flags, const char *tag, const char *file, int32_t line, const char *func,
                const char *msg) noexcept {
    // The record path's own messages and the network layer's would loop.
    if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
    sink udp = get_sink(udp_sink), pcap = get_sink(pcap_sink);
    bool to_udp = (flags & BSV_FLAGS_NET) && udp.fn;
    bool readers = log_registered && bsv_type_has_readers(BSV_TYPE_LOG);
    if (!to_udp && !pcap.fn && !readers) return; // nobody would receive the record
    if (!log_registered && bsv_reg_log() < 0) return;
    uint8_t rec[BSV_LOG_MAX];
    int32_t len = bsv_make_log_rec(rec, sizeof rec, flags, tag, file, line, func, msg);
    if (len < 0) return;
    // The UDP sink gets a sealed packet, the pcap sink and readers the bare record; a packet
    // bsv_pack_net refuses is skipped while the others still receive the record.
    if (to_udp) {
        uint8_t pkt[BSV_NET_MAX];
        int32_t plen = bsv_pack_net(pkt, BSV_TYPE_LOG, rec, (size_t)len);
        if (plen > 0) udp.fn(flags, pkt, plen, udp.user);
    }
    if (pcap.fn) pcap.fn(flags, rec, len, pcap.user);
    if (readers) bsv_type_feed_readers(BSV_TYPE_LOG, rec, (size_t)len);
}

// Registers the type first so the reader can be opened by the name "log"; the registration result
// is not checked, the open's failure is.
bsv_log_reader *bsv_open_log() noexcept {
    bsv_reg_log();
    char err[BSV_ERR_SIZE] = {0};
    // Zeroed, so fill and pos start at 0 and the first read refills the buffer.
    auto *h = static_cast<bsv_log_reader *>(os_malloc0(sizeof(bsv_log_reader)));
    if (!h) return nullptr;
    h->reader = bsv_reader_open("log", err);
    if (!h->reader) {
        log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__,
                   "bsv_open(log), error: %s\n", err);
        os_free(h);
        return nullptr;
    }
    h->value = bsv_value_init(LOG_TYPE_SCHEMA, 0);
    if (!h->value) {
        log2_print(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__,
                   "bsv_value_init(log) [%s], failed\n", LOG_TYPE_SCHEMA);
        bsv_reader_close(h->reader);
        os_free(h);
        return nullptr;
    }
    return h;
}

void bsv_close_log(bsv_log_reader *h) noexcept {
    if (!h) return;
    bsv_reader_close(h->reader);
    bsv_value_exit(h->value);
    os_free(h);
}

// The buffer holds ring blocks, each a 2-byte little-endian length and its body. Returns the body
// length with out pointing into h->buf (valid until a later call refills it), 0 when the ring
// gives nothing, or -1 for a broken block.
int32_t bsv_read_raw_log(bsv_log_reader *h, const uint8_t **out) noexcept {
    chk_assert(h != NULL, -1);
    if (h->pos >= h->fill) {
        int64_t n = rbuf_read_blocks(h->reader->ring, h->buf, sizeof h->buf);
        h->pos = 0;
        h->fill = n > 0 ? (size_t)n : 0;
        if (!h->fill) return 0;
    }
    // A tail too short to hold a length is dropped and 0 returned.
    if (h->pos + 2 > h->fill) {
        h->pos = h->fill;
        return 0;
    }
    uint32_t vlen = (uint32_t)h->buf[h->pos] | ((uint32_t)h->buf[h->pos + 1] << 8);
    chk_assert(vlen != 0, -1);
    // A body running past the filled bytes drops the rest of the buffer.
    if (h->pos + 2 + vlen > h->fill) {
        h->pos = h->fill;
        return -1;
    }
    *out = h->buf + h->pos + 2;
    h->pos += 2 + vlen;
    return (int32_t)vlen;
}

int32_t bsv_read_log(bsv_log_reader *h, int32_t *log_level, char *text, size_t len) noexcept {
    chk_assert(h != NULL, -1);
    chk_assert(log_level != NULL, -1);
    const uint8_t *rec = nullptr;
    int32_t n = bsv_read_raw_log(h, &rec);
    if (n <= 0) return n;
    bsv_log_fields f;
    if (bsv_parse_log_rec(rec, (size_t)n, &f) < 0) return -1;
    *log_level = f.level;
    time_t sec = (time_t)f.sec;
    struct tm tm;
    localtime_r(&sec, &tm);
    int w =
        snprintf(text, len,
                 "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(f.usec / 1000),
                 log_level_2_prefix(f.level), (int)f.pid, f.tid_name, f.tag, f.func);
    if (w < 0) return -1;
    // When the prefix alone does not fit, snprintf has already cut it to len - 1 characters, and
    // that count is returned.
    if ((size_t)w >= len) return (int32_t)(len ? len - 1 : 0);
    // The message in whole escapes and characters, as much as the rest of text holds.
    size_t keep = log2_text_cut(f.msg, strlen(f.msg), len - 1 - (size_t)w);
    memcpy(text + w, f.msg, keep);
    text[(size_t)w + keep] = 0;
    return (int32_t)((size_t)w + keep);
}

// Returns text from os_asprintf, one key=value line each; write and read bytes are the ring's
// bytes_in and bytes_out, read_count its read calls.
char *bsv_log_stat(bsv_log_reader *h) noexcept {
    if (!h) return nullptr;
    rbuf_stat st;
    if (bsv_reader_stat(h->reader, &st) < 0) return nullptr;
    char *out = nullptr;
    os_asprintf(&out,
                "write_byte=%lli\nread_byte=%lli\ndrop_byte=%lli\nwrite_count=%lli\n"
                "read_count=%lli\ndrop_count=%lli\n",
                (long long)st.bytes_in, (long long)st.bytes_out, (long long)st.bytes_dropped,
                (long long)st.blocks_in, (long long)st.read_calls, (long long)st.blocks_dropped);
    return out;
}
