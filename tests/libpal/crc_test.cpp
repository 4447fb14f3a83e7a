// Checksums and table hashes against python3-crcmod, openssl, xxhsum and published values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/hash_file.h"
#include "libpal/hash/hash_func.h"

namespace {

using test_util::run;

// The shared temporary directory, with a writer of byte files.
struct crc_temp_dir : test_util::temp_dir {
    // The base class is given the name "crc_test" for the directory.
    crc_temp_dir() : test_util::temp_dir("crc_test") {}
    // Writes the bytes raw and returns the path, so the same input can go to both the library and
    // an outside tool. The ofstream is a temporary, so it is flushed and closed at the end of the
    // statement, before any tool opens the file.
    std::string write(const std::string &name, const std::vector<uint8_t> &data) const {
        std::string f = file(name);
        std::ofstream(f, std::ios::binary)
            .write((const char *)data.data(), (std::streamsize)data.size());
        return f;
    }
};

// Each byte is the low 8 bits of one mt19937 output, so a fixed seed gives the same input on every
// run and a failing length can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = (uint8_t)g();
    return v;
}

// The nine-byte check input. Every call passes length 9, so the terminating NUL is never hashed.
const char digits[] = "123456789";

// crcmod definitions of every CRC this library computes, in the library's result form.
const char *crcmod_prelude =
    "import sys, crcmod\n"
    "fs = {\n"
    " 'crc8': crcmod.mkCrcFun(0x107, initCrc=0, rev=False, xorOut=0),\n"
    " 'crc16': crcmod.mkCrcFun(0x18005, initCrc=0, rev=False, xorOut=0),\n"
    " 'crc32': crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=True, xorOut=0xFFFFFFFF),\n"
    " 'crc64': crcmod.mkCrcFun(0x1AD93D23594C935A9, initCrc=0, rev=True, xorOut=0),\n"
    " 'crc32c': crcmod.mkCrcFun(0x11EDC6F41, initCrc=0, rev=True, xorOut=0xFFFFFFFF),\n"
    "}\n";

} // namespace

// CRC-16 is compared in the library's byte-swapped form, and the table-only hash_crc32c_sw must
// give the same result as the dispatching hash_crc32c. The "test" vector is the value that
// hash_crc32c_selftest prints below.
TEST(Crc, CheckValues) {
    EXPECT_EQ(hash_crc8(digits, 9, 0), 0xF4);
    EXPECT_EQ(hash_crc16(digits, 9, 0), 0xE8FEu);
    EXPECT_EQ(hash_crc32(digits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(hash_crc64(digits, 9, 0), 0xE9C6D914C4B8D9CAull);
    EXPECT_EQ(hash_crc32c(digits, 9, 0), 0xE3069283u);
    EXPECT_EQ(hash_crc32c("test", 4, 0), 0x86A072C0u);
    EXPECT_EQ(hash_crc32c_sw(digits, 9, 0), 0xE3069283u);
}

// A null pointer with a nonzero length must return 0 and must not read memory.
TEST(Crc, Crc8WithoutDataIsSoftCheck) {
    EXPECT_EQ(hash_crc8(nullptr, 4, 0), 0);
}

// The input is split 4 + 5, and the first result is passed as the initial value of the second
// call. The final value must equal the one-pass value, so the last argument carries a running
// result in the same finished form the call returns, even for the inverted CRC-32 variants.
TEST(Crc, ChainedEqualsOnePass) {
    uint32_t a = hash_crc32(digits, 4, 0);
    EXPECT_EQ(hash_crc32(digits + 4, 5, a), 0xCBF43926u);
    EXPECT_EQ(hash_crc32c(digits + 4, 5, hash_crc32c(digits, 4, 0)), 0xE3069283u);
    EXPECT_EQ(hash_crc64(digits + 4, 5, hash_crc64(digits, 4, 0)), 0xE9C6D914C4B8D9CAull);
    EXPECT_EQ(hash_crc8(digits + 4, 5, hash_crc8(digits, 4, 0)), 0xF4);
}

// Each length gets its own file, and a single python3 run hashes them all in order. The output is
// compared as one text with the expected lines joined in the same order.
TEST(Crc, RandomDataAgainstCrcmod) {
    crc_temp_dir d;
    // Lengths around the 8-byte and 32-byte strides of the fast paths.
    const size_t lens[] = {0, 1, 3, 7, 8, 9, 31, 32, 33, 63, 100, 1000, 4097, 65536 + 5};
    std::string script = crcmod_prelude;
    std::vector<std::string> expect;
    for (size_t i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
        auto data = random_bytes(lens[i], (uint32_t)i + 7);
        std::string f = d.write("r" + std::to_string(i), data);
        script +=
            "d = open('" + f +
            "','rb').read()\n"
            "print(' '.join('%x' % fs[k](d) for k in ['crc8','crc16','crc32','crc64','crc32c']))\n";
        // The format matches Python's space-joined '%x' output: lowercase, no leading zeros, one
        // newline for each file.
        char line[256];
        // Swapping the two bytes turns the library's form into crcmod's, e.g. 0xE8FE becomes (0xFE
        // << 8) | 0xE8 = 0xFEE8.
        uint32_t c16 = hash_crc16(data.data(), data.size(), 0);
        // The library keeps CRC-16 byte-swapped.
        c16 = ((c16 & 0xFF) << 8) | (c16 >> 8);
        snprintf(line, sizeof(line), "%x %x %x %llx %x\n", hash_crc8(data.data(), data.size(), 0),
                 c16, hash_crc32(data.data(), data.size(), 0),
                 (unsigned long long)hash_crc64(data.data(), data.size(), 0),
                 hash_crc32c(data.data(), data.size(), 0));
        expect.push_back(line);
    }
    std::string py = d.path() + "/crc.py";
    std::ofstream(py) << script;
    std::string out = run("/usr/bin/python3 " + py);
    std::string want;
    for (auto &l : expect)
        want += l;
    EXPECT_EQ(out, want);
}

// Covers every start offset 0..7 and every length 0..104 with a nonzero seed, so misaligned starts
// and every tail length are covered on both sides of the 8-byte stride. The largest read ends at
// byte 111 of the 200.
TEST(Crc, Crc32cTableAndInstructionAgree) {
    auto data = random_bytes(200, 3);
    for (size_t off = 0; off < 8; off++)
        for (size_t len = 0; len <= 40 + 64; len++)
            ASSERT_EQ(hash_crc32c_sw(data.data() + off, len, 0x1234u),
                      hash_crc32c_hw(data.data() + off, len, 0x1234u))
                << off << " " << len;
    // cpu_has_sse42 must return exactly 1 or 0, in agreement with the compiler's own CPU check.
    EXPECT_EQ(cpu_has_sse42(), __builtin_cpu_supports("sse4.2") ? 1 : 0);
}

TEST(Crc, Crc32Hex) {
    // Find bytes whose CRC-32 has leading zero nibbles: the text has no leading zeros.
    uint32_t v = 0;
    // Hashes the four bytes of v in memory order and stops at the first v whose CRC is below
    // 0x10000. The ASSERT below fails if no v under one million qualifies.
    for (v = 0; v < 1000000; v++)
        if (hash_crc32(&v, 4, 0) < 0x10000) break;
    ASSERT_LT(hash_crc32(&v, 4, 0), 0x10000u);
    char want[16];
    snprintf(want, sizeof(want), "%x", hash_crc32(&v, 4, 0));
    // hash_crc32_hex must print like "%x", with no padding to eight digits.
    EXPECT_STREQ(hash_crc32_hex(&v, 4), want);
    EXPECT_STREQ(hash_crc32_hex(digits, 9), "cbf43926");
}

TEST(Crc, Crc32FileAndFileDigest) {
    crc_temp_dir d;
    // Over 2 MiB so that the file is read in more than one block.
    auto data = random_bytes(0x200000 + 12345, 11);
    std::string f = d.write("big", data);
    uint32_t crc = 0;
    // On success it returns 0 and stores the CRC through the pointer; a missing file gives -1.
    ASSERT_EQ(hash_crc32_file(f.c_str(), &crc), 0);
    EXPECT_EQ(crc, hash_crc32(data.data(), data.size(), 0));
    EXPECT_EQ(hash_crc32_file((d.path() + "/missing").c_str(), &crc), -1);

    char out[64];
    // The digest text is lowercase hex. CRC-32C is padded to eight digits, and MD5 and the 128-bit
    // XXH3 are compared with the first 32 characters of md5sum and xxhsum -H2.
    ASSERT_EQ(hash_file_digest(f.c_str(), HASH_FILE_CRC32C, out, sizeof(out)), 0);
    char want[16];
    snprintf(want, sizeof(want), "%08x", hash_crc32c(data.data(), data.size(), 0));
    EXPECT_STREQ(out, want);
    ASSERT_EQ(hash_file_digest(f.c_str(), HASH_FILE_MD5, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), run("md5sum '" + f + "'").substr(0, 32));
    ASSERT_EQ(hash_file_digest(f.c_str(), HASH_FILE_XXH3, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), run("xxhsum -H2 '" + f + "'").substr(0, 32));
    // An algorithm value of 1 is rejected with -1.
    EXPECT_EQ(hash_file_digest(f.c_str(), 1, out, sizeof(out)), -1);
    // A 16-byte buffer cannot hold 32 hex digits plus a NUL, so the call fails instead of
    // truncating.
    EXPECT_EQ(hash_file_digest(f.c_str(), HASH_FILE_MD5, out, 16), -1);
    EXPECT_EQ(hash_file_digest((d.path() + "/missing").c_str(), HASH_FILE_MD5, out, sizeof(out)),
              -1);
    EXPECT_EQ(hash_file_digest(nullptr, HASH_FILE_MD5, out, sizeof(out)), -1);
}

TEST(Crc, FileHelpersAtBlockEdges) {
    // An empty file and files of exactly one and two 2 MiB blocks: the last read returns 0.
    crc_temp_dir d;
    // Sizes of exactly zero, one and two 2 MiB blocks, so the read that ends each file returns no
    // bytes.
    for (size_t n : {(size_t)0, (size_t)0x200000, (size_t)0x400000}) {
        std::string f = d.write("e" + std::to_string(n), random_bytes(n, (uint32_t)n + 3));
        std::string ref =
            run("/usr/bin/python3 -c \"import sys,zlib,crcmod;d=open(sys.argv[1],'rb').read();"
                "c=crcmod.mkCrcFun(0x11EDC6F41,initCrc=0,rev=True,xorOut=0xFFFFFFFF);"
                "print('%x %08x' % (zlib.crc32(d), c(d)))\" '" +
                f + "'");
        // Starting at 1 makes the empty file prove that the result is stored and not used as a
        // seed: zlib's CRC-32 of no bytes is 0.
        uint32_t crc = 1;
        ASSERT_EQ(hash_crc32_file(f.c_str(), &crc), 0) << n;
        char out[64];
        ASSERT_EQ(hash_file_digest(f.c_str(), HASH_FILE_CRC32C, out, sizeof(out)), 0) << n;
        char got[96];
        // Built in the reference's layout: unpadded zlib CRC-32, a space, the padded CRC-32C
        // digest, and the newline that print adds.
        snprintf(got, sizeof(got), "%x %s\n", crc, out);
        EXPECT_EQ(ref, got) << n;
        ASSERT_EQ(hash_file_digest(f.c_str(), HASH_FILE_MD5, out, sizeof(out)), 0) << n;
        EXPECT_EQ(std::string(out), run("md5sum '" + f + "'").substr(0, 32)) << n;
        ASSERT_EQ(hash_file_digest(f.c_str(), HASH_FILE_XXH3, out, sizeof(out)), 0) << n;
        // xxhsum's stderr is dropped so only its digest line is compared.
        EXPECT_EQ(std::string(out), run("xxhsum -H2 '" + f + "' 2>/dev/null").substr(0, 32)) << n;
    }
}

TEST(Crc, Crc32HexBufferIsPerThread) {
    // mine points into the library's buffer and is read only after the other thread has run. The
    // check holds only if each thread writes its own buffer.
    const char *mine = hash_crc32_hex(digits, 9);
    std::string other;
    // The text is copied into a std::string inside the thread, before the thread ends.
    std::thread t([&] { other = hash_crc32_hex("abc", 3); });
    t.join();
    EXPECT_STREQ(mine, "cbf43926");
    EXPECT_EQ(other, "352441c2");
}

TEST(Crc, SelftestReport) {
    // The selftest prints to stdout. The captured text must hold the header, the expected and
    // software values and PASS, and must end with a blank line.
    testing::internal::CaptureStdout();
    hash_crc32c_selftest();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Testing CRC32C Consistency:\n"), std::string::npos);
    EXPECT_NE(out.find("  Expected CRC32C: 0x86A072C0\n"), std::string::npos);
    EXPECT_NE(out.find("  Software CRC32C: 0x86A072C0\n"), std::string::npos);
    EXPECT_NE(out.find("  Overall Result: PASS\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(HashFunc, OneAtATime) {
    // Reference computed the textbook way in Python.
    std::string out = run("/usr/bin/python3 -c \"\n"
                          "h=0\n"
                          "for b in b'123456789':\n"
                          "  h=(h+b)&0xffffffff; h=(h+(h<<10))&0xffffffff; h^=h>>6\n"
                          "h=(h+(h<<3))&0xffffffff; h^=h>>11; h=(h+(h<<15))&0xffffffff\n"
                          "print('%x'%h)\"");
    char got[16];
    // The newline is appended to match the one that Python's print adds.
    snprintf(got, sizeof(got), "%x\n", hash_oaat(digits, 9));
    EXPECT_EQ(out, got);
    // A null pointer and a zero length both hash to 0.
    EXPECT_EQ(hash_oaat(nullptr, 5), 0u);
    EXPECT_EQ(hash_oaat(digits, 0), 0u);
}

// SMHasher's verification: hash keys {0}, {0,1}, ... with seed 256 - n, then hash the results.
template <typename F> uint32_t smhasher_verify(F hash, size_t out_bytes) {
    // Key i is the first i bytes of 0, 1, 2, ... and is hashed with seed 256 - i; its result is
    // stored at offset i * out_bytes.
    uint8_t key[256];
    std::vector<uint8_t> hashes(256 * out_bytes);
    for (int i = 0; i < 256; i++) {
        key[i] = (uint8_t)i;
        hash(key, (size_t)i, 256u - (uint32_t)i, &hashes[(size_t)i * out_bytes]);
    }
    std::vector<uint8_t> final_(out_bytes);
    // All 256 results are hashed together with seed 0.
    hash(hashes.data(), hashes.size(), 0, final_.data());
    // The first four bytes of the final hash are read little-endian whatever the host's byte
    // order, e.g. bytes 1E 4C 86 27 give 0x27864C1E.
    return (uint32_t)final_[0] | (uint32_t)final_[1] << 8 | (uint32_t)final_[2] << 16 |
           (uint32_t)final_[3] << 24;
}

TEST(HashFunc, MurmurVerificationValues) {
    // The 32-bit result is copied out in host byte order.
    auto m2 = [](const void *d, size_t n, uint32_t seed, uint8_t *out) {
        uint32_t h = hash_murmur2_imp(d, n, seed);
        memcpy(out, &h, 4);
    };
    EXPECT_EQ(smhasher_verify(m2, 4), 0x27864C1Eu);
    auto m3 = [](const void *d, size_t n, uint32_t seed, uint8_t *out) {
        uint32_t h[4];
        hash_murmur3_128_imp(d, n, seed, h);
        memcpy(out, h, 16);
    };
    EXPECT_EQ(smhasher_verify(m3, 16), 0xB3ECE62Au);
    uint32_t h[4];
    hash_murmur3_128_imp(digits, 9, 0, h);
    // The 64-bit form is the low half of the 128-bit hash with seed 0: h[0] in bits 0-31 and h[1]
    // in bits 32-63.
    EXPECT_EQ(hash_murmur3_128(digits, 9), (uint64_t)h[0] | (uint64_t)h[1] << 32);
}

TEST(HashFunc, Murmur2TailsAndEmpty) {
    // Empty input and a null pointer both give 0.
    EXPECT_EQ(hash_murmur2("", 0), 0u);
    EXPECT_EQ(hash_murmur2(nullptr, 3), 0u);
    for (size_t n = 1; n <= 4; n++)
        EXPECT_EQ(hash_murmur2("abcd", n), hash_murmur2_imp("abcd", n, 0x0BADCAFEu));
    std::set<uint32_t> seen;
    for (size_t n = 1; n <= 4; n++)
        seen.insert(hash_murmur2("abcd", n));
    // The four prefixes must hash to four distinct values.
    EXPECT_EQ(seen.size(), 4u);
}

TEST(HashFunc, SipHashAgainstOpenssl) {
    crc_temp_dir d;
    // The lengths sit around the 8-byte block: empty, a partial block, exactly one, one plus a
    // tail, and longer.
    const size_t lens[] = {0, 1, 7, 8, 9, 15, 16, 63, 1000};
    for (size_t i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
        auto data = random_bytes(lens[i], 100 + (uint32_t)i);
        std::string f = d.write("s" + std::to_string(i), data);
        // The library's unkeyed SipHash is compared with openssl's output for the key given on
        // this command line.
        std::string out = run("openssl mac -macopt hexkey:00000000000000000000000000000000 "
                              "-macopt size:8 -in '" +
                              f + "' SIPHASH");
        ASSERT_GE(out.size(), 16u);
        // openssl prints the 64-bit result's bytes in little-endian order.
        uint64_t want = 0;
        // The pairs are read from the last to the first, so the first printed pair ends up in the
        // lowest byte, e.g. "31 0e ..." gives 0x...0e31.
        for (int k = 7; k >= 0; k--)
            want = want << 8 | (uint64_t)std::stoul(out.substr((size_t)k * 2, 2), nullptr, 16);
        EXPECT_EQ(hash_siphash24(data.data(), data.size()), want) << lens[i];
    }
}

// The published SipHash-2-4 vectors (key 00 01 .. 0f, message 00 01 .. of each length), which
// a key read in the wrong byte order or the wrong half would miss: the dictionaries of the INI
// reader place their keys with a key drawn at random.
TEST(HashFunc, SipHashKeyedReferenceVectors) {
    // The lengths cover the empty message, a partial block, exactly one block, a block plus a
    // tail, and almost eight blocks.
    const struct {
        size_t len;
        uint64_t want;
    } vectors[] = {
        {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull}, {15, 0xa129ca6149be45e5ull}, {63, 0x958a324ceb064572ull},
    };
    uint8_t key[16], msg[64];
    // The key and message bytes equal their indexes.
    for (size_t i = 0; i < sizeof key; i++)
        key[i] = (uint8_t)i;
    for (size_t i = 0; i < sizeof msg; i++)
        msg[i] = (uint8_t)i;
    for (const auto &v : vectors)
        EXPECT_EQ(hash_siphash24_imp(msg, v.len, key), v.want) << v.len;
}

TEST(HashFunc, Xxh64AgainstXxhsum) {
    crc_temp_dir d;
    // 31 and 32 sit on either side of XXH64's 32-byte stripe.
    const size_t lens[] = {0, 3, 31, 32, 100, 5000};
    for (size_t i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
        auto data = random_bytes(lens[i], 200 + (uint32_t)i);
        std::string f = d.write("x" + std::to_string(i), data);
        std::string out = run("xxhsum -H1 '" + f + "'");
        char got[32];
        // xxhsum -H1 prints the 64-bit hash as 16 hex digits with leading zeros, so the value is
        // formatted with %016llx before comparing.
        snprintf(got, sizeof(got), "%016llx",
                 (unsigned long long)hash_xxh64(data.data(), data.size()));
        EXPECT_EQ(out.substr(0, 16), got) << lens[i];
    }
}
