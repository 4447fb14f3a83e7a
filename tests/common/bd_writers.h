// Concurrent writers of one device through handles of their own, as NBD connections are: each
// writer owns every n-th small piece of the first sectors and writes each of its pieces once,
// all writers entering each sector together (a barrier per sector), so that they patch the
// same sector at the same time. Afterwards every piece must read back as its writer wrote it.
// Also the whole of a device as the block layer reads it, to compare opens of one device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd_dev.h"
#include "libblock/block.h"

namespace test_util {

struct piece_writers {
    uint32_t sector = 512;    // the device's sector as the block layer patches it
    uint32_t sectors = 512;   // sectors written, from offset 0
    uint32_t per_sector = 16; // pieces each writer owns in a sector
};

inline uint8_t piece_byte(int writer, uint64_t piece) {
    return static_cast<uint8_t>(writer * 131 + piece * 7 + 1);
}

// Opens one handle per name (read-write), runs one writer on each, and returns the pieces that
// do not read back as their writer last wrote them (-1 when a handle cannot be opened).
inline int lost_pieces(const std::vector<std::string> &names, const piece_writers &w) {
    const int nw = static_cast<int>(names.size());
    std::vector<bd_dev *> devs;
    for (const std::string &n : names) {
        verr_info err{};
        bd_dev *d = bd_open2(n.c_str(), OS_O_RW | OS_O_BDEV, &err);
        EXPECT_TRUE(d) << n << ": " << err.msg;
        if (!d) {
            for (bd_dev *o : devs)
                bd_close(o);
            return -1;
        }
        devs.push_back(d);
    }
    const uint32_t piece = w.sector / (w.per_sector * static_cast<uint32_t>(nw));
    std::barrier sector_start(nw);
    std::vector<int> failed(nw, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < nw; k++) {
        threads.emplace_back([&, k] {
            std::vector<uint8_t> buf(piece);
            for (uint64_t s = 0; s < w.sectors; s++) {
                sector_start.arrive_and_wait();
                for (uint64_t i = s * w.per_sector; i < (s + 1) * w.per_sector; i++) {
                    const uint64_t p = i * static_cast<uint64_t>(nw) + static_cast<uint64_t>(k);
                    std::fill(buf.begin(), buf.end(), piece_byte(k, p));
                    if (bd_pwrite(devs[k], buf.data(), piece, static_cast<int64_t>(p * piece)) !=
                        static_cast<int32_t>(piece))
                        failed[k]++;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (int k = 0; k < nw; k++)
        EXPECT_EQ(failed[k], 0) << "writes failed on handle " << k << ": "
                                << bd_get_last_error_str(devs[k]);
    const uint64_t bytes = uint64_t{w.sectors} * w.sector;
    std::vector<uint8_t> back(bytes);
    EXPECT_EQ(bd_pread(devs[0], back.data(), static_cast<uint32_t>(bytes), 0),
              static_cast<int32_t>(bytes));
    for (bd_dev *d : devs)
        bd_close(d);
    int lost = 0;
    for (uint64_t p = 0; p < bytes / piece; p++) {
        const uint8_t want = piece_byte(static_cast<int>(p % static_cast<uint64_t>(nw)), p);
        for (uint32_t b = 0; b < piece; b++) {
            if (back[p * piece + b] != want) {
                lost++;
                break;
            }
        }
    }
    return lost;
}

// The whole device read through the block layer, as a string ("" when it cannot be opened).
inline std::string read_dev(const std::string &name) {
    verr_info err{};
    bd_dev *dev = bd_open2(name.c_str(), OS_O_RO | OS_O_BDEV, &err);
    EXPECT_TRUE(dev) << name << ": " << err.msg;
    if (!dev) return {};
    std::string buf(static_cast<size_t>(bd_size(dev)), '\0');
    EXPECT_EQ(bd_pread(dev, buf.data(), static_cast<uint32_t>(buf.size()), 0),
              static_cast<int32_t>(buf.size()))
        << bd_get_last_error_str(dev);
    bd_close(dev);
    return buf;
}

} // namespace test_util
