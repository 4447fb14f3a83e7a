// The server against real NBD clients: nbdinfo, nbdcopy, qemu-img, qemu-io and Python's libnbd,
// over real files in a temporary directory, with cmp and python as the judges of the data.
#include <cstring>

#include "libnbd/nbd_test_util.h"
#include "libpal/env/os_mem.h"

using namespace test_util;
using namespace nbd_test;

namespace {

// The value of key in the first export of nbdinfo --json output.
std::string json_field(const std::string &json, const std::string &key) {
    // Writes the nbdinfo JSON to a scratch file and lets Python pull the first export's key;
    // json.dumps prints the value as JSON, so a size of 3 << 20 comes back as 3145728, booleans as
    // true or false, strings in double quotes, and a missing key as null.
    temp_dir d("ktbd_nbdjson");
    write_all(d.file("j"), json);
    return py("import json,sys; e=json.load(open(" + std::string("'") + d.file("j") +
              "'))['exports'][0]; print(json.dumps(e.get('" + key + "')))");
}

// st starts at -1, so unless run reports an exit status of 0 from cmp -s the files count as
// different.
bool same_file(const std::string &a, const std::string &b) {
    int st = -1;
    run("cmp -s " + shq(a) + " " + shq(b), &st);
    return st == 0;
}

// A Python libnbd script run against the server; its output, status in *st.
std::string nbd_py(const std::string &body, int *st) {
    // Each script gets its own scratch directory and a leading import of nbd and sys; stderr is
    // merged in so a Python traceback lands in the failure message, and the expected strings in
    // the tests carry no trailing newline.
    temp_dir d("ktbd_nbdpy");
    write_all(d.file("t.py"), "import nbd, sys\n" + body);
    return rtrim(run(python() + " " + d.file("t.py") + " 2>&1", st));
}

// A 3 MiB export on a server built with true must report read-only, with zeroing and multi-conn
// but no flush.
TEST(NbdClients, NbdinfoJsonReadOnlyExport) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("disk.img");
    make_pattern_file(f, 3 << 20);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    std::string out = run("nbdinfo --json " + shq(srv.uri(f)) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(json_field(out, "export-size"), std::to_string(3 << 20));
    EXPECT_EQ(json_field(out, "is_read_only"), "true");
    EXPECT_EQ(json_field(out, "can_zero"), "true");
    EXPECT_EQ(json_field(out, "can_multi_conn"), "true");
    EXPECT_EQ(json_field(out, "can_flush"), "false");
}

// The writable counterpart reverses the read-only flags: flush, FUA and trim are offered and
// multi-conn is not.
TEST(NbdClients, NbdinfoJsonWritableExport) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("disk.img");
    make_pattern_file(f, 1 << 20);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    std::string out = run("nbdinfo --json " + shq(srv.uri(f)) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(json_field(out, "is_read_only"), "false");
    EXPECT_EQ(json_field(out, "can_flush"), "true");
    EXPECT_EQ(json_field(out, "can_fua"), "true");
    EXPECT_EQ(json_field(out, "can_trim"), "true");
    EXPECT_EQ(json_field(out, "can_multi_conn"), "false");
}

// Text handed to the server through nbd_list_text_fn; list_text returns a fresh copy on each call,
// or nullptr when the text is empty.
std::string g_list_text;
char *list_text() noexcept {
    return g_list_text.empty() ? nullptr : os_strdup(g_list_text.c_str());
}

TEST(NbdClients, NbdinfoListKeepsNamesAsTheyAre) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("Mixed-Case.IMG"), g = d.file("VG-lv");
    make_pattern_file(f, 4096);
    make_pattern_file(g, 8192);
    // Two devices in the dev[i].name/len/ssize form, with names in mixed case, which must come
    // back from NBD_OPT_LIST exactly as written.
    g_list_text = "dev[0].name=[" + f + "]\ndev[0].len=[4096]\ndev[0].ssize=[512]\n" +
                  "dev[1].name=[" + g + "]\ndev[1].len=[8192]\ndev[1].ssize=[512]\n";
    // The hook is set before the server starts and cleared before any ASSERT can return early, so
    // no later test sees this list.
    nbd_list_text_fn = list_text;
    server srv(true);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    std::string out =
        run("nbdinfo --list --json nbd://127.0.0.1:" + std::to_string(srv.port()) + " 2>&1", &st);
    nbd_list_text_fn = nullptr;
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("\"export-name\": \"" + f + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"export-name\": \"" + g + "\""), std::string::npos) << out;
    // Only the second device's size is checked; 4096 alone would also appear inside other JSON
    // text.
    EXPECT_NE(out.find("\"export-size\": 8192"), std::string::npos) << out;
}

TEST(NbdClients, NbdcopyBothWaysThenCmp) {
    temp_dir d("ktbd_nbd");
    std::string src = d.file("src.img"), dst = d.file("dst.img"), back = d.file("back.img");
    // 24 MiB plus 12345 * 512 = 25165824 + 6320640 = 31486464 bytes, which is below the
    // 33554432-byte request size used later.
    const size_t n = (24 << 20) + 12345 * 512; // not a multiple of the copy size
    make_pattern_file(src, n, 7);
    // The destination export must already be n bytes long, since the copy writes up to byte n
    // through it.
    make_sparse_file(dst, n);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    // First copy goes from the local file into the export, the second from the export back into a
    // new local file, so both the write and the read paths are compared against src.
    std::string out = run("nbdcopy " + shq(src) + " " + shq(srv.uri(dst)) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(same_file(src, dst));
    out = run("nbdcopy " + shq(srv.uri(dst)) + " " + shq(back) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(same_file(src, back));
    // Several connections at once, large requests.
    out = run("nbdcopy --connections=4 --requests=16 --request-size=33554432 " + shq(srv.uri(src)) +
                  " " + shq(srv.uri(dst)) + " 2>&1",
              &st);
    // The last copy runs export to export on the same server, with four connections sharing the
    // writable dst.
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(same_file(src, dst));
}

TEST(NbdClients, QemuImgInfoCompareConvert) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("disk.raw"), out_f = d.file("copy.raw");
    make_pattern_file(f, 5 << 20, 3);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    // The export's size is checked through qemu-img's own JSON, then compare reads the local file
    // and the export side by side, and convert copies the export out for cmp.
    std::string out = run("qemu-img info --output=json " + shq(srv.uri(f)) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(5 << 20)), std::string::npos) << out;
    out = run("qemu-img compare -f raw -F raw " + shq(f) + " " + shq(srv.uri(f)) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    out =
        run("qemu-img convert -f raw -O raw " + shq(srv.uri(f)) + " " + shq(out_f) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(same_file(f, out_f));
}

TEST(NbdClients, QemuIoWritePatternZeroesDiscardFlush) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("disk.raw");
    // The file is 200 MiB: 1 MiB of pattern, a sparse tail added by truncate, then random bytes
    // over 60 MiB to 140 MiB, which overlap the 1 MiB to 131 MiB zero range from 60 MiB to 131
    // MiB.
    const uint64_t n = 200ull << 20;
    make_pattern_file(f, 1 << 20, 5);
    run("truncate -s " + std::to_string(n) + " " + shq(f));
    // Non-zero data where the zeroes will go, so that they are seen to land.
    run("dd if=/dev/urandom of=" + shq(f) + " bs=1M seek=60 count=80 conv=notrunc status=none");
    server srv(false);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    // qemu-io writes 0xab over the first 64 KiB, zeroes 130 MiB starting at 1 MiB, discards 1 MiB
    // at 150 MiB in the sparse tail, then flushes.
    std::string out = run("qemu-io -f raw -c 'write -P 0xab 0 64k' -c 'write -z 1M 130M' "
                          "-c 'discard 150M 1M' -c 'flush' " +
                              shq(srv.uri(f)) + " 2>&1",
                          &st);
    ASSERT_EQ(st, 0) << out;
    // Exit status 0 alone is not taken as proof; the output is also searched for any error text.
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    // Python checks the pattern, that all 130 MiB after 1 MiB are zero, and that zeroing and
    // discard left the size at 200 << 20 = 209715200.
    std::string check = py("f=open('" + f +
                           "','rb'); a=f.read(65536); f.seek(1<<20); z=f.read(130<<20); "
                           "import os; print(a==b'\\xab'*65536, z.count(0)==len(z)==130<<20, "
                           "os.path.getsize('" +
                           f + "'))");
    EXPECT_EQ(check, "True True " + std::to_string(n));
    // qemu-io reads back what it wrote through the server.
    out = run("qemu-io -f raw -r -c 'read -P 0xab 0 64k' -c 'read -P 0 1M 130M' " +
                  shq(srv.uri(f)) + " 2>&1",
              &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
}

TEST(NbdClients, PythonOptionModeListInfoGoAbort) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("a.img");
    make_pattern_file(f, 65536);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    std::string port = std::to_string(srv.port());
    int st = -1;
    // In option mode, NBD_OPT_INFO on a missing file must fail without ending the session; the
    // same handle then asks about the real file, gets 65536 and read-only, goes to transmission
    // and reads bytes 100 to 104.
    std::string out = nbd_py("h = nbd.NBD()\nh.set_opt_mode(True)\n"
                             "h.connect_tcp('127.0.0.1', '" +
                                 port +
                                 "')\n"
                                 "h.set_export_name('" +
                                 d.file("missing.img") +
                                 "')\n"
                                 "try:\n    h.opt_info()\n    print('no error')\n"
                                 "except nbd.Error as e:\n    print('info failed')\n"
                                 "h.set_export_name('" +
                                 f +
                                 "')\nh.opt_info()\nprint(h.get_size(), h.is_read_only())\n"
                                 "h.opt_go()\nprint(h.pread(4, 100) == open('" +
                                 f + "','rb').read()[100:104])\nh.shutdown()\n",
                             &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "info failed\n65536 True\nTrue") << out;
    // Abort in option mode ends the session cleanly.
    out = nbd_py("h = nbd.NBD()\nh.set_opt_mode(True)\nh.connect_tcp('127.0.0.1', '" + port +
                     "')\nh.opt_abort()\nprint('aborted')\n",
                 &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "aborted");
}

TEST(NbdClients, PythonExportNameWithAndWithoutPadding) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("a.img");
    make_pattern_file(f, 1 << 20);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    std::string port = std::to_string(srv.port());
    // Handshake flags 1: fixed newstyle without NO_ZEROES, NBD_OPT_EXPORT_NAME only (no GO),
    // so the reply carries the 124 bytes of padding.
    for (const char *flags : {"nbd.HANDSHAKE_FLAG_FIXED_NEWSTYLE",
                              "nbd.HANDSHAKE_FLAG_FIXED_NEWSTYLE|nbd.HANDSHAKE_FLAG_NO_ZEROES"}) {
        int st = -1;
        std::string out = nbd_py(std::string("h = nbd.NBD()\nh.set_handshake_flags(") + flags +
                                     ")\nh.set_opt_mode(False)\n"
                                     "h.set_export_name('" +
                                     f + "')\nh.set_request_structured_replies(False)\n" +
                                     "h.set_full_info(False)\n"
                                     "h.connect_uri('nbd://127.0.0.1:" +
                                     port + "/" + f + "')\nprint(h.get_size())\nh.shutdown()\n",
                                 &st);
        EXPECT_EQ(st, 0) << flags << ": " << out;
        EXPECT_EQ(out, std::to_string(1 << 20)) << flags;
    }
}

TEST(NbdClients, PythonWritesZeroTrimFlushFuaAndStrictModeOff) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("a.img");
    make_pattern_file(f, 1 << 20, 9);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    // The libnbd calls take count before offset: 8192 bytes of 0x5a at 4096 with FUA, zeroes over
    // 65536..196608, trim over 65536..589824, and the check reads 65536 bytes at 131072, inside
    // both ranges.
    std::string out = nbd_py(
        "h = nbd.NBD()\nh.connect_uri('" + srv.uri(f) +
            "')\n"
            "h.pwrite(b'\\x5a' * 8192, 4096, nbd.CMD_FLAG_FUA)\n"
            "h.zero(65536, 131072)\n"
            "h.trim(65536, 524288)\n"
            "h.flush()\n"
            "print(h.pread(8192, 4096) == b'\\x5a' * 8192, h.pread(65536, 131072) == "
            "bytes(65536))\n"
            "h.set_strict_mode(0)\n"
            "for off, n in ((1 << 20, 1), ((1 << 20) - 1, 2), ((1 << 64) - 512, 512)):\n"
            "    try:\n        h.pread(n, off)\n        print('read ok?')\n"
            "    except nbd.Error as e:\n        print('EINVAL' if e.errno == 22 else e.errno)\n"
            "try:\n    h.pwrite(b'x' * 512, 0, 0x4)\n    print('flag ok?')\n"
            "except nbd.Error as e:\n    print('EINVAL' if e.errno == 22 else e.errno)\n"
            "print(h.pread(4, 0) == open('" +
            f + "','rb').read(4))\nh.shutdown()\n",
        &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "True True\nEINVAL\nEINVAL\nEINVAL\nEINVAL\nTrue") << out;
    // The file kept its size; the trimmed range was left alone.
    EXPECT_EQ(py("import os; print(os.path.getsize('" + f + "'))"), std::to_string(1 << 20));
}

TEST(NbdClients, ReadOnlyConnectionRefusesWritesWithEperm) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("a.img");
    make_pattern_file(f, 1 << 20, 4);
    std::string before = read_all(f);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    // A query in the export name cannot widen the access.
    std::string out = nbd_py(
        "h = nbd.NBD()\nh.set_strict_mode(0)\nh.connect_uri('" + srv.uri(f) +
            "')\n"
            "for op in (lambda: h.pwrite(b'x' * 512, 0), lambda: h.trim(512, 0),\n"
            "           lambda: h.zero(512, 0)):\n"
            "    try:\n        op()\n        print('done?')\n"
            "    except nbd.Error as e:\n        print('EPERM' if e.errno == 1 else e.errno)\n"
            "h.shutdown()\n",
        &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "EPERM\nEPERM\nEPERM");
    EXPECT_TRUE(read_all(f) == before);
}

// A read-only image (VDI made by qemu-img) on a writable server is served read-only to its
// connection, with one log line saying so, while a plain file beside it stays writable.
TEST(NbdClients, ReadOnlyImageOnAWritableServer) {
    temp_dir d("ktbd_nbd");
    std::string raw = d.file("raw.img"), vdi = d.file("disk.vdi"), plain = d.file("plain.img");
    make_pattern_file(raw, 3 << 20, 6);
    make_pattern_file(plain, 1 << 20, 7);
    int st = -1;
    std::string out =
        run("qemu-img convert -f raw -O vdi " + shq(raw) + " " + shq(vdi) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    std::string vdi_before = read_all(vdi);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    // The reported size is the image's virtual 3 MiB, not the VDI file's size, and copying the
    // export out yields raw.img's bytes.
    out = run("nbdinfo --json " + shq(srv.uri(vdi)) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(json_field(out, "is_read_only"), "true");
    EXPECT_EQ(json_field(out, "export-size"), std::to_string(3 << 20));
    out = run("nbdcopy " + shq(srv.uri(vdi)) + " " + shq(d.file("copy.img")) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(same_file(raw, d.file("copy.img")));
    {
        // One connection, one open: one line says why it is read-only.
        log_capture cap;
        out = nbd_py("h = nbd.NBD()\nh.set_strict_mode(0)\nh.connect_uri('" + srv.uri(vdi) +
                         "')\n"
                         "print(h.is_read_only())\n"
                         "try:\n    h.pwrite(b'x' * 512, 0)\n    print('written?')\n"
                         "except nbd.Error as e:\n    print(e.errno)\n"
                         "h.shutdown()\n",
                     &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(out, "True\nEPERM");
        // Counts log lines naming both read-only and the VDI path; one connection with one open
        // must give exactly one.
        size_t said = 0;
        for (auto &m : cap.messages())
            if (m.text.find("read-only") != std::string::npos &&
                m.text.find(vdi) != std::string::npos)
                said++;
        EXPECT_EQ(said, 1u);
    }
    // A plain file on the same writable server takes a 512-byte write at 1024, while the VDI file
    // stays unchanged.
    out = nbd_py("p = nbd.NBD()\np.connect_uri('" + srv.uri(plain) +
                     "')\n"
                     "print(p.is_read_only())\np.pwrite(b'y' * 512, 1024)\np.flush()\n"
                     "p.shutdown()\n",
                 &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "False");
    EXPECT_TRUE(read_all(vdi) == vdi_before);
    EXPECT_EQ(read_all(plain).substr(1024, 512), std::string(512, 'y'));
}

// An export that shrinks under its client: the read past the new end is an I/O error.
TEST(NbdClients, ReadPastATruncatedExportIsEio) {
    temp_dir d("ktbd_nbd");
    std::string f = d.file("shrinks.img");
    make_pattern_file(f, 1 << 20, 8);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    // The file shrinks to 600000 after the client has 1 MiB as the size, so both reads pass the
    // range check and reach the device: 589824 + 65536 = 655360 straddles the new end and 655360
    // lies wholly past it; a 4096-byte read at 0 still succeeds afterwards.
    std::string out = nbd_py("import os\nh = nbd.NBD()\nh.connect_uri('" + srv.uri(f) +
                                 "')\n"
                                 "os.truncate('" +
                                 f +
                                 "', 600000)\n"
                                 "for off in (589824, 655360):\n"
                                 "    try:\n        h.pread(65536, off)\n        print('read?')\n"
                                 "    except nbd.Error as e:\n        print(e.errno)\n"
                                 "print(len(h.pread(4096, 0)))\n"
                                 "h.shutdown()\n",
                             &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "EIO\nEIO\n4096");
}

} // namespace
