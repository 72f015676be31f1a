#include "platform/burn.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/file_descriptor_posix.h"
#include "platform/interrupts.h"
#include "platform/output_tail.h"

namespace platform {

namespace {

// Reads a kept burn's output into `kept` until the burn has ended, and
// returns its status. Reading stops at the end of the output or, when a
// process the burn left behind holds the pipe open, once the burn itself has
// ended and what was already written is read.
int keep_output_until_ended(pid_t pid, int read_end, std::string& kept) {
    const FileDescriptor ended(process_descriptor(pid));
    char buffer[4096];
    for (;;) {
        pollfd entries[2] = {{read_end, POLLIN, 0}, {ended.get(), POLLIN, 0}};
        // Without a process descriptor the burn's end is looked for now and
        // then; the output's end usually comes first anyway.
        const int ready = ::poll(entries, ended.get() >= 0 ? 2 : 1, ended.get() >= 0 ? -1 : 50);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && entries[0].revents != 0) {
            const ssize_t got = ::read(read_end, buffer, sizeof buffer);
            if (got > 0) {
                keep_last_bytes(kept, std::string_view(buffer, static_cast<std::size_t>(got)), BURN_OUTPUT_KEPT_BYTES);
                continue;
            }
            if (got == 0 || errno != EINTR) {
                break;  // the end of the output
            }
            continue;
        }
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            continue;
        }
        if (got < 0) {
            return START_FAILED;
        }
        // Ended with its output still open elsewhere: what is in the pipe
        // now is the last of it.
        ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
        ssize_t more = 0;
        while ((more = ::read(read_end, buffer, sizeof buffer)) > 0) {
            keep_last_bytes(kept, std::string_view(buffer, static_cast<std::size_t>(more)), BURN_OUTPUT_KEPT_BYTES);
        }
        return decode(status);
    }
    return wait_for(pid);
}

// Starts the burn; fills in why when it does not start.
pid_t start_burn(const CommandWords& words, ChildSetup& setup, const BurnGuard& guard, BurnResult& result) {
    // The burn keeps the run lock: an flock belongs to the open file
    // description, which the burn's inherited descriptor shares, so the lock
    // holds until both corvan and the burn have closed it.
    if (guard.held()) {
        setup.handed_on.push_back(static_cast<int>(guard.native()));
    }
    setup.own_group = true;
    setup.burn = true;
    const StartedChild started = start_child(words, setup);
    if (started.hand_on_failed) {
        result.guard_not_handed_on = started.failure;
    }
    return started.pid;
}

}  // namespace

// No signal ends a POSIX process whatever its handler does: there are no
// notices to give.
BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard, const BurnNotices&) {
    // The child writes straight to the descriptors; what we buffered comes
    // first.
    std::fflush(stdout);
    const InterruptShield shield;
    BurnResult result;
    ChildSetup setup;
    if (output == BurnOutput::Console) {
        setup.null_input = false;
        setup.errors_into_output = true;
        const pid_t pid = start_burn(words, setup, guard, result);
        result.status = pid < 0 ? START_FAILED : wait_for(pid);
        result.interrupted = shield.interrupted();
        return result;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    const FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);
    setup.null_input = true;
    setup.output = write_end.get();
    setup.errors_into_output = true;
    const pid_t pid = start_burn(words, setup, guard, result);
    if (pid < 0) {
        return result;
    }
    // The child has its own copies now; ours would keep the end of the
    // output from ever arriving.
    write_end.reset();
    result.status = keep_output_until_ended(pid, read_end.get(), result.output);
    result.interrupted = shield.interrupted();
    return result;
}

}  // namespace platform
