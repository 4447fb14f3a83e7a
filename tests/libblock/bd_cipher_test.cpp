// Ciphered handles: bytes on disk checked with python3-cryptography's XTS (the same 32-byte
// key as data and tweak key, unit = absolute offset / 512), alignment rules, key checks, and
// the caller's buffer left as it was.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"

namespace {

using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

// The 64 hex digits make a 32-byte key. py_decrypt passes it twice as k + k, which is the 64-byte
// key that Python's AES-XTS takes. The key-check test builds its bad keys by cutting or extending
// this string.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";

// The plain text of [off, off + n) of the file, deciphered by python3-cryptography.
std::string py_decrypt(const std::string &path, uint64_t off, uint64_t n) {
    // Builds a Python script that slices [off, off + n) from the file and deciphers it in 512-byte
    // units. Each unit's tweak is its absolute unit number as 16 little-endian bytes, so off 5120
    // starts at tweak 10. The script prints hex so the result compares as text with hex(). Every
    // caller passes an off and n that are multiples of 512.
    std::string code =
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "import sys\n"
        "k = bytes.fromhex('" +
        kKey +
        "')\n"
        "off, n = " +
        std::to_string(off) + ", " + std::to_string(n) +
        "\n"
        "data = open('" +
        path +
        "', 'rb').read()[off:off + n]\n"
        "out = b''\n"
        "for i in range(0, n, 512):\n"
        "    t = ((off + i) // 512).to_bytes(16, 'little')\n"
        "    d = Cipher(algorithms.AES(k + k), modes.XTS(t)).decryptor()\n"
        "    out += d.update(data[i:i + 512]) + d.finalize()\n"
        "print(out.hex())\n";
    return test_util::py(code);
}

// Gives lower-case hex, high nibble first, matching Python's bytes.hex(); for example, byte 0xA7
// becomes "a7".
std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The same seed always gives the same bytes, so a failure repeats. Each byte is the low 8 bits of
// one mt19937 draw.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Holds one handle for the length of a test and keeps the open's error record. It closes only a
// handle that opened, so an early ASSERT return still releases it.
struct opened {
    bd_dev *d = nullptr;
    verr_info err{};
    opened(const std::string &s, uint32_t flags) { d = bd_open2(s.c_str(), flags, &err); }
    ~opened() {
        if (d) bd_close(d);
    }
};

TEST(BdCipher, BytesOnDiskAreXtsUnderAbsoluteUnits) {
    temp_dir t;
    const std::string path = t.file("enc");
    write_all(path, std::string(1 << 20, '\0'));
    // A window starting at sector 8 (byte 4096): units count from the device start.
    opened h(path + "?alg=aes&key=" + kKey + "&sector_offset=8", OS_O_RW);
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    const std::string plain = random_bytes(8192, 1);
    std::string buf = plain;
    // The write is 16 whole units. The check that follows catches any enciphering done in place on
    // the caller's buffer.
    ASSERT_EQ(bd_pwrite(h.d, buf.data(), 8192, 1024), 8192);
    EXPECT_EQ(buf, plain) << "the caller's buffer keeps its plain text";
    // Syncs before the file is read directly, past the handle, so the ciphertext is on disk.
    ASSERT_EQ(bd_sync(h.d), 0);
    // The ciphertext must differ from the plain text, which rules out a pass-through.
    EXPECT_NE(read_all(path).substr(4096 + 1024, 8192), plain);
    EXPECT_EQ(py_decrypt(path, 4096 + 1024, 8192), hex(plain));
    std::string back(8192, 0);
    // Reading back through the handle deciphers the same units again.
    ASSERT_EQ(bd_pread(h.d, back.data(), 8192, 1024), 8192);
    EXPECT_EQ(back, plain);
}

// One 393216-byte write and 24 writes of 16384 bytes at the same offsets must leave identical
// files. However the layer splits a large request, each unit keeps its absolute number.
TEST(BdCipher, LargeRequestsMatchSmallOnes) {
    temp_dir t;
    write_all(t.file("a"), std::string(1 << 20, '\0'));
    write_all(t.file("b"), std::string(1 << 20, '\0'));
    const std::string plain = random_bytes(393216, 2);
    {
        opened a(t.file("a") + "?alg=aes&key=" + kKey, OS_O_RW);
        ASSERT_NE(a.d, nullptr);
        ASSERT_EQ(bd_pwrite(a.d, plain.data(), (uint32_t)plain.size(), 65536),
                  (int32_t)plain.size());
        opened b(t.file("b") + "?alg=aes&key=" + kKey, OS_O_RW);
        ASSERT_NE(b.d, nullptr);
        for (size_t i = 0; i < plain.size(); i += 16384)
            ASSERT_EQ(bd_pwrite(b.d, plain.data() + i, 16384, (int64_t)(65536 + i)), 16384);
        std::string back(plain.size(), 0);
        ASSERT_EQ(bd_pread(a.d, back.data(), (uint32_t)back.size(), 65536), (int32_t)back.size());
        EXPECT_EQ(back, plain);
    }
    // This compares the files only after the scope above has closed both handles.
    EXPECT_EQ(read_all(t.file("a")), read_all(t.file("b")));
    // Spot-checks 4096 bytes from the middle: file byte 196608 is unit 384.
    EXPECT_EQ(py_decrypt(t.file("a"), 65536 + 131072, 4096), hex(plain.substr(131072, 4096)));
}

// Writes one zero buffer four times over 'x' bytes. The buffer must still be zero after each
// write, so no ciphertext is left in it for the next call. The disk must then decipher to 32768
// zero bytes.
TEST(BdCipher, ReusedZeroBufferStaysZero) {
    temp_dir t;
    write_all(t.file("z"), std::string(65536, 'x'));
    opened h(t.file("z") + "?alg=aes&key=" + kKey, OS_O_RW);
    ASSERT_NE(h.d, nullptr);
    const std::string zero(8192, '\0');
    std::string buf = zero;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(bd_pwrite(h.d, buf.data(), 8192, i * 8192), 8192);
        ASSERT_EQ(buf, zero);
    }
    ASSERT_EQ(bd_sync(h.d), 0);
    EXPECT_EQ(py_decrypt(t.file("z"), 0, 32768), hex(std::string(32768, '\0')));
}

TEST(BdCipher, AlignmentIsRequired) {
    temp_dir t;
    const std::string path = t.file("al");
    write_all(path, std::string(8192, 'q'));
    opened h(path + "?alg=aes&key=" + kKey, OS_O_RW);
    ASSERT_NE(h.d, nullptr);
    char buf[1024] = {};
    // Offset 256 is half a unit, so the read is refused with -1.
    EXPECT_EQ(bd_pread(h.d, buf, 512, 256), -1);
    EXPECT_STREQ(bd_get_last_error_str(h.d), "offset=256 crypt must 512 alignment");
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_INVALID_PARAM);
    // 1000 is not a multiple of 512, and the refusal leaves the file untouched.
    EXPECT_EQ(bd_pwrite(h.d, buf, 1000, 0), -1);
    EXPECT_STREQ(bd_get_last_error_str(h.d), "len=1000 crypt must 512 alignment");
    EXPECT_EQ(read_all(path), std::string(8192, 'q')) << "nothing written";
}

TEST(BdCipher, KeysMustBeExactly64HexDigits) {
    temp_dir t;
    write_all(t.file("k"), std::string(4096, 0));
    // Each bad key is a cut or extension of kKey. None may be padded, truncated or accepted.
    const std::string bad[] = {
        "",                       // no key
        kKey.substr(0, 63),       // odd
        kKey.substr(0, 62),       // 31 bytes: not padded
        kKey + "00",              // 33 bytes: not cut
        kKey + kKey + "00",       // 130 digits
        kKey.substr(0, 63) + "g", // not hex
    };
    for (const std::string &k : bad) {
        verr_info err{};
        std::string s = t.file("k") + "?alg=aes" + (k.empty() ? "" : "&key=" + k);
        bd_dev *d = bd_open2(s.c_str(), OS_O_RO, &err);
        EXPECT_EQ(d, nullptr) << k;
        if (d) bd_close(d);
        EXPECT_EQ(err.code, BD_ERR_INVALID_PARAM) << k;
        // rfind(text, 0) == 0 holds only when the message starts with the text.
        EXPECT_EQ(std::string(err.msg).rfind("invalid encryption key", 0), 0u) << err.msg;
        if (!k.empty()) {
            // The rejected key text must never be echoed back in the error message.
            EXPECT_EQ(std::string(err.msg).find(k), std::string::npos);
        }
    }
    verr_info err{};
    // The algorithm name is matched case-sensitively: "AES" is refused where "aes" opens.
    EXPECT_EQ(bd_open2((t.file("k") + "?alg=AES&key=" + kKey).c_str(), OS_O_RO, &err), nullptr);
    EXPECT_STREQ(err.msg, "Unsupported encryption algorithm: AES");
}

} // namespace
