#pragma once
// What an interrupt outside a burn must not leave behind: the listing or
// query tool that is running, and a temporary report file being written.
// The process and file layers record them here while they exist; an
// interrupt that ends corvan stops the one and removes the other first.
//
// During a burn an InterruptShield catches the interrupt before this does
// (POSIX: its handler replaces this one until the shield ends; Windows: its
// handler comes first and takes the event), so nothing here runs then.

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#endif

namespace platform {

// Installs the handler, once, at the start of main: POSIX SIGINT, SIGTERM
// and SIGHUP (only those still at their default action: an interrupt that
// corvan was started to ignore stays ignored); Windows Ctrl-C, Ctrl-Break
// and closing the console. The handler stops and removes what is recorded,
// then the interrupt ends corvan as it would have without the handler (by
// the signal on POSIX, which a shell reports as 128 plus its number;
// STATUS_CONTROL_C_EXIT on Windows).
void clean_up_on_interrupt();

// While one lives, an interrupt waits (POSIX: the signals are blocked;
// Windows: the handler waits for it), so that a tool or file and its record
// come and go together. Hold one only briefly: around a start, a create, a
// rename or a removal, never around a wait.
class InterruptHold {
public:
    InterruptHold();
    ~InterruptHold();
    InterruptHold(const InterruptHold&) = delete;
    InterruptHold& operator=(const InterruptHold&) = delete;

private:
#if !defined(_WIN32)
    sigset_t previous_;
#endif
};

// The running listing or query tool, recorded under an InterruptHold. POSIX:
// `own_group` tells whether the tool leads a process group of its own (then
// the whole group is stopped) or shares corvan's (then only the tool).
// Windows: `job` (may be null) and `process`; neither is owned here.
#if defined(_WIN32)
void record_running_tool(HANDLE job, HANDLE process);
#else
void record_running_tool(pid_t pid, bool own_group);
#endif
void forget_running_tool();

// The temporary file being written, recorded under an InterruptHold. The
// text must outlive the record; forget it before the text goes. On Windows
// the file must be open with FILE_SHARE_DELETE, or it cannot be removed
// while it is being written.
#if defined(_WIN32)
void record_temporary_file(const std::wstring& path);
#else
void record_temporary_file(const std::string& path);
#endif
void forget_temporary_file();

}  // namespace platform
