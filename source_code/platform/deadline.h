#pragma once
// How long a limited tool may run: the time limit and the linger after its
// output, the same on every platform. The tool runs (tool_run_posix.cpp,
// tool_run_win32.cpp) only wait and stop by it.

#include <chrono>
#include <functional>
#include <optional>

namespace platform {

using Clock = std::chrono::steady_clock;

// A time limit of zero (or less) is none: the tool may run as long as it
// likes, as burns always do.
inline constexpr std::chrono::milliseconds NO_TIME_LIMIT{0};

// How long a limited tool may go on once its output has ended (or its reader
// has closed it) before it is stopped, the limit permitting.
inline constexpr std::chrono::seconds LINGER_AFTER_OUTPUT{5};

// The moment a tool started now with `limit` is stopped; none for no limit.
// Limits beyond ten years count as ten years, so the moment cannot overflow.
std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds limit);

// When a limited tool is stopped once its output has ended at
// `output_ended` (or its reader has stopped reading now, when it has not):
// LINGER_AFTER_OUTPUT later, or at `deadline` when that comes first.
Clock::time_point linger_end(Clock::time_point deadline, std::optional<Clock::time_point> output_ended);

// Waits for a limited tool whose reader has closed its output: until the
// linger_end of `deadline` and `output_ended`. `wait_until(moment)` waits for
// the tool's end, at most until `moment`, and says whether it came; a tool
// that has not ended by then is stopped with `stop(at_limit)`, `at_limit`
// true when that moment is its deadline. True when the tool ended by itself.
bool let_linger(Clock::time_point deadline, std::optional<Clock::time_point> output_ended,
                const std::function<bool(Clock::time_point moment)>& wait_until,
                const std::function<void(bool at_limit)>& stop);

// Whole milliseconds from now until `deadline` for one wait, rounded up: at
// least 0, at most `longest` (a later wait covers the rest).
long long milliseconds_until(Clock::time_point deadline, long long longest);

}  // namespace platform
