// What the md tests' Python NBD clients share: put before each test's own script.
// hold(h, want, path) writes what the set should hold to path, prints "held" and keeps the
// connection open (reading) until the service is gone.
// exports(uris) yields a connection to each export, printing "refused" for one that cannot be
// opened; check(want, uris) prints for each export "ok", "bad <sectors>" (512-byte sectors that
// differ from want) or "refused".
#pragma once

namespace raid_test {

constexpr const char *kMdNbdPrelude = R"PY(
import nbd, os, random, shutil, sys
SECTOR = 512
def connect(uri):
    h = nbd.NBD()
    h.connect_uri(uri)
    return h
def outcome(f):
    try:
        r = f()
    except nbd.Error as e:
        return "errno=%s" % e.errnum
    return "ok" if r is None else r
def bad_sectors(got, want):
    return sum(1 for s in range(0, len(want), SECTOR) if got[s:s + SECTOR] != want[s:s + SECTOR])
def hold(h, want, path):
    with open(path, "wb") as f:
        f.write(want)
    print("held", flush=True)
    try:
        while True:
            h.pread(SECTOR, 0)
    except nbd.Error:
        pass
def exports(uris):
    for uri in uris:
        try:
            h = connect(uri)
        except nbd.Error:
            print("refused", flush=True)
            continue
        yield h
def check(want, uris):
    for h in exports(uris):
        got = h.pread(len(want), 0)
        h.shutdown()
        bad = bad_sectors(got, want)
        print("ok" if bad == 0 else "bad %d" % bad, flush=True)
)PY";

} // namespace raid_test
