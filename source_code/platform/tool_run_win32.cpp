#include "platform/tool_run.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "platform/child_process.h"
#include "platform/interrupts.h"

namespace platform {

namespace {

// A job object whose processes all end when it is terminated or when its
// last handle closes (so a tool cannot outlive corvan's end either). Null,
// and why in `failure`, when it cannot be made.
UniqueHandle kill_on_close_job(std::string& failure) {
    UniqueHandle job(CreateJobObjectA(nullptr, nullptr));
    if (job.get() == nullptr) {
        failure = "CreateJobObject: " + error_text(GetLastError());
        return job;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof(limits));
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        failure = "SetInformationJobObject: " + error_text(GetLastError());
        job.reset();
    }
    return job;
}

}  // namespace

// A limited tool is watched by a thread of its own: ReadFile on an anonymous
// pipe cannot time out, but it returns as soon as every process holding the
// write end is gone, which terminating the job brings about.
struct OutputPipe::Impl {
    UniqueHandle read_end;
    Child child;
    UniqueHandle job;
    // Why a limited tool is in no job of its own; empty when it is.
    std::string outside_its_job;
    bool closed = false;
    int status = START_FAILED;

    // Set by the reading thread when ReadFile reports the end.
    std::optional<Clock::time_point> output_ended;

    // Limited tools only.
    std::optional<Clock::time_point> deadline;
    UniqueHandle watch_over;  // event: set when close() no longer needs the watch
    std::thread watch;
    // RUNNING until either the tool is seen to end (ENDED) or it is stopped
    // (STOPPED); whichever comes first holds.
    enum State { RUNNING, ENDED, STOPPED };
    std::atomic<int> state{RUNNING};
    // Whether the stop came at the limit itself; read once the watch is over.
    std::atomic<bool> at_limit{false};

    void stop(bool limit_reached) {
        int expected = RUNNING;
        if (!state.compare_exchange_strong(expected, STOPPED)) {
            return;
        }
        at_limit = limit_reached;
        // A tool that could not be put in the job is at least ended itself.
        if (job.get() == nullptr || !TerminateJobObject(job.get(), static_cast<UINT>(STOPPED_STATUS))) {
            TerminateProcess(child.process.get(), static_cast<UINT>(STOPPED_STATUS));
        }
    }

    void end_watch() {
        if (watch.joinable()) {
            SetEvent(watch_over.get());
            watch.join();
        }
    }
};

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputPipe::~OutputPipe() { close(); }

std::unique_ptr<OutputPipe> OutputPipe::open(const CommandWords& words, ErrorOutput errors,
                                             std::chrono::milliseconds limit, std::string* failure) {
    std::string why;
    const auto fail = [&](std::string text) {
        if (failure != nullptr) {
            *failure = std::move(text);
        }
        return nullptr;
    };
    const std::optional<Clock::time_point> deadline = deadline_after(limit);
    std::optional<ChildOutputPipe> pipe = child_output_pipe(why);
    if (!pipe) {
        return fail(why);
    }
    UniqueHandle read_end = std::move(pipe->read_end);
    UniqueHandle write_end = std::move(pipe->write_end);

    auto impl = std::make_unique<Impl>();
    if (deadline) {
        impl->job = kill_on_close_job(impl->outside_its_job);
        impl->watch_over = UniqueHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (impl->watch_over.get() == nullptr) {
            return fail("CreateEvent: " + error_text(GetLastError()));
        }
    }
    // The operator's answers on corvan's standard input are not the tool's.
    UniqueHandle no_input = null_device();
    if (no_input.get() == nullptr) {
        return fail("NUL: " + error_text(GetLastError()));
    }
    ChildSetup setup;
    setup.input = no_input.get();
    setup.output = write_end.get();
    setup.error = errors == ErrorOutput::MergedIntoOutput ? write_end.get() : GetStdHandle(STD_ERROR_HANDLE);
    // A limited tool starts suspended, so that it cannot start anything
    // outside the job before it is in it.
    setup.flags = deadline ? CREATE_SUSPENDED : 0;
    // Started, put in its job and recorded together: an interrupt in
    // between would end corvan and leave the tool running.
    {
        const InterruptHold hold;
        StartedChild started = start_child(words, setup);
        if (!started.child) {
            return fail(started.failure);
        }
        impl->child = std::move(*started.child);
        if (deadline && impl->job.get() != nullptr &&
            !AssignProcessToJobObject(impl->job.get(), impl->child.process.get())) {
            impl->outside_its_job = "AssignProcessToJobObject: " + error_text(GetLastError());
            impl->job.reset();
        }
        record_running_tool(impl->job.get(), impl->child.process.get());
    }
    // The child has its own copies now; ours would keep the end of the output
    // from ever arriving.
    write_end.reset();
    no_input.reset();
    impl->read_end = std::move(read_end);

    if (deadline) {
        ResumeThread(impl->child.thread.get());
        impl->deadline = deadline;
        Impl* watched = impl.get();
        impl->watch = std::thread([watched] {
            if (!wait_until(watched->watch_over.get(), *watched->deadline)) {
                watched->stop(true);
            }
        });
    }
    return std::unique_ptr<OutputPipe>(new OutputPipe(std::move(impl)));
}

std::size_t OutputPipe::read_some(char* buffer, std::size_t capacity) {
    if (impl_->closed || impl_->state == Impl::STOPPED || capacity == 0) {
        return 0;
    }
    const DWORD wanted = capacity < MAXDWORD ? static_cast<DWORD>(capacity) : MAXDWORD;
    for (;;) {
        // The watch stops the tool at its limit; this keeps a tool that
        // floods its output from being read on past it meanwhile.
        if (impl_->deadline && Clock::now() >= *impl_->deadline) {
            impl_->stop(true);
            return 0;
        }
        DWORD got = 0;
        // The end of the output is ERROR_BROKEN_PIPE; any other failure ends
        // the reading too.
        if (!ReadFile(impl_->read_end.get(), buffer, wanted, &got, nullptr)) {
            if (!impl_->output_ended) {
                impl_->output_ended = Clock::now();
            }
            return 0;
        }
        // A child's zero-length write arrives as a successful read of
        // nothing, which is not the end.
        if (got > 0) {
            return got;
        }
    }
}

int OutputPipe::close() {
    if (!impl_->closed) {
        impl_->closed = true;
        impl_->read_end.reset();
        if (impl_->deadline) {
            Impl& tool = *impl_;
            const bool ended = let_linger(
                *tool.deadline, tool.output_ended,
                [&tool](Clock::time_point moment) { return wait_until(tool.child.process.get(), moment); },
                [&tool](bool at_limit) { tool.stop(at_limit); });
            if (ended) {
                int expected = Impl::RUNNING;
                tool.state.compare_exchange_strong(expected, Impl::ENDED);
            }
            impl_->end_watch();
        }
        impl_->status = wait_for(impl_->child.process.get());
        if (impl_->state == Impl::STOPPED) {
            impl_->status = STOPPED_STATUS;
        }
        {
            const InterruptHold hold;
            forget_running_tool();
        }
        impl_->child.process.reset();
        impl_->child.thread.reset();
        impl_->job.reset();
    }
    return impl_->status;
}

bool OutputPipe::timed_out() const { return impl_->state == Impl::STOPPED; }

bool OutputPipe::stopped_at_limit() const { return impl_->state == Impl::STOPPED && impl_->at_limit; }

const std::string& OutputPipe::outside_its_job() const { return impl_->outside_its_job; }

}  // namespace platform
