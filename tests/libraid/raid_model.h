// Reference model of Linux md's layouts for the RAID tests, written from md's documentation
// (md(4), mdadm(8) and the raid10 pictures): stripes are filled disk by disk, not by formula.
#pragma once

#include <cstdint>
#include <vector>

namespace raid_model {

constexpr int kP = -1; // parity P in a model stripe
constexpr int kQ = -2; // syndrome Q

// One stripe row of a parity set: for every disk its data index, kP or kQ.
inline std::vector<int> model_stripe(int level, int layout, int n, uint64_t t) {
    std::vector<int> row(n, -100);
    int p = 0, q = -1;
    bool sym = false; // data starts after the parity and wraps
    int span = n;     // disks the parity rotates over
    if (level == 4) {
        p = n - 1;
    } else {
        bool rot_left = false, rot = true;
        switch (layout) {
        case 0:
            rot_left = true;
            break;
        case 1:
            break;
        case 2:
            rot_left = sym = true;
            break;
        case 3:
            sym = true;
            break;
        case 4:
            rot = false;
            p = 0;
            break;
        case 5:
            rot = false;
            p = n - (level == 6 ? 2 : 1);
            break;
        case 16:
            rot_left = true;
            span = n - 1;
            break;
        case 17:
            span = n - 1;
            break;
        case 18:
            rot_left = sym = true;
            span = n - 1;
            break;
        case 19:
            sym = true;
            span = n - 1;
            break;
        case 20:
            rot = false;
            p = 0;
            span = n - 1;
            break;
        }
        if (rot) p = rot_left ? span - 1 - static_cast<int>(t % span) : static_cast<int>(t % span);
        if (level == 6) q = span == n ? (p + 1) % n : n - 1;
    }
    row[p] = kP;
    if (q >= 0) row[q] = kQ;
    const int data = n - (q >= 0 ? 2 : 1);
    int d = 0;
    if (sym) {
        // Data starts on the disk after the parity block(s) and wraps within the span.
        int start = (q >= 0 && span == n) ? q : p;
        for (int k = 1; d < data; k++) {
            const int disk = (start + k) % span;
            if (row[disk] == -100) row[disk] = d++;
        }
    } else {
        for (int disk = 0; disk < n && d < data; disk++)
            if (row[disk] == -100) row[disk] = d++;
    }
    return row;
}

// raid10 model: the near order lays the copies of chunk after chunk across the disks row by
// row; far section b holds the near layout again with every chunk moved b x near disks on;
// the offset layout puts each such shifted row right after its row instead.
struct copy_pos {
    int disk;
    uint64_t chunk_row;
};

inline std::vector<std::vector<copy_pos>> model_raid10(int n, int near, int far, bool offset,
                                                       uint64_t rows_per_section, uint64_t first,
                                                       uint64_t chunks) {
    std::vector<std::vector<copy_pos>> out(chunks);
    for (uint64_t c = first; c < first + chunks; c++) {
        for (int a = 0; a < near; a++) {
            const uint64_t j = c * near + a; // place in the near sequence
            const int disk0 = static_cast<int>(j % n);
            const uint64_t row0 = j / n;
            for (int b = 0; b < far; b++) {
                const int disk = (disk0 + b * near) % n;
                // (The offset layout is only defined here with one near copy.)
                const uint64_t row = offset ? row0 * far + b : row0 + b * rows_per_section;
                out[c - first].push_back({disk, row});
            }
        }
    }
    return out;
}

} // namespace raid_model
