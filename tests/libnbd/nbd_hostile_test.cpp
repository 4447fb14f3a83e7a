// Malformed and hostile input over raw sockets: every case gets the NBD answer it deserves or
// a clean close, and the server goes on serving the next client.
#include "libnbd/nbd_test_util.h"

using namespace test_util;
using namespace nbd_test;

namespace {

constexpr uint32_t kFileSize = 1 << 20;

class NbdHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        make_pattern_file(file_, kFileSize, 11);
        srv_ = std::make_unique<server>(false);
        ASSERT_TRUE(srv_->ok());
    }
    void TearDown() override { srv_.reset(); }

    // A fresh client in transmission on the test file.
    std::unique_ptr<raw_client> transmission() {
        auto c = std::make_unique<raw_client>(srv_->port());
        EXPECT_TRUE(c->handshake());
        uint64_t size = 0;
        EXPECT_TRUE(c->go(file_, &size));
        EXPECT_EQ(size, kFileSize);
        return c;
    }
    // Another client is served: a read returns the file's bytes.
    void expect_still_serving() {
        auto c = transmission();
        ASSERT_TRUE(c->request(NBD_CMD_READ, 0, 77, 4096, 16));
        reply r = c->read_reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.error, 0u);
        std::string data;
        ASSERT_TRUE(c->recv_n(data, 16));
        EXPECT_EQ(data, read_all(file_).substr(4096, 16));
    }

    temp_dir dir_{"ktbd_nbdh"};
    std::string file_ = dir_.file("disk.img");
    std::unique_ptr<server> srv_;
};

TEST_F(NbdHostile, GreetingAndFlags) {
    raw_client c(srv_->port());
    ASSERT_TRUE(c.handshake());
    EXPECT_EQ(c.greeting, std::string("NBDMAGICIHAVEOPT") + be16(NBD_HANDSHAKE_FLAGS));
}

// Option-phase cases that end the connection.
TEST_F(NbdHostile, OptionCasesThatClose) {
    struct row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"bad option magic", be64(0x1122334455667788ull) + be32(NBD_OPT_GO) + be32(0)},
        {"export name longer than 4096",
         be64(NBD_OPTS_MAGIC) + be32(NBD_OPT_EXPORT_NAME) + be32(0xFFFFFFFFu)},
        {"export name that does not open",
         be64(NBD_OPTS_MAGIC) + be32(NBD_OPT_EXPORT_NAME) + be32(9) + "/no/such"},
        {"info shorter than its name length field",
         be64(NBD_OPTS_MAGIC) + be32(NBD_OPT_INFO) + be32(2) + be32(0)},
        {"abort", be64(NBD_OPTS_MAGIC) + be32(NBD_OPT_ABORT) + be32(0)},
        {"partial magic", std::string("IHAV")},
    };
    for (const row &r : rows) {
        raw_client c(srv_->port());
        ASSERT_TRUE(c.handshake()) << r.what;
        ASSERT_TRUE(c.send(r.bytes)) << r.what;
        shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(c.closed_by_server()) << r.what;
    }
    expect_still_serving();
}

// NBD_OPT_ABORT is acknowledged (NBD_REP_ACK for the option, without data), then the server
// ends the connection, at the start of the negotiation and after another option.
TEST_F(NbdHostile, AbortIsAcknowledgedThenClosed) {
    for (const bool after_list : {false, true}) {
        SCOPED_TRACE(after_list ? "after NBD_OPT_LIST" : "first option");
        raw_client c(srv_->port());
        ASSERT_TRUE(c.handshake());
        if (after_list) {
            ASSERT_TRUE(c.send_opt(NBD_OPT_LIST, ""));
            for (opt_reply l = c.read_opt_reply(); l.type != NBD_REP_ACK; l = c.read_opt_reply())
                ASSERT_TRUE(l.ok && l.type == NBD_REP_SERVER);
        }
        ASSERT_TRUE(c.send_opt(NBD_OPT_ABORT, ""));
        const opt_reply rep = c.read_opt_reply();
        ASSERT_TRUE(rep.ok) << "no reply to NBD_OPT_ABORT";
        EXPECT_EQ(rep.magic, NBD_REP_MAGIC);
        EXPECT_EQ(rep.opt, NBD_OPT_ABORT);
        EXPECT_EQ(rep.type, NBD_REP_ACK);
        EXPECT_TRUE(rep.data.empty());
        shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(c.closed_by_server());
    }
    expect_still_serving();
}

// Option-phase cases answered with an error reply; the negotiation goes on.
TEST_F(NbdHostile, OptionCasesAnsweredWithErrors) {
    std::string big_name(5000, 'a');
    struct row {
        const char *what;
        uint32_t opt;
        std::string data;
        uint32_t type;
    } rows[] = {
        {"unknown option", 99, "xyz", NBD_REP_ERR_UNSUP},
        {"starttls", NBD_OPT_STARTTLS, "", NBD_REP_ERR_PLATFORM},
        {"list with data", NBD_OPT_LIST, "abcd", NBD_REP_ERR_INVALID},
        {"info below 6 bytes", NBD_OPT_INFO, be32(0) + "x", NBD_REP_ERR_INVALID},
        {"info name longer than option", NBD_OPT_INFO, be32(100) + "abc" + be16(0),
         NBD_REP_ERR_INVALID},
        {"info name over 4096", NBD_OPT_GO, be32(5000) + big_name + be16(0), NBD_REP_ERR_INVALID},
        {"info with a request count past the option", NBD_OPT_INFO,
         be32(3) + "abc" + be16(5) + be16(0), NBD_REP_ERR_INVALID},
        {"info on a missing device", NBD_OPT_INFO, be32(8) + "/nothere" + be16(0),
         NBD_REP_ERR_UNKNOWN},
    };
    raw_client c(srv_->port());
    ASSERT_TRUE(c.handshake());
    for (const row &r : rows) {
        ASSERT_TRUE(c.send_opt(r.opt, r.data)) << r.what;
        opt_reply rep = c.read_opt_reply();
        ASSERT_TRUE(rep.ok) << r.what;
        EXPECT_EQ(rep.magic, NBD_REP_MAGIC) << r.what;
        EXPECT_EQ(rep.opt, r.opt) << r.what;
        EXPECT_EQ(rep.type, r.type) << r.what;
        EXPECT_FALSE(rep.data.empty()) << r.what;
    }
    // Still in step: the same connection can go on.
    uint64_t size = 0;
    uint16_t flags = 0;
    ASSERT_TRUE(c.go(file_, &size, &flags));
    EXPECT_EQ(size, kFileSize);
    EXPECT_EQ(flags, NBD_TFLAGS_RW);
}

TEST_F(NbdHostile, GoWithoutInfoRequestsStillSendsExportInfo) {
    raw_client c(srv_->port());
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_opt(NBD_OPT_GO, raw_client::info_data(file_, {})));
    opt_reply r = c.read_opt_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.type, NBD_REP_INFO);
    EXPECT_EQ(r.data, be16(NBD_INFO_EXPORT) + be64(kFileSize) + be16(NBD_TFLAGS_RW));
    r = c.read_opt_reply();
    EXPECT_EQ(r.type, NBD_REP_ACK);
    EXPECT_TRUE(r.data.empty());
}

TEST_F(NbdHostile, ExportNamePaddingFollowsTheClientFlag) {
    for (uint32_t cflags :
         {NBD_FLAG_C_FIXED_NEWSTYLE, NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES}) {
        raw_client c(srv_->port());
        ASSERT_TRUE(c.handshake(cflags));
        ASSERT_TRUE(c.send(be64(NBD_OPTS_MAGIC) + be32(NBD_OPT_EXPORT_NAME) +
                           be32((uint32_t)file_.size()) + file_));
        size_t want = (cflags & NBD_FLAG_C_NO_ZEROES) ? 10 : 134;
        std::string info;
        ASSERT_TRUE(c.recv_n(info, want));
        EXPECT_EQ(info.substr(0, 10), be64(kFileSize) + be16(NBD_TFLAGS_RW));
        EXPECT_EQ(info.substr(10), std::string(want - 10, '\0'));
        // Nothing more, and the connection is in transmission.
        ASSERT_TRUE(c.request(NBD_CMD_READ, 0, 5, 0, 8));
        reply r = c.read_reply();
        EXPECT_EQ(r.magic, NBD_REPLY_MAGIC);
        EXPECT_EQ(r.handle, 5u);
    }
}

// Requests answered with an error; the connection stays usable.
TEST_F(NbdHostile, RequestsAnsweredWithErrors) {
    struct row {
        const char *what;
        uint16_t type, flags;
        uint64_t from;
        uint32_t len;
        uint32_t payload; // bytes the client sends after the header
        uint32_t error;
    } rows[] = {
        {"read past the end", NBD_CMD_READ, 0, kFileSize - 512, 1024, 0, NBD_EINVAL},
        {"read at the end", NBD_CMD_READ, 0, kFileSize, 1, 0, NBD_EINVAL},
        {"read offset that wraps", NBD_CMD_READ, 0, ~0ull - 100, 4096, 0, NBD_EINVAL},
        {"read above the length cap", NBD_CMD_READ, 0, 0, 0xFFFFFFFFu, 0, NBD_EINVAL},
        {"write past the end", NBD_CMD_WRITE, 0, kFileSize - 4, 8, 8, NBD_EINVAL},
        {"write with flag 0x4", NBD_CMD_WRITE, 0x4, 0, 512, 512, NBD_EINVAL},
        {"write above the cap, drained", NBD_CMD_WRITE, 0, 0, (32u << 20) + 1, (32u << 20) + 1,
         NBD_EINVAL},
        {"trim past the end", NBD_CMD_TRIM, 0, 1, kFileSize, 0, NBD_EINVAL},
        {"write zeroes past the end", NBD_CMD_WRITE_ZEROES, 0, kFileSize, 1, 0, NBD_EINVAL},
        {"unknown command", 9, 0, 0, 0, 0, NBD_EINVAL},
        {"disconnect with flags", NBD_CMD_DISC, 0x1, 0, 0, 0, NBD_EINVAL},
    };
    std::string before = read_all(file_);
    auto c = transmission();
    uint64_t h = 1000;
    for (const row &r : rows) {
        ASSERT_TRUE(c->request(r.type, r.flags, h, r.from, r.len, std::string(r.payload, 'Z')))
            << r.what;
        reply rep = c->read_reply();
        ASSERT_TRUE(rep.ok) << r.what;
        EXPECT_EQ(rep.magic, NBD_REPLY_MAGIC) << r.what;
        EXPECT_EQ(rep.error, r.error) << r.what;
        EXPECT_EQ(rep.handle, h) << r.what;
        h++;
    }
    // The file was not touched and the stream is still in step.
    EXPECT_TRUE(read_all(file_) == before);
    ASSERT_TRUE(c->request(NBD_CMD_READ, 0, 1, 100, 4));
    reply rep = c->read_reply();
    EXPECT_EQ(rep.error, 0u);
    std::string d;
    ASSERT_TRUE(c->recv_n(d, 4));
    EXPECT_EQ(d, before.substr(100, 4));
}

// Transmission-phase cases that end the connection.
TEST_F(NbdHostile, RequestCasesThatClose) {
    struct row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"bad request magic", be32(0x12345678) + std::string(24, '\0')},
        {"partial header", std::string(13, '\x25')},
        {"short write payload", be32(NBD_REQUEST_MAGIC) + be16(0) + be16(NBD_CMD_WRITE) + be64(1) +
                                    be64(0) + be32(4096) + std::string(100, 'x')},
        {"disconnect",
         be32(NBD_REQUEST_MAGIC) + be16(0) + be16(NBD_CMD_DISC) + be64(1) + be64(0) + be32(0)},
    };
    for (const row &r : rows) {
        auto c = transmission();
        ASSERT_TRUE(c->send(r.bytes)) << r.what;
        shutdown(c->fd(), SHUT_WR);
        EXPECT_TRUE(c->closed_by_server()) << r.what;
    }
    expect_still_serving();
}

// A write whose payload is cut short by the end of the connection gets no reply; what had
// arrived of it may be written, like a torn write on a disk, and nothing outside its range
// (nor after the bytes that arrived) changes.
TEST_F(NbdHostile, WriteCutShortChangesNothingOutsideItsRange) {
    constexpr uint64_t kFrom = 4096 + 100;        // unaligned
    constexpr uint32_t kLen = 3 * 128 * 1024 + 7; // several pieces
    constexpr uint32_t kSent = 200000;            // what arrives of it
    static_assert(kFrom + kLen < kFileSize && kSent < kLen, "the write fits the file");
    const std::string before = read_all(file_);
    auto c = transmission();
    ASSERT_TRUE(c->request(NBD_CMD_WRITE, 0, 1, kFrom, kLen, std::string(kSent, 'Q')));
    shutdown(c->fd(), SHUT_WR);
    EXPECT_TRUE(c->closed_by_server());
    // The file is closed once the connection has ended: another client sees its contents.
    expect_still_serving();
    const std::string after = read_all(file_);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, kFrom, before, 0, kFrom) == 0);
    EXPECT_TRUE(after.compare(kFrom + kSent, std::string::npos, before, kFrom + kSent,
                              std::string::npos) == 0);
    for (uint64_t i = kFrom; i < kFrom + kSent; i++)
        if (after[i] != 'Q' && after[i] != before[i]) {
            ADD_FAILURE() << "byte " << i << " is neither old nor new";
            break;
        }
}

TEST_F(NbdHostile, ShortDeviceReadIsAnErrorWithoutDataAndTheConnectionGoesOn) {
    auto c = transmission();
    // The file shrinks under the open export: a read beyond its new end comes back short.
    ASSERT_EQ(truncate(file_.c_str(), kFileSize / 2), 0);
    ASSERT_TRUE(c->request(NBD_CMD_READ, 0, 21, kFileSize / 2 + 4096, 4096));
    reply r = c->read_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.error, 0u);
    EXPECT_EQ(r.handle, 21u);
    // No data followed: the next reply header comes straight after.
    ASSERT_TRUE(c->request(NBD_CMD_READ, 0, 22, 0, 8));
    r = c->read_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.magic, NBD_REPLY_MAGIC);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.handle, 22u);
    std::string d;
    ASSERT_TRUE(c->recv_n(d, 8));
    EXPECT_EQ(d, read_all(file_).substr(0, 8));
}

TEST_F(NbdHostile, PipelinedRequestsAnsweredInOrderWithTheirHandles) {
    auto c = transmission();
    std::string batch;
    const int n = 64;
    for (int i = 0; i < n; i++)
        batch += be32(NBD_REQUEST_MAGIC) + be16(0) + be16(NBD_CMD_READ) + be64(0xABCD0000ull + i) +
                 be64((uint64_t)i * 4096) + be32(4096);
    ASSERT_TRUE(c->send(batch));
    std::string file = read_all(file_);
    for (int i = 0; i < n; i++) {
        reply r = c->read_reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.handle, 0xABCD0000ull + i);
        std::string d;
        ASSERT_TRUE(c->recv_n(d, 4096));
        EXPECT_TRUE(d == file.substr((size_t)i * 4096, 4096)) << i;
    }
}

// A write longer than the piece its payload is taken in lands whole, wherever it starts and
// however its pieces meet the device's sectors: on a file and on a ciphered export (which takes
// whole 512-byte sectors only, and enciphers each whole), read back through the server and, for
// the file, from disk.
TEST_F(NbdHostile, WritesLongerThanAPieceLandWhole) {
    const std::string ciphered = dir_.file("ciphered.img");
    make_sparse_file(ciphered, kFileSize);
    const std::string exports[] = {file_, ciphered + "?alg=aes&key=" + std::string(64, '5')};
    const struct {
        uint64_t from;
        uint32_t len;
    } writes[] = {
        {0, 3 * NBD_WRITE_PIECE},
        {512, 2 * NBD_WRITE_PIECE + 1536},
        {NBD_WRITE_PIECE - 512, NBD_WRITE_PIECE + 1024},
        {4097, 2 * NBD_WRITE_PIECE + 1000},
        {kFileSize - NBD_WRITE_PIECE - 7, NBD_WRITE_PIECE + 7},
    };
    static_assert(3 * NBD_WRITE_PIECE < kFileSize, "the writes fit the export");
    for (const std::string &name : exports) {
        raw_client c(srv_->port());
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.go(name));
        uint64_t handle = 0;
        for (const auto &w : writes) {
            if (name != file_ && (w.from % 512 || w.len % 512)) continue;
            SCOPED_TRACE(name + " at " + std::to_string(w.from));
            std::string data(w.len, '\0');
            for (uint32_t i = 0; i < w.len; i++)
                data[i] = (char)(i * 7 + w.from + handle);
            ASSERT_TRUE(c.request(NBD_CMD_WRITE, NBD_CMD_FLAG_FUA, ++handle, w.from, w.len, data));
            reply r = c.read_reply();
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.error, 0u);
            ASSERT_TRUE(c.request(NBD_CMD_READ, 0, ++handle, w.from, w.len));
            r = c.read_reply();
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.error, 0u);
            std::string back;
            ASSERT_TRUE(c.recv_n(back, w.len));
            EXPECT_TRUE(back == data);
            if (name == file_) {
                EXPECT_TRUE(read_all(file_).substr(w.from, w.len) == data);
            }
        }
    }
}

TEST_F(NbdHostile, WriteZeroesOver64MiBWritesEveryPiece) {
    std::string big = dir_.file("big.img");
    const uint64_t size = 140ull << 20;
    make_sparse_file(big, size);
    run("dd if=/dev/urandom of=" + shq(big) + " bs=1M count=140 conv=notrunc status=none");
    // The bytes on either side of the range stay what they were (random bytes may hold zeroes).
    const std::string around =
        "f=open('" + big + "','rb'); h=f.read(4096); f.seek(4096+(130<<20)); t=f.read(4096); ";
    const std::string before = py(around + "print(h.hex(), t.hex())");
    ASSERT_EQ(before.size(), 2 * 2 * 4096 + 1) << before;
    auto c = std::make_unique<raw_client>(srv_->port());
    ASSERT_TRUE(c->handshake());
    ASSERT_TRUE(c->go(big));
    ASSERT_TRUE(c->request(NBD_CMD_WRITE_ZEROES, NBD_CMD_FLAG_FUA, 3, 4096, 130u << 20));
    reply r = c->read_reply();
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(py(around + "print(h.hex(), t.hex())"), before);
    EXPECT_EQ(py("f=open('" + big +
                 "','rb'); f.seek(4096); z=f.read(130<<20); print(len(z)==130<<20 and "
                 "z.count(0)==len(z))"),
              "True");
}

TEST_F(NbdHostile, WriteZeroesOnACipheredExportReadsBackAsZeroes) {
    // Every piece of a long write-zeroes goes out from the same zero buffer: a cipher that
    // enciphered it in place would make the later pieces read back as garbage.
    std::string big = dir_.file("ciphered.img");
    make_sparse_file(big, 140ull << 20);
    const std::string name = big + "?alg=aes&key=" + std::string(64, '7');
    raw_client c(srv_->port());
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.go(name));
    ASSERT_TRUE(c.request(NBD_CMD_WRITE, 0, 1, 138u << 20, 4096, std::string(4096, 'q')));
    EXPECT_EQ(c.read_reply().error, 0u);
    ASSERT_TRUE(c.request(NBD_CMD_WRITE_ZEROES, 0, 2, 0, 130u << 20));
    reply zeroed = c.read_reply();
    ASSERT_TRUE(zeroed.ok); // else the replies below would be read out of step
    EXPECT_EQ(zeroed.error, 0u);
    for (uint64_t off : {0ull, 64ull << 20, (64ull << 20) + 4096, 128ull << 20,
                         (130ull << 20) - 512, 138ull << 20}) {
        ASSERT_TRUE(c.request(NBD_CMD_READ, 0, off, off, 512));
        reply r = c.read_reply();
        ASSERT_EQ(r.error, 0u) << off;
        std::string d;
        ASSERT_TRUE(c.recv_n(d, 512));
        EXPECT_EQ(d, std::string(512, off == (138ull << 20) ? 'q' : '\0')) << off;
    }
    // The bytes on disk are enciphered, not plain zeroes.
    EXPECT_EQ(py("f=open('" + big + "','rb'); f.seek(64<<20); print(f.read(512).count(0) < 512)"),
              "True");
}

} // namespace
