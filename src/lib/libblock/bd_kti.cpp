// The cached-image driver's place in the built-in list, filled by the kti library.
#include "libblock/bd_kti.h"

const bd_builtin_driver *bd_kti_driver = nullptr;

namespace {

bdrv *kti_slot_get() noexcept {
    return bd_kti_driver ? bd_kti_driver->get() : nullptr;
}

void kti_slot_exit() noexcept {
    if (bd_kti_driver && bd_kti_driver->exit) bd_kti_driver->exit();
}

} // namespace

const bd_builtin_driver bd_builtin_kti = {kti_slot_get, kti_slot_exit, BD_ROLE_FIRST_PROBE};
