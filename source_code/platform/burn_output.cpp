#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/burn.h"
#include "platform/burn_output.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {

namespace {

constexpr const char* LIVE = ".burning-";
constexpr const char* SET_ASIDE = ".burn-output-";

long process_id() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

}  // namespace

std::string burn_output_path(const std::string& log_path) {
    // A name for each burn: a file of an earlier one may linger a moment
    // after its removal while a process the burn left behind holds it.
    static unsigned burns = 0;
    const std::string name = LIVE + std::to_string(process_id()) + "-" + std::to_string(++burns);
    if (log_path.empty()) {
        std::error_code ignored;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(ignored);
        return (folder / ("corvan" + name)).string();
    }
    return log_path + name;
}

std::optional<std::string> make_burn_output_file(const std::string& wanted, const CreateNewFile& create_new,
                                                 const RemoveFile& remove) {
    // A file of the name is one of this process's id, left by a burn whose
    // run was ended before this one got the same id: its run lock is ours
    // now.
    const auto make = [&](const std::string& path) {
        const NewFile made = create_new(path);
        return made == NewFile::made || (made == NewFile::exists && remove(path) && create_new(path) == NewFile::made);
    };
    if (!wanted.empty() && make(wanted)) {
        return wanted;
    }
    // The log's folder is not the run's to write (the log itself may be):
    // the burn is not refused for that, its output goes to the temporary
    // folder.
    const std::string temporary = burn_output_path("");
    if (make(temporary)) {
        return temporary;
    }
    return std::nullopt;
}

std::vector<std::string> set_aside_orphaned_burn_outputs(const std::string& log_path) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    const fs::path log(log_path);
    const std::string prefix = log.filename().string() + LIVE;
    fs::path folder = log.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789-", prefix.size()) != std::string::npos ||
            !entry->is_regular_file(error)) {
            error.clear();
            continue;
        }
        const std::string old_name = log_path + LIVE + name.substr(prefix.size());
        const std::string new_name = log_path + SET_ASIDE + name.substr(prefix.size());
        std::error_code moved;
        if (fs::exists(new_name, moved) || moved) {
            found.push_back(old_name);
            continue;
        }
        fs::rename(old_name, new_name, moved);
        found.push_back(moved ? old_name : new_name);
    }
    return found;
}

}  // namespace platform
