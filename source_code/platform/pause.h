#pragma once
// The closing pause of an interactive run.

#include <chrono>
#include <thread>

namespace platform {

inline void pause_milliseconds(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
