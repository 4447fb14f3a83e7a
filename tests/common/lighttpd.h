// lighttpd serving a folder on 127.0.0.1 at a free port, plain or over TLS: the web server
// that URL exports are read from in tests (it serves byte ranges, which python's http.server
// ignores).
#pragma once

#include <memory>
#include <string>

#include "common/test_util.h"
#include "common/tls_peer.h"

namespace test_util {

struct lighttpd_server {
    int port = free_port();
    std::unique_ptr<child_proc> proc;
    // root: the served folder; work: the folder of its settings and error log; crt and key:
    // the server's certificate and key files for TLS (none: plain HTTP); extra: lines added
    // to the settings.
    lighttpd_server(const std::string &root, const std::string &work, const std::string &crt = "",
                    const std::string &key = "", const std::string &extra = "") {
        const std::string name = work + "/lighttpd" + std::to_string(port);
        std::string conf = "server.document-root = \"" + root +
                           "\"\n"
                           "server.bind = \"127.0.0.1\"\n"
                           "server.port = " +
                           std::to_string(port) + "\nserver.errorlog = \"" + name +
                           ".err\"\n"
                           "server.modules += (\"mod_redirect\")\n";
        if (!crt.empty())
            conf += "server.modules += (\"mod_openssl\")\n"
                    "ssl.engine = \"enable\"\n"
                    "ssl.pemfile = \"" +
                    crt + "\"\nssl.privkey = \"" + key + "\"\n";
        conf += extra;
        write_all(name + ".conf", conf);
        proc = std::make_unique<child_proc>("lighttpd -D -f " + shq(name + ".conf"));
    }
    lighttpd_server(const lighttpd_server &) = delete;
    lighttpd_server &operator=(const lighttpd_server &) = delete;
    std::string url(bool tls, const std::string &path) const {
        // The test certificates name "localhost".
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(port) + path;
    }
};

} // namespace test_util
