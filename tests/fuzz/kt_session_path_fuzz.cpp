// Session paths from NBD clients ("///name/path?query") turned into URLs against a fixed
// settings file: the call ends with 0 or -1 (out "" on failure), other texts come back only
// cleaned, and nothing in the client's path can move a session's URL to another host, port
// or user.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "libktcli/client/kt_conf.h"
#include "libktcli/client/kt_session.h"
#include "libpal/comm/verr.h"
#include "libpal/utils/url_parser.h"

namespace {

// One settings directory per process, removed when the process ends.
struct settings_dir {
    std::string dir;
    settings_dir() {
        char tmpl[] = "/tmp/kt_session_fuzz_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        FILE *f = fopen((dir + "/kt_client.ini").c_str(), "w");
        if (!f) abort();
        fputs("[session/s]\nprot=ktp\nip=srv.example\nport=7001\nuser=u\npwd=p@x/y?z\n"
              "[session/v6]\nprot=ktp\nuse_ssl=1\nip=fe80__1\nport=KTPS_DEF_PORT\n"
              "[session/l]\nprot=loc\n[session/n]\nprot=net\n",
              f);
        fclose(f);
        kt_set_conf_env(dir.c_str());
    }
    ~settings_dir() {
        unlink((dir + "/kt_client.ini").c_str());
        rmdir(dir.c_str());
    }
};

void check_host(const char *out, const char *host, uint16_t port, const char *user) {
    url_info u;
    static char buf[URL_BUF_SIZE];
    if (url_parser(&u, buf, sizeof buf, out) != 0) abort();
    if (strcmp(u.host, host) != 0 || u.port != port || strcmp(u.user, user) != 0) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static settings_dir settings;
    if (size >= URL_BUF_SIZE) return 0;
    std::string path(reinterpret_cast<const char *>(data), size);
    path = path.c_str(); // up to the first NUL, as a C caller would pass it
    char out[URL_BUF_SIZE];
    memset(out, 'x', sizeof out);
    verr_info err{};
    int32_t rc = kt_conf_session_path_to_url(path.c_str(), out, &err);
    if (rc != 0 && rc != -1) abort();
    if (memchr(out, 0, sizeof out) == nullptr) abort();
    if (rc == -1) {
        if (out[0] != 0) abort();
        return 0;
    }
    char cleaned[URL_BUF_SIZE];
    snprintf(cleaned, sizeof cleaned, "%s", path.c_str());
    url_clean(cleaned);
    if (strncmp(cleaned, "///", 3) != 0) {
        if (strcmp(cleaned, out) != 0) abort();
        return 0;
    }
    if (strncmp(cleaned, "///s/", 5) == 0) check_host(out, "srv.example", 7001, "u");
    if (strncmp(cleaned, "///v6/", 6) == 0) check_host(out, "fe80::1", 0, "");
    return 0;
}
