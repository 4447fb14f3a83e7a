// Client sessions: "session/<name>" sections read from and written to "kt_client.ini", and a
// "///<name>/<path>" string turned into a URL with its credentials percent-encoded.

#include "libktcli/client/kt_session.h"

#include <cstring>
#include <string>

#include "libconf/conf/conf.h"
#include "libktcli/client/kt_conf.h"
#include "libktcli/client/kt_conf_file.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

constexpr const char *SESSION_TAG = "ktcli";
constexpr int32_t ERR_GENERIC = -1;
constexpr int32_t ERR_NOMEM = -8;
// Sessions that kt_conf_walk_item treats specially: it adds "localhost" and "network" to the file,
// and never reports "network" or "_Quick_Connection" to its callback.
constexpr const char *SESSION_NETWORK = "network";
constexpr const char *SESSION_LOCALHOST = "localhost";
constexpr const char *SESSION_QUICK = "_Quick_Connection";

// Maps the text of a session's "prot" key to a kind; a text matching no entry leaves the kind 0 in
// the zero-filled record.
struct prot_name {
    const char *name;
    int32_t kind;
};
constexpr prot_name kProts[] = {
    {"loc", KT_CONF_KIND_LOC},
    {"net", KT_CONF_KIND_NET},
    {"ktp", KT_CONF_KIND_KTP},
};

// The settings section of a session, e.g. "work" gives "session/work"; name must not be null.
std::string section_of(const char *name) {
    return std::string(KT_SESSION_PREFIX) + name;
}

// Clears a record that may hold a password.
struct record_wiper {
    kt_conf_client *rec;
    ~record_wiper() { explicit_bzero(rec, sizeof(*rec)); }
};

// Frees the opened settings on every return path of the lambdas below, including an early return
// after a failed open.
struct conf_closer {
    conf_ctx *c;
    ~conf_closer() { conf_free(c); }
};

// A null source is stored as an empty text.
void copy_field(char *dst, size_t size, const char *src) {
    str_safecopy2(dst, size, src ? src : "");
}

// Credentials go into the URL percent-encoded, so that "@", ":", "/", "?" or "#" in them cannot
// move the host or cut the authority.
std::string pct(const char *text) {
    // Two passes: the first call, with no destination, gives the size to reserve; the second
    // writes. The resize then trims at the first NUL, e.g. "a@b" ends as "a%40b".
    size_t n = strlen(text);
    std::string out(str_percent_escape(nullptr, text, n, STR_PCT_TABLE_ALL), '\0');
    str_percent_escape(out.data(), text, n, STR_PCT_TABLE_ALL);
    out.resize(strlen(out.c_str()));
    return out;
}

// A host name or address: letters, digits, ".", "-", ":" (IPv6) and "%" (zone) only, so that
// nothing in it can end the authority.
bool host_ok(const std::string &host) {
    if (host.empty()) return false;
    for (unsigned char ch : host)
        if (!isalnum(ch) && !strchr(".-:%", ch)) return false;
    return true;
}

// Digits only and at most five of them, e.g. "6688" passes and "80a" fails.
bool port_ok(const char *port) {
    return str_is_digits(port) && strlen(port) <= 5;
}

} // namespace

// Failures and their reasons go to errp; an exception becomes -8 "out of memory". For loc and net
// sessions only name and kind are filled. A ktp session must have "ip"; port, user, pwd and proxy
// default to empty, bs to "2M", fmod to "644" and dmod to "755".
int32_t kt_conf_client_get_info(const char *name, kt_conf_client *rec, verr_info *errp) noexcept {
    if (!name || !rec) {
        VERR_SET(errp, ERR_GENERIC, "%s", "no session name");
        return -1;
    }
    return nothrow_or_else(
        [&] {
            std::string file = kt_conf_detail::settings_path();
            // Opened without create: a missing settings file is a failure here.
            conf_closer c{kt_conf_detail::open_settings(false)};
            if (!c.c) {
                VERR_SET(errp, ERR_GENERIC, "conf_load [%s] failed", file.c_str());
                return -1;
            }
            memset(rec, 0, sizeof(*rec));
            copy_field(rec->name, sizeof rec->name, name);
            std::string sec = section_of(name);
            const char *s = sec.c_str();
            // The not-exist marker tells an absent key apart from one stored as an empty text.
            const char *prot = conf_get_string(c.c, s, "prot", CONF_NOT_EXIST_VAL);
            if (!prot || strcmp(prot, CONF_NOT_EXIST_VAL) == 0) {
                VERR_SET(errp, ERR_GENERIC, "'%s' does not exist", name);
                return -1;
            }
            for (const auto &p : kProts)
                if (strcmp(prot, p.name) == 0) rec->kind = p.kind;
            if (rec->kind == 0) {
                VERR_SET(errp, ERR_GENERIC, "Unsupported protocol [%s]", prot);
                return -1;
            }
            // Only a ktp session carries address, credentials and transfer settings.
            if (rec->kind != KT_CONF_KIND_KTP) return 0;
            const char *ip = conf_get_string(c.c, s, "ip", CONF_NOT_EXIST_VAL);
            if (!ip || strcmp(ip, CONF_NOT_EXIST_VAL) == 0) {
                VERR_SET(errp, ERR_GENERIC, "%s", "Failed to get ip");
                return -1;
            }
            copy_field(rec->ip, sizeof rec->ip, ip);
            // The stored integer is narrowed to a byte; kt_conf_client_to_url treats any value but
            // 0 as TLS.
            rec->use_ssl = (uint8_t)conf_get_int(c.c, s, "use_ssl", 0);
            copy_field(rec->port, sizeof rec->port, conf_get_string(c.c, s, "port", ""));
            copy_field(rec->user, sizeof rec->user, conf_get_string(c.c, s, "user", ""));
            copy_field(rec->pwd, sizeof rec->pwd, conf_get_string(c.c, s, "pwd", ""));
            copy_field(rec->bs, sizeof rec->bs, conf_get_string(c.c, s, "bs", "2M"));
            copy_field(rec->fmod, sizeof rec->fmod, conf_get_string(c.c, s, "fmod", "644"));
            copy_field(rec->dmod, sizeof rec->dmod, conf_get_string(c.c, s, "dmod", "755"));
            copy_field(rec->proxy, sizeof rec->proxy, conf_get_string(c.c, s, "proxy", ""));
            return 0;
        },
        [&] {
            VERR_SET(errp, ERR_NOMEM, "%s", "out of memory");
            return -1;
        });
}

// Opens the settings with create, so the first session makes the file. Each failed key write sets
// the result to -1 but the remaining keys are still written, and the file is saved in every case.
int32_t kt_conf_client_set_info(const kt_conf_client *rec) noexcept {
    if (!rec) return -1;
    return nothrow_or(-1, [&] {
        std::string file = kt_conf_detail::settings_path();
        conf_closer c{kt_conf_detail::open_settings(true)};
        if (!c.c) {
            log_err(SESSION_TAG, "conf_load [%s] failed\n", file.c_str());
            return -1;
        }
        std::string sec = section_of(rec->name);
        const char *s = sec.c_str();
        int32_t rc = 0;
        auto set = [&](const char *key, const char *value) {
            if (conf_set_string(c.c, s, key, value) != 0) rc = -1;
        };
        if (rec->kind == KT_CONF_KIND_NET) {
            set("prot", "net");
        } else if (rec->kind == KT_CONF_KIND_KTP) {
            char ssl[8];
            // use_ssl is a byte, so at most three digits and the terminator.
            snprintf(ssl, sizeof ssl, "%u", (unsigned)rec->use_ssl);
            set("prot", "ktp");
            set("use_ssl", ssl);
            set("ip", rec->ip);
            set("port", rec->port);
            set("user", rec->user);
            set("pwd", rec->pwd);
            set("bs", rec->bs);
            set("fmod", rec->fmod);
            set("dmod", rec->dmod);
            set("proxy", rec->proxy);
        } else {
            log_err(SESSION_TAG, "cc->prot=%d error\n", (int)rec->kind);
            rc = -1;
        }
        // The save runs even after a failed write or a rejected kind; any failure makes the result
        // -1.
        if (kt_conf_detail::save_settings(c.c) != 0) rc = -1;
        return rc;
    });
}

// When the settings cannot be opened, or an exception is thrown, the answer is true.
bool kt_conf_client_is_exist(const char *name) noexcept {
    if (!name) return false;
    return nothrow_or(true, [&] {
        std::string file = kt_conf_detail::settings_path();
        conf_closer c{kt_conf_detail::open_settings(false)};
        if (!c.c) {
            log_err(SESSION_TAG, "conf_load [%s] failed\n", file.c_str());
            return true;
        }
        return conf_section_is_exist(c.c, section_of(name).c_str());
    });
}

int32_t kt_conf_client_remove(const char *name) noexcept {
    if (!name) return -1;
    return nothrow_or(-1, [&] {
        std::string file = kt_conf_detail::settings_path();
        conf_closer c{kt_conf_detail::open_settings(false)};
        if (!c.c) {
            log_err(SESSION_TAG, "conf_load [%s] failed\n", file.c_str());
            return -1;
        }
        // The result of the removal is not checked: the answer depends only on the save.
        conf_remove_section(c.c, section_of(name).c_str());
        return kt_conf_detail::save_settings(c.c) == 0 ? 0 : -1;
    });
}

int32_t kt_conf_client_copy_move(const char *from, const char *to) noexcept {
    if (!from || !to) return -1;
    return nothrow_or(-1, [&] {
        std::string file = kt_conf_detail::settings_path();
        conf_closer c{kt_conf_detail::open_settings(false)};
        if (!c.c) {
            log_err(SESSION_TAG, "conf_load [%s] failed\n", file.c_str());
            return -1;
        }
        // A failed rename returns before saving, so the file stays unchanged.
        if (conf_rename_section(c.c, section_of(from).c_str(), section_of(to).c_str()) != 0)
            return -1;
        return kt_conf_detail::save_settings(c.c) == 0 ? 0 : -1;
    });
}

// Writes "prot" of "localhost" and "network" (overwriting what they held), saves, and takes the
// session section names. Each remaining session is then read again through kt_conf_client_get_info
// with no errp, and the ones that fail are skipped silently. The callback's return value is
// ignored, and a null fn calls nothing.
int32_t kt_conf_walk_item(kt_conf_walk_fn fn, void *user) noexcept {
    return nothrow_or(-1, [&] {
        std::string file = kt_conf_detail::settings_path();
        str_vector *names = nullptr;
        {
            conf_closer c{kt_conf_detail::open_settings(true)};
            if (!c.c) {
                log_err(SESSION_TAG, "conf_load [%s] failed\n", file.c_str());
                return -1;
            }
            conf_set_string(c.c, section_of(SESSION_LOCALHOST).c_str(), "prot", "loc");
            conf_set_string(c.c, section_of(SESSION_NETWORK).c_str(), "prot", "net");
            if (kt_conf_detail::save_settings(c.c) != 0) return -1;
            names = conf_get_sections_match(c.c, "session/*");
        }
        // Each matched section begins with the prefix; skipping its length leaves the session
        // name.
        size_t plen = strlen(KT_SESSION_PREFIX);
        for (uint32_t i = 0; names && i < names->count; i++) {
            const char *name = names->items[i] + plen;
            if (strcmp(name, SESSION_NETWORK) == 0 || strcmp(name, SESSION_QUICK) == 0) continue;
            kt_conf_client rec;
            // Wiped at the end of each pass, as the record may hold a password.
            record_wiper w{&rec};
            if (kt_conf_client_get_info(name, &rec, nullptr) != 0) continue;
            if (fn) fn(user, name, rec.kind);
        }
        str_vector_free(names);
        return 0;
    });
}

int32_t kt_conf_client_to_url(const kt_conf_client *rec, char *out, size_t size) noexcept {
    if (!rec || !out || size == 0) return -1;
    // Emptied first, so every failure leaves out as "".
    out[0] = 0;
    return nothrow_or(-1, [&] {
        std::string url;
        if (rec->kind == KT_CONF_KIND_LOC) {
            url = "loc://";
        } else if (rec->kind == KT_CONF_KIND_NET) {
            url = std::string("net://") + rec->name;
        } else if (rec->kind == KT_CONF_KIND_KTP) {
            std::string host = rec->ip;
            // Underscores stand for colons, e.g. "fe80__1" becomes "fe80::1".
            for (char &ch : host)
                if (ch == '_') ch = ':';
            if (!host_ok(host)) {
                log_err(SESSION_TAG, "session [%s]: ip [%s] is not a host\n", rec->name, rec->ip);
                return -1;
            }
            // A port field holding the default-port placeholder of its scheme means no explicit
            // port. E.g. use_ssl 1 with port "KTPS_DEF_PORT" adds no ":port". For use_ssl values
            // other than 0 and 1 the placeholder is "", so any non-empty port is written.
            const char *placeholder = rec->use_ssl == 1   ? KTPS_DEF_PORT_TEXT
                                      : rec->use_ssl == 0 ? KTP_DEF_PORT_TEXT
                                                          : "";
            bool with_port = rec->port[0] && strcmp(rec->port, placeholder) != 0;
            if (with_port && !port_ok(rec->port)) {
                log_err(SESSION_TAG, "session [%s]: port [%s] is not a number\n", rec->name,
                        rec->port);
                return -1;
            }
            url = rec->use_ssl ? "ktps://" : "ktp://";
            if (rec->user[0]) {
                url += pct(rec->user);
                if (rec->pwd[0]) url += ":" + pct(rec->pwd);
                url += "@";
            }
            // An address with a colon is bracketed, e.g. "fe80::1" gives "[fe80::1]".
            url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
            if (with_port) url += std::string(":") + rec->port;
            if (rec->proxy[0]) {
                // url_set_query_str works in a URL_BUF_SIZE buffer, so the URL is copied into one,
                // and one too long for it fails first. Both copies are wiped because they may hold
                // the password.
                std::string buf(URL_BUF_SIZE, '\0');
                if (url.size() >= buf.size()) return -1;
                memcpy(buf.data(), url.c_str(), url.size() + 1);
                int32_t rc = url_set_query_str(buf.data(), "proxy", rec->proxy);
                url.assign(buf.c_str());
                explicit_bzero(buf.data(), buf.size());
                if (rc != 0) {
                    explicit_bzero(url.data(), url.size());
                    return -1;
                }
            }
        } else {
            return -1;
        }
        // Room for the terminator is needed: with size 10 at most 9 characters fit.
        bool fits = url.size() < size;
        if (fits) memcpy(out, url.c_str(), url.size() + 1);
        explicit_bzero(url.data(), url.size());
        return fits ? 0 : -1;
    });
}

// out must hold URL_BUF_SIZE bytes; a null name fails in kt_conf_client_get_info with "no session
// name".
int32_t kt_conf_session_to_url(const char *name, char *out, verr_info *errp) noexcept {
    if (!out) return -1;
    out[0] = 0;
    kt_conf_client rec;
    record_wiper w{&rec};
    if (kt_conf_client_get_info(name, &rec, errp) != 0) return -1;
    if (kt_conf_client_to_url(&rec, out, URL_BUF_SIZE) != 0) {
        VERR_SET(errp, ERR_GENERIC, "session '%s' does not give a valid URL", name);
        return -1;
    }
    return 0;
}

// The input is cut to URL_BUF_SIZE-1 bytes and cleaned. Text not starting with "///" is returned
// as it is. Otherwise url_split_name gives the session name and the rest; the rest's query items
// are added to the session URL, then its path, and the whole is cleaned again.
int32_t kt_conf_session_path_to_url(const char *path, char *out, verr_info *errp) noexcept {
    if (!out) return -1;
    out[0] = 0;
    if (!path) {
        VERR_SET(errp, ERR_GENERIC, "%s", "no path");
        return -1;
    }
    return nothrow_or_else(
        [&] {
            std::string text(path, strnlen(path, URL_BUF_SIZE - 1));
            url_clean(text.data());
            text.resize(strlen(text.c_str()));
            if (text.compare(0, 3, "///") != 0) {
                // The cleaned text is at most URL_BUF_SIZE-1 bytes, so it fits out.
                memcpy(out, text.c_str(), text.size() + 1);
                return 0;
            }
            std::string name(URL_BUF_SIZE, '\0'), rest(URL_BUF_SIZE, '\0');
            url_split_name(text.c_str(), name.data(), rest.data(), true);
            kt_conf_client rec;
            record_wiper w{&rec};
            if (kt_conf_client_get_info(name.c_str(), &rec, errp) != 0) return -1;
            // A local session names plain paths: the result is the bare rest.
            if (rec.kind != KT_CONF_KIND_LOC &&
                kt_conf_client_to_url(&rec, out, URL_BUF_SIZE) != 0) {
                VERR_SET(errp, ERR_GENERIC, "session '%s' does not give a valid URL", name.c_str());
                return -1;
            }
            // The query is cut off first so that url_add_path receives only the path; a bare
            // trailing "?" is dropped.
            char *q = strchr(rest.data(), '?');
            if (q) {
                *q = 0;
                if (q[1] && url_add_query(out, q + 1) != 0) {
                    // Reset so that a partial URL, which may hold credentials, is not left behind.
                    out[0] = 0;
                    VERR_SET(errp, ERR_GENERIC, "%s", "url too long");
                    return -1;
                }
            }
            if (url_add_path(out, rest.c_str()) != 0) {
                out[0] = 0;
                VERR_SET(errp, ERR_GENERIC, "%s", "url too long");
                return -1;
            }
            url_clean(out);
            return 0;
        },
        [&] {
            out[0] = 0;
            VERR_SET(errp, ERR_NOMEM, "%s", "out of memory");
            return -1;
        });
}

// The result is built in a separate buffer because kt_conf_session_path_to_url empties out before
// reading path; sharing text would erase the input. text changes only on success, and the buffer
// is wiped afterwards.
int32_t kt_conf_session_path_to_url_inplace(char *text, verr_info *errp) noexcept {
    if (!text) return -1;
    return nothrow_or(-1, [&] {
        std::string out(URL_BUF_SIZE, '\0');
        int32_t rc = kt_conf_session_path_to_url(text, out.data(), errp);
        if (rc == 0) memcpy(text, out.c_str(), strlen(out.c_str()) + 1);
        explicit_bzero(out.data(), out.size());
        return rc;
    });
}
