// What the suite's Windows programs share: their one-line reports on standard
// output, the system's text for an error code, and starting the program under test with the
// standard handles they chose for it.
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

// Wide text in a code page: CP_UTF8, or CP_ACP as the program's own reports are.
inline std::string narrow(const wchar_t *text, std::size_t length, UINT code_page) {
    if (length == 0)
        return {};
    const int size = WideCharToMultiByte(code_page, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, text, static_cast<int>(length), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

// "message CODE": reports the system's text for an error code, in a code
// page, without the line end and blanks that the system's text ends with.
inline int report_message(const std::string &code, UINT code_page) {
    wchar_t text[512];
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, static_cast<DWORD>(std::stoul(code)), 0, text, 512, nullptr);
    while (length > 0 &&
           (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
        --length;
    report(narrow(text, length, code_page));
    return 0;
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
    if (CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       nullptr, &startup, &process) == 0)
        fail("CreateProcess " + program);
    CloseHandle(process.hThread);
    return process;
}
