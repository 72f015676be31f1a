// A caller that runs a program inside a job object and ends the job during
// a burn, as a deployment agent's timeout or a dropped WinRM connection
// would. Windows only.
//
//   corvan_job_launcher MODE WATCH PROGRAM ARGS...
//
// MODE "breakaway": the job allows breakaway (JOB_OBJECT_LIMIT_BREAKAWAY_OK);
// MODE "confined": it does not. Either way it kills its processes when it is
// closed. Once the file WATCH holds a journal line of a burn (" [b]"), the
// job is terminated and closed. Exit status 0 when the job was ended while
// the program ran, 1 when the program ended before a burn was seen, 2 when
// the launcher could not do its part.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <windows.h>

namespace {

bool burn_started(const char* watch) {
    std::ifstream in(watch, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(" [b]") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const std::string mode = argv[1];
    const char* watch = argv[2];
    std::string line;
    for (int i = 3; i < argc; ++i) {
        line += std::string(line.empty() ? "" : " ") + "\"" + argv[i] + "\"";
    }

    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof(limits));
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (mode == "breakaway" ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    if (job == nullptr ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        return 2;
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
        return 2;
    }
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        TerminateProcess(pi.hProcess, 2);
        return 2;
    }
    ResumeThread(pi.hThread);
    for (int tries = 0; tries < 1200 && !burn_started(watch); ++tries) {
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
            return 1;
        }
    }
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
        return 1;
    }
    TerminateJobObject(job, 1);
    CloseHandle(job);
    WaitForSingleObject(pi.hProcess, 10000);
    return 0;
}
