// An independent reference for the ktz layout: a python3 writer and reader with an LZ4 block
// coder of its own, so images are checked against code that shares nothing with the library.
#pragma once

#include <string>

#include "common/test_util.h"

namespace ktz_ref {

// A python3 program run in two modes. In write mode it emits a 64-byte header, then one record per
// block, and an optional tail record. Each record is a length word, the data zero-padded to a
// multiple of 4, and the same length word again; for z = 5 that is 4+5+3+4 = 16 bytes. The step is
// off_blksize rounded down to a multiple of block_len: 1792 with 512-byte blocks gives 1536. The
// record position of every block starting a step after the first is a tail entry. The tail
// record's word is the body length with the top bit set, so 3 entries give 24|0x80000000 on both
// sides. In read mode it checks each length word pair, the decoded lengths, the tail position and
// that no bytes follow. It prints the walked and stored positions as "walked|tail".
inline const char *const kScript = R"PY(
import struct, sys

def lz4_compress(src):
    n = len(src); out = bytearray(); anchor = 0; i = 0; table = {}
    def emit(lit, off=None, mlen=0):
        ll = len(lit)
        tok = min(ll, 15) << 4
        if off is not None: tok |= min(mlen - 4, 15)
        out.append(tok)
        if ll >= 15:
            r = ll - 15
            while r >= 255: out.append(255); r -= 255
            out.append(r)
        out.extend(lit)
        if off is not None:
            out.extend(struct.pack('<H', off))
            if mlen - 4 >= 15:
                r = mlen - 4 - 15
                while r >= 255: out.append(255); r -= 255
                out.append(r)
    limit = n - 12
    while i < limit:
        key = bytes(src[i:i + 4]); cand = table.get(key); table[key] = i
        if cand is not None and i - cand <= 65535:
            m = 4
            while i + m < n - 5 and src[cand + m] == src[i + m]: m += 1
            emit(src[anchor:i], i - cand, m); i += m; anchor = i
        else:
            i += 1
    emit(src[anchor:])
    return bytes(out)

def lz4_decompress(src, cap):
    out = bytearray(); i = 0
    while i < len(src):
        t = src[i]; i += 1; l = t >> 4
        if l == 15:
            while True:
                b = src[i]; i += 1; l += b
                if b != 255: break
        out += src[i:i + l]; i += l
        if i >= len(src): break
        off = src[i] | (src[i + 1] << 8); i += 2
        m = t & 15
        if m == 15:
            while True:
                b = src[i]; i += 1; m += b
                if b != 255: break
        m += 4
        if off == 0 or off > len(out): raise ValueError('bad offset')
        for _ in range(m): out.append(out[-off])
    if len(out) > cap: raise ValueError('too long')
    return bytes(out)

def write(out, raw, block_len, pack, order, off_blksize, tail):
    data = open(raw, 'rb').read()
    e = '>' if order == 'be' else '<'
    magic = b'KTZ1' if order == 'be' else b'KTZ0'
    guid = bytes(range(16))
    step = off_blksize - off_blksize % block_len
    recs = bytearray(); positions = []
    pos = 64
    for off in range(0, len(data), block_len):
        blk = data[off:off + block_len]
        z = lz4_compress(blk) if pack == 1 else blk
        if step and off and off % step == 0: positions.append(pos)
        pad = (-len(z)) % 4
        rec = struct.pack(e + 'I', len(z)) + z + b'\0' * pad + struct.pack(e + 'I', len(z))
        recs += rec; pos += len(rec)
    off_cache = 0
    if tail and positions:
        off_cache = pos
        body = b''.join(struct.pack(e + 'Q', p) for p in positions)
        t = struct.pack(e + 'I', len(body) | 0x80000000)
        recs += t + body + t
    head = magic + struct.pack(e + 'HHIIIIqIIQ', 1, 0, pack, block_len, 512, 0, len(data),
                               off_blksize, 0, off_cache) + guid
    assert len(head) == 64
    open(out, 'wb').write(head + recs)

def read(img, raw):
    b = open(img, 'rb').read()
    e = {b'KTZ0': '<', b'KTZ1': '>'}[b[:4]]
    _, _, pack, block_len, _, _, file_len, off_blksize, _, off_cache = \
        struct.unpack(e + 'HHIIIIqIIQ', b[4:48])
    step = off_blksize - off_blksize % block_len
    out = bytearray(); pos = 64; walked = []
    while len(out) < file_len:
        z, = struct.unpack(e + 'I', b[pos:pos + 4])
        assert 0 < z <= 2 * block_len, 'zlen'
        data = b[pos + 4:pos + 4 + z]
        end = pos + 4 + z + (-z) % 4
        assert struct.unpack(e + 'I', b[end:end + 4])[0] == z, 'trailing zlen'
        if step and len(out) and len(out) % step == 0: walked.append(pos)
        want = min(block_len, file_len - len(out))
        d = lz4_decompress(data, block_len) if pack == 1 else bytes(data)
        assert len(d) == want, 'decoded length'
        out += d; pos = end + 4
    tail = []
    if off_cache:
        assert off_cache == pos, 'tail position'
        t, = struct.unpack(e + 'I', b[pos:pos + 4])
        n = t & 0x7fffffff
        tail = [struct.unpack(e + 'Q', b[pos + 4 + 8 * k:pos + 12 + 8 * k])[0] for k in range(n // 8)]
        pos += n + 8
    assert pos == len(b), 'trailing bytes'
    open(raw, 'wb').write(out)
    print(' '.join(map(str, walked)) + '|' + ' '.join(map(str, tail)))

if sys.argv[1] == 'write':
    a = sys.argv
    write(a[2], a[3], int(a[4]), int(a[5]), a[6], int(a[7]), a[8] == '1')
else:
    read(sys.argv[2], sys.argv[3])
)PY";

// Writes the script into dir once; the command line that runs it.
inline std::string script(const test_util::temp_dir &dir) {
    // Each call writes ktz_ref.py into dir again with the same text, so make and decode can share
    // a dir in any order.
    std::string p = dir.file("ktz_ref.py");
    test_util::write_all(p, kScript);
    // The command runs the script with the test interpreter; callers append the mode and its
    // arguments.
    return test_util::python() + " " + test_util::shq(p);
}

// Makes an image of raw with the reference writer; true on success.
inline bool make(const test_util::temp_dir &dir, const std::string &img, const std::string &raw,
                 uint32_t block_len, int pack, const char *order, uint32_t off_blksize, bool tail) {
    // Starts at -1 so that only a reported exit status of 0 counts as success.
    int st = -1;
    // Arguments follow the script's sys.argv order for write: image, raw, block length, pack,
    // order, off_blksize, and the tail flag as "1" or "0". The output is dropped, and stderr goes
    // to it with stdout.
    test_util::run(script(dir) + " write " + test_util::shq(img) + " " + test_util::shq(raw) + " " +
                       std::to_string(block_len) + " " + std::to_string(pack) + " " + order + " " +
                       std::to_string(off_blksize) + " " + (tail ? "1" : "0") + " 2>&1",
                   &st);
    // A failed assertion or exception in the writer exits nonzero and gives false.
    return st == 0;
}

// Decodes img with the reference reader into out; its "walked|tail" position lists, or
// "ERROR" when the image does not read.
inline std::string decode(const test_util::temp_dir &dir, const std::string &img,
                          const std::string &out) {
    // Same convention: only a reported status of 0 means the image read.
    int st = -1;
    // stderr is thrown away, so the captured text is only the printed position line. The decoded
    // bytes go to out.
    std::string r = test_util::run(script(dir) + " read " + test_util::shq(img) + " " +
                                       test_util::shq(out) + " 2>/dev/null",
                                   &st);
    // rtrim drops the print's newline. Any assertion the reader trips, such as a mismatched
    // trailing word or trailing bytes, yields "ERROR".
    return st == 0 ? test_util::rtrim(r) : "ERROR";
}

} // namespace ktz_ref
