// URL texts and their query options: the parser, the rebuild, the masks (a marked secret in
// every place the system reads one never shows) and the query editor.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_map.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    std::string text = fuzz::text_of(data, size);
    std::vector<char> buf(URL_BUF_SIZE), out(URL_BUF_SIZE), val(URL_BUF_SIZE);
    url_info u;
    const bool parsed = url_parser(&u, buf.data(), URL_BUF_SIZE, text.c_str()) == 0;
    const std::string passwd = parsed ? u.passwd : "";
    if (parsed) url_build(&u, out.data());

    // Whatever the parser reads as the password, neither mask shows. Checked with the password
    // put in its place as a mark found nowhere else, which the masks' own output (a user part
    // joined to its "@", a "_", an escape) cannot make up: when the text holds the password
    // once, and the parser reads the mark in its place.
    if (!passwd.empty() && text.size() < URL_BUF_SIZE / 2) {
        static const char pmark[] = "Wk5PASSv";
        size_t at = text.find(passwd);
        if (at != std::string::npos && text.find(pmark) == std::string::npos &&
            text.find(passwd, at + 1) == std::string::npos) {
            std::string marked = text;
            marked.replace(at, passwd.size(), pmark);
            std::vector<char> buf2(URL_BUF_SIZE);
            url_info u2;
            if (url_parser(&u2, buf2.data(), URL_BUF_SIZE, marked.c_str()) == 0 &&
                strcmp(u2.passwd, pmark) == 0)
                for (auto *mask : {url_hide_secret, url_safe_hide_fmt})
                    if (strstr(mask(marked.c_str(), out.data()), pmark))
                        fuzz::fail("password the parser reads shown", marked + "\n" + out.data());
        }
    }

    // Masks: no item a query reader would take for a secret keeps its value. Where the text is
    // kept (not cut), the reader finds exactly the mask: no byte of the value is left over.
    static const char *const secrets[] = {"alg", "key", "pwd", "passwd", "password", "cookie"};
    for (auto *mask : {url_hide_secret, url_safe_hide_fmt}) {
        mask(text.c_str(), out.data());
        bool whole = mask == url_hide_secret && strlen(out.data()) < URL_BUF_SIZE / 2;
        for (const char *k : secrets) {
            url_get_query_str(out.data(), k, "", val.data(), URL_BUF_SIZE);
            if (val[0] != 0 && val[0] != '_') fuzz::fail("secret left unmasked", out.data());
            if (whole && val[0] != 0 && strcmp(val.data(), "_") != 0)
                fuzz::fail("secret partly left", out.data());
        }
    }
    // A marked secret put where the system reads one (the user part, a secret item, a proxy
    // URL nested plain, percent-encoded or in Base64) never comes out, whatever surrounds it.
    if (text.size() < URL_BUF_SIZE / 2) {
        static const char mark[] = "Qz8MARKq";
        static const std::string nested = std::string("http://u:") + mark + "@h:1";
        static const std::string escaped = std::string("http%3A%2F%2Fu%3A") + mark + "%40h%3A1";
        static const std::string b64 = [] {
            std::vector<char> e(PL_BASE64_ENCODE_LEN(nested.size()));
            str_base64_encode(nested.data(), nested.size(), e.data(), e.size());
            return std::string(e.data());
        }();
        const std::string forms[] = {
            std::string("ftp://u:") + mark + "@" + text,
            text + "&password=" + mark,
            text + "?x=1&proxy_url=" + nested,
            text + "&proxy_url=" + escaped,
            text + "&proxy_url=" + b64,
        };
        // An input that holds the mark itself shows it where it stands.
        bool marked = text.find(mark) != std::string::npos || text.find(b64) != std::string::npos;
        for (const std::string &f : forms)
            for (auto *mask : {url_hide_secret, url_safe_hide_fmt}) {
                std::string m = mask(f.c_str(), out.data());
                if (!marked &&
                    (m.find(mark) != std::string::npos || m.find(b64) != std::string::npos))
                    fuzz::fail("marked secret shown", f + "\n" + m);
            }
    }

    // The query editor: a failed edit leaves the text unchanged; a deletion leaves nothing the
    // reader finds.
    if (text.size() < URL_BUF_SIZE / 2) {
        for (uint32_t mode = URL_QUERY_SET_ALWAYS; mode <= URL_QUERY_DEL_EXIST; mode++) {
            memset(out.data(), 0, out.size());
            memcpy(out.data(), text.data(), text.size());
            int32_t r = url_set_query(out.data(), "k", "v a&l", true, mode);
            if (r != 0 && text != out.data())
                fuzz::fail("failed edit changed the text", out.data());
            if (r == 0 && mode == URL_QUERY_DEL_EXIST && url_has_query2(out.data(), "k"))
                fuzz::fail("deleted key still read", out.data());
        }
    }
    // A text passed as free of line breaks holds none, and its decoding holds no CR, LF or NUL
    // either: with no NUL inside it, the byte after the decoding's end keeps its fill under both
    // fills (a decoded byte after a NUL would equal at most one of them).
    if (!url_text_breaks_line(text.c_str())) {
        if (strpbrk(text.c_str(), "\r\n")) fuzz::fail("line break passed", text);
        bool nul = false;
        for (char fill : {'\x01', '\x02'}) {
            std::vector<char> dec(text.size() + 2, fill);
            str_unescape_url_args(text.c_str(), dec.data(), dec.size());
            if (strpbrk(dec.data(), "\r\n")) fuzz::fail("decoded line break passed", text);
            nul = nul || dec[strlen(dec.data()) + 1] != fill;
        }
        if (nul) fuzz::fail("decoded NUL passed", text);
    }
    char small[32];
    url_get_query_str(text.c_str(), "k", "d", small, sizeof small);
    url_get_query_int(text.c_str(), "k", 0);
    url_get_query_size(text.c_str(), "k", 0);
    if (str_map *m = url_get_query_map(text.c_str())) str_map_free(m);
    return 0;
}
