// Password hashes, reversible copies and challenge answers against python3's hashlib and the
// htpasswd tool; the user table and the per-address lockout.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/env/os_mem.h"
#include "libpwd/libpwd.h"

using namespace test_util;

namespace {

// Each password's hash must equal a line python3 builds as "{SHA}" plus the base64 of its SHA-1
// digest, and where htpasswd is installed, that tool's -s output too. The duplicating variant must
// give the same text.
TEST(PwdHash, MatchesPythonAndHtpasswd) {
    for (const char *pw : {"a", "secret", "p4ssw0rd!", "longer password with blanks"}) {
        char out[PWD_HASH_SIZE];
        libpwd_hash_pwd(pw, out, sizeof out);
        std::string ref =
            rtrim(run(python() +
                      " -c 'import hashlib,base64,sys;print(\"{SHA}\"+base64.b64encode("
                      "hashlib.sha1(sys.argv[1].encode()).digest()).decode())' " +
                      shq(pw)));
        EXPECT_EQ(out, ref) << pw;
        // 33 characters is 5 for "{SHA}" plus 28 base64 characters, the padded encoding of a
        // 20-byte SHA-1 digest.
        EXPECT_EQ(strlen(out), 33u);
        // htpasswd is optional here, so without it only the python reference is compared.
        if (access("/usr/bin/htpasswd", X_OK) == 0) {
            std::string h = rtrim(run("htpasswd -nbs u " + shq(pw)));
            // htpasswd -n prints "user:hash", so the expected line is the user "u", a colon, then
            // the hash.
            EXPECT_EQ(h, std::string("u:") + out);
        }
        char *d = libpwd_hash_pwd_dup(pw);
        EXPECT_STREQ(d, out);
        // The duplicate is heap memory the caller owns and must release with os_free.
        os_free(d);
    }
    // The buffer starts non-empty, so the checks show that empty and null passwords write an empty
    // string rather than leaving old text behind.
    char out[PWD_HASH_SIZE] = "x";
    EXPECT_STREQ(libpwd_hash_pwd("", out, sizeof out), "");
    EXPECT_STREQ(libpwd_hash_pwd(nullptr, out, sizeof out), "");
}

// What the settings file may hold as a hash text, against htpasswd's SHA form.
TEST(PwdHash, RecognisesHashTexts) {
    // Unlike the first test, this one needs htpasswd. rfind with position 0 checks that the output
    // starts with "u:{SHA}", so substr(2) below is the bare hash.
    std::string made = rtrim(run("htpasswd -nbs u pw"));
    ASSERT_EQ(made.rfind("u:{SHA}", 0), 0u) << made;
    // Only the exact upper-case prefix followed by a correctly padded base64 body is accepted.
    // Missing or extra padding, a non-base64 character, a lower-case prefix, a bare body, the
    // prefix alone, empty text and plain text are all rejected.
    const struct {
        std::string text;
        bool hash;
    } cases[] = {
        {made.substr(2), true},
        {"{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=", true},
        {"{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M", false},
        {"{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M==", false},
        {"{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9!=", false},
        {"{sha}qUqP5cyxm6YcTAhz05Hph5gvu9M=", false},
        {"qUqP5cyxm6YcTAhz05Hph5gvu9M=", false},
        {"{SHA}", false},
        {"", false},
        {"secret", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(libpwd_is_hash(c.text.c_str()), c.hash) << c.text;
    // A null text is reported as not a hash rather than failing.
    EXPECT_FALSE(libpwd_is_hash(nullptr));
}

TEST(PwdHash, EncryptIsRc4ThenBase64) {
    char out[256];
    ASSERT_EQ(libpwd_encrypt("Plaintext", "Key", out, sizeof out), 0);
    // RC4("Key", "Plaintext") is the published vector bbf316e8d940af0ad3.
    EXPECT_STREQ(out, py("import base64;print(base64.b64encode(bytes.fromhex("
                         "'bbf316e8d940af0ad3')).decode())")
                          .c_str());
    char back[256];
    ASSERT_EQ(libpwd_decrypt(out, "Key", back, sizeof back), 0);
    EXPECT_STREQ(back, "Plaintext");
    // Both empty input and text that is not valid base64 make decryption fail with -1.
    EXPECT_EQ(libpwd_decrypt("", "Key", back, sizeof back), -1);
    EXPECT_EQ(libpwd_decrypt("!!!!", "Key", back, sizeof back), -1);
    // "Plaintext" is 9 characters, so the terminating NUL would need a tenth byte.
    char small[9];
    EXPECT_EQ(libpwd_decrypt(out, "Key", small, sizeof small), -1); // 9 bytes fill it whole
}

// The key is the SHA-1 hex digest of PWD_KEY_PREFIX_DEF followed by user, hash and challenge
// joined with no separators. Equal inputs give equal keys, and a one-character change in the
// challenge gives a different key.
TEST(PwdHash, BuildKeyIsSha1Hex) {
    char k1[PWD_KEY_SIZE], k2[PWD_KEY_SIZE], k3[PWD_KEY_SIZE];
    libpwd_build_key("alice", "{SHA}abc", "c0ffee", k1, sizeof k1);
    libpwd_build_key("alice", "{SHA}abc", "c0ffee", k2, sizeof k2);
    libpwd_build_key("alice", "{SHA}abc", "c0ffef", k3, sizeof k3);
    EXPECT_STREQ(k1, k2);
    EXPECT_STRNE(k1, k3);
    // 40 hex digits encode the 20-byte SHA-1 digest.
    EXPECT_EQ(strlen(k1), 40u);
    // printf %s adds no trailing newline to the hashed input, and cut keeps only the digest from
    // sha1sum's "digest  -" output.
    std::string ref =
        rtrim(run("printf %s " + shq(std::string(PWD_KEY_PREFIX_DEF) + "alice{SHA}abcc0ffee") +
                  " | sha1sum | cut -d' ' -f1"));
    EXPECT_EQ(k1, ref);
}

// Whole strings are compared: a null argument counts as empty, and a prefix matches in neither
// order.
TEST(PwdHash, ConstantTimeEquality) {
    EXPECT_TRUE(pwd_str_equal_ct("abc", "abc"));
    EXPECT_TRUE(pwd_str_equal_ct("", nullptr));
    EXPECT_FALSE(pwd_str_equal_ct("abc", "abd"));
    EXPECT_FALSE(pwd_str_equal_ct("abc", "ab"));
    EXPECT_FALSE(pwd_str_equal_ct("ab", "abc"));
}

// This clock is shared by the lockout tests and never reset, so those tests rely only on how far
// it advances. Its unit is milliseconds: 30 * 60000 below shows up as 30.00 minutes.
int64_t g_fake_now = 1000;
int64_t fake_now() {
    return g_fake_now;
}

// Context with one user admin/s3cret built from a zeroed parameter block. Only the fail limit, the
// recoverable flag and the audit path vary. The destructor hands the context to libpwd_exit.
struct table {
    libpwd_ctx *ctx;
    explicit table(int32_t limit, uint8_t keep = 0, const char *audit = nullptr) {
        libpwd_param p{};
        p.user = "admin";
        p.password = "s3cret";
        p.fail_limit = limit;
        p.keep_recoverable = keep;
        p.audit_path = audit;
        // libpwd_init can return null, so tests that depend on the context assert on it first.
        ctx = libpwd_init(&p);
    }
    ~table() { libpwd_exit(ctx); }
};

// Only the plaintext password logs in. Sending the stored hash as the password is refused, an
// unknown user gets the same message as a wrong password, and a null user is refused.
TEST(PwdTable, AcceptsPasswordRefusesHashAndUnknown) {
    table t(0);
    ASSERT_NE(t.ctx, nullptr);
    char err[PWD_ERR_SIZE];
    EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "1.2.3.4", "admin", "s3cret", err), PWD_OK);
    libpwd_user *u = libpwd_user_get(t.ctx, "admin");
    ASSERT_NE(u, nullptr);
    // The hash is copied so the expected value stays fixed across the later calls.
    std::string hash = u->hash;
    EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "1.2.3.4", "admin", hash.c_str(), err), PWD_REFUSED);
    EXPECT_STREQ(err, "Wrong user or password");
    EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "1.2.3.4", "nobody", "s3cret", err), PWD_REFUSED);
    EXPECT_STREQ(err, "Wrong user or password");
    EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "1.2.3.4", nullptr, "", err), PWD_REFUSED);
}

TEST(PwdTable, AddUpdateDeleteAndNameRules) {
    table t(0);
    char err[PWD_ERR_SIZE];
    // admin already exists because the table constructor creates it.
    EXPECT_EQ(libpwd_user_add(t.ctx, "admin", "x", nullptr, err), -1);
    EXPECT_STREQ(err, "User [admin] already exists");
    // An '@' in the name or a blank in the password is rejected, and the message goes on to name
    // the offending character.
    EXPECT_EQ(libpwd_user_add(t.ctx, "bob@host", "x", nullptr, err), -1);
    EXPECT_EQ(std::string(err).rfind("user is invalid, Cannot use [", 0), 0u);
    EXPECT_EQ(libpwd_user_add(t.ctx, "bob", "a b", nullptr, err), -1);
    EXPECT_EQ(std::string(err).rfind("passwd is invalid, Cannot use [", 0), 0u);
    EXPECT_EQ(libpwd_user_update(t.ctx, "carol", "x", err), -1);
    EXPECT_STREQ(err, "User [carol] not exists");
    // After a successful add the table holds this pointer, and deleting the user frees it, so the
    // test never frees it itself.
    void *data = os_strdup("payload");
    ASSERT_EQ(libpwd_user_add(t.ctx, "bob", "pw1", data, err), 0);
    EXPECT_EQ(libpwd_user_get_flags(t.ctx, "bob"), data);
    ASSERT_EQ(libpwd_user_update(t.ctx, "bob", "pw2", err), 0);
    EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "ip", "bob", "pw1", err), PWD_REFUSED);
    EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "ip", "bob", "pw2", err), PWD_OK);
    int n = 0;
    // The walk calls back once per user, so admin plus bob gives 2.
    libpwd_user_walk(
        t.ctx, [](void *w, const char *, void *) { ++*(int *)w; }, &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(libpwd_user_set_flags(t.ctx, "nobody", nullptr), -1);
    char buf[64];
    // With keep_recoverable 0 no reversible copy is stored, so the plaintext cannot be returned.
    EXPECT_EQ(libpwd_user_get_pwd(t.ctx, "bob", buf, sizeof buf), nullptr); // not recoverable
    EXPECT_EQ(libpwd_user_del(t.ctx, "bob"), 0);                            // frees data
    EXPECT_EQ(libpwd_user_get(t.ctx, "bob"), nullptr);
}

// keep_recoverable 1 stores a reversible copy, so the plaintext comes back. The plain key is built
// from that plaintext, while the normal key is built from the stored hash, each with a
// 256-character challenge.
TEST(PwdTable, RecoverableCopyAndPlainKey) {
    table t(0, 1);
    char buf[64];
    ASSERT_NE(libpwd_user_get_pwd(t.ctx, "admin", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "s3cret");
    char ch[PWD_CHALLENGE_SIZE], key[PWD_KEY_SIZE], err[PWD_ERR_SIZE];
    ASSERT_EQ(libpwd_user_get_key_plain(t.ctx, "ip", "admin", ch, sizeof ch, key, sizeof key, err),
              0);
    EXPECT_EQ(strlen(ch), 256u);
    char ref[PWD_KEY_SIZE];
    libpwd_build_key("admin", "s3cret", ch, ref, sizeof ref);
    EXPECT_STREQ(key, ref);
    char ch2[PWD_CHALLENGE_SIZE];
    ASSERT_EQ(libpwd_user_get_key(t.ctx, "ip", "admin", ch2, sizeof ch2, key, sizeof key, err), 0);
    EXPECT_STRNE(ch, ch2); // fresh random challenge
    libpwd_build_key("admin", libpwd_user_get(t.ctx, "admin")->hash, ch2, ref, sizeof ref);
    EXPECT_STREQ(key, ref);
    // check_key returns 0 when the keys match and 1 otherwise, with the same message a failed
    // login gives.
    EXPECT_EQ(libpwd_check_key(t.ctx->hipchk, "ip", "admin", ref, key, err), 0);
    EXPECT_EQ(libpwd_check_key(t.ctx->hipchk, "ip", "admin", ref, "bad", err), 1);
    EXPECT_STREQ(err, "Wrong user or password");
    // An unknown user yields 1 rather than a key.
    EXPECT_EQ(libpwd_user_get_key(t.ctx, "ip", "ghost", ch2, sizeof ch2, key, sizeof key, err), 1);
}

TEST(PwdLockout, ThreeFailuresLockForAnHour) {
    // The fake clock is installed before any failure is recorded and removed after the context is
    // gone, so later tests see the real clock.
    ipcheck_set_clock(fake_now);
    temp_dir dir;
    {
        // The inner scope tears the context down before the audit file is read.
        table t(3, 0, dir.file("audit.log").c_str());
        char err[PWD_ERR_SIZE];
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "10.0.0.1", "admin", "wrong", err), PWD_REFUSED);
        EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "10.0.0.1", "admin", "s3cret", err), PWD_LOCKED);
        EXPECT_STREQ(err, "Login failed 3 times, Please try again in 60.00 minutes");
        EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "10.0.0.2", "admin", "s3cret", err), PWD_OK);
        g_fake_now += 30 * 60000;
        EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "10.0.0.1", "admin", "s3cret", err), PWD_LOCKED);
        EXPECT_STREQ(err, "Login failed 3 times, Please try again in 30.00 minutes");
        g_fake_now += 30 * 60000;
        // After the full 60 minutes the right password succeeds again.
        EXPECT_EQ(libpwd_check_user_pwd(t.ctx, "10.0.0.1", "admin", "s3cret", err), PWD_OK);
        EXPECT_EQ(ipcheck_count(t.ctx->hipchk), 0); // success removed the entry
        // A control character in a name cannot forge an audit line.
        libpwd_check_user_pwd(t.ctx, "10.0.0.3", "x\nfake\tline", "pw", err);
    }
    ipcheck_set_clock(nullptr);
    std::string audit = read_all(dir.file("audit.log"));
    // Audit lines are tab-separated: level, user, action, message.
    EXPECT_NE(audit.find("\twarn\tadmin\tlogin\tlogin failed form 10.0.0.1\n"), std::string::npos);
    EXPECT_NE(audit.find("\tinfo\tadmin\tlogin\tlogin from 10.0.0.2\n"), std::string::npos);
    // Control characters are written as \x and two upper-case hex digits, so a newline becomes
    // \x0A and a tab \x09.
    EXPECT_NE(audit.find("x\\x0Afake\\x09line"), std::string::npos);
    EXPECT_EQ(audit.find("fake\tline"), std::string::npos);
}

// max_addr 2 caps the tracked addresses. When c arrives, a (oldest failure, not locked) is dropped
// while the locked b survives. With no initial user every login fails.
TEST(PwdLockout, FullTableDropsOldestAndColonIsNotCounted) {
    ipcheck_set_clock(fake_now);
    libpwd_param p{};
    p.no_init_user = 1;
    p.fail_limit = 2;
    p.max_addr = 2;
    libpwd_ctx *ctx = libpwd_init(&p);
    ASSERT_NE(ctx, nullptr);
    char err[PWD_ERR_SIZE];
    libpwd_check_user_pwd(ctx, "a", "u", "p", err);
    g_fake_now += 10;
    libpwd_check_user_pwd(ctx, "b", "u", "p", err);
    EXPECT_EQ(ipcheck_count(ctx->hipchk), 2);
    g_fake_now += 10;
    // With fail_limit 2, this second failure locks b.
    libpwd_check_user_pwd(ctx, "b", "u", "p", err); // b now locked, failed later than a
    libpwd_check_user_pwd(ctx, "c", "u", "p", err); // a goes
    EXPECT_EQ(ipcheck_count(ctx->hipchk), 2);
    EXPECT_EQ(libpwd_check_user_pwd(ctx, "b", "u", "p", err), PWD_LOCKED);
    // The ":" name is refused three times, yet d is never locked even though the limit is 2.
    EXPECT_EQ(libpwd_check_user_pwd(ctx, "d", ":", "p", err), PWD_REFUSED);
    EXPECT_EQ(libpwd_check_user_pwd(ctx, "d", ":", "p", err), PWD_REFUSED);
    EXPECT_EQ(libpwd_check_user_pwd(ctx, "d", ":", "p", err), PWD_REFUSED); // never locked
    libpwd_exit(ctx);
    ipcheck_set_clock(nullptr);
}

} // namespace
