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
#include "platform/session_win32.h"
#include "platform/unique_handle_win32.h"
#include "platform/wide_text_win32.h"

#include <sddl.h>

namespace platform {

namespace {

// Whether `process` runs inside a job object, whose end would end it.
bool in_a_job(HANDLE process) {
    BOOL in_job = FALSE;
    return IsProcessInJob(process, nullptr, &in_job) && in_job;
}

// The creation flags of a burn. CREATE_NO_WINDOW gives it a console of its
// own that has no window: no one can close it or type Ctrl-C into it, and
// the events of corvan's console reach only the programs attached to that
// console. (With DETACHED_PROCESS it would have no console at all, and a
// console program it started in turn would open a window of its own, which
// the operator could close.) CREATE_NEW_PROCESS_GROUP keeps it out of any
// group-wide GenerateConsoleCtrlEvent aimed at corvan. It is never created
// suspended: it runs from the start with everything it is given.
//
// In session 0 no one sees a window, and a console would only bring the
// burn the logoff events of every user (session_win32.h): there the burn
// has no console at all (Process Creation Flags, Microsoft Learn:
// DETACHED_PROCESS, "for console processes, the new process does not
// inherit its parent's console"; CREATE_NO_WINDOW "is ignored if ... it is
// used with either CREATE_NEW_CONSOLE or DETACHED_PROCESS").
DWORD burn_creation_flags() {
    DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
    if (runs_in_session_0()) {
        flags |= DETACHED_PROCESS;
    }
    return flags;
}

// Puts a handle to the run lock's burn event into the burn's own handle
// table. It is not inheritable: it goes to the burn alone, not to a
// console host started for it, which an inherited handle reaches too (under
// wine the host made for a CREATE_NO_WINDOW burn gets the handles handed on
// and outlives the burn for a moment, in which every new run would find the
// lock held), and the burn's end closes it. DuplicateHandle: the process
// handle CreateProcess returns has PROCESS_DUP_HANDLE. Returns why it could
// not, or nothing.
std::optional<std::string> hand_on_burn_guard(HANDLE burn, const BurnGuard& guard) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(guard.native()), burn, &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return "DuplicateHandle: " + error_text(GetLastError());
    }
    return std::nullopt;
}

// Starts the burn, which inherits its standard handles and nothing else of
// corvan's, then hands it the run lock's burn event. A burn that cannot be
// given the event is ended at once and reported not started.
std::optional<Child> start_burn(const CommandWords& words, ChildSetup setup, const BurnGuard& guard,
                                const BurnNotices& notices, BurnResult& result) {
    setup.flags = burn_creation_flags();
    // A job lets its processes' children out when it has
    // JOB_OBJECT_LIMIT_BREAKAWAY_OK and they are started with
    // CREATE_BREAKAWAY_FROM_JOB; when it (or a job it is nested in) does not,
    // CreateProcess refuses that flag with ERROR_ACCESS_DENIED.
    StartedChild started;
    if (in_a_job(GetCurrentProcess())) {
        ChildSetup breaking_away = setup;
        breaking_away.flags |= CREATE_BREAKAWAY_FROM_JOB;
        started = start_child(words, breaking_away);
        if (!started.child && started.error != ERROR_ACCESS_DENIED) {
            return std::nullopt;
        }
    }
    if (!started.child) {
        started = start_child(words, setup);
    }
    if (!started.child) {
        return std::nullopt;
    }
    Child child = std::move(*started.child);
    if (guard.held()) {
        if (std::optional<std::string> failure = hand_on_burn_guard(child.process.get(), guard)) {
            TerminateProcess(child.process.get(), static_cast<UINT>(START_FAILED));
            WaitForSingleObject(child.process.get(), INFINITE);
            result.guard_not_handed_on = std::move(*failure);
            return std::nullopt;
        }
    }
    // Breakaway can stop short: the child "breaks away from the immediate
    // job object and from each job in the parent job chain, moving up the
    // hierarchy until it reaches a job that does not permit breakaway"
    // (Nested Jobs, Microsoft Learn). So the burn itself is asked. It is
    // not created suspended, so this comes after it has started to run:
    // the line tells the operator, it cannot hold the burn back.
    if (in_a_job(child.process.get()) && notices.stays_in_callers_job) {
        notices.stays_in_callers_job();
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
// process. Once the burn has ended, what is in the file is the last of it,
// even if a process it left behind still writes to it.
void relay_until_ended(HANDLE process, HANDLE output_file, BurnOutput output, std::string& kept) {
    char buffer[4096];
    bool ended = false;
    for (;;) {
        DWORD got = 0;
        // At the end of the file ReadFile succeeds with nothing read.
        if (ReadFile(output_file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            deliver(buffer, got, output, kept);
            continue;
        }
        if (ended) {
            return;
        }
        ended = WaitForSingleObject(process, QUIET_WAIT_MILLISECONDS) != WAIT_TIMEOUT;
    }
}

// The output file's making: with a DACL that grants the account corvan runs
// as alone full access, with no entry inherited from the folder ("P"), and
// inheritable, for the burn; corvan reads it through a second handle, and
// removes it through either. CREATE_NEW fails on any existing name, a link
// included.
NewFile create_output_file(const std::string& path, UniqueHandle& made) {
    made.reset();
    const std::wstring account = own_account_sid();
    if (account.empty()) {
        return NewFile::failed;
    }
    const std::wstring sddl = L"D:P(A;;FA;;;" + account + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return NewFile::failed;
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(utf8_to_wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, &sa, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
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
    const std::optional<std::string> made = make_burn_output_file(
        output_file, [&write_end](const std::string& name) { return create_output_file(name, write_end); },
        [](const std::string& name) { return DeleteFileW(utf8_to_wide(name).c_str()) != 0; });
    if (!made) {
        return end_burn(result, shield, notices);
    }
    const std::wstring path = utf8_to_wide(*made);
    UniqueHandle read_end(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!read_end.valid()) {
        write_end.reset();
        DeleteFileW(path.c_str());
        return end_burn(result, shield, notices);
    }
    const bool kept = output == BurnOutput::Kept;
    UniqueHandle null_input;
    if (kept) {
        null_input = null_device();
        if (null_input.get() == nullptr) {
            write_end.reset();
            DeleteFileW(path.c_str());
            return end_burn(result, shield, notices);
        }
    }
    ChildSetup setup;
    setup.input = kept ? null_input.get() : GetStdHandle(STD_INPUT_HANDLE);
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
