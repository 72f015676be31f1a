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
        {"a guardian's record", "4242 mt4117_pciconf0\n", 4242, "mt4117_pciconf0"},
        {"control characters in the name", "77 a\x1b[2J\x9b" "b\n", 77, "a?[2J?b"},
        {"empty: the run itself, not a burn", "", 0, ""},
        {"no process", "x mt4117_pciconf0\n", 0, ""},
        {"no blank after the process", "4242\n", 0, ""},
        {"process 0", "0 dev\n", 0, ""},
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

std::string narrow(const std::set<std::wstring>& entries) {
    std::string text;
    for (const std::wstring& entry : entries) {
        text += std::string(entry.begin(), entry.end()) + "; ";
    }
    return text;
}

// In one case, in this order: every case before the last leaves the lock
// free, and the last takes it for good.
TEST(RunLock, RefusedWhileOthersHoldItThenOpenToEveryAdministrativeAccount) {
    // A mutex made by another account that grants this one nothing: the
    // system refuses it with ERROR_ACCESS_DENIED, and that is a run too.
    {
        PSECURITY_DESCRIPTOR nobody = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &nobody, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof(sa), nobody, FALSE};
        HANDLE foreign = CreateMutexW(&sa, FALSE, MUTEX_NAME);
        ASSERT_NE(foreign, nullptr);
        EXPECT_EQ(platform::take_run_lock("").state, platform::RunLock::HeldByAnother);
        CloseHandle(foreign);
        LocalFree(nobody);
    }
    // The burn event of a run that was ended while its burn goes on.
    {
        HANDLE orphan = CreateEventW(nullptr, TRUE, FALSE, BURN_EVENT_NAME);
        ASSERT_NE(orphan, nullptr);
        EXPECT_EQ(platform::take_run_lock("").state, platform::RunLock::HeldByAnother);
        CloseHandle(orphan);
    }

    const platform::RunLockResult taken = platform::take_run_lock("");
    ASSERT_EQ(taken.state, platform::RunLock::Taken);
    EXPECT_TRUE(taken.burn_guard.held());
    // SYNCHRONIZE | MUTEX_MODIFY_STATE for SYSTEM, the Administrators and
    // this account; SYNCHRONIZE alone on the event, which is only opened.
    const std::wstring account = own_account();
    const std::set<std::wstring> mutex_expected = {L"S-1-5-18 1048577", L"S-1-5-32-544 1048577",
                                                   account + L" 1048577"};
    const std::set<std::wstring> event_expected = {L"S-1-5-18 1048576", L"S-1-5-32-544 1048576",
                                                   account + L" 1048576"};
    HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, MUTEX_NAME);
    ASSERT_NE(mutex, nullptr) << GetLastError();
    const std::set<std::wstring> mutex_entries = allowed_entries(mutex);
    EXPECT_EQ(mutex_entries, mutex_expected) << narrow(mutex_entries);
    CloseHandle(mutex);
    HANDLE event = OpenEventW(READ_CONTROL, FALSE, BURN_EVENT_NAME);
    ASSERT_NE(event, nullptr) << GetLastError();
    const std::set<std::wstring> event_entries = allowed_entries(event);
    EXPECT_EQ(event_entries, event_expected) << narrow(event_entries);
    CloseHandle(event);
}

#endif

}  // namespace
