// Named client sessions in "kt_client.ini" (sections "session/<name>") and the device strings
// "///<name>/<path>" that refer to them.
#pragma once

#include <cstddef>
#include <cstdint>

struct verr_info;

// Session kinds.
enum : int32_t {
    KT_CONF_KIND_LOC = 2, // "loc": local paths
    KT_CONF_KIND_NET = 3, // "net"
    KT_CONF_KIND_KTP = 4, // "ktp": the remote file server
};

constexpr const char *KT_SESSION_PREFIX = "session/";
constexpr const char *KTP_DEF_PORT_TEXT = "KTP_DEF_PORT";
constexpr const char *KTPS_DEF_PORT_TEXT = "KTPS_DEF_PORT";

// A session as read from or written to the settings; caller-owned, zero-filled. Texts are cut
// to their field sizes less 1. pwd is a secret: wipe the record after use.
struct kt_conf_client {
    int32_t kind;
    char name[256];
    uint8_t use_ssl;
    char ip[256]; // an underscore stands for a colon (IPv6 addresses)
    char port[32];
    char user[256];
    char pwd[256];
    char bs[8];
    char fmod[4];
    char dmod[4];
    char proxy[256];
};

// Reads session name; 0, or -1 with the reason in errp.
int32_t kt_conf_client_get_info(const char *name, kt_conf_client *rec, verr_info *errp) noexcept;
// Writes the record's session (kinds "net" and "ktp") and saves; 0 or -1.
int32_t kt_conf_client_set_info(const kt_conf_client *rec) noexcept;
bool kt_conf_client_is_exist(const char *name) noexcept;
int32_t kt_conf_client_remove(const char *name) noexcept;
// Renames session from to to; 0 or -1.
int32_t kt_conf_client_copy_move(const char *from, const char *to) noexcept;

typedef int32_t (*kt_conf_walk_fn)(void *user, const char *name, int32_t kind);
// Adds the sessions "localhost" (loc) and "network" (net), then calls fn for every readable
// session but "network" and "_Quick_Connection". 0 or -1.
int32_t kt_conf_walk_item(kt_conf_walk_fn fn, void *user) noexcept;

// The URL of a session record into out: "loc://", "net://<name>", or
// "ktp[s]://[user[:pwd]@]host[:port][?proxy=...]" with user and password percent-encoded.
// 0; -1 when it does not fit, for another kind, or for a host or port that is not one.
int32_t kt_conf_client_to_url(const kt_conf_client *rec, char *out, size_t size) noexcept;
// The URL of session name into out (URL_BUF_SIZE bytes); 0 or -1 with errp.
int32_t kt_conf_session_to_url(const char *name, char *out, verr_info *errp) noexcept;

// "///name/rest?query" to the session's URL with rest as its path and the query items added;
// a "loc" session gives the bare rest; any other text is copied cleaned. out holds
// URL_BUF_SIZE bytes. 0, or -1 with errp.
int32_t kt_conf_session_path_to_url(const char *path, char *out, verr_info *errp) noexcept;
// The same in place on a URL_BUF_SIZE text.
int32_t kt_conf_session_path_to_url_inplace(char *text, verr_info *errp) noexcept;
