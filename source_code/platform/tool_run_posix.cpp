#include "platform/tool_run.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/file_descriptor_posix.h"
#include "platform/interrupts.h"

namespace platform {

struct OutputPipe::Impl {
    FileDescriptor read_end;
    pid_t pid = -1;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> output_ended;
    bool closed = false;
    bool timed_out = false;
    bool stopped_at_limit = false;
    int status = START_FAILED;

    // The tool leads its own process group, and it is not reaped yet, so the
    // group cannot have been handed to anyone else.
    void stop(bool at_limit) {
        timed_out = true;
        stopped_at_limit = at_limit;
        ::kill(-pid, SIGKILL);
    }
};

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
    {
        // Started and recorded together: an interrupt in between would end
        // corvan and leave the tool running.
        const InterruptHold hold;
        started = start_child(words, setup);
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
    impl->deadline = deadline;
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
            if (Clock::now() >= *impl_->deadline) {
                impl_->stop(true);
                return 0;
            }
            pollfd entry{impl_->read_end.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(milliseconds_until(*impl_->deadline, INT_MAX)));
            if (ready < 0 && errno != EINTR) {
                return 0;
            }
            if (ready <= 0) {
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
            const Clock::time_point end = linger_end(*impl_->deadline, impl_->output_ended);
            if (!wait_until_ended(impl_->pid, end)) {
                impl_->stop(end >= *impl_->deadline);
            }
        } else if (!impl_->deadline) {
            wait_until_ended(impl_->pid, std::nullopt);
        }
        {
            // Forgotten before it is reaped, while its process id is still
            // its own.
            const InterruptHold hold;
            forget_running_tool();
        }
        impl_->status = wait_for(impl_->pid);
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
