#pragma once
// What a burn holds to keep the run lock (run_lock.h) while it runs. Only
// the platform layer looks inside; everyone else passes it on.

#include <cstdint>

namespace platform {

class BurnGuard {
public:
    // No guard: the run holds no lock, and its burns keep nothing.
    BurnGuard() = default;
    // POSIX: the locked descriptor (close-on-exec, so that no other tool
    // gets it). Windows: the HANDLE of the burn event (not inheritable).
    explicit BurnGuard(std::intptr_t native) : native_(native) {}

    bool held() const { return native_ != NONE; }
    std::intptr_t native() const { return native_; }

private:
    static constexpr std::intptr_t NONE = -1;
    std::intptr_t native_ = NONE;
};

}  // namespace platform
