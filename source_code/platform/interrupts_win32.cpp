#include "platform/interrupts.h"

#include <atomic>
#include <mutex>

#include "platform/session_win32.h"

namespace platform {

namespace {

const HandledInterrupt* entry_for(DWORD event) {
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        if (entry.event == event) {
            return &entry;
        }
    }
    return nullptr;
}

// The handler runs on a thread that Windows starts for the event, so the
// record is guarded by a lock rather than by blocking anything.
struct Record {
    Record() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    std::wstring temporary;
};

Record& record() {
    static Record the_record;
    return the_record;
}

BOOL WINAPI clean_up_and_end(DWORD event) {
    const HandledInterrupt* entry = entry_for(event);
    if (entry == nullptr) {
        return FALSE;
    }
    switch (on_interrupt(*entry, false, runs_in_session_0())) {
    case OnInterrupt::CleanUpAndEnd:
        break;
    case OnInterrupt::Ignored:
        return TRUE;
    case OnInterrupt::PassedOn:
    default:
        return FALSE;
    }
    Record& r = record();
    // Never left: once the tool and the file are gone nothing may start
    // another, and the process ends right below.
    EnterCriticalSection(&r.lock);
    if (r.job != nullptr) {
        TerminateJobObject(r.job, static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    } else if (r.process != nullptr) {
        TerminateProcess(r.process, static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
    if (!r.temporary.empty()) {
        DeleteFileW(r.temporary.c_str());
    }
    // Ended with the status the default handler's ExitProcess would give,
    // STATUS_CONTROL_C_EXIT, but by TerminateProcess: the main thread may
    // hold a lock of the C runtime (its input stream's, waiting at the y/n
    // question), and ExitProcess runs the DLLs' detach code, which may want
    // it. ExitProcess (Microsoft Learn): "If one of the terminated threads in
    // the process holds a lock and the DLL detach code in one of the loaded
    // DLLs attempts to acquire the same lock, then calling ExitProcess
    // results in a deadlock", so that "if you do not know the state of all
    // threads in your process, it is better to call TerminateProcess than
    // ExitProcess". Nothing is lost: the log is flushed line by line, and
    // the console's output at every message.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

}  // namespace

void handle_interrupts() {
    record();
    // Read before any event can ask for it.
    runs_in_session_0();
    SetConsoleCtrlHandler(clean_up_and_end, TRUE);
}

InterruptHold::InterruptHold() { EnterCriticalSection(&record().lock); }

InterruptHold::~InterruptHold() { LeaveCriticalSection(&record().lock); }

void record_running_tool(HANDLE job, HANDLE process) {
    record().job = job;
    record().process = process;
}

void forget_running_tool() {
    record().job = nullptr;
    record().process = nullptr;
}

void record_temporary_file(const std::wstring& path) { record().temporary = path; }

void forget_temporary_file() { record().temporary.clear(); }

namespace {

// The handler runs on a thread of its own that Windows starts for the event.
std::atomic<bool> interrupt_seen{false};

// The shield's last words, while a shield lives; the lock keeps a shield
// from going away while its last words are being said.
std::mutex last_words_lock;
LastWords* last_words = nullptr;
std::atomic<bool> last_words_said{false};

void say_last_words(const char* event, bool burn_ends_too) {
    const std::lock_guard<std::mutex> hold(last_words_lock);
    if (last_words != nullptr && *last_words && !last_words_said.exchange(true)) {
        (*last_words)(event, burn_ends_too);
    }
}

BOOL WINAPI note_interrupt(DWORD event) {
    const HandledInterrupt* entry = entry_for(event);
    if (entry == nullptr) {
        return FALSE;
    }
    const OnInterrupt action = on_interrupt(*entry, true, runs_in_session_0());
    switch (action) {
    case OnInterrupt::Ignored:
        return TRUE;
    case OnInterrupt::Noted:
        interrupt_seen = true;
        return TRUE;
    case OnInterrupt::NotedWithLastWords:
    case OnInterrupt::NotedEndingTheBurn:
        // Once this returns "the system terminates the process"
        // (HandlerRoutine), and Windows may end it before: the log is told
        // first, and until Windows ends corvan it goes on waiting for the
        // burn. Nothing here delays the close, logoff or shutdown.
        interrupt_seen = true;
        say_last_words(entry->name, action == OnInterrupt::NotedEndingTheBurn);
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

struct InterruptShield::Saved {
    LastWords last_words;
};

InterruptShield::InterruptShield(LastWords words)
    : saved_(std::make_unique<Saved>(Saved{std::move(words)})) {
    interrupt_seen = false;
    last_words_said = false;
    {
        const std::lock_guard<std::mutex> hold(last_words_lock);
        last_words = &saved_->last_words;
    }
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptShield::~InterruptShield() {
    SetConsoleCtrlHandler(note_interrupt, FALSE);
    const std::lock_guard<std::mutex> hold(last_words_lock);
    last_words = nullptr;
}

bool InterruptShield::interrupted() const { return interrupt_seen; }

}  // namespace platform
