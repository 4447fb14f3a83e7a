// What the opens and the device I/O of the calling thread carry, for the drivers that wait on a
// network and for the abort record they ask (its callback runs on the thread that waits).
//
// An open's user word (bd_open2s) is the abort record of whoever asked for the open (an NBD
// connection: its stop, its client's end, the handshake's deadline). bd_open2s makes it the
// thread's current one for the span of the open, and an open made inside it that names none
// (a partition table read for vol_idx, a RAID member, a cache's raw device) takes that one: no
// call site has to pass it on, so none can forget it. The handles keep it for their later I/O,
// and live no longer than the handle that opened them, whose owner the record belongs to.
#pragma once

#include <cstdint>

#include "libblock/bd_dev.h"

// The user word of the open in progress on this thread (0 when none, or none was given).
uintptr_t bd_open_user_current() noexcept;

// For its span, the thread's current user word is user (0: none); the one before is put back
// at its end. bd_open2s holds one for each open. A handle that outlives the open that makes it
// and serves another thread or owner (a set's background resync) is opened under one with 0,
// so that it keeps nothing of the opener's.
class bd_open_user_scope {
  public:
    explicit bd_open_user_scope(uintptr_t user) noexcept;
    ~bd_open_user_scope();
    bd_open_user_scope(const bd_open_user_scope &) = delete;
    bd_open_user_scope &operator=(const bd_open_user_scope &) = delete;

  private:
    uintptr_t saved_;
};

// Whether this thread is reading a device that was opened without write access, at any depth
// (a write's cache fill from its raw device, a RAID set opened read-only). Such a read changes
// nothing, so ending it early costs only the request that waits for it.
bool bd_reading_unwritable() noexcept;

// For its span, a read of dev is in progress on this thread (bd_reading_unwritable). The block
// layer's reads hold one: a counter of the thread, no lock or system call.
class bd_read_mark {
  public:
    explicit bd_read_mark(const bd_dev *dev) noexcept;
    ~bd_read_mark();
    bd_read_mark(const bd_read_mark &) = delete;
    bd_read_mark &operator=(const bd_read_mark &) = delete;

  private:
    bool counted_;
};
