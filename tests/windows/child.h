// What the suite's Windows programs share: their one-line reports on standard
// output, and starting the program under test with the standard handles they
// chose for it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <string>

// The program's name in its reports of its own failures: "driver", "launcher".
extern const char *const program_role;

// Where the reports go, once main has said.
inline HANDLE report_to = INVALID_HANDLE_VALUE;

inline void report(const std::string &line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(report_to, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// A step the suite asked for could not be taken: the suite fails the case
// with this line.
[[noreturn]] inline void fail(const std::string &what) {
    report(std::string(program_role) + " failed: " + what + ": error " +
           std::to_string(GetLastError()));
    std::exit(2);
}

// Starts program with these standard handles, which it inherits.
inline PROCESS_INFORMATION start(const std::string &program, HANDLE in, HANDLE out, HANDLE err,
                                 DWORD flags = 0) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::string command = "\"" + program + "\"";
    if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup, &process))
        fail("CreateProcess " + program);
    CloseHandle(process.hThread);
    return process;
}
