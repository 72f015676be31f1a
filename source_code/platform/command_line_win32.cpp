#include "platform/command_line.h"

#include <windows.h>

#include "platform/wide_text_win32.h"

// The C runtime's own parser of the wide command line, the one a wmain()
// program gets its words from (Microsoft Learn, "__getmainargs,
// __wgetmainargs"; the rules: "Parsing C command-line arguments"). It is
// used instead of shell32's CommandLineToArgvW because shell32 brings in
// user32, and a console program with user32 loaded is not told of a logoff
// or a shutdown (Microsoft Learn, SetConsoleCtrlHandler, HandlerRoutine):
// corvan could then neither log one during a burn nor hold it off.
extern "C" {
struct _startupinfo {
    int newmode;
};
__declspec(dllimport) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                                                 _startupinfo* startup);
}

namespace platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** words = nullptr;
    wchar_t** environment = nullptr;
    _startupinfo startup{0};
    // Wildcards stay as typed: a report path is a path, not a pattern. The
    // words belong to the runtime and live as long as the process.
    if (__wgetmainargs(&count, &words, &environment, 0, &startup) < 0 || words == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(wide_to_utf8(words[i]));
    }
    return arguments;
}

}  // namespace platform
