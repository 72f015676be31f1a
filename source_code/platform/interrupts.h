#pragma once
// The signals (POSIX) and console control events (Windows) that corvan
// handles, and what each does outside a burn and during one; the one list
// the clean-up, the burn's shield and the start of every tool follow.
//
// Outside a burn an interrupt ends corvan, and must not leave behind what
// it was doing: the listing or query tool that is running, and a temporary
// report being written. The tool runs and the file layer record them here
// while they exist; the interrupt stops the one and removes the other first.
// During a burn an InterruptShield catches the interrupt before that
// (POSIX: its handler replaces the clean-up until the shield ends; Windows:
// its handler comes first and takes the event), so the burn runs to its end.

#include <functional>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#endif

namespace platform {

// What happens on a signal or console event.
enum class OnInterrupt {
    Ignored,             // nothing: a write to a closed pipe then only fails
    CleanUpAndEnd,       // the running tool is stopped and the temporary
                         // report removed, then corvan ends by it
    Noted,               // noted for the burn's caller; corvan and the burn go on
    NotedWithLastWords,  // (Windows) noted, and the log told at once: Windows
                         // may end corvan after its own grace period, and
                         // the burn goes on without it
    NotedEndingTheBurn,  // (Windows) noted, and the log told at once that
                         // Windows ends the burn with corvan's session
    PassedOn,            // (Windows) left to the handler Windows gave the
                         // process, which decides whether corvan ends
};

// How a tool corvan starts has the signal (POSIX).
enum class InChild {
    AsCorvanWasStarted,  // as corvan's own caller left it: ignored if it was
                         // ignored then, else at its default
    Default,             // at its default action, whatever corvan does with it
    Ignored,             // ignored
};

struct HandledInterrupt {
#if defined(_WIN32)
    DWORD event;
#else
    int signal;
#endif
    // Also what the log says when the event comes during a burn with last
    // words.
    const char* name;
    OnInterrupt outside_a_burn;
    OnInterrupt during_a_burn;
#if defined(_WIN32)
    // Passed on, outside a burn and during one, when corvan runs in
    // session 0 (session_win32.h).
    bool passed_on_in_session_0;
#else
    InChild in_a_tool;  // a listing or a query
    InChild in_a_burn;
#endif
};

#if defined(_WIN32)
// Close, logoff and shutdown end a console program however its handler
// answers (HandlerRoutine: "the system terminates the process"). Closing
// the console leaves the burn, which has a console of its own, running: its
// last words say so. A logoff or a shutdown ends the burn too: "Interactive
// applications are terminated at logoff" (HandlerRoutine), and when the
// logoff runs in the interactive user's logon session "all processes in the
// logon session are terminated" (Logging Off, Microsoft Learn), the burn
// among them. Outside a burn every event here ends corvan already without
// the clean-up: a process's handler list "initially ... contains only a
// default handler function that calls ExitProcess", and "if none of the
// handlers returns TRUE, the default handler is called" (HandlerRoutine
// callback function, Microsoft Learn).
//
// In session 0 (a service, a scheduled task as SYSTEM) a logoff is someone
// else's: CTRL_LOGOFF_EVENT goes "to all console processes when a user is
// logging off", and "this signal does not indicate which user is logging
// off, so no assumptions can be made" (HandlerRoutine). corvan does nothing
// of its own for it there and returns FALSE, passing it on to the handler
// Windows gave the process. HandlerRoutine leaves no other way to stay:
// for a logoff, returning TRUE means "no other handler functions are
// called and the system terminates the process"; only "when a console
// application is run as a service, it receives a modified default console
// control handler" that "does not call ExitProcess when processing the
// CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT signals". So corvan run as a
// service goes on; run otherwise in session 0 (a scheduled task), the
// default handler ends it as it ends any console program, and a burn,
// which has no console there, goes on and keeps the lock. Read, not shown:
// wine sends no logoff event.
inline constexpr HandledInterrupt HANDLED_INTERRUPTS[] = {
    {CTRL_C_EVENT, "Ctrl-C", OnInterrupt::CleanUpAndEnd, OnInterrupt::Noted, false},
    {CTRL_BREAK_EVENT, "Ctrl-Break", OnInterrupt::CleanUpAndEnd, OnInterrupt::Noted, false},
    {CTRL_CLOSE_EVENT, "Console closed", OnInterrupt::CleanUpAndEnd, OnInterrupt::NotedWithLastWords, false},
    {CTRL_LOGOFF_EVENT, "Logoff", OnInterrupt::CleanUpAndEnd, OnInterrupt::NotedEndingTheBurn, true},
    {CTRL_SHUTDOWN_EVENT, "Shutdown", OnInterrupt::CleanUpAndEnd, OnInterrupt::NotedEndingTheBurn, false},
};

// What `entry` does outside a burn or during one, in session 0 or not.
constexpr OnInterrupt on_interrupt(const HandledInterrupt& entry, bool during_a_burn, bool in_session_0) {
    if (in_session_0 && entry.passed_on_in_session_0) {
        return OnInterrupt::PassedOn;
    }
    return during_a_burn ? entry.during_a_burn : entry.outside_a_burn;
}
#else
// What ends corvan from outside but SIGKILL, and SIGPIPE. A tool gets SIGINT
// and SIGTERM at their defaults, so that it can be interrupted even when
// corvan was started with them ignored (a background job of a shell);
// SIGHUP and SIGQUIT as corvan was started, so that nohup's ignoring holds
// for the listing and the queries too. A burn gets all four at their
// defaults: the shield has caught them since before it started, and exec
// resets a caught signal. It runs in a process group of its own, which an
// interrupt or hangup for corvan's group does not reach. SIGPIPE: a reading
// tool with much to say ends when its reader stops; a burn never dies of
// its reader's end (corvan killed, a console pipe gone), and exec keeps an
// ignored signal ignored.
inline constexpr HandledInterrupt HANDLED_INTERRUPTS[] = {
    {SIGINT, "SIGINT", OnInterrupt::CleanUpAndEnd, OnInterrupt::Noted, InChild::Default, InChild::Default},
    {SIGTERM, "SIGTERM", OnInterrupt::CleanUpAndEnd, OnInterrupt::Noted, InChild::Default, InChild::Default},
    // A closed terminal or ssh session.
    {SIGHUP, "SIGHUP", OnInterrupt::CleanUpAndEnd, OnInterrupt::Noted, InChild::AsCorvanWasStarted,
     InChild::Default},
    // The terminal's quit key.
    {SIGQUIT, "SIGQUIT", OnInterrupt::CleanUpAndEnd, OnInterrupt::Noted, InChild::AsCorvanWasStarted,
     InChild::Default},
    {SIGPIPE, "SIGPIPE", OnInterrupt::Ignored, OnInterrupt::Ignored, InChild::Default, InChild::Ignored},
};
#endif

// Sets up what HANDLED_INTERRUPTS says for outside a burn, once, at the
// start of main. POSIX: a signal that corvan was started to ignore stays
// ignored. The clean-up then lets the interrupt end corvan as it would have
// without it (by the signal on POSIX, which a shell reports as 128 plus its
// number; STATUS_CONTROL_C_EXIT on Windows).
void handle_interrupts();

// While one lives, an interrupt that would clean up waits (POSIX: the
// signals are blocked; Windows: the handler waits for it), so that a tool or
// file and its record come and go together. Hold one only briefly: around a
// start, a create, a rename or a removal, never around a wait.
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
// with `own_group` the tool runs in a process group apart from corvan's and
// `pid` names that group, which is stopped whole; without, `pid` is the
// tool, which shares corvan's group and is stopped alone.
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

// While one lives, the interrupts HANDLED_INTERRUPTS notes during a burn are
// caught and only noted, so a burn runs to its end with corvan waiting for
// it. Destroying it puts back what was there before; an interrupt that came
// meanwhile is not delivered again, the caller asks interrupted() and
// decides. One at a time: shields do not nest.
//
// For an event noted with last words (Windows: close, logoff, shutdown) the
// handler calls `last_words` at once, on the handler's own thread, with the
// event's name and whether Windows ends the burn too (logoff, shutdown), so
// that the log can say what happened, and then does not return: once it
// returns, "the system terminates the process" (HandlerRoutine). This holds
// off nothing: Windows still ends corvan when it sees fit; until then corvan
// goes on waiting for the burn.
using LastWords = std::function<void(const char* event, bool burn_ends_too)>;

class InterruptShield {
public:
    explicit InterruptShield(LastWords last_words = {});
    ~InterruptShield();
    InterruptShield(const InterruptShield&) = delete;
    InterruptShield& operator=(const InterruptShield&) = delete;

    // True when an interrupt came while this shield lived.
    bool interrupted() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace platform
