// Binary value records: schemas, the log record, the record path, readers and the packet.
#include <condition_variable>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libbsv/value.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/rbuf.h"
#include "libpal/tframe/app.h"

namespace {

// Lowercase, two digits per byte, the same form that Python's bytes.fromhex reads and that xxd -p
// prints.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Records handed to the pcap sink by the record path.
std::vector<std::string> &sunk() {
    static std::vector<std::string> v;
    return v;
}
// The type argument is ignored; each record's len bytes are copied, so tests can parse it after
// the call returns.
void collect(uint32_t, const void *data, int32_t len, void *) {
    sunk().emplace_back(static_cast<const char *>(data), (size_t)len);
}

// Installs collect on an empty list for the test's duration, and removes it on exit so later tests
// stop feeding the shared vector.
struct sink_guard {
    sink_guard() {
        sunk().clear();
        bsv_set_pcap_sink(collect, nullptr);
    }
    ~sink_guard() { bsv_set_pcap_sink(nullptr, nullptr); }
};

} // namespace

TEST(BsvValue, SchemaAndFields) {
    // Names joined by '|' share one type, so "x|y|z-str" gives three string fields, seven in all.
    // The first string starts after 1+2+4+8 = 15 fixed bytes. Later strings have no fixed offset
    // (-1) and are found by walking.
    bsv_value *v = bsv_value_init("a-u8,b-u16,c-u32,d-u64,x|y|z-str", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bsv_value_get_count(v), 7);
    EXPECT_EQ(v->str_idx, 4);
    EXPECT_EQ(v->val[4].offset, 15);
    EXPECT_EQ(v->val[5].offset, -1);
    EXPECT_STREQ(bsv_value_get_name(v, 6)->name, "z");
    // The expectations below read the bytes little-endian: 0x22, 0x33 at offset 1 give 0x3322.
    uint8_t rec[64] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes at 15..22: "xx" ends at 17, y is the empty string at 18, and "zzz" ends at 22,
    // so the record is 23 bytes.
    memcpy(rec + 15, "xx\0\0zzz", 8);
    EXPECT_EQ(bsv_value_get_u8(v, rec, 23, 0), 0x11);
    EXPECT_EQ(bsv_value_get_u16(v, rec, 23, 1), 0x3322);
    EXPECT_EQ(bsv_value_get_u32(v, rec, 23, 2), 0x77665544u);
    EXPECT_EQ(bsv_value_get_u64(v, rec, 23, 3), 0x0807060504030201ull);
    EXPECT_STREQ(bsv_value_get_str(v, rec, 23, 4), "xx");
    EXPECT_STREQ(bsv_value_get_str(v, rec, 23, 5), "");
    EXPECT_STREQ(bsv_value_get_str(v, rec, 23, 6), "zzz");
    // A record cut before a string's end gives no text for it.
    EXPECT_EQ(bsv_value_get_str(v, rec, 21, 6), nullptr);
    // Offsets are walked for every record, even one read at the same address.
    memcpy(rec + 15, "a\0bb\0c", 7);
    // After the rewrite, x is "a" (15-16), y is "bb" (17-19) and z is "c" (20-21), so a 22-byte
    // record yields "c" where the earlier content gave "zzz".
    EXPECT_STREQ(bsv_value_get_str(v, rec, 22, 6), "c");
    {
        test_util::log_capture cap;
        // Field 0 is a u8, so asking for its text fails an internal check, logs it and returns
        // null.
        EXPECT_EQ(bsv_value_get_str(v, rec, 22, 0), nullptr);
        EXPECT_TRUE(cap.any_contains("chk_assert failed"));
        // Index 9 is past the seven fields; the call logs the failed bound and returns 0.
        EXPECT_EQ(bsv_value_get(v, rec, 22, 9), 0u);
        EXPECT_TRUE(cap.any_contains("idx < ctx->count_idx"));
    }
    bsv_value_exit(v);

    bsv_value *sw = bsv_value_init("a-u16", 1);
    uint8_t be[2] = {0x12, 0x34};
    // With a second argument of 1, the bytes read in the opposite order from the first schema.
    EXPECT_EQ(bsv_value_get_u16(sw, be, 2, 0), 0x1234);
    bsv_value_exit(sw);
}

TEST(BsvValue, SchemaErrors) {
    test_util::log_capture cap;
    // One unknown type makes the whole schema fail.
    EXPECT_EQ(bsv_value_init("a-u8,b-float", 0), nullptr);
    EXPECT_TRUE(cap.has_text("type=[float] error\n"));
    // A field with no "-type" part is rejected. Both the failing piece and the whole schema are
    // logged.
    EXPECT_EQ(bsv_value_init("a-u8,b", 0), nullptr);
    EXPECT_TRUE(cap.has_text("buf=[b] info=[a-u8,b] error\n"));
    EXPECT_TRUE(cap.has_text("value_get_info failed\n"));
    // Id 4 is not registered, while each id in the list below opens.
    EXPECT_EQ(bsv_type_open_value(4), nullptr);
    EXPECT_TRUE(cap.has_text("type=4 error: not found\n"));
    for (int id : {1, 2, 3, 5, 6}) {
        bsv_value *v = bsv_type_open_value(id);
        EXPECT_NE(v, nullptr) << id;
        bsv_value_exit(v);
    }
    EXPECT_EQ(bsv_type_get_os_endian(2), 1);
    EXPECT_EQ(bsv_type_get_os_endian(1), 0);
}

TEST(BsvLog, RecordOfALongMessage) {
    bsv_reg_log();
    std::string msg(2000, 'm');
    uint8_t rec[BSV_LOG_MAX];
    // The 2000-byte message cannot fit, so the maker cuts the record to 1470 bytes and keeps a
    // terminating NUL.
    int32_t n = bsv_make_log_rec(rec, sizeof rec, 6, "pal", "d:\\work\\kts\\src\\a.c", 42, "fn",
                                 msg.c_str());
    EXPECT_EQ(n, 1470);
    EXPECT_EQ(rec[n - 1], 0);
    bsv_log_fields f;
    ASSERT_EQ(bsv_parse_log_rec(rec, (size_t)n, &f), 0);
    EXPECT_EQ(f.level, 6);
    EXPECT_STREQ(f.tag, "pal");
    EXPECT_STREQ(f.file, "src\\a.c"); // the 12-character prefix is dropped
    EXPECT_STREQ(f.line, "42");
    EXPECT_STREQ(f.func, "fn");
    EXPECT_EQ(std::string(f.msg), std::string(strlen(f.msg), 'm'));
    // The prefix is dropped only at the start of the path; here it sits in the middle, and the
    // path comes back whole.
    n = bsv_make_log_rec(rec, sizeof rec, 6, "pal", "/src/d:\\work\\kts\\x", 1, "fn", "m");
    ASSERT_EQ(bsv_parse_log_rec(rec, (size_t)n, &f), 0);
    EXPECT_STREQ(f.file, "/src/d:\\work\\kts\\x");

    n = bsv_make_klog_rec(rec, sizeof rec, 3, "k", "f", 7, "g", "hello");
    // cpu_num and irql are not arguments; the klog maker fills them, and 1 and 2 are what this
    // build yields.
    ASSERT_EQ(bsv_parse_klog_rec(rec, (size_t)n, &f), 0);
    EXPECT_EQ(f.cpu_num, 1);
    EXPECT_EQ(f.irql, 2);
    EXPECT_EQ(f.level, 3);
    EXPECT_STREQ(f.msg, "hello");
}

TEST(BsvLog, FanoutSkipsOwnTags) {
    sink_guard g;
    // Messages tagged "bsv" or "net" never reach the sink; "pal" does, after its format arguments
    // are applied.
    log2_print(nullptr, 6, "bsv", __FILE__, __LINE__, __func__, "own\n");
    log2_print(nullptr, 6, "net", __FILE__, __LINE__, __func__, "network\n");
    EXPECT_TRUE(sunk().empty());
    log2_print(nullptr, 6, "pal", __FILE__, __LINE__, __func__, "counted %d\n", 1);
    ASSERT_EQ(sunk().size(), 1u);
    bsv_log_fields f;
    ASSERT_EQ(bsv_parse_log_rec(sunk()[0].data(), sunk()[0].size(), &f), 0);
    EXPECT_STREQ(f.msg, "counted 1\n");
    EXPECT_STREQ(f.tag, "pal");
}

TEST(BsvReader, ReadsFiltersAndCounts) {
    bsv_reg_log();
    char err[BSV_ERR_SIZE] = {0};
    // An unknown type name fails, and the reason is left in err.
    EXPECT_EQ(bsv_reader_open("nolog", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    // The option after '?' sizes the reader's ring: "64k" is 65536 bytes.
    bsv_reader *r = bsv_reader_open("log?bsv_rbuf_size=64k", err);
    ASSERT_NE(r, nullptr) << err;
    EXPECT_EQ(r->ring->all_size, 65536u);
    bsv_type_info info;
    ASSERT_EQ(bsv_type_get_info(r, &info), 0);
    EXPECT_EQ(info.type_id, 1);
    EXPECT_EQ(info.max_size, 1472);
    bsv_reader_close(r);

    bsv_log_reader *h = bsv_open_log();
    ASSERT_NE(h, nullptr);
    // The negated find drops records whose msg contains "secret", so only the first and third
    // lines are delivered.
    ASSERT_EQ(bsv_reader_set_filter(h->reader, "!msg find secret", err), 0) << err;
    log2_print(nullptr, 4, "pal", __FILE__, __LINE__, "fn", "first line\n");
    log2_print(nullptr, 4, "pal", __FILE__, __LINE__, "fn", "a secret line\n");
    log2_print(nullptr, 3, "pal", __FILE__, __LINE__, "fn2", "third\n");
    int32_t level = 0;
    char text[2048];
    std::vector<std::string> got;
    std::vector<int> levels;
    // A positive return means a record was formatted into text; the loop ends when the reader has
    // none left.
    while (bsv_read_log(h, &level, text, sizeof text) > 0) {
        got.emplace_back(text);
        levels.push_back(level);
    }
    ASSERT_EQ(got.size(), 2u);
    // Levels come back as logged, and the text names 4 WARN and 3 ERROR.
    EXPECT_EQ(levels[0], 4);
    EXPECT_EQ(levels[1], 3);
    // "%04d-%02d-%02d %02d:%02d:%02d.%03d WARN  pid --- [label] pal fn(): first line"
    EXPECT_EQ(got[0].substr(23),
              " WARN  " + std::to_string(getpid()) + " --- [" +
                  got[0].substr(got[0].find('[') + 1, got[0].find(']') - got[0].find('[') - 1) +
                  "] pal fn(): first line\n");
    EXPECT_NE(got[1].find(" ERROR "), std::string::npos);
    char *st = bsv_log_stat(h);
    ASSERT_NE(st, nullptr);
    // The count is 2, not 3, so the filtered record is not counted as written. The stat text is
    // heap memory released with os_free.
    EXPECT_NE(std::string(st).find("write_count=2\n"), std::string::npos) << st;
    os_free(st);
    bsv_close_log(h);
    // Closing the last reader leaves the log type with none.
    EXPECT_FALSE(bsv_type_has_readers(BSV_TYPE_LOG));
}

TEST(BsvReader, FullRingDropsOldest) {
    bsv_reg_log();
    char err[BSV_ERR_SIZE];
    // Twenty records of about 1000 bytes overflow an 8 KiB ring. blocks_in still counts all 20,
    // and the oldest are dropped to make room.
    bsv_reader *r = bsv_reader_open("log?bsv_rbuf_size=8k", err);
    ASSERT_NE(r, nullptr);
    std::string msg(1000, 'x');
    for (int i = 0; i < 20; i++)
        log2_print(nullptr, 6, "pal", __FILE__, __LINE__, __func__, "%s", msg.c_str());
    rbuf_stat st;
    bsv_reader_stat(r, &st);
    EXPECT_EQ(st.blocks_in, 20u);
    EXPECT_GT(st.blocks_dropped, 0u);
    bsv_reader_close(r);
}

// Readers opened and closed while another thread logs, at the level that traces every call:
// opening a reader logs, and a logging thread takes the registry's lock inside the logger's, so
// an open that logged under the registry's lock would deadlock with it. A deadlock fails the
// test by its limit instead of hanging the run.
TEST(BsvReader, OpensWhileAnotherThreadLogs) {
    constexpr int OPENS = 3000;
    bsv_reg_log();
    // The level and console settings are saved here and restored at the end. Console 0 keeps the
    // flood of verbose lines off the terminal.
    const int32_t level = log2_get_level(nullptr);
    const int32_t console = log2_set_console(nullptr, 0);
    log2_set_level(nullptr, LOG2_VERB);
    std::atomic<bool> done{false};
    std::mutex mx;
    std::condition_variable cv;
    // Guarded by mx and checked by the wait's predicate, so a notify sent before the wait starts
    // is not lost.
    int finished = 0;
    auto finish = [&] {
        std::lock_guard<std::mutex> g(mx);
        finished++;
        cv.notify_all();
    };
    std::thread opener([&] {
        char err[BSV_ERR_SIZE];
        for (int i = 0; i < OPENS; i++)
            bsv_reader_close(bsv_reader_open("log?bsv_rbuf_size=4k", err));
        done = true;
        finish();
    });
    std::thread logger([&] {
        // Runs until the opener sets done, so logging overlaps every open.
        while (!done)
            log2_print(nullptr, LOG2_VERB, "pal", __FILE__, __LINE__, __func__, "busy\n");
        finish();
    });
    bool ended;
    {
        std::unique_lock<std::mutex> lk(mx);
        // wait_for with a predicate returns false only when the 60 seconds pass before both
        // threads report.
        ended = cv.wait_for(lk, std::chrono::seconds(60), [&] { return finished == 2; });
    }
    if (!ended) {
        fprintf(stderr, "reader open and logging deadlocked\n");
        abort(); // the two threads can never be joined
    }
    opener.join();
    logger.join();
    // Restored only after both joins, so no thread still logs at the verbose level.
    log2_set_level(nullptr, level);
    log2_set_console(nullptr, console);
    EXPECT_FALSE(bsv_type_has_readers(BSV_TYPE_LOG));
}

TEST(BsvNet, SealParseAndReferences) {
    // These app fields go into the packet header and are checked in the parsed fields below.
    g_app.app_name = "ktbd";
    g_app.app_ver_num = 0x01020600;
    g_app.app_machine_id = 0x1122334455667788ull;
    g_app.app_start_time = 1700000000;
    g_app.app_os_id = BSV_OS_LINUX;
    g_app.app_arch_id = BSV_ARCH_X64;
    snprintf(g_app.app_host, sizeof g_app.app_host, "hostA");
    const char rec[] = "record-bytes";
    uint8_t pkt[BSV_NET_MAX];
    bsv_net_set_cipher(false);
    int32_t n = bsv_pack_net(pkt, 1, rec, sizeof rec);
    // 42 header bytes, "hostA" with its NUL (6), the record with its NUL (13) and one CRC byte:
    // 62.
    ASSERT_EQ(n, 42 + 6 + (int)sizeof rec + 1);
    // Byte 3 is the flags byte; it reads 2 here and 6 once the cipher is on.
    EXPECT_EQ(pkt[3], 2);
    // CRC-8 (crcmod "crc-8") over offset 3 up to the CRC byte.
    std::string want =
        test_util::py("import crcmod.predefined\nf=crcmod.predefined.mkCrcFun('crc-8')\n"
                      "print(f(bytes.fromhex('" +
                      hex(pkt + 3, (size_t)n - 4) + "')))");
    EXPECT_EQ(std::to_string(pkt[n - 1]), want);
    // This plain packet is kept as the source for the corrupted copies below.
    std::vector<uint8_t> plain(pkt, pkt + n);

    bsv_net_set_cipher(true);
    n = bsv_pack_net(pkt, 1, rec, sizeof rec);
    EXPECT_EQ(pkt[3], 6);
    // RC4 from offset 4 with the default key, as openssl computes it.
    test_util::temp_dir dir;
    // Openssl enciphers the plain packet from offset 4 onward, so its output can be compared with
    // this packet's deciphered part.
    test_util::write_all(dir.file("p"), std::string((char *)plain.data() + 4, plain.size() - 4));
    std::string ref = test_util::run(
        "openssl enc -rc4 -provider legacy -provider default -K 3f91c0a7e25d68b4107ce9d2a4f35b86 "
        "-nosalt -in " +
        dir.file("p") + " | xxd -p | tr -d '\\n'");
    // The CRC byte differs (the flags byte it covers is 6 here), everything before it agrees.
    EXPECT_EQ(hex(pkt + 4, (size_t)n - 5), ref.substr(0, ref.size() - 2));

    // The type is read after the CRC check and deciphering. It returns the header's type field, 5.
    EXPECT_EQ(bsv_parse_net_type(pkt, (size_t)n), 5);
    bsv_net_info info;
    ASSERT_EQ(bsv_parse_net_fields(pkt, (size_t)n, nullptr, &info), 0);
    EXPECT_EQ(info.sid, 0x1122334455667788ull);
    EXPECT_EQ(info.stime, 1700000000u);
    EXPECT_EQ(info.ver_id, 0x01020600u);
    // "ktbd" maps to app id 2 in the id tables, and BSV_OS_LINUX and BSV_ARCH_X64 both give 2
    // here.
    EXPECT_EQ(info.app_id, 2);
    EXPECT_EQ(info.os_id, 2);
    EXPECT_EQ(info.arch_id, 2);
    EXPECT_EQ(info.type_id, 1);
    EXPECT_STREQ(info.host, "hostA");
    EXPECT_EQ(std::string((const char *)info.data, info.data_len), std::string(rec, sizeof rec));

    // One flipped bit after offset 3 fails the CRC.
    n = bsv_pack_net(pkt, 1, rec, sizeof rec);
    // Cipher off, so each copy is parsed as the plain packet it is made from.
    bsv_net_set_cipher(false);
    {
        test_util::log_capture cap;
        uint8_t copy[BSV_NET_MAX];
        for (int pos : {4, 20, n - 1}) {
            memcpy(copy, pkt, (size_t)n);
            copy[3] = 2; // take it as a plain packet
            memcpy(copy, plain.data(), (size_t)n);
            // A single-bit change at the first covered byte, in the middle, or in the CRC byte
            // itself is each rejected.
            copy[pos] ^= 0x10;
            EXPECT_EQ(bsv_parse_net_type(copy, (size_t)n), -1) << pos;
        }
        EXPECT_TRUE(cap.has_text("crc check failed\n"));
        // 15 is one byte below the 16-byte minimum.
        EXPECT_EQ(bsv_parse_net_type(copy, 15), -1);
        EXPECT_TRUE(cap.has_text("len=15 error: len<16 \n"));
        memcpy(copy, plain.data(), (size_t)n);
        // 'x' is 0x78, which the error text shows as the first magic byte.
        copy[0] = 'x';
        EXPECT_EQ(bsv_parse_net_type(copy, (size_t)n), -1);
        EXPECT_TRUE(cap.has_text("magic 0x78-0x73-0x76 error\n"));
        memcpy(copy, plain.data(), (size_t)n);
        // Byte 3 set to 0x22 is refused as an unsupported version.
        copy[3] = 0x22;
        EXPECT_EQ(bsv_parse_net_type(copy, (size_t)n), -1);
        EXPECT_TRUE(cap.has_text("ver=2 not supportd\n"));
    }
}

TEST(BsvNet, LongMessageCutInsideMessage) {
    // A 60-character host makes the header longer, leaving less room for the record.
    snprintf(g_app.app_host, sizeof g_app.app_host, "%s", std::string(60, 'h').c_str());
    bsv_reg_log();
    std::string msg(2000, 'q');
    uint8_t rec[BSV_LOG_MAX];
    int32_t n = bsv_make_log_rec(rec, sizeof rec, 6, "pal", "f.c", 1, "fn", msg.c_str());
    uint8_t pkt[BSV_NET_MAX];
    int32_t p = bsv_pack_net(pkt, 1, rec, (size_t)n);
    ASSERT_GT(p, 0);
    // The packet is capped at 1472 bytes. The log record is shortened inside its message, so func
    // survives and most of the message remains.
    EXPECT_EQ(p, 1472);
    ASSERT_EQ(bsv_parse_net_type(pkt, (size_t)p), 5);
    bsv_net_info info;
    ASSERT_EQ(bsv_parse_net_fields(pkt, (size_t)p, nullptr, &info), 0);
    bsv_log_fields f;
    ASSERT_EQ(bsv_parse_log_rec(info.data, info.data_len, &f), 0);
    EXPECT_STREQ(f.func, "fn");
    EXPECT_GT(strlen(f.msg), 1000u);
    // Another record type is never cut.
    EXPECT_EQ(bsv_pack_net(pkt, 3, rec, (size_t)n), -1);
    // Cleared so later tests build packets with an empty host.
    g_app.app_host[0] = 0;
}

TEST(BsvNet, KeySetting) {
    // Eight hex digits (4 bytes) are refused; 32 digits (16 bytes) are accepted.
    EXPECT_EQ(bsv_net_set_key_hex("00112233"), -1);
    EXPECT_EQ(bsv_net_set_key_hex("000102030405060708090a0b0c0d0e0f"), 0);
    bsv_net_set_cipher(true);
    uint8_t pkt[BSV_NET_MAX];
    int32_t n = bsv_pack_net(pkt, 1, "r", 2);
    // Switching back to the other key before parsing shows that the key used to encipher is
    // needed.
    bsv_net_set_key_hex("3f91c0a7e25d68b4107ce9d2a4f35b86");
    EXPECT_EQ(bsv_parse_net_type(pkt, (size_t)n), -1); // another key does not decipher it
    // Cipher is turned off so later tests build plain packets.
    bsv_net_set_cipher(false);
}

TEST(BsvIds, Tables) {
    EXPECT_EQ(bsv_app_id("ktbd"), 2);
    EXPECT_EQ(bsv_app_id(""), 0);
    EXPECT_EQ(bsv_app_id("other"), 0);
    EXPECT_STREQ(bsv_app_name("12"), "ktsh");
    EXPECT_STREQ(bsv_os_name("2"), "linux");
    EXPECT_STREQ(bsv_arch_name("27"), "s390x");
    // Unknown ids are named in the form "unkown(N)", spelled as the code returns it.
    EXPECT_STREQ(bsv_arch_name("3"), "unkown(3)");
}

namespace {

// A packet from a host of either byte order, built by Python's struct: the swap flag says its
// fields are big-endian, and every field reads back the same either way.
TEST(BsvNet, PacketsOfEitherByteOrderParseAlike) {
    struct row {
        const char *order; // struct's prefix
        uint8_t flags;
    } rows[] = {{"<", 0}, {">", BSV_NET_SWAP}};
    for (const row &r : rows) {
        // 'bsv' plus the flags byte plus struct fields of 2+2+8+8+8+4+2+1+1+2 = 38 bytes makes the
        // 42-byte header, then 6 host and 7 data bytes. No trailing byte is added.
        std::string h = test_util::py(
            std::string("import struct\n"
                        "host, data = b'hostB\\0', b'payload'\n"
                        "n = 42 + len(host) + len(data)\n"
                        "p = b'bsv' + bytes([") +
            std::to_string(r.flags) + "]) + struct.pack('" + r.order +
            "HHQQQIHBBH', n, 5, 0x0102030405060708, 0x1112131415161718, 1700000001, 0x01020600, "
            "0x2122, 3, 4, 0x3132) + host + data\n"
            "print(p.hex())");
        std::vector<uint8_t> pkt;
        // Turns two hex digits into each byte; i + 1 < size ignores a lone trailing character.
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            pkt.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        ASSERT_EQ(pkt.size(), 42u + 6 + 7) << r.order;
        EXPECT_EQ(bsv_parse_net_type(pkt.data(), pkt.size()), 5) << r.order;
        bsv_net_info info;
        ASSERT_EQ(bsv_parse_net_fields(pkt.data(), pkt.size(), nullptr, &info), 0) << r.order;
        EXPECT_EQ(info.flags, r.flags);
        // The len field covers the whole packet, 55 bytes, in either byte order.
        EXPECT_EQ(info.len, pkt.size());
        EXPECT_EQ(info.type, 5);
        EXPECT_EQ(info.sid, 0x0102030405060708ull) << r.order;
        EXPECT_EQ(info.bid, 0x1112131415161718ull) << r.order;
        EXPECT_EQ(info.stime, 1700000001u) << r.order;
        EXPECT_EQ(info.ver_id, 0x01020600u) << r.order;
        EXPECT_EQ(info.app_id, 0x2122) << r.order;
        EXPECT_EQ(info.os_id, 3);
        EXPECT_EQ(info.arch_id, 4);
        EXPECT_EQ(info.type_id, 0x3132) << r.order;
        EXPECT_STREQ(info.host, "hostB");
        EXPECT_EQ(std::string((const char *)info.data, info.data_len), "payload");
    }
}

} // namespace
