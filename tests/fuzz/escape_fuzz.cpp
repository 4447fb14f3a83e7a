// Escapes and encodings: each encoder's output decodes back to its input, and each decoder's
// output, encoded and decoded again, is stable.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_unicode.h"

namespace {

// Copies exactly n bytes, so NUL bytes inside the output are compared too, not cut off.
std::string bytes(const void *p, size_t n) {
    return std::string(static_cast<const char *>(p), n);
}

// Both the standard and the URL alphabet are encoded, and each result must decode with the same
// str_base64_decode call, so that decoder must accept either alphabet.
void check_base64(const std::string &data, const std::string &text) {
    // Base64 turns 3 bytes into 4 characters, so twice the input plus 16 leaves room for padding
    // and a terminator; for example, 3 bytes give 4 characters in a 22-byte buffer.
    std::vector<char> enc(data.size() * 2 + 16);
    std::vector<char> dec(data.size() + 16);
    for (bool url : {false, true}) {
        int n = str_base64_encode_imp(data.data(), data.size(), enc.data(), enc.size(), url);
        if (n < 0) fuzz::fail("base64 encode failed", data);
        int m = str_base64_decode(enc.data(), dec.data(), dec.size());
        if (m < 0 || bytes(dec.data(), (size_t)m) != data)
            fuzz::fail("base64 round trip", enc.data());
    }
    // Decoding any text: what it gives encodes to a text that decodes to the same bytes.
    std::vector<char> d1(text.size() + 16);
    // Arbitrary text may be refused (a negative result); only text that decodes is checked for
    // stability.
    int m = str_base64_decode(text.c_str(), d1.data(), d1.size());
    if (m >= 0) {
        std::string once = bytes(d1.data(), (size_t)m);
        std::vector<char> e(once.size() * 2 + 16), d2(once.size() + 16);
        str_base64_encode(once.data(), once.size(), e.data(), e.size());
        int k = str_base64_decode(e.data(), d2.data(), d2.size());
        if (k < 0 || bytes(d2.data(), (size_t)k) != once)
            fuzz::fail("base64 decode not stable", text);
    }
}

void check_hex(const std::string &data, const std::string &text) {
    // Two hex digits per byte plus a terminator; for example, 3 bytes need 7 characters.
    std::vector<char> enc(data.size() * 2 + 1);
    if (!str_bin_encode_hex_buf(data.data(), data.size(), enc.data(), enc.size()))
        fuzz::fail("hex encode failed", data);
    std::vector<char> dec(data.size() + 1);
    ssize_t n = str_hex_decode_bin(enc.data(), false, dec.data(), dec.size());
    if (n < 0 || bytes(dec.data(), (size_t)n) != data) fuzz::fail("hex round trip", enc.data());
    // The remaining hex decoders are only run on arbitrary text; their results go unchecked, so
    // only a crash or a sanitizer report counts.
    size_t len = 0;
    if (void *p = str_hex_decode_dup(text.c_str(), &len)) os_free(p);
    std::vector<uint8_t> pb(text.size() + 1);
    std::vector<char> mask(text.size() + 1);
    str_hex_pattern_decode(text.c_str(), pb.data(), mask.data());
    str_hex_decode_seps(text.data(), text.size(), pb.data(), pb.size());
}

void check_percent(const std::string &text) {
    // A byte escapes to at most three characters (%XX), so three times the length plus a
    // terminator always fits.
    std::vector<char> enc(text.size() * 3 + 1), dec(text.size() * 3 + 1);
    if (str_escape_url_args(text.c_str(), enc.data(), enc.size()) != 0)
        fuzz::fail("percent escape failed", text);
    if (str_unescape_url_args(enc.data(), dec.data(), dec.size()) != 0 || text != dec.data())
        fuzz::fail("percent round trip", enc.data());
    // Unescaping raw text is only exercised; the results are ignored.
    str_unescape_url_args(text.c_str(), dec.data(), dec.size());
    str_unescape_uri(text.c_str(), dec.data(), dec.size());
}

// A JSON reader's view of a string body: the escapes JSON defines, \\u with four digits.
std::string json_decode(const char *s) {
    std::string r;
    for (; *s; s++) {
        if (*s != '\\') {
            r += *s;
            continue;
        }
        switch (*++s) {
        case 'b':
            r += '\b';
            break;
        case 't':
            r += '\t';
            break;
        case 'n':
            r += '\n';
            break;
        case 'f':
            r += '\f';
            break;
        case 'r':
            r += '\r';
            break;
        case 'u':
            r += (char)std::stoi(std::string(s + 1, 4), nullptr, 16);
            s += 4;
            break;
        // Any other escape, such as \" or \\, stands for the character itself.
        default:
            r += *s;
        }
    }
    return r;
}

void check_json_and_c(const std::string &text) {
    std::vector<char> enc(text.size() * 6 + 1), dec(text.size() * 6 + 1);
    str_escape_json(text.c_str(), enc.data(), enc.size());
    if (json_decode(enc.data()) != text) fuzz::fail("JSON escape does not read back", enc.data());
    size_t len = 0;
    // The C unescape and the tab and CSV escapes are only run; returned copies are released with
    // os_free.
    str_unescape_cstr_buf(text.c_str(), dec.data(), dec.size(), &len);
    if (char *t = str_escape_tab_dup(text.c_str())) os_free(t);
    if (char *c = str_escape_csv_dup(text.c_str())) os_free(c);
}

void check_unicode(const std::string &text) {
    // Malformed input becomes U+FFFD once; after that the conversions are exact.
    auto to16 = [](const std::string &s) {
        // A length of zero or less falls back to a small buffer, so the conversion never gets an
        // empty one.
        ssize_t n = str_utf8_to_utf16le_len(s.c_str());
        std::vector<char> w(n > 0 ? (size_t)n : 2);
        str_utf8_to_utf16le(s.c_str(), w.data(), w.size());
        return w;
    };
    auto to8 = [](const std::vector<char> &w) {
        ssize_t n = str_utf16le_to_utf8_len(w.data());
        std::vector<char> o(n > 0 ? (size_t)n : 1);
        str_utf16le_to_utf8(w.data(), o.data(), o.size());
        return std::string(o.data());
    };
    // Only the second round trip must be exact, because the first may replace malformed sequences.
    std::string once = to8(to16(text));
    if (to8(to16(once)) != once) fuzz::fail("UTF-8/16 conversion not stable", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    // raw keeps every byte for the encoders; text, made by fuzz::text_of, goes to the checks whose
    // code reads a terminated string.
    std::string raw(reinterpret_cast<const char *>(data), size);
    std::string text = fuzz::text_of(data, size);
    check_base64(raw, text);
    check_hex(raw, text);
    check_percent(text);
    check_json_and_c(text);
    check_unicode(text);
    return 0;
}
