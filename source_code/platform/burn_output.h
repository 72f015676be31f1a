#pragma once
// The file a burn writes its output into, chosen and made the same way on
// every platform (step 1 of the life of a burn, burn.h). Used by
// burn_posix.cpp and burn_win32.cpp only.

#include <functional>
#include <optional>
#include <string>

namespace platform {

enum class NewFile { made, exists, failed };

// The platform's half: makes `path` new (never opening what is there, a link
// included), private to corvan's account, and keeps what it opened.
using CreateNewFile = std::function<NewFile(const std::string& path)>;
// Removes the file at `path` (a link itself); true when it is gone.
using RemoveFile = std::function<bool(const std::string& path)>;

// Makes the output file of a burn with `create_new` and returns its name, or
// nothing when none could be made: `wanted` (burn_output_path beside the
// log), else a name in the temporary folder. A file already at the name is
// removed and the file made anew, once.
std::optional<std::string> make_burn_output_file(const std::string& wanted, const CreateNewFile& create_new,
                                                 const RemoveFile& remove);

}  // namespace platform
