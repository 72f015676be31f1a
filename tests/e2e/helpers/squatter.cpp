// A program that makes an object under one of corvan's run lock names
// before corvan does, as any account on a server may, and runs a program
// while it holds the object. Windows only.
//
//   corvan_squatter KIND PROGRAM ARGS...
//
// KIND "mutex": a mutex under the lock's name whose descriptor grants
// nothing to anyone; "event": an event under the burn event's name that
// grants everyone everything; "semaphore": a semaphore under the lock's
// name, likewise. Each is owned by the account the squatter runs as. Exit
// status: the program's, or 99 when the squatter could not do its part.

#include <string>

#include <windows.h>
#include <sddl.h>

namespace {

constexpr int SQUATTER_FAILED = 99;

// The SID of the account this process runs as, in its string form.
std::wstring own_account() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return L"";
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    std::wstring result;
    wchar_t* text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        result = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return result;
}

HANDLE squat(const std::string& kind) {
    const std::wstring owner = L"O:" + own_account();
    const std::wstring sddl = owner + (kind == "mutex" ? L"D:P" : L"D:P(A;;GA;;;WD)");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
    HANDLE made = nullptr;
    if (kind == "mutex") {
        made = CreateMutexW(&sa, FALSE, L"Global\\corvan-firmware-update");
    } else if (kind == "event") {
        made = CreateEventW(&sa, TRUE, FALSE, L"Global\\corvan-firmware-burn");
    } else if (kind == "semaphore") {
        made = CreateSemaphoreW(&sa, 1, 1, L"Global\\corvan-firmware-update");
    }
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return SQUATTER_FAILED;
    }
    HANDLE held = squat(argv[1]);
    if (held == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        return SQUATTER_FAILED;
    }
    std::string line;
    for (int i = 2; i < argc; ++i) {
        line += std::string(line.empty() ? "" : " ") + "\"" + argv[i] + "\"";
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        return SQUATTER_FAILED;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = SQUATTER_FAILED;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(held);
    return static_cast<int>(status);
}
