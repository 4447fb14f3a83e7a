// Proxy choice for client connections: an explicit proxy URL, a named entry of the proxy list
// file ("kt_proxy.ini", named by KT_PROXY_FILE), or the environment variable http_proxy.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct str_vector;

// Proxy kinds.
enum : int32_t {
    NET_PROXY_NONE = 0,
    NET_PROXY_HTTP = 1,
    NET_PROXY_SOCKS4 = 2,
    NET_PROXY_SOCKS5 = 3,
};

enum : uint32_t {
    NET_PROXY_PROTO_SIZE = 32,
    NET_PROXY_HOST_SIZE = 1024,
    NET_PROXY_USER_SIZE = 4096,
    NET_PROXY_PWD_SIZE = 4096,
    NET_PROXY_PWD_HEX_SIZE = 256, // the password's hexadecimal text in the list file
    NET_PROXY_NAME_SIZE = 256,
};

#define KT_PROXY_FILE_ENV "KT_PROXY_FILE"

struct net_proxy {
    int32_t type;
    char proto[NET_PROXY_PROTO_SIZE]; // the kind's text, filled only from the list file
    char host[NET_PROXY_HOST_SIZE];
    int32_t port;
    char user[NET_PROXY_USER_SIZE];
    char pwd[NET_PROXY_PWD_SIZE]; // clear text in memory: never logged
};

// 0 with a proxy in out, 1 when there is none, -1 with errp filled.
int conf_proxy_get(const char *proxy_url, const char *proxy_name, net_proxy *out,
                   verr_info *errp) noexcept;
// Reads section name of file into out; url_out (URL_BUF_SIZE bytes, may be NULL) receives the
// proxy's URL, credentials included: never log it. 0 or -1.
int conf_proxy_load(const char *file, const char *name, net_proxy *out, char *url_out,
                    verr_info *errp) noexcept;
// "http" 1, "socks4" 2, "socks5" 3, else -1 with errp filled.
int conf_proxy_2_id(const char *text, verr_info *errp) noexcept;
// The kind's text ("unkown" for any other value).
const char *conf_proxy_2_str(int32_t type) noexcept;
// Writes proxy as section name of file (created, or kept, readable by its owner only).
int conf_proxy_save(const char *file, const char *name, const net_proxy *proxy) noexcept;

// List operations over the module's proxy file (set with conf_proxy_file_set).
void conf_proxy_file_set(const char *file) noexcept;
str_vector *conf_proxy_list() noexcept;
// 1-based; out (NET_PROXY_NAME_SIZE bytes) is empty for 0 or beyond the end. Returns out.
char *conf_proxy_name_at(int32_t n, char *out) noexcept;
int conf_proxy_get_at(int32_t n, char *out_name, net_proxy *out) noexcept;
int conf_proxy_load_name(const char *name, char *url_out) noexcept;
int conf_proxy_rename_save(const char *old_name, const char *new_name,
                           const net_proxy *proxy) noexcept;
