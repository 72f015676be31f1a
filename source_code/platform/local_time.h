#pragma once
// The local time of day, as the log's records show it. The two
// implementations are local_time_posix.cpp and local_time_win32.cpp.

#include <ctime>

namespace platform {

// The current local time, broken down; safe to call from any thread.
std::tm local_time_now();

}  // namespace platform
