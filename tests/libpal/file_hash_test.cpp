/*
 * Checks the file hash job's digests against standard command-line tools and Python over whole and
 * partial ranges, in threaded and loop modes. Per-block md5 lists and their column sums are
 * compared with hashlib. A saved ctx text is resumed in a child process that runs this same test
 * binary. Error paths, wait time-outs and flag name parsing are covered next. The mfile_hash tests
 * check small-file digest strings, their compare results and the digests a directory listing
 * carries.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_hash.h"

namespace {

using test_util::log_capture;
using test_util::py;
using test_util::rtrim;
using test_util::run;
using test_util::shq;
using test_util::temp_dir;
using test_util::write_all;

// Every whole-range algorithm. Together with kWholeBits, this drives the reference comparisons.
constexpr uint32_t kWhole = FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 |
                            FILE_HASH_SHA512 | FILE_HASH_SM3 | FILE_HASH_XXH3;

std::string hash_hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// random.randbytes with a fixed seed gives the same content on every run, and the references read
// that same file.
std::string make_file(const std::string &path, uint32_t size) {
    py("import random\nrandom.seed(11)\nopen(" + shq(path) + ",'wb').write(random.randbytes(" +
       std::to_string(size) + "))");
    return path;
}

// The reference digest of [off, off + len) of path: a Debian program reading the bytes that
// dd cuts out.
std::string reference(uint32_t bit, const std::string &path, uint64_t off, uint64_t len) {
    // skip_bytes and count_bytes make dd cut exactly [off, off + len) at any alignment, while
    // bs=1M only sets its buffer size.
    std::string cut = "dd if=" + shq(path) +
                      " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(off) +
                      " count=" + std::to_string(len) + " status=none | ";
    std::string cmd;
    switch (bit) {
    case FILE_HASH_MD5:
        cmd = "md5sum";
        break;
    case FILE_HASH_SHA1:
        cmd = "sha1sum";
        break;
    case FILE_HASH_SHA256:
        cmd = "sha256sum";
        break;
    case FILE_HASH_SHA512:
        cmd = "sha512sum";
        break;
    case FILE_HASH_SM3:
        cmd = "openssl dgst -sm3 -r";
        break;
    case FILE_HASH_XXH3:
        cmd = "xxhsum -H2";
        break;
    case FILE_HASH_CRC32C:
        // crc32c comes from Python's crcmod, printed as 8 hex digits to match the job's 4-byte
        // digest.
        cmd = test_util::python() +
              " -c 'import sys,crcmod.predefined as c; "
              "print(\"%08x\" % c.mkCrcFun(\"crc-32c\")(sys.stdin.buffer.read()))'";
        break;
    }
    std::string out = run(cut + cmd);
    // Keeps the first token, since the tools print the digest followed by a space or a name.
    return out.substr(0, out.find_first_of(" \n"));
}

std::string digest_of(file_hash *h, uint32_t bit) {
    uint8_t d[64];
    // A failed fetch returns the text "failed", so a compare shows the failure instead of garbage
    // bytes.
    if (file_hash_get_digest(h, bit, d, sizeof d) != 0) return "failed";
    // Digest lengths in bytes. xxh3 is the 128-bit form (xxhsum -H2). Any other bit, such as
    // sha256 or sm3, takes 32 bytes.
    size_t n = bit == FILE_HASH_CRC32C                         ? 4
               : bit == FILE_HASH_MD5 || bit == FILE_HASH_XXH3 ? 16
               : bit == FILE_HASH_SHA1                         ? 20
               : bit == FILE_HASH_SHA512                       ? 64
                                                               : 32;
    return hash_hex(d, n);
}

const uint32_t kWholeBits[] = {FILE_HASH_CRC32C, FILE_HASH_MD5, FILE_HASH_SHA1, FILE_HASH_SHA256,
                               FILE_HASH_SHA512, FILE_HASH_SM3, FILE_HASH_XXH3};

struct hash_open_file {
    os_file *f;
    explicit hash_open_file(const std::string &p) : f(os_file_open(p.c_str(), OS_O_RO)) {}
    ~hash_open_file() { os_file_close(f); }
};

file_hash_param param_for(os_file *f, uint32_t flags, int64_t size) {
    file_hash_param p{};
    p.flags = flags;
    p.user = f;
    p.size = size;
    p.block_size = 65536;
    p.blocks_per_read = 64; // ranges of up to 4 MiB
    // Read-ahead is 262144 bytes, four 64 KiB blocks.
    p.ra_size = 262144;
    return p;
}

class FileHashRanges : public ::testing::TestWithParam<int> {};

TEST_P(FileHashRanges, WholeRangeDigestsMatchReferencePrograms) {
    temp_dir d;
    const uint32_t size = 3 * 1048576 + 777;
    std::string path = make_file(d.file("data"), size);
    hash_open_file f(path);
    ASSERT_NE(f.f, nullptr);
    struct {
        uint64_t off;
        uint32_t len;
    } ranges[] = {{0, size}, {12345, 2 * 1048576 + 5}, {size - 100, 100}};
    // The second range starts unaligned at 12345 and ends mid-block. The third covers only the
    // last 100 bytes. Each range gets a fresh job.
    for (auto &r : ranges) {
        verr_info err{};
        file_hash_param p = param_for(f.f, kWhole, size);
        p.threaded = uint8_t(GetParam());
        file_hash *h = file_hash_open(&p, &err);
        ASSERT_NE(h, nullptr) << err.msg;
        ASSERT_EQ(file_hash_cal(h, r.off, r.len), 0) << err.msg;
        for (uint32_t bit : kWholeBits) {
            std::string want = reference(bit, path, r.off, r.len);
            EXPECT_EQ(digest_of(h, bit), want) << file_hash_flag_str(bit) << " at " << r.off;
            // Asking again gives the same digest.
            EXPECT_EQ(digest_of(h, bit), want);
        }
        file_hash_close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Threaded, FileHashRanges, ::testing::Values(0, 1));

// python's per-block digests of a range: each block's md5 joined by "|", and the column sums.
void python_blocks(const std::string &path, uint64_t off, uint64_t len, uint32_t bs,
                   std::string *records, std::string *sums) {
    // The second printed line sums byte c of every block digest for each of the 16 md5 columns,
    // printed in hex. The first newline splits it from the record list.
    std::string out =
        py("import hashlib\nd=open(" + shq(path) + ",'rb').read()[" + std::to_string(off) + ":" +
           std::to_string(off + len) + "]\nbs=" + std::to_string(bs) +
           "\nds=[hashlib.md5(d[i:i+bs]).digest() for i in range(0,len(d),bs)]\n"
           "print('|'.join(x.hex() for x in ds))\n"
           "print(','.join('%x'%sum(x[c] for x in ds) for c in range(16)))");
    size_t nl = out.find('\n');
    *records = out.substr(0, nl);
    *sums = out.substr(nl + 1);
}

// Both helpers expect 0 and return the text up to its NUL. The buffers are large enough for the
// records of a few MiB.
std::string ctx_of(file_hash *h) {
    std::vector<char> buf(16384);
    EXPECT_EQ(file_hash_get_ctx(h, buf.data(), uint32_t(buf.size())), 0);
    return buf.data();
}

std::string plist_of(file_hash *h) {
    std::vector<char> buf(65536);
    EXPECT_EQ(file_hash_get_plist(h, buf.data(), uint32_t(buf.size())), 0);
    return buf.data();
}

TEST(FileHash, HalvesEqualOneCallAndPlistPerCall) {
    temp_dir d;
    const uint32_t size = 1048576 + 4096;
    std::string path = make_file(d.file("data"), size);
    hash_open_file f(path);
    // 512 KiB is eight 64 KiB blocks, so the second call starts on a block boundary.
    const uint32_t half = 524288;
    verr_info err{};
    file_hash_param p = param_for(f.f, FILE_HASH_MD5 | FILE_HASH_PMD5 | FILE_HASH_SHA256, size);
    file_hash *one = file_hash_open(&p, &err);
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(file_hash_cal(one, 0, size), 0) << err.msg;
    file_hash *two = file_hash_open(&p, &err);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(file_hash_cal(two, 0, half), 0);
    std::string recs, sums;
    python_blocks(path, 0, half, 65536, &recs, &sums);
    // The plist holds only the last call's blocks: here the eight of the first half.
    EXPECT_EQ(plist_of(two), "pmd5 " + recs);
    ASSERT_EQ(file_hash_cal(two, half, size - half), 0);
    python_blocks(path, half, size - half, 65536, &recs, &sums);
    // The second call covers 528384 bytes: eight full blocks and one 4096-byte block, nine records
    // in all.
    EXPECT_EQ(plist_of(two), "pmd5 " + recs);
    // The sums of the whole file: every block's digest, added column by column.
    python_blocks(path, 0, size, 65536, &recs, &sums);
    // Two calls and one call must give the same ctx. The pmd5 line holds the column sums of all 17
    // block digests.
    EXPECT_EQ(ctx_of(one), ctx_of(two));
    EXPECT_NE(ctx_of(two).find("\npmd5 " + sums), std::string::npos) << ctx_of(two);
    for (uint32_t bit :
         {uint32_t(FILE_HASH_MD5), uint32_t(FILE_HASH_SHA256), uint32_t(FILE_HASH_PMD5)})
        EXPECT_EQ(digest_of(one, bit), digest_of(two, bit));
    EXPECT_EQ(digest_of(two, FILE_HASH_MD5), reference(FILE_HASH_MD5, path, 0, size));
    file_hash_close(one);
    file_hash_close(two);
}

TEST(FileHash, PoolModeMatchesLoopMode) {
    temp_dir d;
    const uint32_t size = 2 * 1048576 + 333;
    std::string path = make_file(d.file("data"), size);
    hash_open_file f(path);
    std::string ctx[2], plist[2];
    for (int threaded : {0, 1}) {
        verr_info err{};
        // Per-block hashing only. The first call covers exactly 16 blocks, and the second covers
        // the rest with a partial last block.
        file_hash_param p = param_for(f.f, FILE_HASH_PER_BLOCK, size);
        p.threaded = uint8_t(threaded);
        p.blocks_per_read = 64;
        file_hash *h = file_hash_open(&p, &err);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(file_hash_cal(h, 0, 16 * 65536), 0) << err.msg;
        plist[threaded] = plist_of(h);
        ASSERT_EQ(file_hash_cal(h, 16 * 65536, size - 16 * 65536), 0) << err.msg;
        ctx[threaded] = ctx_of(h);
        file_hash_close(h);
    }
    // The threaded pool and the loop must produce identical ctx and plist texts.
    EXPECT_EQ(ctx[0], ctx[1]);
    EXPECT_EQ(plist[0], plist[1]);
    EXPECT_EQ(ctx[0].substr(0, 5), "pmd5 ");
}

// Runs in a child process started by ResumesInAnotherProcess: resumes the saved text, hashes
// the rest and writes the digests.
TEST(FileHashChild, Resume) {
    // Without the directory variable, a normal test run skips this test. The parent sets it for
    // the child.
    const char *dir = getenv("KTBD_HASH_RESUME_DIR");
    if (!dir) GTEST_SKIP() << "run by FileHash.ResumesInAnotherProcess";
    std::string base = dir;
    std::string path = base + "/data", saved = test_util::read_all(base + "/ctx");
    uint64_t from = strtoull(test_util::read_all(base + "/from").c_str(), nullptr, 10);
    hash_open_file f(path);
    ASSERT_NE(f.f, nullptr);
    int64_t size = os_file_size(f.f);
    verr_info err{};
    // The flags must match the parent's, including psha1, so the saved ctx text fits the job.
    file_hash_param p = param_for(f.f, kWhole | FILE_HASH_PSHA1, size);
    p.ctx = saved.c_str();
    file_hash *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    // Hashes from the saved offset to the end of the file.
    ASSERT_EQ(file_hash_cal(h, from, uint32_t(size - int64_t(from))), 0) << err.msg;
    std::string out;
    for (uint32_t bit : kWholeBits)
        out += digest_of(h, bit) + "\n";
    out += ctx_of(h);
    write_all(base + "/out", out);
    file_hash_close(h);
}

TEST(FileHash, ResumesInAnotherProcess) {
    temp_dir d;
    const uint32_t size = 1048576 + 12345;
    std::string path = make_file(d.file("data"), size);
    hash_open_file f(path);
    // 300001 = 4 × 65536 + 37857, so 37857 bytes of a partial block must be carried in the ctx
    // text.
    const uint32_t first = 300001; // not on a block boundary: buffered bytes travel too
    verr_info err{};
    file_hash_param p = param_for(f.f, kWhole | FILE_HASH_PSHA1, size);
    file_hash *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(file_hash_cal(h, 0, first), 0);
    write_all(d.file("ctx"), ctx_of(h));
    write_all(d.file("from"), std::to_string(first));
    // The same job continues in this process, so whole_ctx is the text of an uninterrupted run to
    // compare with the child's.
    ASSERT_EQ(file_hash_cal(h, first, size - first), 0);
    std::string whole_ctx = ctx_of(h);
    file_hash_close(h);

    char self[4096];
    // readlink does not add a NUL terminator, so one byte is kept free and the end is set by hand.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    int st = -1;
    run("KTBD_HASH_RESUME_DIR=" + shq(d.path()) + " " + shq(self) +
            " --gtest_filter=FileHashChild.Resume >/dev/null 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    std::string out = test_util::read_all(d.file("out"));
    std::string want;
    for (uint32_t bit : kWholeBits)
        want += reference(bit, path, 0, size) + "\n";
    // The child's digests must equal the references for the whole file, and its ctx text must
    // equal the one from the uninterrupted run.
    EXPECT_EQ(out, want + whole_ctx);
}

struct hash_mem_source {
    std::vector<uint8_t> data;
    int64_t fail_at = -1;
};

// Unlike the bcount source, the offset is signed. A failing read returns -1 without setting errno,
// so only vperror describes the error.
int32_t mem_read(void *user, void *buf, uint32_t len, int64_t off) {
    auto *m = static_cast<hash_mem_source *>(user);
    if (m->fail_at >= 0 && off >= m->fail_at) return -1;
    if (uint64_t(off) >= m->data.size()) return 0;
    uint32_t n = uint32_t(std::min<uint64_t>(len, m->data.size() - uint64_t(off)));
    memcpy(buf, m->data.data() + off, n);
    return int32_t(n);
}

void hash_mem_vperror(void *, verr_info *errp) {
    VERR_SET(errp, -35, "source failed");
}

TEST(FileHash, ParameterAndReadErrors) {
    verr_info err{};
    file_hash_param p{};
    {
        log_capture cap;
        // A flag bit the job does not support. The open fails with -37, and the log names the
        // flag.
        p.flags = 0x2000;
        EXPECT_EQ(file_hash_open(&p, &err), nullptr);
        EXPECT_EQ(err.code, -37);
        EXPECT_STREQ(err.msg, "Not supported.");
        EXPECT_TRUE(cap.any_contains("flag=0x2000"));
    }
    p.flags = 0;
    EXPECT_EQ(file_hash_open(&p, &err), nullptr);
    EXPECT_STREQ(err.msg, "Invalid parameter.");
    p.flags = FILE_HASH_MD5;
    // A negative size is refused with code -2.
    p.size = -1;
    EXPECT_EQ(file_hash_open(&p, &err), nullptr);
    EXPECT_EQ(err.code, -2);

    hash_mem_source m;
    m.data.assign(100000, 7);
    p = file_hash_param{};
    p.flags = FILE_HASH_MD5 | FILE_HASH_PMD5;
    p.user = &m;
    p.read = mem_read;
    p.vperror = hash_mem_vperror;
    p.block_size = 4096;
    p.ra_size = 4096; // every block read straight from the source
    p.size = 100000;
    file_hash *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    // A range past the end: the short block inside the range is an error.
    EXPECT_EQ(file_hash_cal(h, 90000, 20000), -1);
    EXPECT_EQ(err.code, -110);
    EXPECT_STREQ(err.msg, "Reached the end of the file.");
    {
        log_capture cap;
        // For this job one call may cover at most 20480 bytes, so 40000 is refused before any
        // read.
        EXPECT_EQ(file_hash_cal(h, 0, 40000), -1);
        EXPECT_TRUE(cap.any_contains("len=40000 > max_len=20480"));
    }
    // Blocks 0 and 1 read, and the read at 8192 fails. The source's vperror code and message are
    // reported.
    m.fail_at = 8192;
    EXPECT_EQ(file_hash_cal(h, 0, 20000), -1);
    EXPECT_EQ(err.code, -35);
    EXPECT_STREQ(err.msg, "source failed");
    uint8_t small[8];
    // Neither request succeeds: the buffer is smaller than the 16-byte md5 digest, and sha1 is not
    // among the job's flags.
    EXPECT_EQ(file_hash_get_digest(h, FILE_HASH_MD5, small, sizeof small), -1);
    EXPECT_EQ(file_hash_get_digest(h, FILE_HASH_SHA1, small, sizeof small), -1);
    file_hash_close(h);
}

TEST(FileHash, TimeOutLeavesTheNextCallSound) {
    hash_mem_source m;
    m.data.resize(16 * 1048576);
    for (size_t i = 0; i < m.data.size(); i++)
        m.data[i] = uint8_t(i * 7 + (i >> 12));
    verr_info err{};
    file_hash_param p{};
    p.flags = FILE_HASH_SHA512;
    p.user = &m;
    p.read = mem_read;
    p.vperror = hash_mem_vperror;
    p.block_size = 262144;
    // A 1 ms wait is usually too short for 8 MiB of sha512. cal can then return -40 while the
    // hashing goes on.
    p.wait_ms = 1;
    file_hash *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    const uint32_t half = 8 * 1048576;
    int32_t rc = file_hash_cal(h, 0, half);
    if (rc != 0) {
        EXPECT_EQ(err.code, -40);
    }
    // Asking for the digest waits at most 1 ms for the hashing to catch up; ask until it has,
    // then go on with the next range.
    uint8_t dgst[64];
    // Retries until the digest is ready, so the next range starts only after all earlier bytes are
    // hashed.
    while (file_hash_get_digest(h, FILE_HASH_SHA512, dgst, sizeof dgst) != 0) {
    }
    rc = file_hash_cal(h, half, half);
    if (rc != 0) {
        EXPECT_EQ(err.code, -40);
    }
    while (file_hash_get_digest(h, FILE_HASH_SHA512, dgst, sizeof dgst) != 0) {
    }
    temp_dir d;
    write_all(d.file("m"), std::string(m.data.begin(), m.data.end()));
    // The final digest must match sha512sum of the whole 16 MiB. Timed-out calls therefore lose no
    // bytes and do not disturb the order.
    EXPECT_EQ(hash_hex(dgst, 64), reference(FILE_HASH_SHA512, d.file("m"), 0, m.data.size()));
    file_hash_close(h);
}

TEST(FileHash, FlagNames) {
    // Names come in bit order and are joined by '|'.
    EXPECT_STREQ(file_hash_flag_str(FILE_HASH_ALL),
                 "crc32c|md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");
    // Unknown names are skipped while at least one name is known. A text with only unknown names
    // gives -1.
    EXPECT_EQ(file_hash_str2flag("md5|nope|pxxh3"), int32_t(FILE_HASH_MD5 | FILE_HASH_PXXH3));
    EXPECT_EQ(file_hash_str2flag("nope"), -1);
    str_vector *v = str_vector_new(0);
    // The names follow the first space and are split on '|'. A text with no space gives -1.
    EXPECT_EQ(file_hash_ctx_names("algos md5|sha1", v), 0);
    auto names = test_util::items(v);
    EXPECT_EQ(names, (std::vector<std::string>{"md5", "sha1"}));
    v = str_vector_new(0);
    EXPECT_EQ(file_hash_ctx_names("nospace", v), -1);
    str_vector_free(v);
}

TEST(MfileHash, DigestTextsMatchReferences) {
    temp_dir d;
    write_all(d.file("nine"), "123456789");
    make_file(d.file("big"), 2000);
    make_file(d.file("mid"), 1000);
    write_all(d.file("empty"), "");
    struct {
        const char *algo;
        std::string want_nine;
    } cases[] = {
        {"crc32c", "e3069283"},
        {"crc32c_s", "e3069283"},
        {"md5", rtrim(run("md5sum " + shq(d.file("nine")) + " | cut -d' ' -f1"))},
        {"xxh3", rtrim(run("xxhsum -H2 " + shq(d.file("nine")) + " | cut -d' ' -f1"))},
    };
    char out[64];
    for (auto &c : cases) {
        // 1024 is the size limit: a 1000-byte file gets a digest, and a 2000-byte file gets an
        // empty string.
        mfile_hash *m = mfile_hash_init(c.algo, 1024);
        ASSERT_NE(m, nullptr) << c.algo;
        mfile_hash_file(m, d.file("nine").c_str(), 9, out, sizeof out);
        EXPECT_EQ(std::string(out), c.want_nine) << c.algo;
        mfile_hash_file(m, d.file("big").c_str(), 2000, out, sizeof out);
        EXPECT_STREQ(out, "");
        // An empty file also gives an empty string, and a file that cannot be read gives a text
        // starting with "E=".
        mfile_hash_file(m, d.file("empty").c_str(), 0, out, sizeof out);
        EXPECT_STREQ(out, "");
        mfile_hash_file(m, d.file("missing").c_str(), 9, out, sizeof out);
        EXPECT_EQ(std::string(out).substr(0, 2), "E=");
        mfile_hash_free(m);
    }
    mfile_hash *m = mfile_hash_init("md5", 1024);
    mfile_hash_file(m, d.file("mid").c_str(), 1000, out, sizeof out);
    EXPECT_EQ(std::string(out), rtrim(run("md5sum " + shq(d.file("mid")) + " | cut -d' ' -f1")));
    mfile_hash_free(m);
    {
        log_capture cap;
        EXPECT_EQ(mfile_hash_init("sha7", 1), nullptr);
        EXPECT_TRUE(cap.any_contains("invalid algo=[sha7]"));
    }
    // Equal digests give 1 and different ones 0. An empty or null digest, or two "E=" texts, give
    // -1. An "E=" text against a digest gives 0.
    EXPECT_EQ(mfile_hash_cmp("ab", "ab"), 1);
    EXPECT_EQ(mfile_hash_cmp("ab", "ac"), 0);
    EXPECT_EQ(mfile_hash_cmp("", "ab"), -1);
    EXPECT_EQ(mfile_hash_cmp(nullptr, "ab"), -1);
    EXPECT_EQ(mfile_hash_cmp("E=2", "E=5"), -1);
    EXPECT_EQ(mfile_hash_cmp("E=2", "ab"), 0);
}

TEST(MfileHash, DirectoryListingsUseTheListingDigests) {
    temp_dir d;
    write_all(d.file("f"), "hello listing");
    std::string md5 = rtrim(run("md5sum " + shq(d.file("f")) + " | cut -d' ' -f1"));
    std::string xxh = rtrim(run("xxhsum -H2 " + shq(d.file("f")) + " | cut -d' ' -f1"));
    for (auto [algo, want] : {std::pair<const char *, std::string>{"md5", md5}, {"xxh3", xxh}}) {
        // With OS_DIR_DIGEST, each listed entry carries a digest made with the given algorithm and
        // 1024 limit. The 13-byte file is under the limit, so its digest must match the tool's.
        os_dir *dir = os_dir_open3(d.path().c_str(), nullptr, algo, 1024, OS_DIR_DIGEST);
        ASSERT_NE(dir, nullptr) << algo;
        bool seen = false;
        while (os_dir_entry *e = os_readdir(dir))
            if (strcmp(e->name, "f") == 0) {
                EXPECT_EQ(std::string(e->digest), want) << algo;
                seen = true;
            }
        EXPECT_TRUE(seen);
        os_dir_close(dir);
    }
}

} // namespace
