// A stand-in tool for the process layer's tests: carries out its arguments
// in order, each one action, so a test spells out the tool it needs on the
// command line. Arguments hold no blanks (the Windows layer refuses them).
//
//   line=TEXT          TEXT and a line feed on standard output
//   out=TEXT           TEXT alone on standard output
//   err=TEXT           TEXT and a line feed on standard error
//   empty-write        a write of zero bytes on standard output
//   fill=KIB           KIB kibibytes of lines on standard output, stopping at
//                      the first write that fails
//   flood              lines on standard output without end, until a write
//                      fails
//   sleep=MS           waits MS milliseconds
//   close-output       closes standard output and standard error
//   pid-to=FILE        writes its process id to FILE
//   read-input         reads standard input to its end, then writes
//                      "input=N" (N bytes read) and a line feed on standard
//                      output
//   fds                (POSIX) writes "fds=" and the open descriptors above 2,
//                      each followed by a blank, and a line feed on standard
//                      output
//   state-to=FILE      (POSIX) writes whether it leads a process group of its
//                      own and how SIGPIPE, SIGINT, SIGTERM, SIGHUP and
//                      SIGQUIT are set
//   interrupt-parent=N (POSIX) sends signal N to its parent;
//                      (Windows) raises Ctrl-C (N=2) or Ctrl-Break (other N)
//                      on the console it shares with its parent
//   handle-held=N      (Windows) writes "handle N held" when the handle value N
//                      names a handle of its own, else "handle N not held"
//   interrupt-corvan=N (POSIX) sends signal N to its parent's parent: the
//                      corvan whose burn's guardian started it
//   signal=N           (POSIX) ends itself with signal N
//   ignore-interrupts  from here on ignores Ctrl-C and Ctrl-Break (Windows)
//                      or SIGINT, SIGTERM, SIGHUP and SIGQUIT (POSIX)
//   exit=N             ends at once with status N (decimal or 0x hex; on
//                      Windows any 32-bit code, e.g. 0xC0000005)
//   background ARGS... starts a copy of itself that carries out ARGS with
//                      the same standard output and error, and does not wait
//
// Without an exit action it ends with status 0. An unknown action ends it
// with status 99.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr int BAD_ACTION = 99;

// One write, so that a zero-length one really reaches the pipe. Returns
// false when it failed (the reader is gone).
bool write_bytes(bool error_stream, std::string_view bytes) {
#ifdef _WIN32
    DWORD written = 0;
    return WriteFile(GetStdHandle(error_stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), bytes.data(),
                     static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
#else
    return ::write(error_stream ? STDERR_FILENO : STDOUT_FILENO, bytes.data(), bytes.size()) >= 0;
#endif
}

void write_file(const std::string& path, const std::string& text) {
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

unsigned long number(std::string_view text) { return std::strtoul(std::string(text).c_str(), nullptr, 0); }

[[noreturn]] void end_with(unsigned long status) {
#ifdef _WIN32
    ExitProcess(static_cast<UINT>(status));
#else
    std::_Exit(static_cast<int>(status));
#endif
}

void sleep_ms(unsigned long milliseconds) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(milliseconds));
#else
    struct timespec wait {
        static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L
    };
    while (::nanosleep(&wait, &wait) != 0) {
    }
#endif
}

void close_output() {
#ifdef _WIN32
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    CloseHandle(output);
    if (error != output) {
        CloseHandle(error);
    }
#else
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
#endif
}

#ifndef _WIN32
std::string disposition(int signal_number) {
    struct sigaction current {};
    ::sigaction(signal_number, nullptr, &current);
    if (current.sa_handler == SIG_DFL) {
        return "default";
    }
    return current.sa_handler == SIG_IGN ? "ignored" : "caught";
}
#endif

#ifdef _WIN32
// Takes Ctrl-C and Ctrl-Break and does nothing with them.
BOOL WINAPI take_interrupt(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }
#endif

// Starts this program again with `actions`, sharing the standard handles.
bool start_background(const char* self, const std::vector<std::string>& actions) {
#ifdef _WIN32
    (void)self;
    char path[MAX_PATH];
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) == 0) {
        return false;
    }
    std::string line = std::string("\"") + path + "\"";
    for (const std::string& action : actions) {
        line += ' ' + action;
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
#else
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self));
    for (const std::string& action : actions) {
        argv.push_back(const_cast<char*>(action.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) == 0;
#endif
}

bool act(std::string_view action) {
    const std::size_t equals = action.find('=');
    const std::string_view name = action.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "" : action.substr(equals + 1);
    if (name == "line") {
        write_bytes(false, std::string(value) + "\n");
    } else if (name == "out") {
        write_bytes(false, value);
    } else if (name == "err") {
        write_bytes(true, std::string(value) + "\n");
    } else if (name == "empty-write") {
        write_bytes(false, "");
    } else if (name == "fill") {
        const std::string block(1023, 'x');
        for (unsigned long i = 0; i < number(value); ++i) {
            if (!write_bytes(false, block + "\n")) {
                break;
            }
        }
    } else if (name == "flood") {
        const std::string block(1023, 'y');
        while (write_bytes(false, block + "\n")) {
        }
    } else if (name == "sleep") {
        sleep_ms(number(value));
    } else if (name == "close-output") {
        close_output();
    } else if (name == "pid-to") {
#ifdef _WIN32
        write_file(std::string(value), std::to_string(GetCurrentProcessId()));
#else
        write_file(std::string(value), std::to_string(::getpid()));
#endif
    } else if (name == "read-input") {
        std::size_t total = 0;
        char buffer[512];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            total += got;
        }
        write_bytes(false, "input=" + std::to_string(total) + "\n");
    } else if (name == "ignore-interrupts") {
#ifdef _WIN32
        SetConsoleCtrlHandler(take_interrupt, TRUE);
#else
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            std::signal(signal_number, SIG_IGN);
        }
#endif
    } else if (name == "exit") {
        end_with(number(value));
#ifdef _WIN32
    } else if (name == "handle-held") {
        DWORD flags = 0;
        const bool held = GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number(value))), &flags);
        write_bytes(false, "handle " + std::string(value) + (held ? " held\n" : " not held\n"));
    } else if (name == "interrupt-parent") {
        GenerateConsoleCtrlEvent(number(value) == 2 ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0);
#else
    } else if (name == "state-to") {
        const bool own_group = ::getpgrp() != ::getpgid(::getppid());
        write_file(std::string(value), std::string("group=") + (own_group ? "own" : "shared") +
                                           "\nSIGPIPE=" + disposition(SIGPIPE) + "\nSIGINT=" + disposition(SIGINT) +
                                           "\nSIGTERM=" + disposition(SIGTERM) + "\nSIGHUP=" + disposition(SIGHUP) +
                                           "\nSIGQUIT=" + disposition(SIGQUIT) + "\n");
    } else if (name == "fds") {
        std::string text = "fds=";
        for (int fd = 3; fd < 256; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) {
                text += std::to_string(fd) + " ";
            }
        }
        write_bytes(false, text + "\n");
    } else if (name == "interrupt-parent") {
        ::kill(::getppid(), static_cast<int>(number(value)));
    } else if (name == "interrupt-corvan") {
        // The fourth field of /proc/PID/stat is the parent's id.
        std::ifstream stat("/proc/" + std::to_string(::getppid()) + "/stat");
        std::string skip;
        long grandparent = 0;
        if (stat >> skip >> skip >> skip >> grandparent && grandparent > 1) {
            ::kill(static_cast<pid_t>(grandparent), static_cast<int>(number(value)));
        }
    } else if (name == "signal") {
        std::signal(static_cast<int>(number(value)), SIG_DFL);
        std::raise(static_cast<int>(number(value)));
#endif
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "background") {
            if (!start_background(argv[0], std::vector<std::string>(argv + i + 1, argv + argc))) {
                return BAD_ACTION;
            }
            return 0;
        }
        if (!act(argv[i])) {
            return BAD_ACTION;
        }
    }
    return 0;
}
