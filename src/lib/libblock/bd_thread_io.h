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

#include "libblock/bd_deps.h"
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

// How deep opens may nest: an open and, one inside the other, the opens made inside it (a
// project's raw device or members, the partition table vol_idx reads, a project named there),
// whatever their kind. A device that names itself, or a chain of them, is refused at this
// depth: each level holds a part of the thread's stack, which must never run out.
constexpr uint32_t BD_OPEN_DEPTH_MAX = 8;
// How many opens one outermost open may make in all, itself and members of members included:
// a RAID set of 128 members, each a partition of a device or a cached project, fits with room.
constexpr uint32_t BD_OPEN_TOTAL_MAX = 1024;

// One open in progress on this thread, for its span (bd_open2s holds one for each open). The
// outermost one on the thread starts a fresh count and reads the client settings once for all
// the opens made inside it.
class bd_open_nest {
  public:
    explicit bd_open_nest(const char *name) noexcept;
    ~bd_open_nest();
    bd_open_nest(const bd_open_nest &) = delete;
    bd_open_nest &operator=(const bd_open_nest &) = delete;

    // 0 when the open may start; -1 with errp filled when it would nest deeper than
    // BD_OPEN_DEPTH_MAX or pass BD_OPEN_TOTAL_MAX opens (the text names the bound and the
    // outermost name), or when abort (the user word of the open, a net_abort record or 0)
    // asks an open made inside another one to stop.
    int32_t admit(uintptr_t abort, verr_info *errp) const noexcept;
    // The client settings' time limits, read at the first call under the outermost open.
    const bd_url_times &url_times() noexcept;

  private:
    bd_open_nest *outer_;  // the open this one is made inside, or nullptr
    void *kept_ = nullptr; // what bd_open_keep kept for this open
    void (*release_)(void *) noexcept = nullptr;
    friend void bd_open_keep(void *what, void (*release)(void *) noexcept) noexcept;
    friend void *bd_open_kept(bool (*match)(const void *, const void *) noexcept,
                              const void *arg) noexcept;
};

// What an open in progress on this thread read (a project), kept for the opens of the same
// outermost open that read it again (the driver's open after the step that found its window,
// the open of the whole device a window is found in), so that it is read once per open. Each
// open holds one thing: it is kept by the outermost open in progress that holds nothing yet
// (else by the innermost, replacing what that held), and released (release(what)) when that
// open ends. Outside an open, what is released at once.
void bd_open_keep(void *what, void (*release)(void *) noexcept) noexcept;
// What bd_open_keep kept for the open in progress on this thread, or for an open it is made
// inside (a project's name opened whole to find its recorded window, a project under a cache of
// the name's own): the innermost one that match(what, arg) accepts, or nullptr. It stays the
// keeping open's, valid while that open runs, so every open inside it may use it.
void *bd_open_kept(bool (*match)(const void *what, const void *arg) noexcept,
                   const void *arg) noexcept;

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
