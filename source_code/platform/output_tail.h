#pragma once
// For the two halves of the burn: what a kept burn output keeps.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Appends `more` to `kept`, then drops the oldest bytes beyond `limit`.
inline void keep_last_bytes(std::string& kept, std::string_view more, std::size_t limit) {
    if (more.size() >= limit) {
        kept.assign(more.substr(more.size() - limit));
        return;
    }
    const std::size_t total = kept.size() + more.size();
    if (total > limit) {
        kept.erase(0, total - limit);
    }
    kept.append(more);
}

}  // namespace platform
