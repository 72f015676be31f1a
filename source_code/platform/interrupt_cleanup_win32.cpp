#include "platform/interrupt_cleanup.h"

namespace platform {

namespace {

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
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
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
    // What the default handler would do next: "the default handler calls
    // ExitProcess" (HandlerRoutine callback function, Microsoft Learn), with
    // STATUS_CONTROL_C_EXIT as the status of a console program ended by an
    // interrupt.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

void clean_up_on_interrupt() {
    record();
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

}  // namespace platform
