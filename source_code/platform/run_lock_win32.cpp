#include "platform/run_lock.h"

#include <string>

#include <windows.h>
#include <sddl.h>

#include "platform/system_error_win32.h"
#include "platform/wide_text_win32.h"

namespace platform {

namespace {

// Global\ spans every session, so a run from a deployment agent (as SYSTEM)
// and one from an administrator's console meet.
constexpr const wchar_t* MUTEX_NAME = L"Global\\corvan-firmware-update";
constexpr const wchar_t* BURN_EVENT_NAME = L"Global\\corvan-firmware-burn";

// What every run needs of the mutex: to wait on it and release it.
constexpr DWORD MUTEX_RIGHTS = SYNCHRONIZE | MUTEX_MODIFY_STATE;
// What a run needs of the burn event: to open it, which tells it exists.
constexpr DWORD EVENT_RIGHTS = SYNCHRONIZE;

// The SID of the account this process runs as, in its string form.
std::wstring own_account_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return L"";
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring result;
    std::string buffer(size, '\0');
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
            result = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return result;
}

std::wstring hexadecimal(DWORD value) {
    std::wstring text = L"0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += L"0123456789ABCDEF"[(value >> shift) & 0xF];
    }
    return text;
}

// A security descriptor that grants `rights` to SYSTEM, the Administrators
// and the account this process runs as, and nothing to anyone else. By
// default a named object gets its creator's default DACL, which leaves out
// the other accounts: a run as SYSTEM would then lock an administrator's run
// out with ERROR_ACCESS_DENIED rather than with a mutex held. The string
// form is the documented SDDL (ConvertStringSecurityDescriptorToSecurity-
// DescriptorW; rights as a hexadecimal mask, "SY" and "BA" the well-known
// accounts).
class ObjectSecurity {
public:
    explicit ObjectSecurity(DWORD rights) {
        const std::wstring mask = hexadecimal(rights);
        std::wstring sddl = std::wstring(L"D:P(A;;") + mask + L";;;SY)(A;;" + mask + L";;;BA)";
        const std::wstring account = own_account_sid();
        if (!account.empty()) {
            sddl += std::wstring(L"(A;;") + mask + L";;;" + account + L")";
        }
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr)) {
            descriptor_ = nullptr;
        }
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~ObjectSecurity() { LocalFree(descriptor_); }
    ObjectSecurity(const ObjectSecurity&) = delete;
    ObjectSecurity& operator=(const ObjectSecurity&) = delete;

    // Without a descriptor (no memory for it) the object gets the default
    // one; the lock still works among runs of the same account.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ == nullptr ? nullptr : &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Whether the burn event of an earlier run still exists: only a burn that run
// started can keep it alive once the run itself has ended. An event that
// cannot be opened for any reason but its absence (another account's, or a
// name taken by an object of another kind) counts as there: failing closed
// costs a run, failing open could cost an adapter.
bool earlier_burn_runs() {
    HANDLE event = OpenEventW(EVENT_RIGHTS, FALSE, BURN_EVENT_NAME);
    if (event != nullptr) {
        CloseHandle(event);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

RunLockResult take_run_lock(const std::string&) {
    // CreateMutexW asks for MUTEX_ALL_ACCESS when the mutex exists already,
    // which the descriptor grants no one; CreateMutexExW asks only for what
    // is needed. A mutex another account made without granting this one
    // access (ERROR_ACCESS_DENIED) is another run's all the same.
    ObjectSecurity mutex_security(MUTEX_RIGHTS);
    HANDLE mutex = CreateMutexExW(mutex_security.attributes(), MUTEX_NAME, 0, MUTEX_RIGHTS);
    if (mutex == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            return {RunLock::HeldByAnother, ""};
        }
        return {RunLock::Unavailable, error_text(error)};
    }
    // The handle is left open: the mutex is released when the process ends,
    // also when it is killed.
    switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the holder ended without releasing it
        break;
    case WAIT_TIMEOUT:
        CloseHandle(mutex);
        return {RunLock::HeldByAnother, ""};
    default: {
        const DWORD error = GetLastError();
        CloseHandle(mutex);
        return {RunLock::Unavailable, error_text(error)};
    }
    }
    // A mutex owned is not enough: its last holder may have been ended
    // during a burn that goes on. A mutex cannot be handed to a child
    // (ownership belongs to a thread), so the burns hold a named event
    // instead: a named kernel object lives as long as any handle to it
    // (CloseHandle: "the object is deleted when its last handle has been
    // closed"), and the process layer puts a handle into each burn
    // (DuplicateHandle into the burn's process). The event is checked and
    // made only while the mutex is held, so two runs cannot race for it.
    if (earlier_burn_runs()) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return {RunLock::HeldByAnother, ""};
    }
    ObjectSecurity event_security(EVENT_RIGHTS);
    HANDLE event = CreateEventW(event_security.attributes(), TRUE, FALSE, BURN_EVENT_NAME);
    if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return {RunLock::HeldByAnother, ""};
    }
    // Without the event (no memory for it) the run still holds the mutex;
    // only a burn outliving a killed run would then go unseen.
    return {RunLock::Taken, "", event == nullptr ? BurnGuard() : BurnGuard(reinterpret_cast<std::intptr_t>(event))};
}

}  // namespace platform
