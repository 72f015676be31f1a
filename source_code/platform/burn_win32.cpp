#include "platform/burn.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/account_win32.h"
#include "platform/burn_end.h"
#include "platform/burn_output.h"
#include "platform/child_process.h"
#include "platform/interrupts.h"
#include "platform/output_tail.h"
#include "platform/path_win32.h"
#include "platform/session_win32.h"
#include "platform/unique_handle_win32.h"
#include "platform/wide_text_win32.h"

#include <sddl.h>

namespace platform {

namespace {

// The creation flags of a burn. CREATE_NO_WINDOW gives it a console of its
// own that has no window: no one can close it or type Ctrl-C into it, and
// the events of corvan's console reach only the programs attached to that
// console. (With DETACHED_PROCESS it would have no console at all, and a
// console program it started in turn would open a window of its own, which
// the operator could close.) CREATE_NEW_PROCESS_GROUP keeps it out of any
// group-wide GenerateConsoleCtrlEvent aimed at corvan. CREATE_SUSPENDED:
// "the primary thread of the new process is created in a suspended state,
// and does not run until the ResumeThread function is called" (Process
// Creation Flags, Microsoft Learn), so the burn holds the run lock's guard
// before it runs an instruction.
//
// In session 0 no one sees a window, and a console would only bring the
// burn the logoff events of every user (session_win32.h): there the burn
// has no console at all (Process Creation Flags: DETACHED_PROCESS, "for
// console processes, the new process does not inherit its parent's
// console"; CREATE_NO_WINDOW "is ignored if ... it is used with either
// CREATE_NEW_CONSOLE or DETACHED_PROCESS").
DWORD burn_creation_flags() {
    DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (runs_in_session_0()) {
        flags |= DETACHED_PROCESS;
    }
    return flags;
}

// Puts a handle to the run lock's burn event into the burn's own handle
// table, with SYNCHRONIZE alone: holding it is all the burn does with it.
// It is not inheritable: it goes to the burn alone, not to a console host
// started for it, which an inherited handle reaches too (under wine the
// host made for a CREATE_NO_WINDOW burn gets the handles handed on and
// outlives the burn for a moment, in which every new run would find the
// lock held), and the burn's end closes it. DuplicateHandle: the process
// handle CreateProcess returns has PROCESS_DUP_HANDLE; the rights asked for
// "must be a subset of" the source handle's (DuplicateHandle, Microsoft
// Learn). Returns why it could not, or nothing.
std::optional<std::string> hand_on_burn_guard(HANDLE burn, const BurnGuard& guard) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(guard.native()), burn, &copy, SYNCHRONIZE,
                         FALSE, 0)) {
        return "DuplicateHandle: " + error_text(GetLastError());
    }
    return std::nullopt;
}

// Ends a burn that has not run: "not started" is then the whole truth.
void end_unstarted(const Child& child) {
    TerminateProcess(child.process.get(), static_cast<UINT>(START_FAILED));
    WaitForSingleObject(child.process.get(), INFINITE);
}

// Makes the burn suspended; breaks away from corvan's job where the job
// allows it. A job lets its processes' children out when it has
// JOB_OBJECT_LIMIT_BREAKAWAY_OK and they are started with
// CREATE_BREAKAWAY_FROM_JOB; when it (or a job it is nested in) does not,
// CreateProcess refuses that flag with ERROR_ACCESS_DENIED.
StartedChild make_burn(const CommandWords& words, ChildSetup setup) {
    setup.flags = burn_creation_flags();
    BOOL in_job = FALSE;
    if (IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job) {
        ChildSetup breaking_away = setup;
        breaking_away.flags |= CREATE_BREAKAWAY_FROM_JOB;
        StartedChild started = start_child(words, breaking_away);
        if (started.child || started.error != ERROR_ACCESS_DENIED) {
            return started;
        }
    }
    return start_child(words, setup);
}

// Starts the burn, in this order: made suspended (it inherits its standard
// handles and nothing else of corvan's), handed the run lock's burn event,
// asked whether it stays in corvan's job, its process id told, resumed.
// Whatever fails before the resume ends a process that never ran, and the
// burn is reported not started with the reason. A corvan ended after the
// hand-on leaves a suspended tool that holds the lock: the next runs are
// refused until it is ended, and the log named it.
std::optional<Child> start_burn(const CommandWords& words, const ChildSetup& setup, const BurnGuard& guard,
                                const BurnNotices& notices, BurnResult& result) {
    StartedChild started = make_burn(words, setup);
    if (!started.child) {
        result.not_started = "the flash tool could not be started (" + started.failure + ")";
        return std::nullopt;
    }
    Child child = std::move(*started.child);
    const unsigned long process_id = GetProcessId(child.process.get());
    if (notices.start_step) {
        notices.start_step(BurnStart::Made, process_id);
    }
    if (guard.held()) {
        if (std::optional<std::string> failure = hand_on_burn_guard(child.process.get(), guard)) {
            end_unstarted(child);
            result.guard_not_handed_on = std::move(*failure);
            return std::nullopt;
        }
    }
    // Breakaway can stop short: the child "breaks away from the immediate
    // job object and from each job in the parent job chain, moving up the
    // hierarchy until it reaches a job that does not permit breakaway"
    // (Nested Jobs, Microsoft Learn). So the burn itself is asked, while it
    // has not run yet: the line comes before the burn starts.
    BOOL in_job = FALSE;
    if (IsProcessInJob(child.process.get(), nullptr, &in_job) && in_job && notices.stays_in_callers_job) {
        notices.stays_in_callers_job();
    }
    if (guard.held() && notices.start_step) {
        notices.start_step(BurnStart::Guarded, process_id);
    }
    // ResumeThread returns the earlier suspend count, (DWORD)-1 on failure
    // (ResumeThread, Microsoft Learn).
    if (ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        end_unstarted(child);
        result.not_started = "the flash tool could not be resumed (ResumeThread: " + error_text(error) + ")";
        return std::nullopt;
    }
    if (notices.start_step) {
        notices.start_step(BurnStart::Running, process_id);
    }
    return child;
}

// Hands the bytes on: to corvan's standard output, or into `kept`. A
// console that is gone or full loses them; the burn goes on regardless.
void deliver(const char* bytes, DWORD count, BurnOutput output, std::string& kept) {
    if (output == BurnOutput::Kept) {
        keep_last_bytes(kept, std::string_view(bytes, count), BURN_OUTPUT_KEPT_BYTES);
        return;
    }
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    while (count > 0) {
        DWORD written = 0;
        if (console == nullptr || console == INVALID_HANDLE_VALUE ||
            !WriteFile(console, bytes, count, &written, nullptr) || written == 0) {
            return;
        }
        bytes += written;
        count -= written;
    }
}

// How long the relay waits for the burn's end between looks at its output
// file while the burn prints nothing.
constexpr DWORD QUIET_WAIT_MILLISECONDS = 20;

// Passes the burn's output on as it comes until the burn has ended: what
// was added to the file since the last look, then a short wait on the
// process. Once the burn has ended, what the file holds at that moment is
// the last of it: read to there, and no further, so that a process the
// burn left behind that keeps writing cannot hold corvan, and the lock.
void relay_until_ended(HANDLE process, HANDLE output_file, BurnOutput output, std::string& kept) {
    char buffer[4096];
    std::optional<LONGLONG> left_at_the_end;
    for (;;) {
        DWORD wanted = sizeof buffer;
        if (left_at_the_end) {
            if (*left_at_the_end <= 0) {
                return;
            }
            wanted = static_cast<DWORD>(std::min<LONGLONG>(*left_at_the_end, sizeof buffer));
        }
        DWORD got = 0;
        // At the end of the file ReadFile succeeds with nothing read.
        if (ReadFile(output_file, buffer, wanted, &got, nullptr) && got > 0) {
            deliver(buffer, got, output, kept);
            if (left_at_the_end) {
                *left_at_the_end -= got;
            }
            continue;
        }
        if (left_at_the_end) {
            return;
        }
        if (WaitForSingleObject(process, QUIET_WAIT_MILLISECONDS) != WAIT_TIMEOUT) {
            LARGE_INTEGER size{};
            LARGE_INTEGER position{};
            const LARGE_INTEGER here{};
            left_at_the_end = GetFileSizeEx(output_file, &size) &&
                                      SetFilePointerEx(output_file, here, &position, FILE_CURRENT)
                                  ? size.QuadPart - position.QuadPart
                                  : 0;
        }
    }
}

// The output file's making: with a DACL that grants the account corvan runs
// as alone full access, with no entry inherited from the folder ("P"), and
// inheritable, for the burn; corvan reads it through a second handle, and
// removes it through either. CREATE_NEW fails on any existing name, a link
// included. A failure leaves GetLastError's code in `error`.
NewFile create_output_file(const std::string& path, UniqueHandle& made, DWORD& error) {
    made.reset();
    const std::wstring account = own_account_sid();
    if (account.empty()) {
        error = GetLastError();
        return NewFile::failed;
    }
    const std::wstring sddl = L"D:P(A;;FA;;;" + account + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        error = GetLastError();
        return NewFile::failed;
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // GENERIC_WRITE and FILE_READ_ATTRIBUTES: the tool may flush its output
    // ("the handle must have the GENERIC_WRITE access right",
    // FlushFileBuffers, Microsoft Learn) and ask what it writes to, as it may
    // of a pipe or a console.
    HANDLE file = CreateFileW(path_for_windows(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, share, &sa, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    error = GetLastError();
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        return error == ERROR_FILE_EXISTS ? NewFile::exists : NewFile::failed;
    }
    made = UniqueHandle(file);
    return NewFile::made;
}

}  // namespace

BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard,
                    const BurnNotices& notices, const std::string&, const std::string& output_file) {
    // The relay writes straight to the handle; what we buffered comes first.
    std::fflush(stdout);
    const InterruptShield shield(notices.last_words);
    BurnResult result;
    UniqueHandle write_end;
    DWORD error = 0;
    const std::optional<std::string> made = make_burn_output_file(
        output_file,
        [&write_end, &error](const std::string& name) { return create_output_file(name, write_end, error); },
        [](const std::string& name) { return DeleteFileW(path_for_windows(name).c_str()) != 0; });
    if (!made) {
        result.not_started = "its output file could not be made (" + error_text(error) + ")";
        return end_burn(result, shield, notices);
    }
    const std::wstring path = path_for_windows(*made);
    UniqueHandle read_end(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!read_end.valid()) {
        result.not_started = "its output file could not be read (CreateFile: " + error_text(GetLastError()) + ")";
        write_end.reset();
        DeleteFileW(path.c_str());
        return end_burn(result, shield, notices);
    }
    // No burn reads a console: the tool runs with -y, and an interactive
    // burn would get corvan's console input while attached to a windowless
    // console of its own, where a question -y does not cover would wait
    // for good, holding the lock.
    UniqueHandle null_input = null_device();
    if (null_input.get() == nullptr) {
        result.not_started = "the null device could not be opened (CreateFile: " + error_text(GetLastError()) + ")";
        write_end.reset();
        DeleteFileW(path.c_str());
        return end_burn(result, shield, notices);
    }
    const bool kept = output == BurnOutput::Kept;
    ChildSetup setup;
    setup.input = null_input.get();
    setup.output = write_end.get();
    setup.error = write_end.get();
    setup.hidden_window = kept;
    std::optional<Child> child = start_burn(words, setup, guard, notices, result);
    write_end.reset();
    null_input.reset();
    if (child) {
        relay_until_ended(child->process.get(), read_end.get(), output, result.output);
        result.status = wait_for(child->process.get());
    }
    end_burn(result, shield, notices);
    // Its entry is logged: the file has done its part. Removed once the
    // last handle to it is closed, should a process the burn left behind
    // still hold one.
    read_end.reset();
    DeleteFileW(path.c_str());
    return result;
}

}  // namespace platform
