#pragma once
// The program's command line as UTF-8 words. The two implementations are
// command_line_posix.cpp and command_line_win32.cpp.

#include <string>
#include <vector>

namespace platform {

// The words of the command line, the program name first, in UTF-8. On POSIX
// these are `argv` as it is. On Windows `argv` holds the words in the ANSI
// code page, which loses every character outside it (a report path such as
// "C:\Prüfung-Δ\bericht.xml" would name another file or none); the words are
// therefore taken again from the wide command line and converted once, so
// every later use of a path (the log, libxml2, the file functions of files.h)
// sees the same UTF-8 text. `argv` is the fallback should that fail.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace platform
