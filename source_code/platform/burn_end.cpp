#include "platform/burn_end.h"

namespace platform {

BurnResult end_burn(BurnResult& result, const InterruptShield& shield, const BurnNotices& notices) {
    result.interrupted = shield.interrupted();
    if (notices.ended) {
        notices.ended(result);
    }
    // An interrupt that came while the caller logged counts too.
    result.interrupted = shield.interrupted();
    return result;
}

}  // namespace platform
