#!/usr/bin/python3
"""A small remote file server for the client's tests, written from the wire protocol alone:
frames, blob messages, login (v1 and v2 challenge), files, ioctls and context ioctls, with
switches to misbehave. Prints "PORT <n>" once it listens on 127.0.0.1 (or --addr); logs every request as
one line "CMD <code> key=value ..." to the --log file."""
import argparse, base64, hashlib, os, socket, ssl, struct, sys, threading, time
import lz4.block

T_ARRAY, T_TABLE, T_BIN, T_STR, T_I64, T_I32 = 1, 2, 3, 4, 5, 6
KEY_PREFIX = b"KTBD"


def pad4(n):
    return (n + 3) & ~3


def field(name, typ, data):
    nb = name.encode()
    hl = pad4(2 + len(nb) + 1)
    total = 4 + hl + len(data)
    hdr = struct.pack(">IH", 0x80000000 | (typ << 24) | total, len(nb)) + nb
    hdr += b"\0" * (4 + hl - len(hdr))
    out = hdr + data
    return out + b"\0" * (pad4(total) - total)


def enc(fields):
    body = b""
    for name, typ, val in fields:
        if typ == T_I32:
            data = struct.pack(">i", val)
        elif typ == T_I64:
            data = struct.pack(">q", val)
        elif typ == T_STR:
            data = val.encode() + b"\0" if isinstance(val, str) else val + b"\0"
        else:
            data = val
        body += field(name, typ, data)
    return struct.pack(">I", (T_TABLE << 24) | (4 + len(body))) + body


def dec(body):
    """Fields of a message body (after the root header): name -> (type, data)."""
    out, pos = {}, 0
    while len(body) - pos >= 4:
        (hdr,) = struct.unpack_from(">I", body, pos)
        ln = hdr & 0xFFFFFF
        if ln < 4 or pad4(ln) > len(body) - pos:
            break
        typ = (hdr >> 24) & 0x7F
        a = body[pos:pos + ln]
        if hdr & 0x80000000:
            (nl,) = struct.unpack_from(">H", a, 4)
            name = a[6:6 + nl].decode()
            data = a[4 + pad4(2 + nl + 1):]
        else:
            name, data = "", a[4:]
        if typ == T_I32:
            v = struct.unpack(">i", data)[0]
        elif typ == T_I64:
            v = struct.unpack(">q", data)[0]
        elif typ == T_STR:
            v = data[:-1].decode(errors="replace")
        else:
            v = bytes(data)
        out.setdefault(name, v)
        pos += pad4(ln)
    return out


class Fault:
    # kind: delay, cut, head, magic, errno, nofield, badlen, text, close
    def __init__(self, item):
        kv = dict(x.split("=", 1) for x in item.split(","))
        self.cmd = int(kv["cmd"])
        self.code = int(kv.get("code", "-1"))  # ioctl code filter for commands 8 and 20
        self.nth = int(kv.get("n", "0"))
        self.kind = kv["kind"]
        self.ms = int(kv.get("ms", "0"))
        self.val = kv.get("val", "")
        self.seen = 0


class Server:
    def __init__(self, a):
        self.a = a
        self.files = {}
        self.lock = threading.Lock()
        self.faults = [Fault(s) for s in a.fault]
        self.ctx_id = 77
        self.ctxs = {}  # recovery contexts: id -> {"count": requests received, "last": frame}
        for item in a.file:
            path, size = item.split("=")
            self.files[path] = bytearray((i * 7 + 3) & 0xFF for i in range(int(size)))
        self.dirs = {}  # path -> entry names; entry i of a generated listing is "f%04d" % i
        for item in a.dir:
            path, n = item.split("=")
            self.dirs[path] = ["f%04d" % i for i in range(int(n))]
        for item in a.dirent:  # an extra raw name, with \t, \n and \\ escapes
            path, name = item.split("=", 1)
            self.dirs.setdefault(path, []).append(
                name.encode("latin-1").decode("unicode_escape"))
        self.log = open(a.log, "a", buffering=1) if a.log else None

    def note(self, line):
        if self.log:
            with self.lock:
                self.log.write(line + "\n")

    def fault_for(self, cmd, code):
        with self.lock:
            for f in self.faults:
                if f.cmd == cmd and (f.code < 0 or f.code == code):
                    f.seen += 1
                    if f.nth == 0 or f.seen == f.nth:
                        return f
        return None


def read_n(s, n):
    buf = b""
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            return None
        buf += d
    return buf


def serve(srv, s):
    a = srv.a
    st = {"logged": not a.user, "pack": "lz4", "cert": ""}
    with srv.lock:
        srv.ctx_id += 1
        st["ctx"] = {"id": srv.ctx_id, "count": 0, "last": b"", "fds": {}, "dirs": {}, "next": 3}
        srv.ctxs[srv.ctx_id] = st["ctx"]
    while True:
        h = read_n(s, 8)
        if not h:
            return
        if h[:2] != b"KT":
            srv.note("BADMAGIC")
            return
        cmd = h[3]
        (root,) = struct.unpack(">I", h[4:8])
        ln = root & 0xFFFFFF
        body = read_n(s, pad4(ln) - 4) if ln > 4 else b""
        if body is None:
            return
        f = dec(body[:ln - 4])
        shown = " ".join("%s=%s" % (k, (("<%d bytes>" % len(v)) if isinstance(v, bytes) else v))
                         for k, v in f.items() if k != "passwd" and k != "lkey")
        if cmd == 2:
            shown += " raw=" + h.hex()
        srv.note("CMD %d %s" % (cmd, shown))
        if cmd == 2:
            return
        code = f.get("cmd", -1) if cmd in (8, 20) else -1
        if cmd in (8, 20) and code >= 10:
            srv.note("DATA %d %d %s" % (cmd, code, f.get("data", b"").hex()))
        if cmd == 20 and code == 10201:
            shell(s)  # the channel now carries the shell's data
            return
        flt = srv.fault_for(cmd, code)
        if flt and flt.kind == "lost":
            return  # the request never arrived: not counted, no reply
        st["ctx"]["count"] += 1
        reply = handle(srv, st, cmd, f)
        if isinstance(reply, bytes):  # a stored reply sent again
            s.sendall(reply)
            continue
        if reply is None:
            continue
        if flt:
            if flt.kind == "delay":
                time.sleep(flt.ms / 1000.0)
            elif flt.kind == "errno":
                reply = [("errno", T_I32, int(flt.val or "5")), ("errno_str", T_STR, "injected error")]
            elif flt.kind == "nofield":
                reply = [r for r in reply if r[0] != "errno_str"]
            elif flt.kind == "badlen":
                reply = [(n, t, (v + 1000 if n == "len" else v)) for n, t, v in reply]
            elif flt.kind == "text":
                reply = [(n, t, (flt.val.encode() if n == "data" else v)) for n, t, v in reply]
        frame = b"KT" + bytes([a.proto, cmd]) + enc(reply)
        st["ctx"]["last"] = frame
        if flt and flt.kind == "magic":
            frame = b"XY" + frame[2:]
        if flt and flt.kind == "head":
            s.sendall(frame[:5])
            return
        if flt and flt.kind == "cut":
            s.sendall(frame[:max(9, len(frame) // 2)])
            return
        if flt and flt.kind == "close":
            return
        s.sendall(frame)
        if flt and flt.kind == "delay" and flt.val == "twice":
            s.sendall(frame)


def shell(s):
    """The remote shell: every piece of data read is answered with "shell:" and the data."""
    while True:
        d = s.recv(4096)
        if not d:
            return
        s.sendall(b"shell:" + d)


def entry_line(a, path, i, name, long_form):
    """The entry line of entry i: numbers derived from i, the name, then the full path."""
    nums = [1 if i % 5 == 0 else 2, 0o644, 1000 + i, 100, 1700000000 + i, 1700000001 + i,
            1700000002 + i, i * 1000]
    if long_form:
        nums += [i, i + 1, i + 2, 1, 2049, 0, 5000 + i, 4096, (i * 1000 + 511) // 512]
    full = path.rstrip("/") + "/" + name
    return "\t".join([str(n) for n in nums] + [name, full]).encode("utf-8", "surrogateescape")


def batch(a, d, limit, long_form):
    """Whole lines from the directory's position that fit in limit bytes; the empty line ends
    the listing. --dir-nul ends a batch with a NUL when there is room."""
    out = b""
    while True:
        i = d["pos"]
        if i < len(d["names"]):
            line = entry_line(a, d["path"], i, d["names"][i], long_form) + b"\n"
        elif i == len(d["names"]):
            line = b"\n"
        else:
            break
        if len(out) + len(line) > limit:
            if not out:
                out = line[:limit]  # a line that never fits: sent cut, without its newline
            break
        out += line
        d["pos"] += 1
    if a.dir_nul and len(out) < limit:
        out += b"\0"
    return out


def stat_fields(a, cmd, size):
    fields = [("type", T_I32, 2), ("attrib_mode", T_I32, 0o644), ("uid", T_I32, 1), ("gid", T_I32, 2),
              ("len", T_I64, size), ("time_access", T_I64, 100), ("time_write", T_I64, 200),
              ("time_create", T_I64, 300)]
    if cmd in (7, 26) or (cmd == 28 and ver_ge(a.ver, "1.5.3")):
        fields += [("time_access_ns", T_I32, 1), ("time_write_ns", T_I32, 2), ("time_create_ns", T_I32, 3),
                   ("st_nlink", T_I64, 1), ("st_dev", T_I64, 5), ("st_rdev", T_I64, 0),
                   ("st_ino", T_I64, 99), ("st_blksize", T_I64, 4096), ("st_blocks", T_I64, 8)]
    return fields


def ver_ge(ver, want):
    return [int(x) for x in ver.split(".")] >= [int(x) for x in want.split(".")]


def tab_unescape(t):
    out, i = "", 0
    while i < len(t):
        if t[i] == "\\" and i + 1 < len(t):
            out += {"t": "\t", "n": "\n", "r": "\r", "0": "\0", "\\": "\\"}.get(t[i + 1], t[i + 1])
            i += 2
        else:
            out += t[i]
            i += 1
    return out


def ok(*fields):
    return [("errno", T_I32, 0), ("errno_str", T_STR, "")] + list(fields)


def err(eno, text):
    return [("errno", T_I32, eno), ("errno_str", T_STR, text)]


def pack(st, data):
    return lz4.block.compress(bytes(data), store_size=False) if st["pack"] == "lz4" else bytes(data)


def unpack(st, data, n):
    return lz4.block.decompress(data, uncompressed_size=n) if st["pack"] == "lz4" else data


def handle(srv, st, cmd, f):
    a = srv.a
    if cmd == 1:
        if not a.user:
            return ok(("os_type", T_I32, 2))
        if f.get("user") == ":":
            return err(1, "need login")
        want = "{SHA}" + base64.b64encode(hashlib.sha1(a.password.encode()).digest()).decode()
        if f.get("user") == a.user and f.get("passwd") == want:
            st["logged"] = True
            return ok(("os_type", T_I32, 2))
        return err(13, "Wrong user or password")
    if cmd == 90:
        st["cert"] = os.urandom(8).hex()
        st["user"] = f.get("user")
        return ok(("ver", T_I32, 1), ("cert", T_STR, st["cert"]))
    if cmd == 91:
        key = hashlib.sha1(KEY_PREFIX + a.user.encode() + a.password.encode() +
                           st["cert"].encode()).hexdigest()
        if st.get("user") == a.user and f.get("lkey") == key:
            st["logged"] = True
            st["lkey"] = key
            return ok()
        return err(13, "Wrong user or password")
    if not st["logged"]:
        return err(13, "Permission denied")
    if cmd == 4:
        info = "ver=[%s]\nplat=[%s]\narch=[x86_64]\nlog_file=[/var/log/ktsd.log]\nallow_shell=[%s]\n" % (
            a.ver, a.plat, a.shell)
        return ok(("info", T_STR, info))
    if cmd == 20:
        c = f["cmd"]
        if c == 10001:
            st["pack"] = f["data"].rstrip(b"\0").decode()
            return ok()
        if c in (10002, 10100, 10105):
            return ok()
        if 10013 <= c <= 10043 or 10101 <= c <= 10104 or c in (10200, 10202):
            return ok()
        if f["fd"] in st["ctx"]["fds"]:
            return ok()
        return err(22, "Invalid argument")
    if cmd == 10:
        path = f["path"]
        with srv.lock:
            if path not in srv.files:
                if not path.startswith("/new"):
                    return err(2, "No such file or directory")
                srv.files[path] = bytearray()
        fd = st["ctx"]["next"]
        st["ctx"]["next"] += 1
        st["ctx"]["fds"][fd] = {"path": path, "pos": 0}
        return ok(("fd", T_I64, fd))
    if cmd == 8 and f.get("fd") == 0:
        return ctx_ioctl(srv, st, None, f)
    if cmd in (41, 45):
        if f["path"] not in srv.dirs:
            return err(2, "No such file or directory")
        fd = st["ctx"]["next"]
        st["ctx"]["next"] += 1
        st["ctx"]["dirs"][fd] = {"path": f["path"], "names": srv.dirs[f["path"]], "pos": 0}
        return ok(("fd", T_I64, fd))
    if cmd in (42, 43, 44) or (cmd == 8 and f.get("fd") in st["ctx"]["dirs"]):
        d = st["ctx"]["dirs"].get(f.get("fd"))
        if d is None:
            return err(9, "Bad file descriptor")
        if cmd == 43:
            del st["ctx"]["dirs"][f["fd"]]
            return ok()
        if cmd == 8:
            if f["cmd"] != 10050:
                return err(22, "Invalid argument")
            d["pos"] = int(f["data"].rstrip(b"\0"))
            return ok(("data", T_BIN, b""))
        plain = batch(a, d, f["len"], cmd == 44)
        return ok(("len", T_I32, len(plain)), ("data", T_BIN, pack(st, plain)))
    if cmd in (6, 7, 28):
        if f["path"] not in srv.files:
            return err(2, "No such file or directory")
        return ok(*stat_fields(a, cmd, len(srv.files[f["path"]])))
    if cmd == 5:
        return ok(("flags", T_I32, 7), ("name_len", T_I32, 255), ("avail_bytes", T_I64, 1 << 40),
                  ("free_bytes", T_I64, (1 << 40) + 5), ("total_bytes", T_I64, 1 << 42),
                  ("fs_name", T_STR, "ext4"), ("vol_name", T_STR, "vol" + f["path"]))
    if cmd == 3:
        return ok(("lsblk", T_STR, a.lsblk.encode("latin-1").decode("unicode_escape")))
    if cmd == 9:
        plain = unpack(st, f["data"], f["len"])
        with srv.lock:
            srv.files[f["path"].rstrip("/") + "/" + f["name"]] = bytearray(plain)
        srv.note("PATHWRITE %s %s flags=%d %s" % (f["path"], f["name"], f["flags"], plain.hex()))
        return ok(("len", T_I32, len(plain)))
    h = st["ctx"]["fds"].get(f.get("fd"))
    if h is None:
        return err(9, "Bad file descriptor")
    data = srv.files[h["path"]]
    if cmd == 11:
        del st["ctx"]["fds"][f["fd"]]
        return ok()
    if cmd in (12, 29):
        pos = f["offset"] if cmd == 29 else h["pos"]
        chunk = data[pos:pos + f["len"]]
        h["pos"] = pos + len(chunk)
        return ok(("len", T_I32, len(chunk)), ("flags", T_I32, 0), ("data", T_BIN, pack(st, chunk)))
    if cmd in (13, 30):
        pos = f["offset"] if cmd == 30 else h["pos"]
        plain = unpack(st, f["data"], f["len"])
        with srv.lock:
            if len(data) < pos:
                data.extend(b"\0" * (pos - len(data)))
            data[pos:pos + len(plain)] = plain
        h["pos"] = pos + len(plain)
        return ok(("len", T_I32, len(plain)))
    if cmd == 14:
        return ok()
    if cmd == 15:
        base = {0: 0, 1: h["pos"], 2: len(data)}[f["mode"]]
        h["pos"] = base + f["offset"]
        return ok(("offset", T_I64, h["pos"]))
    if cmd == 16:
        if a.readonly:
            return err(30, "Read-only file system")
        with srv.lock:
            del data[f["len"]:]
            data.extend(b"\0" * (f["len"] - len(data)))
        return ok()
    if cmd == 19:
        return ok(("type", T_I32, a.kind), ("len", T_I64, len(data)), ("offset", T_I64, h["pos"]),
                  ("sector_bytes", T_I32, 512), ("info", T_STR, "fake " + h["path"]))
    if cmd in (21, 26):
        fields = [("type", T_I32, 2), ("attrib_mode", T_I32, 0o644), ("uid", T_I32, 1), ("gid", T_I32, 2),
                  ("len", T_I64, len(data)), ("time_access", T_I64, 100), ("time_write", T_I64, 200),
                  ("time_create", T_I64, 300)]
        if cmd == 26:
            fields += [("time_access_ns", T_I32, 1), ("time_write_ns", T_I32, 2), ("time_create_ns", T_I32, 3),
                       ("st_nlink", T_I64, 1), ("st_dev", T_I64, 5), ("st_rdev", T_I64, 0),
                       ("st_ino", T_I64, 99), ("st_blksize", T_I64, 4096), ("st_blocks", T_I64, 8)]
        return ok(*fields)
    if cmd == 50:
        return ok(("len", T_I32, f["len"]))
    if cmd == 8:
        return ctx_ioctl(srv, st, h, f)
    return err(38, "Function not implemented")


def ctx_ioctl(srv, st, h, f):
    c, data = f["cmd"], f.get("data", b"").rstrip(b"\0").decode(errors="replace")
    out = b""
    if c == 10110:
        out = b"3fff\0"
    elif c == 10108:
        off, ln = data.split("\t")
        out = ln.encode() + b"\0"
    elif c in (10103, 10106, 10109, 101):
        out = b""
    elif c in (10104, 10107):
        out = ("ctx:" + data).encode() + b"\0"
    elif c in (10105, 10113):
        out = b"digest-of-" + data.encode() + b"\0"
    elif c in (10114, 10115):
        out = f.get("data", b"")
    elif c == 102:
        out = str(st["ctx"]["id"]).encode() + b"\0"
    elif c == 107:
        out = b""
    elif c == 12:
        out = b""
    elif c == 10:
        out = a_perms(srv).encode() + b"\0"
    elif c == 11:
        srv.note("KV " + kv_decrypt(data, st.get("lkey", "")))
    elif c == 10001:
        out = srv.a.counters.encode("latin-1").decode("unicode_escape").encode() + b"\0"
    elif c == 10006:
        path, flags = data.split("\t")
        path = tab_unescape(path)
        if path not in srv.files:
            return err(2, "No such file or directory")
        out = entry_line(srv.a, "/", 7, path.lstrip("/"), True) + b"\n\0"
    elif c == 10009:
        out = b"%x\0" % (int(data, 16) + 1)
    elif c == 10010:
        out = srv.a.hex_reply.encode() + b"\0"
    elif 10002 <= c <= 10141 and c != 10050:
        out = ("out:" + data).encode() + b"\0"
    elif c == 106:
        out = b"0\0"
    elif c == 103:
        if data in ("", "0"):
            n = st["ctx"]["count"] - 1  # requests before this one
        else:
            n = srv.ctxs[int(data)]["count"]
        out = str(n).encode() + b"\0"
    elif c in (104, 105):
        old = srv.ctxs[int(data)]
        st["ctx"] = old
        if c == 105:
            return old["last"]
        out = b""
    else:
        return err(22, "Invalid argument")
    return ok(("data", T_BIN, out))


def a_perms(srv):
    return srv.a.perms.encode("latin-1").decode("unicode_escape")


def rc4(key, data):
    """RC4 written out: python3-cryptography's ARC4 takes no 40-byte key, and the login key
    is 40 characters."""
    box = list(range(256))
    j = 0
    for i in range(256):
        j = (j + box[i] + key[i % len(key)]) & 0xFF
        box[i], box[j] = box[j], box[i]
    out, i, j = bytearray(), 0, 0
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + box[i]) & 0xFF
        box[i], box[j] = box[j], box[i]
        out.append(b ^ box[(box[i] + box[j]) & 0xFF])
    return bytes(out)


def kv_decrypt(text, lkey):
    """The lines of context ioctl 11 with "user" and "passwd" decrypted: Base64, then RC4
    keyed by the login key (no key: Base64 alone)."""
    out = []
    for line in text.split("\n"):
        k, sep, v = line.partition("=")
        if sep and k.strip() in ("user", "passwd"):
            raw = base64.b64decode(v)
            if lkey:
                raw = rc4(lkey.encode(), raw)
            v = raw.decode(errors="replace")
        out.append(k + sep + v)
    return "|".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tls", nargs=2)
    p.add_argument("--ver", default="1.8.7")
    p.add_argument("--plat", default="linux")
    p.add_argument("--shell", default="1")
    p.add_argument("--proto", type=int, default=1)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--kind", type=int, default=2)
    p.add_argument("--readonly", action="store_true")
    p.add_argument("--file", action="append", default=[])
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--log")
    p.add_argument("--dir", action="append", default=[])
    p.add_argument("--dirent", action="append", default=[])
    p.add_argument("--dir-nul", action="store_true")
    p.add_argument("--lsblk", default="NAME SIZE\\nsda 1000\\n")
    p.add_argument("--perms", default="allow_set_readonly=0\\nallow_write=1\\n")
    p.add_argument("--counters", default="\t".join(str(i * 1000) for i in range(1, 12)))
    p.add_argument("--hex-reply", default="1f")
    p.add_argument("--addr", default="127.0.0.1")
    a = p.parse_args()
    srv = Server(a)
    ls = socket.socket(socket.AF_INET6 if ":" in a.addr else socket.AF_INET)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((a.addr, 0))
    ls.listen(16)
    tls = None
    if a.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.tls[0], a.tls[1])
    print("PORT %d" % ls.getsockname()[1], flush=True)

    def run(c):
        try:
            if tls:
                c = tls.wrap_socket(c, server_side=True)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            serve(srv, c)
        except Exception as e:  # a peer that goes away ends only its own connection
            srv.note("EXC %r" % (e,))
        finally:
            try:
                c.close()
            except Exception:
                pass

    while True:
        c, _ = ls.accept()
        threading.Thread(target=run, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
