#include "platform/tool_run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include "platform/child_process.h"
#include "platform/file_descriptor_posix.h"
#include "platform/interrupts.h"
#include "platform/tool_watcher_posix.h"

namespace platform {

namespace {

// How often a tool's end is looked for while its output is awaited, where
// the system gives no process descriptor to wait on.
constexpr long long LOOK_FOR_THE_END_MILLISECONDS = 50;

}  // namespace

struct OutputPipe::Impl {
    FileDescriptor read_end;
    pid_t pid = -1;
    // The process group a limited tool runs in, which it leads.
    pid_t group = -1;
    // The run's watcher, whose child a limited tool is; none for a tool
    // without a limit, or when there is no watcher to be had.
    ToolWatcher* watcher = nullptr;
    // Readable once the tool's own process has ended, where the system
    // offers one (process_descriptor); the watcher's word does it for a
    // watched tool.
    FileDescriptor process_ended;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> output_ended;
    // When the tool's own process was seen to have ended while what it
    // started still held its output.
    std::optional<Clock::time_point> tool_ended;
    bool closed = false;
    bool timed_out = false;
    bool stopped_at_limit = false;
    int status = START_FAILED;

    // The tool is not reaped yet, so its group cannot have been handed to
    // anyone else.
    void stop(bool at_limit) {
        timed_out = true;
        stopped_at_limit = at_limit;
        ::kill(-group, SIGKILL);
    }

    // The watcher's word is taken in once a wait for output saw it come, and
    // only then: a look costs a system call before every read.
    bool word_waiting = false;

    bool ended_now() {
        if (watcher == nullptr) {
            return has_ended(pid);
        }
        return std::exchange(word_waiting, false) && watcher->tool_ended(std::nullopt);
    }

    int ended_descriptor() const { return watcher != nullptr ? watcher->descriptor() : process_ended.get(); }

    // How long the next wait for output may last: to the limit, or, once the
    // tool's own process has ended, to the end of its linger. Stops the
    // tool and returns nothing when that moment has come.
    std::optional<Clock::time_point> wait_end();
};

std::optional<Clock::time_point> OutputPipe::Impl::wait_end() {
    const Clock::time_point now = Clock::now();
    if (now >= *deadline) {
        stop(true);
        return std::nullopt;
    }
    // A tool that has ended while what it started holds its output on:
    // what it left gets the linger, not the rest of the limit.
    if (!tool_ended && ended_now()) {
        tool_ended = now;
    }
    if (!tool_ended) {
        return deadline;
    }
    const Clock::time_point end = linger_end(*deadline, tool_ended);
    if (now >= end) {
        stop(end >= *deadline);
        return std::nullopt;
    }
    return end;
}

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputPipe::~OutputPipe() { close(); }

std::unique_ptr<OutputPipe> OutputPipe::open(const CommandWords& words, ErrorOutput errors,
                                             std::chrono::milliseconds limit, std::string* failure) {
    const std::optional<Clock::time_point> deadline = deadline_after(limit);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (failure != nullptr) {
            *failure = std::string("pipe: ") + std::strerror(errno);
        }
        return nullptr;
    }
    FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);

    ChildSetup setup;
    // The operator's answers on corvan's standard input are not the tool's.
    setup.null_input = true;
    setup.output = write_end.get();
    setup.errors_into_output = errors == ErrorOutput::MergedIntoOutput;
    setup.own_group = deadline.has_value();
    StartedChild started;
    ToolWatcher* watcher = nullptr;
    {
        // Started and recorded together: an interrupt in between would end
        // corvan and leave the tool running.
        const InterruptHold hold;
        // A limited tool is the watcher's child, so that from its first
        // moment nothing it starts can outlive corvan; without a watcher it
        // leads a group of its own all the same.
        watcher = deadline ? ToolWatcher::of_this_run() : nullptr;
        std::optional<ToolWatcher::Started> watched;
        if (watcher != nullptr) {
            watched = watcher->start(words, setup.output, setup.errors_into_output);
        }
        if (watched) {
            started.pid = watched->pid;
            started.failure = watched->failure;
        } else {
            watcher = nullptr;
            started = start_child(words, setup);
        }
        if (started.pid >= 0) {
            record_running_tool(started.pid, setup.own_group);
        }
    }
    if (started.pid < 0) {
        if (failure != nullptr) {
            *failure = started.failure;
        }
        return nullptr;
    }
    write_end.reset();

    auto impl = std::make_unique<Impl>();
    impl->read_end = std::move(read_end);
    impl->pid = started.pid;
    impl->group = started.pid;
    impl->watcher = started.pid >= 0 ? watcher : nullptr;
    impl->deadline = deadline;
    if (deadline && impl->watcher == nullptr) {
        impl->process_ended = FileDescriptor(process_descriptor(started.pid));
    }
    return std::unique_ptr<OutputPipe>(new OutputPipe(std::move(impl)));
}

std::size_t OutputPipe::read_some(char* buffer, std::size_t capacity) {
    if (impl_->closed || impl_->timed_out) {
        return 0;
    }
    for (;;) {
        if (impl_->deadline) {
            // Looked at before every read, not only when the pipe is empty:
            // a tool that floods its output must be stopped on time too.
            const std::optional<Clock::time_point> end = impl_->wait_end();
            if (!end) {
                return 0;
            }
            // Woken by the output, or by the tool's own end; without a
            // process descriptor the end is looked for now and then.
            const bool watch_end = !impl_->tool_ended;
            const bool by_descriptor = watch_end && impl_->ended_descriptor() >= 0;
            pollfd entries[2] = {{impl_->read_end.get(), POLLIN, 0}, {impl_->ended_descriptor(), POLLIN, 0}};
            const long long longest = watch_end && !by_descriptor ? LOOK_FOR_THE_END_MILLISECONDS : INT_MAX;
            const int ready =
                ::poll(entries, by_descriptor ? 2 : 1, static_cast<int>(milliseconds_until(*end, longest)));
            if (ready < 0 && errno != EINTR) {
                return 0;
            }
            if (ready > 0 && by_descriptor && entries[1].revents != 0) {
                impl_->word_waiting = true;
            }
            if (ready <= 0 || entries[0].revents == 0) {
                continue;
            }
        }
        const ssize_t got = ::read(impl_->read_end.get(), buffer, capacity);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            if (!impl_->output_ended) {
                impl_->output_ended = Clock::now();
            }
            return 0;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

int OutputPipe::close() {
    if (!impl_->closed) {
        impl_->closed = true;
        impl_->read_end.reset();
        if (impl_->deadline && !impl_->timed_out) {
            Impl& tool = *impl_;
            let_linger(
                *tool.deadline, tool.output_ended,
                [&tool](Clock::time_point moment) {
                    return tool.watcher != nullptr ? tool.watcher->tool_ended(moment)
                                                   : wait_until_ended(tool.pid, moment);
                },
                [&tool](bool at_limit) { tool.stop(at_limit); });
        } else if (!impl_->deadline) {
            wait_until_ended(impl_->pid, std::nullopt);
        }
        {
            // Forgotten before it is reaped, while its process id is still
            // its own.
            const InterruptHold hold;
            forget_running_tool();
        }
        // What a limited tool left behind ends with it, before it is
        // reaped: the watcher ends its whole tree; without one its group.
        if (impl_->watcher != nullptr) {
            impl_->status = impl_->watcher->release();
        } else {
            if (impl_->deadline) {
                ::kill(-impl_->group, SIGKILL);
            }
            impl_->status = wait_for(impl_->pid);
        }
        if (impl_->timed_out) {
            impl_->status = STOPPED_STATUS;
        }
    }
    return impl_->status;
}

bool OutputPipe::timed_out() const { return impl_->timed_out; }

bool OutputPipe::stopped_at_limit() const { return impl_->stopped_at_limit; }

const std::string& OutputPipe::outside_its_job() const {
    static const std::string none;
    return none;
}

}  // namespace platform
