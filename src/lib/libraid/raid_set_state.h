// What the handles of one md set in this process share, and the pieces that keep it: the
// registry of open sets (raid_set_registry), the superblock marks (raid_marks), the
// background resync's thread (raid_resync_thread) and the set's one assembly, which the
// handles of one set share (raid_set_members). raid_state ties them to the set's interface.
// Not part of the set's interface.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_file.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"

// The counts and the registry are guarded by the registry's mutex; the rest by the set's own.
struct raid_set_state {
    std::string key;
    int32_t handles = 0;  // handles open
    int32_t writers = 0;  // writable handles among them
    std::mutex mu;        // held while the marks are read or written and during a resync
    bool checked = false; // the state found at open was dealt with
    // Where the members' superblocks say a resync would begin: MD_SB1_RESYNC_DONE while they
    // say clean, 0 once they say active, a kept position in between. Members may disagree
    // (a mark cut off between two of them): sb_from is the highest position any of them says,
    // so that a write below it marks every member active first (read without a lock by
    // writes); sb_low the lowest, where the next resync would begin.
    std::atomic<uint64_t> sb_from{MD_SB1_RESYNC_DONE};
    uint64_t sb_low = MD_SB1_RESYNC_DONE;
    bool tainted = false; // a write failed or a member left service while the set was written
    // Roles out of service in any handle, and whether the members' superblocks still lack
    // one of them; every change counts in lost_gen, which handles follow before each request.
    std::bitset<RAID_MAX_DISKS> lost;
    // Read without a lock by writes and flushes, which fail while it holds.
    std::atomic<bool> unrecorded{false};
    // A role missing from the assembly is not recorded faulty on the members in service yet:
    // the set's first write records it before any of its bytes, whatever marks the set was
    // found with (read without a lock by writes).
    std::atomic<bool> missing_unrecorded{false};
    std::atomic<uint32_t> lost_gen{0};
    // The set's one assembly: the member in service in each role (its identity; "" for a role
    // out of service, which is also in lost) as the first handle opened them, and the members
    // shown for messages (all, and by role).
    std::vector<std::string> member_ids;
    std::string members_shown;
    std::vector<std::string> role_shown;
    // The background resync of a set found active: its members are in line up to resync_pos
    // of resync_end (read without a lock by writes); it runs on a handle of its own.
    std::atomic<uint64_t> resync_pos{0};
    std::atomic<uint64_t> resync_end{0};
    std::atomic<bool> resync_stop{false};
    bool resync_wanted = false; // found active: the opener starts the resync
    bool resync_running = false;
    std::condition_variable resync_cv; // resync_running became false
    std::thread resync_thread;
    raid_ctx *resync_ctx = nullptr;
};

// Whether a handle may write the set.
inline bool raid_writable(const raid_ctx *ctx) noexcept {
    return (ctx->flags & (OS_O_RW | OS_O_WO)) != 0;
}

// ---- Registry of open sets (by metadata version and uuid) ----
// A set's uuid as text ("xxxxxxxx:xxxxxxxx:...").
std::string raid_set_uuid_text(const uint8_t *uuid);
std::string raid_set_uuid_text(const raid_ctx *ctx);
// What the registry knows a set by: its metadata version and uuid.
std::string raid_set_key(int32_t meta, const uint8_t *uuid);
// Whether a writable handle of this process holds the set.
bool raid_set_held(const raid_ctx *ctx);
// Counts one more handle of the set of key, making its record when it is the first. The
// handle counts as a writer only once its open is through (raid_set_count_writer).
std::shared_ptr<raid_set_state> raid_set_join(const std::string &key);
// Counts a handle that joined as a writer of the set. The caller holds st->mu.
void raid_set_count_writer(raid_set_state *st);
// The registry's reference to a record a handle holds (it stays while any handle holds it).
std::shared_ptr<raid_set_state> raid_set_ref(raid_set_state *st);
// Counts one handle less, under st->mu; true for the last writable one.
bool raid_set_count_out(raid_set_state *st, bool writer);
// Whether no writable handle holds the set now. The caller holds st->mu.
bool raid_set_no_writer(raid_set_state *st);
// Removes the record with its last handle.
void raid_set_drop(raid_set_state *st);

// ---- Superblock marks ----
// What the marks record: the set in line (clean), being written (active), or, between them,
// stopped cleanly with its resync ended at a sector (where the next one resumes).
constexpr uint64_t RAID_MARK_CLEAN = MD_SB1_RESYNC_DONE;
constexpr uint64_t RAID_MARK_ACTIVE = 0;
// Writes mark on every present member (see raid_marks.cpp); a member whose sync fails leaves
// service and the others record it. The caller holds st->mu. -1 with the error recorded.
int32_t raid_marks_write(raid_ctx *ctx, uint64_t mark) noexcept;
// Whether every present member says the set was stopped cleanly.
bool raid_marks_found_clean(const raid_ctx *ctx) noexcept;
// A set stopped while written and missing a member is refused (-1, error recorded).
int32_t raid_marks_refuse_dirty_degraded(raid_ctx *ctx) noexcept;
// What the first writable handle does with the marks found on the members: a set found active
// gets its resync (st->resync_wanted). The caller holds st->mu.
int32_t raid_marks_check_found(raid_ctx *ctx, raid_set_state *st) noexcept;
// Records the roles out of service on the members still in service, once the set is written.
// The caller holds st->mu. -1 (error recorded) when a loss is still not recorded.
int32_t raid_marks_record_losses(raid_ctx *ctx, raid_set_state *st) noexcept;
// Marks the set active when a write from set_sector lies below what the members say.
int32_t raid_marks_before_write(raid_ctx *ctx, raid_set_state *st, uint64_t set_sector) noexcept;
// The last writer's mark, after its final sync of the members (synced: it succeeded): clean
// when every write reached every member in service and the resync finished, stopped cleanly at
// the resync's position when it did not, left active after a failure. Takes st->mu.
void raid_marks_at_close(raid_ctx *ctx, raid_set_state *st, bool synced) noexcept;
// Takes out of service in this handle every role the shared state has out of service (another
// handle's loss, which a wait may have hidden from this one); nothing is written. The caller
// holds st->mu, so that no loss comes in between and the handle's next superblock or member
// write is checked against the whole record.
void raid_state_drop_lost(raid_ctx *ctx, raid_set_state *st) noexcept;
// Counts the roles of the member in slot out of service in the shared state (not yet recorded
// in the superblocks); false when they were already. The caller holds st->mu.
bool raid_state_note_lost(raid_ctx *ctx, raid_set_state *st, int32_t slot) noexcept;

// ---- The background resync's thread ----
// Whether the resync has passed the whole set.
bool raid_resync_in_line(const raid_set_state *st) noexcept;
// Starts the resync on a handle of its own (the opener that found the set active).
void raid_resync_start(raid_ctx *ctx, raid_set_state *st) noexcept;
// Stops the resync and releases its handle. The caller does not hold st->mu: the resync takes
// it when a member leaves service and at its end.
void raid_resync_stop(raid_set_state *st) noexcept;

// ---- Members of the handles of one set ----
// Checks a handle against the set's assembly, if there is one: it is refused when it opened
// another device in a role (copies of the set's members carry its uuid) or lacks a member the
// assembly has in service; a role the assembly has out of service it leaves out too
// (raid_state_follow). The caller holds st->mu.
int32_t raid_set_check_members(raid_ctx *ctx, raid_set_state *st);
// Makes the members of the set's first handle its assembly; the roles it has no member in
// are out of service for every handle. The caller holds st->mu.
void raid_set_record_members(raid_ctx *ctx, raid_set_state *st);

// ---- Reading the superblocks at open ----
// The superblock of the first present member that carries one of the kind the open chooses
// (the set it names): 0 and info filled, or -1.
int32_t mdadm_peek_set(raid_ctx *ctx, md_probe_info *info) noexcept;
// Holds the set the members' superblocks name while an open reads them, so that no handle of
// the set writes its marks meanwhile: the record of a handle of its own (ctx->state, the
// background resync's) or the set's record in the registry, joined (ctx->joined) and locked
// into *held. Nothing is held when no member has a superblock that passes (the probe
// then refuses the set). -1 (error recorded) without memory.
int32_t raid_state_hold_for_probe(raid_ctx *ctx, std::unique_lock<std::mutex> *held) noexcept;
