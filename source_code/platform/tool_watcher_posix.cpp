#include "platform/tool_watcher_posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/interrupts.h"

extern char** environ;

namespace platform {

namespace {

// corvan's word to the watcher: this header, then `words` and `variables`
// NUL-terminated strings (the command, then the environment).
struct Request {
    enum Kind : int { StartTool = 1, ReleaseTool };
    Kind kind = StartTool;
    int errors_into_output = 0;
    // The signals the tool starts with at their defaults; the rest of
    // HANDLED_INTERRUPTS it starts with ignored, as the watcher has them.
    sigset_t defaults{};
    unsigned words = 0;
    unsigned variables = 0;
};

// The watcher's word to corvan.
struct Word {
    enum Kind : int { Started = 1, NotStarted, Ended, Reaped, Busy };
    Kind kind = Started;
    pid_t pid = -1;
    // NotStarted: the errno; Reaped: the wait status.
    int value = 0;
};

// The longest request: a command is far shorter, and an environment past
// this is started by corvan itself.
constexpr std::size_t LONGEST_REQUEST = 64 * 1024;

// The watcher's descriptors: the null device as its standard streams (what
// each tool gets as standard input), the socket next.
constexpr int WATCHER_SOCKET = 3;

// Where close_range is missing (Linux before 5.9), the descriptors below
// this are closed one by one; corvan holds only a handful.
constexpr int DESCRIPTORS_CLOSED_BY_HAND = 1024;

// How often the watcher looks for the tool's end where the system gives no
// process descriptor to wait on.
constexpr int LOOK_FOR_THE_END_MILLISECONDS = 50;

// How many rounds of ending what a tool left behind the watcher makes
// before it gives up on a tree that keeps growing.
constexpr int MOST_ROUNDS = 10000;

void send_word(int socket, Word::Kind kind, pid_t pid, int value) {
    const Word word{kind, pid, value};
    // corvan may be gone: the send then fails, and the next receive says so.
    while (::send(socket, &word, sizeof word, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

bool has_ended_unreaped(pid_t pid) {
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result < 0 || info.si_pid != 0;
}

// Sends SIGKILL to every living child of this process (what a tool left
// behind comes here when its parent ends) and to the group each one leads;
// false when none was found. Linux /proc: a child's stat names its parent.
bool kill_living_children() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    const pid_t self = ::getpid();
    bool any = false;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        char stat[512];
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const ssize_t got = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (got <= 0) {
            continue;
        }
        stat[got] = '\0';
        // "pid (name) state ppid ...": the name may hold anything but ends
        // at the last ')'.
        const char* name_end = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (name_end == nullptr || std::sscanf(name_end + 1, " %c %ld", &state, &parent) != 2 || parent != self ||
            state == 'Z') {
            continue;
        }
        // Our child, unreaped: its process id and, while it leads it, its
        // group are its own.
        if (::getpgid(static_cast<pid_t>(pid)) == pid) {
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
    }
    ::closedir(proc);
    return any;
}

// Ends the tool `tool` (unreaped) and everything it started, whatever group
// or session it is in now, and reaps them; returns the tool's wait status.
int end_tree(pid_t tool) {
    ::kill(-tool, SIGKILL);
    int status = 0;
    while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever the tool started is this process's child now, or will be
    // once its parent in the tree ends: end the children, wait for one, and
    // look again, until there are none.
    for (int round = 0; round < MOST_ROUNDS; ++round) {
        int ignored = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(-1, &ignored, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD) {
            break;
        }
        if (reaped < 0) {
            continue;
        }
        if (!kill_living_children()) {
            // One is on its way out and not a zombie yet; or /proc cannot
            // be read, and nothing more can be done.
            if (round > 100) {
                break;
            }
            ::usleep(1000);
            continue;
        }
        while (::waitpid(-1, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}

// Starts the tool of `request` (the strings in `text`, `given` the
// descriptors handed over: output, then standard error when not merged).
pid_t start_tool(const Request& request, char* text, std::size_t length, const int* given, int handed, int& error) {
    std::vector<char*> argv;
    std::vector<char*> envp;
    const std::size_t strings = std::size_t{request.words} + request.variables;
    std::size_t at = 0;
    for (std::size_t i = 0; i < strings && at < length; ++i) {
        char* string = text + at;
        const void* end = std::memchr(string, '\0', length - at);
        if (end == nullptr) {
            break;
        }
        (i < request.words ? argv : envp).push_back(string);
        at += std::strlen(string) + 1;
    }
    const int needed = request.errors_into_output != 0 ? 1 : 2;
    if (argv.size() != request.words || envp.size() != request.variables || argv.empty() || handed < needed) {
        error = EINVAL;
        return -1;
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, given[0], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, request.errors_into_output != 0 ? given[0] : given[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &request.defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // posix_spawnp searches the PATH of this process's environment: corvan's
    // of the moment, as the tool gets it.
    environ = envp.data();
    pid_t pid = -1;
    error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

// The watcher, in the forked child, to its _exit.
[[noreturn]] void watch(int socket) {
    // What ends corvan does not end the watcher: it outlives corvan on
    // purpose, to end the tool, and corvan's handlers are not its business.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        ::sigaction(entry.signal, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    // The tools start in this process's working folder, corvan's (which
    // corvan never changes). Nothing else of corvan's stays open here: not
    // the lock or the log, and not its standard streams, whose reader would
    // then wait for this process.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(socket, WATCHER_SOCKET) < 0) {
        ::_exit(1);
    }
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ::dup2(null, standard);
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, WATCHER_SOCKET + 1u, ~0u, 0u) != 0)
#endif
    {
        for (int fd = WATCHER_SOCKET + 1; fd < DESCRIPTORS_CLOSED_BY_HAND; ++fd) {
            ::close(fd);
        }
    }
    static char text[LONGEST_REQUEST];
    pid_t tool = -1;
    int tool_end = -1;
    bool ended = false;
    for (;;) {
        const bool waiting = tool > 0 && !ended;
        pollfd entries[2] = {{WATCHER_SOCKET, POLLIN, 0}, {tool_end, POLLIN, 0}};
        const int timeout = waiting && tool_end < 0 ? LOOK_FOR_THE_END_MILLISECONDS : -1;
        ::poll(entries, waiting && tool_end >= 0 ? 2 : 1, timeout);
        if (waiting && has_ended_unreaped(tool)) {
            ended = true;
            send_word(WATCHER_SOCKET, Word::Ended, tool, 0);
        }
        if (entries[0].revents == 0) {
            continue;
        }
        Request request;
        iovec parts[2] = {{&request, sizeof request}, {text, sizeof text}};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(WATCHER_SOCKET, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            // corvan is gone: so is its tool.
            if (tool > 0) {
                end_tree(tool);
            }
            ::_exit(0);
        }
        int given[2] = {-1, -1};
        int handed = 0;
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
                    if (handed < 2) {
                        given[handed++] = fd;
                    } else {
                        ::close(fd);
                    }
                }
            }
        }
        if (got < static_cast<ssize_t>(sizeof request)) {
            request.kind = static_cast<Request::Kind>(0);
        }
        if (request.kind == Request::StartTool) {
            if (tool > 0) {
                send_word(WATCHER_SOCKET, Word::Busy, -1, 0);
            } else {
                int error = 0;
                const std::size_t length = static_cast<std::size_t>(got) - sizeof request;
                tool = start_tool(request, text, length, given, handed, error);
                if (tool > 0) {
                    ended = false;
#ifdef SYS_pidfd_open
                    tool_end = static_cast<int>(::syscall(SYS_pidfd_open, tool, 0));
#endif
                    send_word(WATCHER_SOCKET, Word::Started, tool, 0);
                } else {
                    send_word(WATCHER_SOCKET, Word::NotStarted, -1, error);
                }
            }
        } else if (request.kind == Request::ReleaseTool && tool > 0) {
            if (tool_end >= 0) {
                ::close(tool_end);
                tool_end = -1;
            }
            const int status = end_tree(tool);
            send_word(WATCHER_SOCKET, Word::Reaped, tool, status);
            tool = -1;
        }
        for (int i = 0; i < handed; ++i) {
            ::close(given[i]);
        }
    }
}

// The signals a tool starts with at their defaults: those HANDLED_INTERRUPTS
// gives it so, and of those it keeps as corvan was started the ones corvan
// does not ignore now (the watcher ignores them all, and a tool inherits
// that).
sigset_t tool_defaults() {
    // Cleared whole: sigemptyset clears only the words of the signals the
    // C library knows, and the rest would go to the watcher as stack bytes.
    sigset_t defaults;
    std::memset(&defaults, 0, sizeof defaults);
    sigemptyset(&defaults);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        bool to_default = entry.in_a_tool == InChild::Default;
        if (entry.in_a_tool == InChild::AsCorvanWasStarted) {
            struct sigaction current {};
            to_default = ::sigaction(entry.signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
        }
        if (to_default) {
            sigaddset(&defaults, entry.signal);
        }
    }
    return defaults;
}

bool receive(int socket, Word& word) {
    ssize_t got = 0;
    do {
        got = ::recv(socket, &word, sizeof word, 0);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof word);
}

}  // namespace

namespace {

// Guards which watcher has a tool: a caller may run tools from threads.
std::mutex watchers_in_use;

}  // namespace

ToolWatcher* ToolWatcher::of_this_run() {
    // corvan runs its tools one after another and needs one; a caller with
    // tools side by side gets a watcher for each that runs at once.
    static std::vector<std::unique_ptr<ToolWatcher>> watchers;
    const std::lock_guard<std::mutex> lock(watchers_in_use);
    ToolWatcher* free = nullptr;
    const pid_t self = ::getpid();
    for (const std::unique_ptr<ToolWatcher>& watcher : watchers) {
        // A fork of the process that made it (a guardian, a test's child)
        // holds a copy of its socket but is not its parent: it makes its own.
        if (watcher->pid_ > 0 && watcher->owner_ != self) {
            ::close(watcher->socket_);
            *watcher = ToolWatcher();
        }
        if (!watcher->claimed_) {
            free = watcher.get();
            break;
        }
    }
    if (free == nullptr) {
        watchers.push_back(std::unique_ptr<ToolWatcher>(new ToolWatcher()));
        free = watchers.back().get();
    }
    if (free->pid_ < 0 && !free->begin()) {
        return nullptr;
    }
    free->claimed_ = true;
    return free;
}

void ToolWatcher::let_go() {
    const std::lock_guard<std::mutex> lock(watchers_in_use);
    claimed_ = false;
}

bool ToolWatcher::begin() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    // A tool whose watcher dies comes to corvan, which ends it; a burn
    // whose guardian dies, which corvan then waits for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (pid == 0) {
        // Never in corvan's group: an interrupt of the terminal's for
        // corvan's group is not the watcher's, and its tools' groups are
        // apart from corvan's.
        ::setpgid(0, 0);
        ::close(ends[0]);
        watch(ends[1]);
    }
    ::close(ends[1]);
    ::setpgid(pid, pid);
    owner_ = ::getpid();
    pid_ = pid;
    socket_ = ends[0];
    return true;
}

void ToolWatcher::lost() {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    // Reaped first: by then what it was watching is corvan's child, whose
    // group cannot have been handed to anyone else.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_for(pid_);
        pid_ = -1;
    }
    if (tool_ > 0) {
        ::kill(-tool_, SIGKILL);
    }
    tool_ended_ = true;
}

std::optional<ToolWatcher::Started> ToolWatcher::start(const CommandWords& words, int output,
                                                       bool errors_into_output) {
    if (tool_ > 0 || socket_ < 0) {
        let_go();
        return std::nullopt;
    }
    Request request;
    request.kind = Request::StartTool;
    request.defaults = tool_defaults();
    request.errors_into_output = errors_into_output ? 1 : 0;
    request.words = static_cast<unsigned>(words.size());
    std::string text;
    for (const std::string& word : words) {
        text.append(word).push_back('\0');
    }
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        text.append(*variable).push_back('\0');
        ++request.variables;
    }
    if (text.size() > LONGEST_REQUEST) {
        let_go();
        return std::nullopt;
    }
    iovec parts[2] = {{&request, sizeof request}, {text.data(), text.size()}};
    const int handed[2] = {output, STDERR_FILENO};
    const int count = errors_into_output ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(part), handed, count * sizeof(int));
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        // A descriptor that cannot be handed on (corvan's standard error
        // closed) is no reason to think the watcher gone.
        if (errno == EPIPE || errno == ECONNRESET) {
            lost();
        }
        let_go();
        return std::nullopt;
    }
    Word word;
    if (!receive(socket_, word)) {
        lost();
        let_go();
        return std::nullopt;
    }
    if (word.kind == Word::Started) {
        tool_ = word.pid;
        tool_ended_ = false;
        return Started{word.pid, {}};
    }
    let_go();
    if (word.kind == Word::NotStarted) {
        return Started{-1, std::strerror(word.value)};
    }
    return std::nullopt;
}

int ToolWatcher::descriptor() const { return socket_; }

bool ToolWatcher::tool_ended(std::optional<Clock::time_point> deadline, bool forever) {
    while (!tool_ended_) {
        int timeout = 0;
        if (deadline) {
            timeout = static_cast<int>(milliseconds_until(*deadline, INT_MAX));
        } else if (forever) {
            timeout = -1;
        }
        pollfd entry{socket_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return false;
        }
        Word word;
        if (ready < 0 || !receive(socket_, word)) {
            lost();
            break;
        }
        if (word.kind == Word::Ended && word.pid == tool_) {
            tool_ended_ = true;
        }
    }
    return true;
}

int ToolWatcher::release() {
    if (tool_ < 0) {
        let_go();
        return START_FAILED;
    }
    const pid_t tool = tool_;
    int status = START_FAILED;
    bool reaped = false;
    if (socket_ >= 0) {
        Request request;
        request.kind = Request::ReleaseTool;
        ssize_t sent = 0;
        do {
            sent = ::send(socket_, &request, sizeof request, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        Word word;
        while (sent >= 0 && receive(socket_, word)) {
            if (word.kind == Word::Reaped && word.pid == tool) {
                status = decode(word.value);
                reaped = true;
                break;
            }
        }
        if (!reaped) {
            lost();
        }
    }
    if (!reaped) {
        // Its watcher is gone, and it is corvan's child now (stopped in
        // lost()).
        status = wait_for(tool);
    }
    tool_ = -1;
    tool_ended_ = false;
    let_go();
    return status;
}

}  // namespace platform
