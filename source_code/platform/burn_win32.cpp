#include "platform/burn.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/child_process.h"
#include "platform/interrupts.h"
#include "platform/output_tail.h"
#include "platform/unique_handle_win32.h"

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
DWORD burn_creation_flags() { return NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW; }

// Starts the burn with the run lock's burn event among the handles it
// inherits, handed on by CreateProcess itself: the burn never runs without
// it, and no other handle of corvan's but its standard ones reaches it. A
// burn that cannot be given it is not started.
std::optional<Child> start_burn(const CommandWords& words, ChildSetup setup, const BurnGuard& guard,
                                const BurnNotices& notices, BurnResult& result) {
    setup.flags = burn_creation_flags();
    // The burn's copy of the event: inheritable, and ours only for as long
    // as the start takes.
    UniqueHandle guard_copy;
    if (guard.held()) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(guard.native()), GetCurrentProcess(), &copy,
                             0, TRUE, DUPLICATE_SAME_ACCESS)) {
            result.guard_not_handed_on = "DuplicateHandle: " + error_text(GetLastError());
            return std::nullopt;
        }
        guard_copy = UniqueHandle(copy);
        setup.inherited.push_back(copy);
    }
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
            if (guard.held() && started.hand_on_failed) {
                result.guard_not_handed_on = started.failure;
            }
            return std::nullopt;
        }
    }
    if (!started.child) {
        started = start_child(words, setup);
    }
    if (!started.child) {
        if (guard.held() && started.hand_on_failed) {
            result.guard_not_handed_on = started.failure;
        }
        return std::nullopt;
    }
    // Breakaway can stop short: the child "breaks away from the immediate
    // job object and from each job in the parent job chain, moving up the
    // hierarchy until it reaches a job that does not permit breakaway"
    // (Nested Jobs, Microsoft Learn). So the burn itself is asked. It is
    // not created suspended, so this comes after it has started to run:
    // the line tells the operator, it cannot hold the burn back.
    if (in_a_job(started.child->process.get()) && notices.stays_in_callers_job) {
        notices.stays_in_callers_job();
    }
    return std::move(*started.child);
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

// How long the relay waits for the burn's end between looks at the pipe
// while the burn prints nothing.
constexpr DWORD QUIET_WAIT_MILLISECONDS = 20;

// Passes the burn's output on as it comes until the burn has ended. ReadFile
// on an anonymous pipe cannot wait for the process too, so the pipe is only
// read when PeekNamedPipe says bytes are there; otherwise the wait is on the
// process. Once the burn has ended, what is in the pipe is the last of it,
// even if a process it left behind still holds the pipe.
void relay_until_ended(HANDLE process, HANDLE read_end, BurnOutput output, std::string& kept) {
    char buffer[4096];
    bool ended = false;
    for (;;) {
        DWORD available = 0;
        // Fails with ERROR_BROKEN_PIPE once the pipe is empty and every
        // writer has closed it.
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
            return;
        }
        if (available == 0) {
            if (ended) {
                return;
            }
            ended = WaitForSingleObject(process, QUIET_WAIT_MILLISECONDS) != WAIT_TIMEOUT;
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr)) {
            return;
        }
        deliver(buffer, got, output, kept);
    }
}

// Tells the caller the burn has ended, still shielded, and hands the result
// back with every interrupt seen until then.
BurnResult finish(BurnResult& result, const InterruptShield& shield, const BurnNotices& notices) {
    result.interrupted = shield.interrupted();
    if (notices.ended) {
        notices.ended(result);
    }
    result.interrupted = shield.interrupted();
    return result;
}

}  // namespace

BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard,
                    const BurnNotices& notices, const std::string&) {
    // The relay writes straight to the handle; what we buffered comes first.
    std::fflush(stdout);
    const InterruptShield shield(notices.last_words);
    BurnResult result;
    std::string failure;
    std::optional<ChildOutputPipe> pipe = child_output_pipe(failure);
    if (!pipe) {
        return finish(result, shield, notices);
    }
    UniqueHandle read_end = std::move(pipe->read_end);
    UniqueHandle write_end = std::move(pipe->write_end);
    const bool kept = output == BurnOutput::Kept;
    UniqueHandle null_input;
    if (kept) {
        null_input = null_device();
        if (null_input.get() == nullptr) {
            return finish(result, shield, notices);
        }
    }
    ChildSetup setup;
    setup.input = kept ? null_input.get() : GetStdHandle(STD_INPUT_HANDLE);
    setup.output = write_end.get();
    setup.error = write_end.get();
    setup.hidden_window = kept;
    std::optional<Child> child = start_burn(words, setup, guard, notices, result);
    if (!child) {
        return finish(result, shield, notices);
    }
    // The child has its own copies now; ours would keep the end of the
    // output from ever arriving.
    write_end.reset();
    null_input.reset();
    relay_until_ended(child->process.get(), read_end.get(), output, result.output);
    result.status = wait_for(child->process.get());
    return finish(result, shield, notices);
}

}  // namespace platform
