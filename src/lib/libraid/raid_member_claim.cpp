// One exclusive handle per member block device of this process's open sets, counted by the
// member opens under it.
#include "libraid/raid_member_claim.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>

#include "libpal/basic/nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/utils/url_parser.h"

namespace {

// A device held by this process.
struct held_device {
    uint64_t rdev = 0;
    os_file *f = nullptr; // the exclusive handle
    uint32_t opens = 0;   // member opens under it
    bd_dev_id set{};      // the set its member opens serve (BD_ID_NONE: none bound yet)
    uint32_t set_opens = 0;
};

struct claim_registry {
    // Held while a device is opened or let go too, so that an open never meets the exclusive
    // handle of a claim that is being released. Only opens and closes of members take it.
    std::mutex mu;
    std::map<uint64_t, std::unique_ptr<held_device>> devices;
};

claim_registry &claims() {
    static claim_registry r;
    return r;
}

} // namespace

// One member open under a held device.
struct raid_claim {
    held_device *dev;
    bd_dev_id set{}; // bound: the set counted in dev->set_opens
};

int32_t raid_claim_get(const char *path, raid_claim **out, verr_info *errp) noexcept {
    *out = nullptr;
    os_file_stat st{};
    if (!path || os_stat(path, &st) != 0 || !S_ISBLK(st.mode)) return 0;
    const uint64_t rdev = st.rdev; // the record is packed: its fields are read by value
    return nothrow_or_else(
        [&] {
            auto claim = std::make_unique<raid_claim>();
            claim_registry &reg = claims();
            std::lock_guard<std::mutex> g(reg.mu);
            std::unique_ptr<held_device> &slot = reg.devices[rdev];
            if (!slot) {
                os_file *f = os_file_open2s(path, OS_O_RO | OS_O_EXCL, errp);
                os_file_stat fst{};
                if (f && (!os_file_get_stat(f, &fst) || fst.rdev != rdev)) {
                    // The name was pointed elsewhere between the look and the open.
                    os_file_close(f);
                    f = nullptr;
                    char shown[URL_BUF_SIZE];
                    VERR_SET(errp, VERR_RESOURCE_BUSY, "[%s] changed while it was opened",
                             url_hide_secret(path, shown));
                }
                if (!f) {
                    reg.devices.erase(rdev);
                    return -1;
                }
                slot = std::make_unique<held_device>();
                slot->rdev = rdev;
                slot->f = f;
            }
            slot->opens++;
            claim->dev = slot.get();
            *out = claim.release();
            return 0;
        },
        [&] {
            VERR_SET(errp, VERR_NO_MEMORY, "out of memory");
            return -1;
        });
}

int32_t raid_claim_bind(raid_claim *claim, const bd_dev_id &set, const char *name,
                        verr_info *errp) noexcept {
    if (!claim || !bd_dev_id_valid(set) || bd_dev_id_valid(claim->set)) return 0;
    std::lock_guard<std::mutex> g(claims().mu);
    held_device *dev = claim->dev;
    if (bd_dev_id_valid(dev->set) && dev->set != set) {
        VERR_SET(errp, VERR_RESOURCE_BUSY,
                 "member [%s] belongs to another set open in this service: a device serves one "
                 "set at a time",
                 name ? name : "");
        return -1;
    }
    dev->set = set;
    dev->set_opens++;
    claim->set = set;
    return 0;
}

void raid_claim_put(raid_claim *claim) noexcept {
    if (!claim) return;
    {
        claim_registry &reg = claims();
        std::lock_guard<std::mutex> g(reg.mu);
        held_device *dev = claim->dev;
        if (bd_dev_id_valid(claim->set) && --dev->set_opens == 0) dev->set = bd_dev_id{};
        if (--dev->opens == 0) {
            os_file_close(dev->f);
            reg.devices.erase(dev->rdev);
        }
    }
    delete claim;
}
