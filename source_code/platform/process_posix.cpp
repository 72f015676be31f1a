#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    bool ok() const { return ok_; }
    bool dup2(int from, int to) { return ok_ && posix_spawn_file_actions_adddup2(&actions_, from, to) == 0; }
    bool close(int fd) { return ok_ && posix_spawn_file_actions_addclose(&actions_, fd) == 0; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Starts the tool; returns its process id, or -1.
pid_t spawn(const CommandWords& words, const SpawnFileActions& actions) {
    if (words.empty() || words.front().empty() || !actions.ok()) {
        return -1;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// posix_spawnp reports a program that cannot be executed through the child's
// exit status 127 on some C libraries rather than through its own result;
// glibc reports it directly, which is what START_FAILED relies on.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return START_FAILED;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return START_FAILED;
}

}  // namespace

struct OutputPipe::Impl {
    FileDescriptor read_end;
    pid_t pid = -1;
    bool closed = false;
    int status = START_FAILED;
};

OutputPipe::OutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OutputPipe::~OutputPipe() { close(); }

std::unique_ptr<OutputPipe> OutputPipe::open(const CommandWords& words, ErrorOutput errors) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);

    SpawnFileActions actions;
    if (!actions.dup2(write_end.get(), STDOUT_FILENO)) {
        return nullptr;
    }
    if (errors == ErrorOutput::MergedIntoOutput && !actions.dup2(write_end.get(), STDERR_FILENO)) {
        return nullptr;
    }
    const pid_t pid = spawn(words, actions);
    if (pid < 0) {
        return nullptr;
    }
    write_end.reset();

    auto impl = std::make_unique<Impl>();
    impl->read_end = std::move(read_end);
    impl->pid = pid;
    return std::unique_ptr<OutputPipe>(new OutputPipe(std::move(impl)));
}

std::size_t OutputPipe::read_some(char* buffer, std::size_t capacity) {
    if (impl_->closed) {
        return 0;
    }
    for (;;) {
        const ssize_t got = ::read(impl_->read_end.get(), buffer, capacity);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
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
        impl_->status = wait_for(impl_->pid);
    }
    return impl_->status;
}

int run_console(const CommandWords& words, ErrorOutput errors) {
    std::fflush(stdout);
    SpawnFileActions actions;
    if (errors == ErrorOutput::MergedIntoOutput && !actions.dup2(STDOUT_FILENO, STDERR_FILENO)) {
        return START_FAILED;
    }
    const pid_t pid = spawn(words, actions);
    return pid < 0 ? START_FAILED : wait_for(pid);
}

int run_hidden(const CommandWords& words) {
    // No window to hide here: the tool is started directly and waited for.
    std::fflush(stdout);
    SpawnFileActions actions;
    const pid_t pid = spawn(words, actions);
    return pid < 0 ? START_FAILED : wait_for(pid);
}

void pause_milliseconds(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
