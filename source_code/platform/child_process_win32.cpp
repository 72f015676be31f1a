#include "platform/child_process.h"

#include <algorithm>
#include <string_view>

#include "platform/wide_text_win32.h"

namespace platform {

namespace {

bool is_plain_word(std::string_view word) {
    return !word.empty() && word.find_first_of(" \t\"") == std::string_view::npos;
}

// The words joined with single blanks, in UTF-16, or nothing when a word is
// not plain. Made once, for CreateProcessW: CreateProcessA would read the
// UTF-8 bytes in the ANSI code page ("the current Windows ANSI code page
// for the operating system", GetACP, Microsoft Learn), and a tool would get
// a non-ASCII image path garbled.
std::optional<std::wstring> command_line(const CommandWords& words) {
    if (words.empty()) {
        return std::nullopt;
    }
    std::string line;
    for (const std::string& word : words) {
        if (!is_plain_word(word)) {
            return std::nullopt;
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
    }
    return utf8_to_wide(line);
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa;
    ZeroMemory(&sa, sizeof(sa));
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    return sa;
}

// The handles a child inherits, and only those: CreateProcess's
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST. "These handles must be created as
// inheritable handles and must not include pseudo handles such as those
// returned by the GetCurrentProcess or GetCurrentThread function"
// (UpdateProcThreadAttribute, Microsoft Learn). A standard handle that is
// not inheritable (corvan's own standard error, say) is given as an
// inheritable copy, closed once the child has its own; one that cannot be
// copied is left out of the list, as an inheritable handle nobody gave the
// child would have been before. A handle is listed once, however many
// standard handles it is.
class InheritedHandles {
public:
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (attributes_made_) {
            DeleteProcThreadAttributeList(attributes());
        }
    }

    // A standard handle: what the child is given in its place.
    HANDLE standard(HANDLE handle) {
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            return handle;
        }
        DWORD flags = 0;
        if (GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0) {
            add(handle);
            return handle;
        }
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            return handle;
        }
        copies_.emplace_back(copy);
        add(copy);
        return copy;
    }
    void add(HANDLE handle) {
        if (std::find(list_.begin(), list_.end(), handle) == list_.end()) {
            list_.push_back(handle);
        }
    }
    bool empty() const { return list_.empty(); }

    // The attribute list naming them. When it cannot be made: false, with
    // the failed call's name and GetLastError's code in `failed`.
    bool make(const char*& failed, DWORD& error) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(attributes(), 1, 0, &size)) {
            error = GetLastError();
            failed = "InitializeProcThreadAttributeList";
            return false;
        }
        attributes_made_ = true;
        if (!UpdateProcThreadAttribute(attributes(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_.data(),
                                       list_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error = GetLastError();
            failed = "UpdateProcThreadAttribute";
            return false;
        }
        return true;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    std::vector<HANDLE> list_;
    std::vector<UniqueHandle> copies_;
    std::vector<char> storage_;
    bool attributes_made_ = false;
};

}  // namespace

StartedChild start_child(const CommandWords& words, const ChildSetup& setup) {
    StartedChild started;
    // Every failure's code is read before anything else can overwrite it.
    const auto fail = [&started](const char* call, DWORD error) {
        started.error = error;
        started.failure = std::string(call) + ": " + error_text(error);
    };
    std::optional<std::wstring> line = command_line(words);
    if (!line) {
        started.failure = "a word of the command is empty or holds a blank, a tab or a double quote";
        return started;
    }
    InheritedHandles handles;
    STARTUPINFOEXW si;
    ZeroMemory(&si, sizeof(si));
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (setup.hidden_window ? STARTF_USESHOWWINDOW : 0);
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = handles.standard(setup.input);
    si.StartupInfo.hStdOutput = handles.standard(setup.output);
    si.StartupInfo.hStdError = handles.standard(setup.error);
    DWORD flags = setup.flags;
    if (!handles.empty()) {
        const char* failed = "";
        DWORD error = 0;
        if (!handles.make(failed, error)) {
            fail(failed, error);
            return started;
        }
        si.lpAttributeList = handles.attributes();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    // CreateProcessW may write into the command line it is given: `line` is
    // ours and writable.
    if (!CreateProcessW(nullptr, line->data(), nullptr, nullptr, handles.empty() ? FALSE : TRUE, flags, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
        fail("CreateProcess", GetLastError());
        return started;
    }
    started.child = Child{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
    return started;
}

int wait_for(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    // A status that cannot be read stays 0xFFFFFFFF, which reads as
    // START_FAILED.
    DWORD status = 0xFFFFFFFF;
    GetExitCodeProcess(process, &status);
    return static_cast<int>(status);
}

bool wait_until(HANDLE handle, Clock::time_point deadline) {
    for (;;) {
        // Below INFINITE: a later wait covers the rest.
        const auto wait = static_cast<DWORD>(milliseconds_until(deadline, INFINITE - 1));
        const DWORD result = WaitForSingleObject(handle, wait);
        if (result != WAIT_TIMEOUT) {
            return result == WAIT_OBJECT_0;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

UniqueHandle null_device() {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                nullptr);
    return UniqueHandle(device == INVALID_HANDLE_VALUE ? nullptr : device);
}

std::optional<ChildOutputPipe> child_output_pipe(std::string& failure) {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &sa, 0)) {
        failure = "CreatePipe: " + error_text(GetLastError());
        return std::nullopt;
    }
    ChildOutputPipe pipe{UniqueHandle(read_handle), UniqueHandle(write_handle)};
    if (!SetHandleInformation(pipe.read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        failure = "SetHandleInformation: " + error_text(GetLastError());
        return std::nullopt;
    }
    return pipe;
}

}  // namespace platform
