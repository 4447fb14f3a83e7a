// A device string opened through the block layer for the length of a test, with reads and
// writes of byte strings.
#pragma once

#include <cstdint>
#include <string>

#include "libblock/block.h"

namespace test_util {

// Opened as the NBD server opens exports: with BDEV, so that the drivers are probed (without
// it a plain path goes straight to the file driver).
struct bd_opened {
    bd_dev *d = nullptr;
    verr_info err{};
    bd_opened(const std::string &s, uint32_t flags) {
        d = bd_open2(s.c_str(), flags | OS_O_BDEV, &err);
    }
    ~bd_opened() { close(); }
    void close() {
        if (d) bd_close(d);
        d = nullptr;
    }
    std::string read(uint64_t off, uint32_t len) {
        std::string b(len, '\0');
        int32_t r = bd_pread(d, b.data(), len, (int64_t)off);
        return r == (int32_t)len ? b : std::string("<read failed>");
    }
    bool write(uint64_t off, const std::string &b) {
        return bd_pwrite(d, b.data(), (uint32_t)b.size(), (int64_t)off) == (int32_t)b.size();
    }
};

} // namespace test_util
