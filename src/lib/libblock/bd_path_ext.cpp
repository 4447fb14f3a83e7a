// Tells whether a device string is a local path ending in a given extension, for the probes
// of the image drivers.

#include "libblock/bd_path_ext.h"

#include <cstring>
#include <strings.h>

#include "libpal/utils/url_parser.h"

bool bd_local_path_has_ext(const char *str, const char *ext, char *path, size_t size) noexcept {
    if (!str || !ext || url_get_proto_id(str) != URL_PROTO_FILE) return false;
    char buf[URL_BUF_SIZE];
    if (url_get_path(str, buf, sizeof buf) != 0) return false;
    const size_t n = strlen(buf), e = strlen(ext);
    if (n < e || strcasecmp(buf + n - e, ext) != 0) return false;
    if (path) {
        if (n >= size) return false;
        memcpy(path, buf, n + 1);
    }
    return true;
}
