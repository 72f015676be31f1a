// The run lock: what it refuses, what it holds, and who gets to hold it.
// Each case takes the lock of this test program itself, for good: the lock
// is never given back before the process ends.

#include "platform/run_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/burn.h"
#include "platform/tool_run.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>
#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

class LockFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvan-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string text(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

// A lock through a planted link, directory or FIFO would keep no run apart;
// the lock refuses it and leaves it, and what it points at, as they were.
TEST_F(LockFolder, SomethingPlantedAtThePathIsRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> check_left_alone;
    };
    const std::vector<Case> cases = {
        {"link to a file",
         [&] {
             std::ofstream(path("victim")) << "precious";
             fs::create_symlink(path("victim"), path("lock"));
         },
         [&] {
             EXPECT_EQ(text("victim"), "precious");
             EXPECT_TRUE(fs::is_symlink(path("lock")));
         }},
        {"dangling link", [&] { fs::create_symlink(path("missing"), path("lock")); },
         [&] { EXPECT_FALSE(fs::exists(path("missing"))); }},
        {"directory", [&] { fs::create_directory(path("lock")); },
         [&] { EXPECT_TRUE(fs::is_empty(path("lock"))); }},
        // Opening a FIFO for writing could wait for a reader for ever.
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path("lock").c_str(), 0644), 0); },
         [&] { EXPECT_TRUE(fs::is_fifo(path("lock"))); }},
        // A hard link is a regular file of two names: the lock would empty
        // the other one.
        {"hard link to a file",
         [&] {
             std::ofstream(path("victim")) << "precious";
             fs::create_hard_link(path("victim"), path("lock"));
         },
         [&] { EXPECT_EQ(text("victim"), "precious"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        c.plant();
        const platform::RunLockResult result = platform::take_run_lock(path("lock"));
        EXPECT_EQ(result.state, platform::RunLock::NotRegularFile);
        c.check_left_alone();
    }
}

TEST_F(LockFolder, TakenHeldOrUnavailable) {
    // A lock that cannot be made says why.
    const platform::RunLockResult missing = platform::take_run_lock(path("no-such-folder/lock"));
    EXPECT_EQ(missing.state, platform::RunLock::Unavailable);
    EXPECT_EQ(missing.reason, std::strerror(ENOENT));

    // Another run's lock: an flock on another open file of the same path.
    std::ofstream(path("busy")) << "";
    const int other = ::open(path("busy").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_EQ(platform::take_run_lock(path("busy")).state, platform::RunLock::HeldByAnother);
    ::close(other);

    const platform::RunLockResult taken = platform::take_run_lock(path("lock"));
    EXPECT_EQ(taken.state, platform::RunLock::Taken);
    EXPECT_TRUE(fs::is_regular_file(path("lock")));
    EXPECT_TRUE(taken.burn_guard.held());
}

// Whoever may open the lock file may flock it and hold every run off: the
// file is the run's account's alone, one found open to others made so
// before it is locked.
TEST_F(LockFolder, LockFileIsTheRunsAlone) {
    for (const bool found : {false, true}) {
        SCOPED_TRACE(found ? "found readable by all" : "made");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        if (found) {
            std::ofstream(path("lock")) << "";
            fs::permissions(path("lock"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        }
        const mode_t mask = ::umask(0);
        const platform::RunLockResult taken = platform::take_run_lock(path("lock"));
        ::umask(mask);
        EXPECT_EQ(taken.state, platform::RunLock::Taken);
        EXPECT_EQ(fs::status(path("lock")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        ::close(static_cast<int>(taken.burn_guard.native()));
    }
}

// The lock is the guardian's to keep, not a tool's: neither a burn nor a
// reading tool gets its descriptor, or what a tool left running would hold
// the lock too, and a tool closing its descriptors would drop it. What the
// guardian wrote into the lock file is gone when it has let go.
TEST_F(LockFolder, NoToolInheritsTheLock) {
    const platform::RunLockResult taken = platform::take_run_lock(path("lock"));
    ASSERT_EQ(taken.state, platform::RunLock::Taken);
    const std::string lock = " " + std::to_string(taken.burn_guard.native()) + " ";
    const platform::CommandWords words{PROCESS_HELPER, "fds"};

    const std::string burn =
        platform::run_burn(words, platform::BurnOutput::Kept, taken.burn_guard, {}, "mt4117_pciconf0").output;
    ASSERT_EQ(burn.rfind("fds=", 0), 0u) << burn;
    EXPECT_EQ((" " + burn.substr(4)).find(lock), std::string::npos) << burn;
    EXPECT_EQ(text("lock"), "");

    auto query = platform::OutputPipe::open(words, platform::ErrorOutput::Separate);
    ASSERT_NE(query, nullptr);
    std::string read;
    char buffer[256];
    while (const std::size_t got = query->read_some(buffer, sizeof buffer)) {
        read.append(buffer, got);
    }
    query->close();
    ASSERT_EQ(read.rfind("fds=", 0), 0u) << read;
    EXPECT_EQ((" " + read.substr(4)).find(lock), std::string::npos) << read;
}

// A run refused names the holder a guardian wrote, when the file holds one;
// a name from a tool's listing is shown as printable text only.
TEST_F(LockFolder, HolderIsReadFromTheLockFile) {
    struct Case {
        const char* name;
        std::string record;
        long pid;
        std::string device;
    };
    const std::vector<Case> cases = {
        {"a guardian's record", "4242 123456 mt4117_pciconf0\n", 4242, "mt4117_pciconf0"},
        {"control characters in the name", "77 9 a\x1b[2J\x9b" "b\n", 77, "a?[2J?b"},
        {"DEL in the name", "77 9 a\x7f" "b\n", 77, "a?b"},
        {"empty: the run itself, not a burn", "", 0, ""},
        {"no process", "x 1 mt4117_pciconf0\n", 0, ""},
        {"no blank after the process", "4242\n", 0, ""},
        {"no start time", "4242 mt4117_pciconf0\n", 0, ""},
        {"process 0", "0 1 dev\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("held"), std::ios::binary | std::ios::trunc) << c.record;
        const int other = ::open(path("held").c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        const platform::RunLockResult held = platform::take_run_lock(path("held"));
        ::close(other);
        EXPECT_EQ(held.state, platform::RunLock::HeldByAnother);
        EXPECT_EQ(held.holder_pid, c.pid);
        EXPECT_EQ(held.holder_device, c.device);
    }
    // The run that takes the lock empties what a guardian killed with its
    // burn left there.
    const platform::RunLockResult taken = platform::take_run_lock(path("held"));
    EXPECT_EQ(taken.state, platform::RunLock::Taken);
    EXPECT_EQ(text("held"), "");
}

// With the flock free (every process of corvan's killed), the record keeps
// the lock while the burning tool lives with the start time it records; a
// record of a process that has ended, or of an id another process has now,
// is stale and emptied.
TEST_F(LockFolder, RecordOfALiveBurnKeepsTheLockAfterCorvan) {
    const pid_t burn = ::fork();
    ASSERT_GE(burn, 0);
    if (burn == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string start = platform::process_start_time(burn);
    ASSERT_FALSE(start.empty());
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    struct Case {
        const char* name;
        std::string record;
        platform::RunLock state;
    };
    const std::string live = std::to_string(burn) + " " + start + " mt4117_pciconf0\n";
    const std::vector<Case> cases = {
        {"the burn lives", live, platform::RunLock::HeldByAnother},
        {"its id, another start", std::to_string(burn) + " " + start + "1 mt4117_pciconf0\n", platform::RunLock::Taken},
        {"an ended process", std::to_string(ended) + " " + start + " mt4117_pciconf0\n", platform::RunLock::Taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("burn"), std::ios::binary | std::ios::trunc) << c.record;
        const platform::RunLockResult result = platform::take_run_lock(path("burn"));
        EXPECT_EQ(result.state, c.state);
        if (c.state == platform::RunLock::HeldByAnother) {
            EXPECT_EQ(result.holder_pid, burn);
            EXPECT_EQ(result.holder_device, "mt4117_pciconf0");
            EXPECT_EQ(text("burn"), c.record);
        } else {
            EXPECT_EQ(text("burn"), "");
            // Taken for the rest of the process: let it go for the next case.
            ::close(static_cast<int>(result.burn_guard.native()));
        }
    }
    ::kill(burn, SIGKILL);
    ::waitpid(burn, nullptr, 0);
    EXPECT_EQ(platform::process_start_time(burn), "");
}

#else  // _WIN32

constexpr const wchar_t* MUTEX_NAME = L"Global\\corvan-firmware-update";
constexpr const wchar_t* BURN_EVENT_NAME = L"Global\\corvan-firmware-burn";

std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return L"?";
    }
    std::wstring result = text;
    LocalFree(text);
    return result;
}

std::wstring own_account() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The DACL's allowing entries as "SID rights".
std::set<std::wstring> allowed_entries(HANDLE object) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::set<std::wstring> entries;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no security descriptor read back";
        return entries;
    }
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            entries.insert(sid_text(&allowed->SidStart) + L" " + std::to_wstring(allowed->Mask));
        } else {
            entries.insert(L"(another kind of entry)");
        }
    }
    LocalFree(descriptor);
    return entries;
}

std::wstring owner_of(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return L"?";
    }
    std::wstring text = sid_text(owner);
    LocalFree(descriptor);
    return text;
}

std::string narrow(const std::set<std::wstring>& entries) {
    std::string text;
    for (const std::wstring& entry : entries) {
        text += std::string(entry.begin(), entry.end()) + "; ";
    }
    return text;
}

PSECURITY_DESCRIPTOR descriptor_from(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    return descriptor;
}

// In one case, in this order: every case before the last leaves the lock
// free, and the last takes it for good.
TEST(RunLock, RefusedWhileOthersHoldItThenOpenToEveryAdministrativeAccount) {
    const std::string account = [] {
        const std::wstring wide = own_account();
        return std::string(wide.begin(), wide.end());
    }();
    // Made first under one of the lock's names by anyone: not a run's lock,
    // and the object and its owner are named. The owner can be read by its
    // owner, or by anyone its DACL grants READ_CONTROL; another account's
    // object that grants nothing shows as unknown.
    enum Kind { MUTEX, EVENT, SEMAPHORE };
    struct Squat {
        const char* what;
        Kind kind;
        const wchar_t* name;
        std::wstring sddl;
        std::string owner;
    };
    const std::wstring owned = L"O:" + std::wstring(account.begin(), account.end());
    const std::vector<Squat> squats = {
        {"a mutex that grants nothing", MUTEX, MUTEX_NAME, owned + L"D:P", account},
        {"a mutex that grants everything", MUTEX, MUTEX_NAME, owned + L"D:P(A;;GA;;;WD)", account},
        {"a mutex with corvan's entries unprotected", MUTEX, MUTEX_NAME,
         owned + L"D:(A;;0x00120001;;;SY)(A;;0x00120001;;;BA)(A;;0x00120001;;;" +
             std::wstring(account.begin(), account.end()) + L")",
         account},
        {"another account's mutex that grants nothing", MUTEX, MUTEX_NAME, L"O:SYD:P", platform::OWNER_UNKNOWN},
        {"a semaphore under the mutex's name", SEMAPHORE, MUTEX_NAME, owned + L"D:P(A;;GA;;;WD)", account},
        {"an event made first under the burn event's name", EVENT, BURN_EVENT_NAME, owned + L"D:P(A;;GA;;;WD)",
         account},
        {"an event that grants nothing", EVENT, BURN_EVENT_NAME, owned + L"D:P", account},
        {"a mutex under the burn event's name", MUTEX, BURN_EVENT_NAME, owned + L"D:P(A;;GA;;;WD)", account},
        // Any account may write corvan's DACL; only an administrator or
        // SYSTEM may name corvan's owners.
        {"a mutex with corvan's descriptor but another owner", MUTEX, MUTEX_NAME,
         owned + L"D:P(A;;0x00120001;;;SY)(A;;0x00120001;;;BA)", account},
        {"an event with an older corvan's descriptor but another owner", EVENT, BURN_EVENT_NAME,
         owned + L"D:P(A;;0x00120000;;;SY)(A;;0x00120000;;;BA)(A;;0x00120000;;;" +
             std::wstring(account.begin(), account.end()) + L")",
         account},
    };
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.what);
        PSECURITY_DESCRIPTOR descriptor = descriptor_from(squat.sddl);
        SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
        HANDLE held = squat.kind == MUTEX   ? CreateMutexW(&sa, FALSE, squat.name)
                      : squat.kind == EVENT ? CreateEventW(&sa, TRUE, FALSE, squat.name)
                                            : CreateSemaphoreW(&sa, 1, 1, squat.name);
        LocalFree(descriptor);
        // Only an account with the right to restore files may give its
        // objects another account as owner; wine lets anyone.
        if (held == nullptr && GetLastError() == ERROR_INVALID_OWNER) {
            continue;
        }
        ASSERT_NE(held, nullptr) << GetLastError();
        const platform::RunLockResult result = platform::take_run_lock("");
        EXPECT_EQ(result.state, platform::RunLock::NotCorvans);
        EXPECT_EQ(result.object, squat.name == MUTEX_NAME ? "Global\\corvan-firmware-update"
                                                          : "Global\\corvan-firmware-burn");
        EXPECT_EQ(result.owner, squat.owner);
        EXPECT_FALSE(result.burn_guard.held());
        CloseHandle(held);
    }
    // The burn event of a run that was ended while its burn goes on: this
    // corvan's, or an older one's that granted its own account too, made
    // as SYSTEM or by an administrator.
    for (const std::wstring sddl :
         {L"O:BAD:P(A;;0x00120000;;;SY)(A;;0x00120000;;;BA)", L"O:SYD:P(A;;0x00120000;;;SY)(A;;0x00120000;;;BA)",
          L"O:BAD:P(A;;0x00120000;;;SY)(A;;0x00120000;;;BA)(A;;0x00120000;;;S-1-5-21-1-2-3-1001)"}) {
        SCOPED_TRACE(std::string(sddl.begin(), sddl.end()));
        PSECURITY_DESCRIPTOR corvans = descriptor_from(sddl);
        SECURITY_ATTRIBUTES sa{sizeof(sa), corvans, FALSE};
        HANDLE orphan = CreateEventW(&sa, TRUE, FALSE, BURN_EVENT_NAME);
        LocalFree(corvans);
        if (orphan == nullptr && GetLastError() == ERROR_INVALID_OWNER) {
            continue;
        }
        ASSERT_NE(orphan, nullptr);
        EXPECT_EQ(platform::take_run_lock("").state, platform::RunLock::HeldByAnother);
        CloseHandle(orphan);
    }

    const platform::RunLockResult taken = platform::take_run_lock("");
    ASSERT_EQ(taken.state, platform::RunLock::Taken);
    EXPECT_TRUE(taken.burn_guard.held());
    // SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL for SYSTEM and the
    // Administrators; SYNCHRONIZE | READ_CONTROL on the event, which is only
    // opened. READ_CONTROL lets a run tell corvan's objects from others.
    // Both owned by the Administrators, which no plain account can forge.
    const std::set<std::wstring> mutex_expected = {L"S-1-5-18 1179649", L"S-1-5-32-544 1179649"};
    const std::set<std::wstring> event_expected = {L"S-1-5-18 1179648", L"S-1-5-32-544 1179648"};
    HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, MUTEX_NAME);
    ASSERT_NE(mutex, nullptr) << GetLastError();
    const std::set<std::wstring> mutex_entries = allowed_entries(mutex);
    EXPECT_EQ(mutex_entries, mutex_expected) << narrow(mutex_entries);
    EXPECT_EQ(owner_of(mutex), L"S-1-5-32-544");
    CloseHandle(mutex);
    HANDLE event = OpenEventW(READ_CONTROL, FALSE, BURN_EVENT_NAME);
    ASSERT_NE(event, nullptr) << GetLastError();
    const std::set<std::wstring> event_entries = allowed_entries(event);
    EXPECT_EQ(event_entries, event_expected) << narrow(event_entries);
    EXPECT_EQ(owner_of(event), L"S-1-5-32-544");
    CloseHandle(event);
}

#endif

}  // namespace
