// Member operations over named memory devices, for tests that need sizes, sector sizes and
// failures the file layer cannot give.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/string/str_vector.h"
#include "libraid/libraid.h"

namespace raid_test {

struct mem_dev {
    std::vector<uint8_t> data;
    uint32_t sector = 512;
    bool fail_open = false;
    bool fail_info = false;
    bool fail_sync = false;
    bool fail_reads = false; // every read fails with an I/O error, as a dying disk's
    std::atomic<int32_t> open_count{0};
    std::atomic<int32_t> syncs{0};
    // The next fail_writes writes at or beyond byte fail_from (and below fail_to) fail with an
    // I/O error, as a member whose medium refuses a write.
    int32_t fail_writes = 0;
    uint64_t fail_from = 0;
    uint64_t fail_to = UINT64_MAX;
    // Reads and writes at or beyond byte count_from are counted in counted_io (under io_mu()).
    uint64_t count_from = UINT64_MAX;
    int32_t counted_io = 0;
};

inline std::map<std::string, std::shared_ptr<mem_dev>> &devs() {
    static std::map<std::string, std::shared_ptr<mem_dev>> m;
    return m;
}

// A process stopped at a chosen moment: once armed, member writes at or beyond byte `from`
// pass until `writes_left` of them went through; from then on every write is dropped while
// reporting success, as the writes a killed process never made.
struct mem_stop {
    bool armed = false;
    uint64_t from = 0;
    int32_t writes_left = 0;
    bool stopped = false;
};
inline mem_stop &stop_point() {
    static mem_stop s;
    return s;
}

// Member I/O of several threads (a set's background resync beside the test's own handle)
// is serialised here, as one device would order it.
inline std::mutex &io_mu() {
    static std::mutex m;
    return m;
}
// Sets the stop point while another thread may write.
inline void set_stop_point(const mem_stop &s) {
    std::lock_guard<std::mutex> g(io_mu());
    stop_point() = s;
}

// A gate that holds reads of other threads than its owner at or beyond byte `from` of any
// member while it is closed: a background resync waits there, at a point the test chose.
// Closed on writes instead, it lets `passes` writes there through and holds the next: a
// handle stops in the middle of writing its marks.
struct mem_gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool holding = false; // a read (or write) waits at the gate
    uint64_t from = 0;
    std::thread::id owner;
    bool writes = false;
    int32_t passes = 0;
};
inline mem_gate &gate() {
    static mem_gate g;
    return g;
}
inline void gate_close(uint64_t from) {
    mem_gate &g = gate();
    std::lock_guard<std::mutex> l(g.mu);
    g.closed = true;
    g.from = from;
    g.owner = std::this_thread::get_id();
}
inline void gate_close_writes(uint64_t from, int32_t passes) {
    gate_close(from);
    mem_gate &g = gate();
    std::lock_guard<std::mutex> l(g.mu);
    g.writes = true;
    g.passes = passes;
}
inline void gate_open() {
    mem_gate &g = gate();
    std::lock_guard<std::mutex> l(g.mu);
    g.closed = false;
    g.writes = false;
    g.cv.notify_all();
}
// Waits until a read waits at the gate; false after the suites' generous limit.
inline bool gate_wait_holding() {
    mem_gate &g = gate();
    std::unique_lock<std::mutex> l(g.mu);
    return g.cv.wait_for(l, std::chrono::seconds(60), [&g] { return g.holding; });
}
inline void gate_pass(uint64_t off, bool write = false) {
    mem_gate &g = gate();
    std::unique_lock<std::mutex> l(g.mu);
    if (!g.closed || g.writes != write || off < g.from || std::this_thread::get_id() == g.owner)
        return;
    if (write && g.passes-- > 0) return;
    g.holding = true;
    g.cv.notify_all();
    g.cv.wait(l, [&g] { return !g.closed; });
    g.holding = false;
}

inline mem_dev &add_dev(const std::string &name, uint64_t bytes, uint32_t sector = 512) {
    auto d = std::make_shared<mem_dev>();
    d->data.resize(bytes);
    d->sector = sector;
    devs()[name] = d;
    return *d;
}

inline void *mem_open(const char *str, uint32_t, uintptr_t, verr_info *errp) noexcept {
    auto it = devs().find(str);
    if (it == devs().end() || it->second->fail_open) {
        VERR_SET(errp, VERR_FILE_NOT_FOUND, "no such memory device");
        return nullptr;
    }
    it->second->open_count++;
    return it->second.get();
}
inline int32_t mem_close(void *h) noexcept {
    static_cast<mem_dev *>(h)->open_count--;
    return 0;
}
inline int32_t mem_copy_error(void *, verr_info *out) noexcept {
    VERR_SET(out, VERR_DEV_IO_ERROR, "mem device error");
    return 0;
}
inline int32_t mem_info(void *h, bd_dev_info *info) noexcept {
    auto *d = static_cast<mem_dev *>(h);
    if (d->fail_info) return -1;
    *info = bd_dev_info{};
    info->size = d->data.size();
    info->sector_size = d->sector;
    return 0;
}
inline int32_t mem_pread(void *h, void *buf, uint32_t len, int64_t off) noexcept {
    auto *d = static_cast<mem_dev *>(h);
    if (off >= 0) gate_pass(static_cast<uint64_t>(off));
    std::lock_guard<std::mutex> g(io_mu());
    if (d->fail_reads) return -1;
    if (off < 0 || static_cast<uint64_t>(off) >= d->data.size()) return 0;
    if (static_cast<uint64_t>(off) >= d->count_from) d->counted_io++;
    uint64_t n = std::min<uint64_t>(len, d->data.size() - static_cast<uint64_t>(off));
    std::memcpy(buf, d->data.data() + off, n);
    return static_cast<int32_t>(n);
}
inline int32_t mem_pwrite(void *h, const void *buf, uint32_t len, int64_t off) noexcept {
    auto *d = static_cast<mem_dev *>(h);
    if (off >= 0) gate_pass(static_cast<uint64_t>(off), true);
    std::lock_guard<std::mutex> g(io_mu());
    if (off < 0 || static_cast<uint64_t>(off) + len > d->data.size()) return -1;
    if (static_cast<uint64_t>(off) >= d->count_from) d->counted_io++;
    if (d->fail_writes > 0 && static_cast<uint64_t>(off) >= d->fail_from &&
        static_cast<uint64_t>(off) < d->fail_to) {
        d->fail_writes--;
        return -1;
    }
    mem_stop &st = stop_point();
    if (st.armed && !st.stopped && static_cast<uint64_t>(off) >= st.from && st.writes_left-- == 0)
        st.stopped = true;
    if (st.stopped) return static_cast<int32_t>(len);
    std::memcpy(d->data.data() + off, buf, len);
    return static_cast<int32_t>(len);
}
inline int32_t mem_sync(void *h) noexcept {
    static_cast<mem_dev *>(h)->syncs++;
    return static_cast<mem_dev *>(h)->fail_sync ? -1 : 0;
}

// Handles of one memory member are one device for the set's locks.
inline int32_t mem_dev_id(void *h, bd_dev_id *out) noexcept {
    *out = bd_dev_id{BD_ID_FILE, 0, UINT64_MAX, reinterpret_cast<uintptr_t>(h)};
    return 0;
}

inline const raid_ops mem_ops = {
    .open = mem_open,
    .close = mem_close,
    .copy_error = mem_copy_error,
    .dev_info = mem_info,
    .pread = mem_pread,
    .pwrite = mem_pwrite,
    .sync = mem_sync,
    .dev_id = mem_dev_id,
};

// A configuration record that frees what it holds.
struct cfg_holder {
    raid_cfg cfg{};
    verr_info err{};
    cfg_holder() { cfg.errp = &err; }
    ~cfg_holder() { raid_cfg_exit(&cfg); }
    void members(const std::vector<std::string> &list) {
        str_vector_free(cfg.disk_list);
        cfg.disk_list = str_vector_new(STR_VECTOR_OWN);
        for (const auto &m : list)
            str_vector_push_back(cfg.disk_list, m.c_str());
    }
    std::string error() const { return err.msg; }
};

} // namespace raid_test
