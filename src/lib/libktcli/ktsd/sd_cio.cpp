// The numbered administration requests that travel as context ioctls (wire command 8), and the
// login-key encryption of the credentials in context ioctl 11.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libktcli/ktsd/ktsd_cli_fs.h"
#include "libktcli/ktsd/sd_ioctl_text.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/string/str_kv.h"
#include "libpwd/libpwd.h"

namespace {

// Longest hex reply text ktsd_cli_cio_num_hex accepts; the buffer adds one byte for the NUL.
constexpr int32_t kHexReplyMax = 4095;
// Longest hex reply text ktsd_cli_cio_text_hex accepts, far shorter than the num_hex one.
constexpr int32_t kHexReplyMaxShort = 63;
// Buffer size for one plain "user" or "passwd" value read from the setting text, NUL included.
constexpr size_t kCredValueMax = 4096;

// A context ioctl with an optional text input and an optional text output (cut to cap - 1 and
// NUL-terminated): the output length, or -1.
int32_t cio_text(void *handle, int32_t code, const char *input, char *out, int32_t cap) {
    int32_t n = 0;
    // One byte of cap is kept back so the NUL can follow the reply; with no buffer or cap <= 0 no
    // output room is offered at all.
    int32_t ocap = out && cap > 0 ? cap - 1 : 0;
    if (ktsd_cli_ctx_ioctl(handle, code, input, input ? -1 : 0, out, ocap, &n) != 0) return -1;
    // With cap = 64, at most 63 bytes are offered, so a full reply puts its NUL at out[63], the
    // last byte of the buffer.
    if (out && cap > 0) out[n] = 0;
    return n;
}

int32_t cio_built(void *handle, ktsd_cli *ctx, int32_t code, bool built, const std::string &text,
                  char *out, int32_t cap) {
    // A text that could not be built is never sent; the call ends with the memory error instead.
    if (!built) return ktsd_result(ctx, KTSD_MEM_ERROR);
    return cio_text(handle, code, text.c_str(), out, cap);
}

// One hexadecimal 32-bit number, optionally followed by blanks or a line end.
bool parse_hex32(const char *s, uint32_t *out) {
    uint64_t v = 0;
    size_t i = 0;
    // The number ends at the first blank or line end, so a leading blank leaves i at 0 and is
    // refused below.
    for (; s[i] && strchr(" \t\r\n", s[i]) == nullptr; i++) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint64_t>(d);
        // v is at most UINT32_MAX before each step, so v * 16 + 15 cannot wrap the 64-bit value;
        // "100000000" fails on its ninth digit.
        if (v > UINT32_MAX) return false;
    }
    // An empty string or one starting with a blank holds no digit and is refused.
    if (i == 0) return false;
    // Only blanks and line ends may follow the digits: "1A\r\n" gives 26, "1A 2" is refused.
    for (; s[i]; i++)
        if (!strchr(" \t\r\n", s[i])) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Arguments handed to the server's disk-health tool: a blank, quote or shell character would
// add or change its arguments, and a leading '-' would turn a name into an option.
bool smart_arg_ok(const char *s) {
    // NULL, an empty name and a name starting with '-' are all refused.
    if (!s || !s[0] || s[0] == '-') return false;
    for (const char *p = s; *p; p++) {
        char c = *p;
        // Only letters, digits and / . _ : , + = @ % - pass, so "/dev/sda" is accepted and
        // "sda;ls" or "a b" is not.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     strchr("/._:,+=@%-_", c);
        if (!plain) return false;
    }
    return true;
}

// The line with key's value replaced by enc, or the line as it stands.
void put_line(std::string *out, const char *line, size_t n, const char *eu, const char *ep) {
    // The whole line is rebuilt from the key and the encrypted value, so anything else on a user
    // or passwd line is dropped.
    if (str_kv_item_is(line, n, '=', "user"))
        out->append("user=").append(eu);
    else if (str_kv_item_is(line, n, '=', "passwd"))
        out->append("passwd=").append(ep);
    else
        out->append(line, n);
}

} // namespace

int ktsd_kv_encrypt_creds(const char *text, const char *key, char *out, size_t size) noexcept {
    // A zero size leaves no room even for the NUL, so it fails before out is touched.
    if (!text || !out || !size) return -1;
    out[0] = 0;
    char user[kCredValueMax], pwd[kCredValueMax];
    // Encryption happens only when both values are present and non-empty; with either missing the
    // text is copied unchanged.
    bool both = str_kv_get_line(text, "user", user, sizeof user) == 0 && user[0] &&
                str_kv_get_line(text, "passwd", pwd, sizeof pwd) == 0 && pwd[0];
    std::string res;
    auto build = [&] {
        // Any exception from the string work is caught by nothrow_run below and turns into -1.
        if (!both) {
            res = text;
        } else {
            // The Base64 of the RC4 output is 4/3 of its length, plus padding.
            char eu[kCredValueMax * 2], ep[kCredValueMax * 2];
            libpwd_encrypt(user, key, eu, sizeof eu);
            libpwd_encrypt(pwd, key, ep, sizeof ep);
            const char *p = text;
            // Each line is passed to put_line without its break, then the run of CR and LF bytes
            // after it is copied as it stands, so CRLF, LF and blank lines come through unchanged.
            while (*p) {
                size_t n = strcspn(p, "\r\n");
                put_line(&res, p, n, eu, ep);
                p += n;
                size_t brk = strspn(p, "\r\n");
                res.append(p, brk);
                p += brk;
            }
            // The encrypted and plain password copies on the stack are wiped before the buffers go
            // out of scope.
            memset(eu, 0, sizeof eu);
            memset(ep, 0, sizeof ep);
            memset(pwd, 0, sizeof pwd);
        }
    };
    if (!nothrow_run(build)) return -1;
    // The result plus its NUL must fit in size bytes; a longer result fails with out left as an
    // empty string.
    if (res.size() >= size) return -1;
    memcpy(out, res.c_str(), res.size() + 1);
    return 0;
}

int32_t ktsd_cli_cio_get(void *handle, int32_t code, char *out, int32_t cap) noexcept {
    // Only codes 10 and 10123 are taken; neither sends an input text.
    if (!ktsd_ioctl_ctx(handle, code, {KTSD_CIO_PERMS, KTSD_CIO_GET})) return -1;
    return cio_text(handle, code, nullptr, out, cap);
}

int ktsd_cli_cio_kv_set(void *handle, const char *text) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !text) return -1;
    // The limit is on the plain text; the encrypted form is checked against its own buffer below.
    if (strlen(text) > static_cast<size_t>(KTSD_KV_TEXT_MAX)) {
        ktsd_set_error(ctx, KTSD_E_PARAM, "setting text longer than 8181 characters");
        return -1;
    }
    char v[kCredValueMax];
    // Either non-empty value is enough to call the text a credential text, while encryption needs
    // both, so a user alone is refused on a plain session and sent as written over TLS.
    bool creds = (str_kv_get_line(text, "user", v, sizeof v) == 0 && v[0]) ||
                 (str_kv_get_line(text, "passwd", v, sizeof v) == 0 && v[0]);
    // The probe buffer may hold a password, so it is wiped at once.
    memset(v, 0, sizeof v);
    // RC4 under a login key that travelled in the clear hides nothing: credentials go only
    // over a TLS session.
    if (creds && !ctx->nc.tls) {
        ktsd_set_error(ctx, KTSD_E_DENIED, KTSD_CRED_NEEDS_TLS_TEXT);
        return -1;
    }
    // Twice 8181 plus 64, that is 16426 bytes, for the text with both values grown by Base64.
    size_t size = static_cast<size_t>(KTSD_KV_TEXT_MAX) * 2 + 64;
    std::unique_ptr<char[]> enc(new (std::nothrow) char[size]);
    if (!enc) return ktsd_result(ctx, KTSD_MEM_ERROR);
    if (ktsd_kv_encrypt_creds(text, ctx->lkey, enc.get(), size) != 0) {
        ktsd_set_error(ctx, KTSD_E_PARAM, "setting text too long once encrypted");
        return -1;
    }
    int r = cio_text(handle, KTSD_CIO_KV_SET, enc.get(), nullptr, 0) < 0 ? -1 : 0;
    // The sent text may hold encrypted credentials, so the whole buffer is wiped whatever the send
    // returned.
    memset(enc.get(), 0, size);
    return r;
}

int32_t ktsd_cli_cio_text2_get(void *handle, int32_t code, const char *a, const char *b, char *out,
                               int32_t cap) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(
        handle, code,
        {KTSD_CIO_TEXT2_GET, KTSD_CIO_TEXT2_GET_B, KTSD_CIO_TEXT2_GET_C, KTSD_CIO_TEXT2_GET_D});
    // Both texts go in as they stand, so a TAB, CR or LF in either is refused here rather than
    // escaped.
    if (!ctx || !ktsd_fields_ok(ctx, {a, b})) return -1;
    std::string t;
    return cio_built(handle, ctx, code,
                     ktsd_text_printf(&t, "%s\t%s", ktsd_text_or_empty(a), ktsd_text_or_empty(b)),
                     t, out, cap);
}

int ktsd_cli_cio_counters(void *handle, const char *text, uint64_t vals[KTSD_COUNTERS]) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !vals) return -1;
    // Eleven numbers of at most 20 digits each with their separators, plus spare room: 247 bytes.
    char out[KTSD_COUNTERS * 21 + 16];
    if (cio_text(handle, KTSD_CIO_COUNTERS, ktsd_text_or_empty(text), out, sizeof out) < 0)
        return -1;
    uint64_t v[KTSD_COUNTERS] = {};
    const char *p = out;
    // The reply must be exactly eleven unsigned decimals split by single TABs, as in
    // "1\t2\t...\t11"; a sign, blank or empty field is a data error.
    for (int i = 0; i < KTSD_COUNTERS; i++) {
        if (i && *p++ != '\t') return ktsd_result(ctx, KTSD_DATA_ERROR);
        if (*p < '0' || *p > '9') return ktsd_result(ctx, KTSD_DATA_ERROR);
        while (*p >= '0' && *p <= '9') {
            uint64_t d = static_cast<uint64_t>(*p++ - '0');
            // The check keeps v * 10 + d within 64 bits, so a 21-digit number is a data error
            // instead of wrapping.
            if (v[i] > (UINT64_MAX - d) / 10) return ktsd_result(ctx, KTSD_DATA_ERROR);
            v[i] = v[i] * 10 + d;
        }
    }
    // Only CR and LF may follow the eleventh number; vals is written only after the whole reply
    // parsed.
    if (p[strspn(p, "\r\n")]) return ktsd_result(ctx, KTSD_DATA_ERROR);
    memcpy(vals, v, sizeof v);
    return 0;
}

int32_t ktsd_cli_cio_text_get(void *handle, int32_t code, const char *text, char *out,
                              int32_t cap) noexcept {
    if (!ktsd_ioctl_ctx(
            handle, code,
            {KTSD_CIO_TEXT_GET_A, KTSD_CIO_TEXT_GET_B, KTSD_CIO_TEXT_GET_C, KTSD_CIO_TEXT_GET_D}))
        return -1;
    return cio_text(handle, code, ktsd_text_or_empty(text), out, cap);
}

int ktsd_cli_cio_text2(void *handle, int32_t code, const char *a, const char *b) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(handle, code, {KTSD_CIO_TEXT2});
    if (!ctx || !ktsd_fields_ok(ctx, {a, b})) return -1;
    std::string t;
    return cio_built(handle, ctx, code,
                     ktsd_text_printf(&t, "%s\t%s", ktsd_text_or_empty(a), ktsd_text_or_empty(b)),
                     t, nullptr, 0) < 0
               ? -1
               : 0;
}

int ktsd_cli_cio_num_hex(void *handle, uint32_t n, char *out, int32_t cap,
                         uint32_t *result) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx) return -1;
    char in[16], text[kHexReplyMax + 1];
    // The number goes out as lowercase hex with no prefix, so 255 is sent as "ff".
    snprintf(in, sizeof in, "%x", n);
    if (cio_text(handle, KTSD_CIO_NUM_HEX, in, text, sizeof text) < 0) return -1;
    // The reply text is copied to out, cut to cap - 1, before it is parsed, so out is filled even
    // when the hex check then fails.
    if (out && cap > 0) snprintf(out, static_cast<size_t>(cap), "%s", text);
    if (result && !parse_hex32(text, result)) return ktsd_result(ctx, KTSD_DATA_ERROR);
    return 0;
}

int ktsd_cli_cio_text_hex(void *handle, const char *text, uint32_t *result) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !result) return -1;
    char out[kHexReplyMaxShort + 1];
    if (cio_text(handle, KTSD_CIO_TEXT_HEX, ktsd_text_or_empty(text), out, sizeof out) < 0)
        return -1;
    if (!parse_hex32(out, result)) return ktsd_result(ctx, KTSD_DATA_ERROR);
    return 0;
}

namespace {

// The disk-health request: each argument checked and cut to 4095 characters, the whole text
// to 32767.
int32_t smart(void *handle, const char *format, const char *a1, const char *a2, char *out,
              int32_t cap) {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx) return -1;
    // An absent argument stays an empty string, so an extra %s in the format prints nothing.
    std::string args[2];
    const char *in[2] = {a1, a2};
    for (int i = 0; i < 2; i++) {
        if (!in[i]) continue;
        if (!smart_arg_ok(in[i])) {
            ktsd_set_error(ctx, KTSD_E_PARAM,
                           "disk-health argument holds a blank, quote or special character");
            return -1;
        }
        // strnlen cuts each argument to 4095 characters without reading past that point.
        args[i].assign(in[i], strnlen(in[i], KTSD_SMART_ARG_MAX));
    }
    std::string t;
    if (!ktsd_text_printf(&t, format, args[0].c_str(), args[1].c_str()))
        return ktsd_result(ctx, KTSD_MEM_ERROR);
    // The text is cut only after it is built, so a long argument can lose the end of the whole
    // request.
    if (t.size() > static_cast<size_t>(KTSD_SMART_TEXT_MAX)) t.resize(KTSD_SMART_TEXT_MAX);
    return cio_text(handle, KTSD_CIO_SMART, t.c_str(), out, cap);
}

} // namespace

int32_t ktsd_cli_smart_scan(void *handle, char *out, int32_t cap) noexcept {
    return smart(handle, "--scan", nullptr, nullptr, out, cap);
}

int32_t ktsd_cli_smart_info(void *handle, const char *dev, char *out, int32_t cap) noexcept {
    // A device that is empty is refused by smart_arg_ok before anything is sent.
    return smart(handle, "--smart=on -j -a %s", ktsd_text_or_empty(dev), nullptr, out, cap);
}

int32_t ktsd_cli_smart_test(void *handle, const char *dev, const char *test, char *out,
                            int32_t cap) noexcept {
    // The test name comes first in the tool's arguments, then the device.
    return smart(handle, "-t force -t %s %s", ktsd_text_or_empty(test), ktsd_text_or_empty(dev),
                 out, cap);
}

int32_t ktsd_cli_smart_abort(void *handle, const char *dev, char *out, int32_t cap) noexcept {
    return smart(handle, "-X %s", ktsd_text_or_empty(dev), nullptr, out, cap);
}

int32_t ktsd_cli_vss_mount(void *handle, const char *text, char *out, int32_t cap) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ktsd_cli_ver_ge(ctx, "1.6.7")) return -1;
    // At most 4097 bytes of cap are used, so the reply is cut to 4096 characters however large the
    // caller's buffer is.
    if (cap > KTSD_VSS_OUT_MAX + 1) cap = KTSD_VSS_OUT_MAX + 1;
    return cio_text(handle, KTSD_CIO_VSS_MOUNT, ktsd_text_or_empty(text), out, cap);
}

int ktsd_cli_cio_cmd(void *handle, int32_t code) noexcept {
    if (!ktsd_ioctl_ctx(handle, code, {KTSD_CIO_CMD_A, KTSD_CIO_CMD_B, KTSD_CIO_CMD_C})) return -1;
    return cio_text(handle, code, nullptr, nullptr, 0) < 0 ? -1 : 0;
}

int ktsd_cli_rdir_open(void *handle, const char *path, uint32_t flags, int32_t n1,
                       const char *const texts[5], const char *text, int32_t n2) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    // The request needs a server of at least 1.8.5, and flag 0x10 needs at least 1.8.8.
    if (!ctx || !ktsd_cli_ver_ge(ctx, "1.8.5")) return -1;
    if ((flags & KTSD_RDIR_F_188) && !ktsd_cli_ver_ge(ctx, "1.8.8")) return -1;
    // The single text is sent as it stands, so it is refused when it holds a TAB or line end; the
    // path and the five texts are escaped instead.
    if (!ktsd_fields_ok(ctx, {text})) return -1;
    std::string p, e[5], t;
    if (!ktsd_escape_field(ctx, path, &p)) return -1;
    for (int i = 0; i < 5; i++)
        if (!ktsd_escape_field(ctx, texts ? texts[i] : nullptr, &e[i])) return -1;
    // Ten TAB-separated fields: the path, flags in hex (0x10 gives "10"), n1, the five texts, the
    // text and n2 in decimal.
    bool built = ktsd_text_printf(&t, "%s\t%x\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%d", p.c_str(), flags,
                                  n1, e[0].c_str(), e[1].c_str(), e[2].c_str(), e[3].c_str(),
                                  e[4].c_str(), ktsd_text_or_empty(text), n2);
    return cio_built(handle, ctx, KTSD_CIO_RDIR_OPEN, built, t, nullptr, 0) < 0 ? -1 : 0;
}

int ktsd_cli_cio_text(void *handle, int32_t code, const char *text) noexcept {
    // Only code 10122 is taken.
    if (!ktsd_ioctl_ctx(handle, code, {KTSD_CIO_TEXT})) return -1;
    return cio_text(handle, code, ktsd_text_or_empty(text), nullptr, 0) < 0 ? -1 : 0;
}

int ktsd_cli_cio_nums7(void *handle, int32_t n1, int32_t n2, int32_t n3, uint32_t x1, uint32_t x2,
                       uint32_t x3, uint32_t x4) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx) return -1;
    std::string t;
    // Three signed decimals then four hex numbers: -1 is sent as "-1" and 255 as "ff".
    bool built = ktsd_text_printf(&t, "%d\t%d\t%d\t%x\t%x\t%x\t%x", n1, n2, n3, x1, x2, x3, x4);
    return cio_built(handle, ctx, KTSD_CIO_NUMS7, built, t, nullptr, 0) < 0 ? -1 : 0;
}

int ktsd_cli_cio_pair(void *handle, int32_t code, const char *first, const char *second) noexcept {
    ktsd_cli *ctx =
        ktsd_ioctl_ctx(handle, code,
                       {KTSD_CIO_PAIR_A, KTSD_CIO_PAIR_B, KTSD_CIO_PAIR_C, KTSD_CIO_PAIR_D,
                        KTSD_CIO_PAIR_E, KTSD_CIO_PAIR_F, KTSD_CIO_PAIR_G});
    if (!ctx) return -1;
    // For 10138 the second text is always the empty string, so a NULL first still sends "\t".
    if (code == KTSD_CIO_PAIR_E) second = "";
    if (!first && !second) {
        ktsd_set_error(ctx, KTSD_E_PARAM, "neither text given");
        return -1;
    }
    std::string a, b, t;
    if ((first && !ktsd_escape_field(ctx, first, &a)) ||
        (second && !ktsd_escape_field(ctx, second, &b)))
        return -1;
    bool built;
    // Both texts give "a\tb", only the first gives "a", only the second gives "\tb", so the server
    // can tell which one is absent.
    if (first && second)
        built = ktsd_text_printf(&t, "%s\t%s", a.c_str(), b.c_str());
    else if (first)
        built = ktsd_text_printf(&t, "%s", a.c_str());
    else
        built = ktsd_text_printf(&t, "\t%s", b.c_str());
    return cio_built(handle, ctx, code, built, t, nullptr, 0) < 0 ? -1 : 0;
}
