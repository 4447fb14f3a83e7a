// The URL driver ("curl", type 5): remote images named by http, https, ftp, ftps, scp and sftp
// URLs, read-only, over libcurl's easy interface. The size is learned at open; every read is
// one ranged request on the device's own easy handle, whose connection is kept between reads.
#pragma once

#include <cstdint>

#include <curl/curl.h>

#include "libblock/bd_curl_text.h"
#include "libblock/bd_dev.h"
#include "libnet/net_chan.h"
#include "libnet/proxy_conf.h"

// Scheme ids: the bit values of libcurl's protocol mask.
enum : uint32_t {
    BD_CURL_HTTP = 1,
    BD_CURL_HTTPS = 2,
    BD_CURL_FTP = 4,
    BD_CURL_FTPS = 8,
    BD_CURL_SCP = 16,
    BD_CURL_SFTP = 32,
};

// Defaults (seconds) of the time limits, also taken for a 0 or unreadable value.
enum : int32_t { BD_CURL_CONNECT_TIMEOUT = 6, BD_CURL_READ_TIMEOUT = 15 };

// Environment: the CA bundle that verifies TLS peers (libcurl's built-in store otherwise), and
// the known-hosts file that scp and sftp hosts must be listed in (~/.ssh/known_hosts
// otherwise).
#define BD_CURL_CA_ENV "CURL_CA_BUNDLE"
#define BD_CURL_KNOWN_HOSTS_ENV "KT_SSH_KNOWN_HOSTS"

// The private handle.
struct bdrv_curl {
    CURL *curl;
    net_proxy proxy;
    int32_t connect_timeout;
    int32_t read_timeout;
    char *cookie;
    char *username;
    char *password;
    char *ftpport;
    int32_t debug;
    uint8_t *buf; // the current read's buffer, capacity and bytes received
    uint32_t capacity;
    uint32_t received;
    uint32_t scheme; // BD_CURL_*
    uint8_t tls;

    bd_dev *dev;
    char *url;     // the URL requested: the system's own query items taken off
    char *eff_url; // where the size probe ended after redirects on the same origin, or NULL
    int64_t size;  // learned at open
    int64_t first; // the current request's byte range
    int64_t last;
    uint64_t skip;  // bytes to drop before the range (schemes without ranges)
    int32_t status; // the last HTTP status line's code
    curl_range range;
    uint8_t have_range; // a Content-Range came with the last status line
    uint8_t checked;    // the reply's first data was checked
    uint8_t refused;    // the reply was refused: data at the wrong place
    uint8_t stopped;    // the transfer was ended on purpose once it gave what was needed
    uint8_t probing;    // the size probe runs: the body is not wanted
    char why[256];      // the refusal's reason
    char errbuf[CURL_ERROR_SIZE];
    // The opener's abort record (the open arguments' user word), or NULL: a transfer ends as
    // soon as it says so, so that a stop need not wait for a server that never answers.
    net_abort *abort;
    // The headers added to every HTTP request (this process's origin mark), or NULL; kept
    // until the handle is cleaned up, as libcurl reads the list on every request.
    struct curl_slist *headers;
};

int bdrv_curl_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_curl_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_curl_close(void *priv) noexcept;
int32_t url_read_file(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int32_t bdrv_curl_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                        uint32_t len) noexcept;
int64_t bdrv_curl_size(bd_dev *dev, void *priv) noexcept;
int bdrv_curl_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
bdrv *bdrv_curl_get() noexcept;
extern const bd_builtin_driver bd_builtin_curl;
