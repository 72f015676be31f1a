// The deadline and linger policy of the tool runs, the same on every
// platform.

#include "platform/deadline.h"

#include <algorithm>

namespace platform {

namespace {

// Far enough for any caller, near enough that the deadline cannot overflow.
constexpr auto LONGEST_LIMIT = std::chrono::hours(24 * 365 * 10);

}  // namespace

std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds limit) {
    if (limit <= NO_TIME_LIMIT) {
        return std::nullopt;
    }
    return Clock::now() + std::min<Clock::duration>(limit, LONGEST_LIMIT);
}

Clock::time_point linger_end(Clock::time_point deadline, std::optional<Clock::time_point> output_ended) {
    return std::min(deadline, output_ended.value_or(Clock::now()) + LINGER_AFTER_OUTPUT);
}

bool let_linger(Clock::time_point deadline, std::optional<Clock::time_point> output_ended,
                const std::function<bool(Clock::time_point moment)>& wait_until,
                const std::function<void(bool at_limit)>& stop) {
    const Clock::time_point end = linger_end(deadline, output_ended);
    if (wait_until(end)) {
        return true;
    }
    stop(end >= deadline);
    return false;
}

long long milliseconds_until(Clock::time_point deadline, long long longest) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::clamp<long long>(left, 0, longest);
}

}  // namespace platform
