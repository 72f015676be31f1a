#include "platform/run_lock.h"

#include <optional>
#include <string>
#include <utility>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/system_error_win32.h"
#include "platform/wide_text_win32.h"

namespace platform {

namespace {

// Global\ spans every session, so a run from a deployment agent (as SYSTEM)
// and one from an administrator's console meet.
constexpr const wchar_t* MUTEX_NAME = L"Global\\corvan-firmware-update";
constexpr const wchar_t* BURN_EVENT_NAME = L"Global\\corvan-firmware-burn";

// What every run needs of the mutex: to wait on it and release it, and to
// read its security descriptor, which tells corvan's mutex from another.
constexpr DWORD MUTEX_RIGHTS = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
// What a run needs of the burn event: to open it, which tells it exists,
// and to read its security descriptor.
constexpr DWORD EVENT_RIGHTS = SYNCHRONIZE | READ_CONTROL;

std::wstring hexadecimal(DWORD value) {
    std::wstring text = L"0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += L"0123456789ABCDEF"[(value >> shift) & 0xF];
    }
    return text;
}

// The security descriptor of corvan's objects: owned by the Administrators,
// granting `rights` to SYSTEM and the Administrators and nothing to anyone
// else. By default a named object gets its creator's default DACL, which
// leaves out the other accounts: a run as SYSTEM would then lock an
// administrator's run out with ERROR_ACCESS_DENIED rather than with a mutex
// held. The owner is what no account without administrator rights can
// forge: a group SID may own an object only where the token holds it with
// SE_GROUP_OWNER and not SE_GROUP_USE_FOR_DENY_ONLY (TOKEN_OWNER, Microsoft
// Learn), and a token that is not elevated holds the Administrators for
// deny only. The string form is the documented SDDL
// (ConvertStringSecurityDescriptorToSecurityDescriptorW; rights as a
// hexadecimal mask, "SY" and "BA" the well-known accounts).
class ObjectSecurity {
public:
    explicit ObjectSecurity(DWORD rights) {
        const std::wstring mask = hexadecimal(rights);
        const std::wstring sddl = std::wstring(L"O:BAD:P(A;;") + mask + L";;;SY)(A;;" + mask + L";;;BA)";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr)) {
            error_ = GetLastError();
            descriptor_ = nullptr;
        }
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~ObjectSecurity() { LocalFree(descriptor_); }
    ObjectSecurity(const ObjectSecurity&) = delete;
    ObjectSecurity& operator=(const ObjectSecurity&) = delete;

    // Null when the descriptor could not be made (no memory for it), with
    // GetLastError's code in error(): an object with a default descriptor
    // would be no run's lock.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ == nullptr ? nullptr : &attributes_; }
    DWORD error() const { return error_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) {
        return OWNER_UNKNOWN;
    }
    std::string result = wide_to_utf8(text);
    LocalFree(text);
    return result;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// Whether `descriptor` is one corvan makes: owned by the Administrators or
// by SYSTEM, with a protected DACL of nothing but entries that allow
// exactly `rights`, to SYSTEM, then to the Administrators, then (an older
// corvan's) to one account. An object of corvan's kind and name that was
// made with another descriptor is not a run's, whoever made it: "a
// malicious user can create this mutex before you do" (CreateMutexW,
// Microsoft Learn), and such a user decides when it is held. The owner is
// what tells: any account may write corvan's DACL, none but an
// administrator or SYSTEM may name those owners (ObjectSecurity).
bool is_corvans(PSECURITY_DESCRIPTOR descriptor, PSID owner, DWORD rights) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (owner == nullptr || !(is_well_known(owner, WinBuiltinAdministratorsSid) || is_well_known(owner, WinLocalSystemSid)) ||
        !GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0 ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr ||
        dacl->AceCount < 2 || dacl->AceCount > 3) {
        return false;
    }
    const WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            static_cast<ACE_HEADER*>(ace)->AceFlags != 0) {
            return false;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Mask != rights || (i < 2 && !is_well_known(&allowed->SidStart, expected[i]))) {
            return false;
        }
    }
    return true;
}

// What the descriptor of an object open for READ_CONTROL says.
struct Descriptor {
    bool corvans = false;
    std::string owner = OWNER_UNKNOWN;
};

Descriptor read_descriptor(HANDLE object, DWORD rights) {
    Descriptor result;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return result;
    }
    result.corvans = is_corvans(descriptor, owner, rights);
    result.owner = sid_text(owner);
    LocalFree(descriptor);
    return result;
}

// The owner of the object that holds `name`, whatever its kind, when this
// process may read it: the owner of an object may always read its
// descriptor, others only when its DACL grants READ_CONTROL.
std::string owner_of(const wchar_t* name) {
    using Open = HANDLE(WINAPI*)(DWORD, BOOL, LPCWSTR);
    const Open kinds[] = {OpenMutexW,         OpenEventW,       OpenSemaphoreW,
                          OpenWaitableTimerW, OpenFileMappingW, OpenJobObjectW};
    for (const Open open : kinds) {
        if (HANDLE object = open(READ_CONTROL, FALSE, name)) {
            const std::string owner = read_descriptor(object, 0).owner;
            CloseHandle(object);
            return owner;
        }
    }
    return OWNER_UNKNOWN;
}

RunLockResult not_corvans(const wchar_t* name, std::string owner) {
    RunLockResult result;
    result.state = RunLock::NotCorvans;
    result.object = wide_to_utf8(name);
    result.owner = std::move(owner);
    return result;
}

// The lock could not be taken for a reason other than another run: the
// run does nothing, as when it is held (a run without it could burn beside
// another).
RunLockResult failed(const char* call, DWORD error) {
    return {RunLock::Failed, std::string(call) + ": " + error_text(error)};
}

// A name held by an object that this process may not open as it asks
// (ERROR_ACCESS_DENIED: corvan's descriptor lets every account that runs
// corvan open it) or that is of another kind: "If you try to create an
// object using a name that is in use by an object of another type, the
// function fails and GetLastError returns ERROR_INVALID_HANDLE" (Object
// Names, Microsoft Learn); opening one by the wrong kind fails the same way.
bool is_foreign(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE; }

// Whether the burn event of an earlier run still exists: only a burn that run
// started can keep it alive once the run itself has ended. An event that
// cannot be opened for another reason than its absence or the above counts
// as there: failing closed costs a run, failing open could cost an adapter.
std::optional<RunLockResult> earlier_burn() {
    HANDLE event = OpenEventW(EVENT_RIGHTS, FALSE, BURN_EVENT_NAME);
    if (event != nullptr) {
        const Descriptor found = read_descriptor(event, EVENT_RIGHTS);
        CloseHandle(event);
        if (!found.corvans) {
            return not_corvans(BURN_EVENT_NAME, found.owner);
        }
        return RunLockResult{RunLock::HeldByAnother, ""};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
        return std::nullopt;
    }
    if (is_foreign(error)) {
        return not_corvans(BURN_EVENT_NAME, owner_of(BURN_EVENT_NAME));
    }
    return RunLockResult{RunLock::HeldByAnother, ""};
}

}  // namespace

RunLockResult take_run_lock(const std::string&) {
    // CreateMutexW asks for MUTEX_ALL_ACCESS when the mutex exists already,
    // which the descriptor grants no one; CreateMutexExW asks only for what
    // is needed.
    ObjectSecurity mutex_security(MUTEX_RIGHTS);
    if (mutex_security.attributes() == nullptr) {
        return failed("ConvertStringSecurityDescriptorToSecurityDescriptor", mutex_security.error());
    }
    HANDLE mutex = CreateMutexExW(mutex_security.attributes(), MUTEX_NAME, 0, MUTEX_RIGHTS);
    if (mutex == nullptr) {
        const DWORD error = GetLastError();
        if (is_foreign(error)) {
            return not_corvans(MUTEX_NAME, owner_of(MUTEX_NAME));
        }
        return failed("CreateMutexEx", error);
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        const Descriptor found = read_descriptor(mutex, MUTEX_RIGHTS);
        if (!found.corvans) {
            CloseHandle(mutex);
            return not_corvans(MUTEX_NAME, found.owner);
        }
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
        return failed("WaitForSingleObject", error);
    }
    }
    const auto let_go = [mutex] {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    };
    // A mutex owned is not enough: its last holder may have been ended
    // during a burn that goes on. A mutex cannot be handed to a child
    // (ownership belongs to a thread), so the burns hold a named event
    // instead: a named kernel object lives as long as any handle to it
    // (CloseHandle: "the object is deleted when its last handle has been
    // closed"), and the process layer puts a handle into each burn
    // (DuplicateHandle into the burn's process). The event is checked and
    // made only while the mutex is held, so two runs cannot race for it.
    if (std::optional<RunLockResult> earlier = earlier_burn()) {
        let_go();
        return std::move(*earlier);
    }
    // CreateEventW, like CreateMutexW, would ask for EVENT_ALL_ACCESS of an
    // event that exists, which the descriptor grants no one; CreateEventExW
    // asks for what a run needs ("dwDesiredAccess: the access mask for the
    // event object", CreateEventExW, Microsoft Learn). Without the event no
    // burn could hold the lock beyond this run: the run does nothing.
    ObjectSecurity event_security(EVENT_RIGHTS);
    if (event_security.attributes() == nullptr) {
        let_go();
        return failed("ConvertStringSecurityDescriptorToSecurityDescriptor", event_security.error());
    }
    HANDLE event = CreateEventExW(event_security.attributes(), BURN_EVENT_NAME, CREATE_EVENT_MANUAL_RESET, EVENT_RIGHTS);
    if (event == nullptr) {
        const DWORD error = GetLastError();
        let_go();
        if (is_foreign(error)) {
            return not_corvans(BURN_EVENT_NAME, owner_of(BURN_EVENT_NAME));
        }
        return failed("CreateEventEx", error);
    }
    // Made since the look above, by a burn's run that is not this one or by
    // anyone else: whose it is decides the words.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        const Descriptor found = read_descriptor(event, EVENT_RIGHTS);
        CloseHandle(event);
        let_go();
        if (!found.corvans) {
            return not_corvans(BURN_EVENT_NAME, found.owner);
        }
        return {RunLock::HeldByAnother, ""};
    }
    return {RunLock::Taken, "", BurnGuard(reinterpret_cast<std::intptr_t>(event))};
}

}  // namespace platform
