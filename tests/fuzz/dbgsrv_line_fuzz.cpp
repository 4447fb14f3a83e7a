// The debug servers' judge of a command line: a line with a control byte (a final CR aside) is
// refused whatever its length; a longer one than a command line never runs; one that runs is the
// line without its final CR, unchanged, and passes the rule for a line. The first byte, when its
// top bit is set, asks for (its low bits) x 64 bytes "a" in the middle of the line, so that lines
// past the command line's size are reached.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libdbg/dbgsrv_line.h"

namespace {

constexpr size_t LINE_PAD_UNIT = 64;

bool line_byte_is_control(uint8_t b) {
    return (b < 0x20 && b != '\t') || b == 0x7f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    if (size > 0 && (data[0] & 0x80)) {
        line.erase(0, 1);
        line.insert(line.size() / 2, (size_t)(data[0] & 0x7f) * LINE_PAD_UNIT, 'a');
    }
    static dbgsrv_line l;
    const char *why = nullptr;
    const int32_t verdict = dbgsrv_line_judge(&l, line.data(), line.size(), &why);
    const std::string body =
        !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    bool control = false;
    for (char c : body)
        control = control || line_byte_is_control((uint8_t)c);
    if ((verdict == DBGSRV_LINE_REFUSED) != (why != nullptr)) fuzz::fail("why", line);
    if (control) {
        if (verdict != DBGSRV_LINE_REFUSED) fuzz::fail("control byte not refused", line);
        return 0;
    }
    if (l.bytes != body.size()) fuzz::fail("length", line);
    if (body.size() > DBGSRV_LINE_MAX) {
        if (verdict == DBGSRV_LINE_RUN) fuzz::fail("too long a line runs", line);
        const std::string ends =
            body.substr(0, DBGSRV_LINE_MAX) +
            body.substr(body.size() - std::min(body.size() - DBGSRV_LINE_MAX, DBGSRV_LINE_TAIL));
        if ((verdict == DBGSRV_LINE_REFUSED) !=
            (dbgsrv_line_refusal(ends.data(), ends.size(), true) != nullptr))
            fuzz::fail("long line judged by other bytes", line);
        return 0;
    }
    const bool refused = dbgsrv_line_refusal(body.data(), body.size(), false) != nullptr;
    if (verdict != (refused ? DBGSRV_LINE_REFUSED : DBGSRV_LINE_RUN)) fuzz::fail("verdict", line);
    if (verdict == DBGSRV_LINE_RUN &&
        (l.kept != body.size() || std::string(l.text, strlen(l.text)) != body))
        fuzz::fail("the line run is not the line sent", line);
    return 0;
}
