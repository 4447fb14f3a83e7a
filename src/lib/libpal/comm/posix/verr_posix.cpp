// Fixed mappings between errno and the portable status codes, and errno texts.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/comm/verr.h"
#include "liblog/log2.h"

verr os_verr_get(int eno) noexcept {
    switch (eno) {
    case 0:
        return 0;
    case EPERM:
    case EACCES:
        return -38;
    case ENOENT:
    case ENODEV:
        return -102;
    case ESRCH:
    case ECHILD:
        return -50;
    case EINTR:
        return -39;
    case EIO:
        return -250;
    case ENXIO:
        return -258;
    case E2BIG:
    case EOVERFLOW:
        return -42;
    case ENOEXEC:
        return -608;
    case EBADF:
        return -4;
    case EDEADLK:
        return -365;
    case ENOMEM:
        return -8;
    case EFAULT:
        return -6;
    case EBUSY:
        return -138;
    case EEXIST:
        return -105;
    case EXDEV:
        return -119;
    case ENOTDIR:
        return -103;
    case EISDIR:
        return -127;
    case EINVAL:
    case EDOM:
    case ERANGE:
        return -2;
    case ENFILE:
    case EMFILE:
        return -106;
    case ENOTTY:
        return -36;
    case ETXTBSY:
        return -114;
    case EFBIG:
        return -128;
    case ENOSPC:
    case EDQUOT:
        return -152;
    case ESPIPE:
        return -109;
    case EROFS:
        return -113;
    case EPIPE:
        return -301;
    case EAGAIN:
        return -52; // EWOULDBLOCK is the same number here
    case EINPROGRESS:
        return -436;
    case EALREADY:
        return -437;
    case ENOTSOCK:
        return -438;
    case EDESTADDRREQ:
        return -439;
    case EMSGSIZE:
        return -440;
    case EPROTOTYPE:
        return -441;
    case ENOPROTOOPT:
        return -442;
    case EPROTONOSUPPORT:
        return -443;
    case ESOCKTNOSUPPORT:
        return -444;
    case EOPNOTSUPP:
        return -37; // ENOTSUP is the same number here
    case EPFNOSUPPORT:
        return -446;
    case EAFNOSUPPORT:
        return -447;
    case EADDRINUSE:
        return -448;
    case EADDRNOTAVAIL:
        return -449;
    case ENETDOWN:
        return -450;
    case ENETUNREACH:
        return -451;
    case ENETRESET:
        return -452;
    case ECONNABORTED:
        return -453;
    case ECONNRESET:
        return -454;
    case ENOBUFS:
        return -455;
    case EISCONN:
        return -456;
    case ENOTCONN:
        return -457;
    case ESHUTDOWN:
        return -458;
    case ETOOMANYREFS:
        return -459;
    case ETIMEDOUT:
        return -40;
    case ECONNREFUSED:
        return -461;
    case EHOSTDOWN:
        return -464;
    case EHOSTUNREACH:
        return -465;
    case EPROTO:
        return -466;
    case ELOOP:
        return -156;
    case ENAMETOOLONG:
        return -120;
    case ENOTEMPTY:
        return -125;
    case ENOLCK:
        return -115;
    case ENOSYS:
        return -12;
    case ECANCELED:
        return -14;
    case EILSEQ:
        return -58;
    case ENODATA:
        return -304; // the missing-attribute error of this platform
    default:
        break;
    }
    log2_print(nullptr, 4, "pal", __FILE__, __LINE__, __func__, "unkown eno=%d\n", eno);
    return -1;
}

int verr_2_posix(verr code) noexcept {
    static const int net[] = {
        EINPROGRESS, EALREADY,        ENOTSOCK,        EDESTADDRREQ, EMSGSIZE,     EPROTOTYPE,
        ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP,   EPFNOSUPPORT, EAFNOSUPPORT,
        EADDRINUSE,  EADDRNOTAVAIL,   ENETDOWN,        ENETUNREACH,  ENETRESET,    ECONNABORTED,
        ECONNRESET,  ENOBUFS,         EISCONN,         ENOTCONN,     ESHUTDOWN,    ETOOMANYREFS};
    if (code <= -436 && code >= -459) return net[-436 - code];
    switch (code) {
    case 0:
        return 0;
    case -1:
    case -38:
        return EPERM;
    case -2:
        return EINVAL;
    case -4:
        return EBADF;
    case -6:
        return EFAULT;
    case -8:
        return ENOMEM;
    case -12:
        return ENOSYS;
    case -14:
    case -70:
        return ECANCELED;
    case -36:
        return ENOTTY;
    case -37:
        return EOPNOTSUPP;
    case -39:
        return EINTR;
    case -40:
        return ETIMEDOUT;
    case -42:
        return E2BIG;
    case -44:
        return EAGAIN; // no process-limit error here; fork reports EAGAIN
    case -50:
        return ESRCH;
    case -52:
        return EAGAIN;
    case -58:
        return EILSEQ;
    case -102:
        return ENOENT;
    case -103:
        return ENOTDIR;
    case -105:
        return EEXIST;
    case -106:
        return EMFILE;
    case -109:
        return ESPIPE;
    case -113:
        return EROFS;
    case -114:
        return ETXTBSY;
    case -115:
        return ENOLCK;
    case -119:
        return EXDEV;
    case -120:
        return ENAMETOOLONG;
    case -125:
        return ENOTEMPTY;
    case -127:
        return EISDIR;
    case -128:
        return EFBIG;
    case -138:
        return EBUSY;
    case -152:
        return ENOSPC;
    case -156:
        return ELOOP;
    case -225:
        return EPERM; // no "programming error" errno here
    case -250:
        return EIO;
    case -252:
    case -258:
        return ENXIO;
    case -301:
        return EPIPE;
    case -365:
        return EDEADLK;
    case -608:
        return ENOEXEC;
    case -461:
        return ECONNREFUSED;
    case -464:
        return EHOSTDOWN;
    case -465:
        return EHOSTUNREACH;
    case -466:
        return EPROTO;
    default:
        break;
    }
    log2_print(nullptr, 4, "pal", __FILE__, __LINE__, __func__, "unkown verrno = %d\n", code);
    return EPERM;
}

int os_verr_2_posix(verr code) noexcept {
    return verr_2_posix(code);
}

void os_verr_set(verr code) noexcept {
    errno = verr_2_posix(code);
}

const char *os_errno_msg(int eno) noexcept {
    return eno == 0 ? "ok" : strerror(eno);
}
const char *os_errno_str() noexcept {
    return os_errno_msg(errno);
}
const char *os_last_error_str() noexcept {
    return os_errno_msg(errno);
}
const char *os_get_last_error_str() noexcept {
    return os_errno_msg(errno);
}

char *os_errno_cstr(int eno, char *buf, size_t len) noexcept {
    if (!buf || len == 0) return buf;
    buf[0] = 0;
    const char *t = eno == 0 ? "ok" : strerror(eno);
    while (*t == ' ' || *t == '\t')
        t++;
    snprintf(buf, len, "%s", t);
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == '\t' || buf[n - 1] == '\n'))
        buf[--n] = 0;
    if (n == 0) snprintf(buf, len, "unkown os_errno=%u (0x%x)", (unsigned)eno, (unsigned)eno);
    return buf;
}

void os_last_error_clear() noexcept {}
void os_last_error_hook() noexcept {}
