#pragma once
// The end of a burn (step 4 of the life of a burn, burn.h), the same on
// every platform. Used by burn_posix.cpp and burn_win32.cpp only.

#include "platform/burn.h"
#include "platform/interrupts.h"

namespace platform {

// Tells the caller the burn has ended (notices.ended), still shielded, so
// that what it logs of the burn is written before an interrupt can end
// corvan; then hands `result` back with every interrupt seen until then.
BurnResult end_burn(BurnResult& result, const InterruptShield& shield, const BurnNotices& notices);

}  // namespace platform
