// The suite's launcher on Windows: starts the program with standard handles
// made the way Windows programs make them (named pipes in message or no-wait
// mode or not yet opened by their reader, a file positioned by its opener and
// shared by two streams, a console in another language), and
// reads back what only a Windows program can (a console's screen, a version
// resource, the system's words for a code). Built with the Windows program,
// run by the suite under Wine; it reports one line per fact on its standard
// output, after anything the program wrote there.
//
//   handle-launcher message-pipe END PROGRAM SIZE...
//       standard input a message-mode pipe, END "server" (made by
//       CreateNamedPipe in message read mode) or "client" (opened, then set
//       to message read mode); the launcher's own standard input is cut into
//       messages of these sizes, "rest" for all that is left: "exited N"
//   handle-launcher no-wait PROGRAM MS WRITER
//       standard input a byte pipe in no-wait mode, whose writer is there at
//       once and writes the launcher's input after MS (WRITER "write"), comes
//       after MS and writes it ("connect"), or leaves after MS with nothing
//       written ("leave"): "exited N" (Wine tells no other process's
//       processor time: the suite reads it from /proc)
//   handle-launcher late-reader END PROGRAM MS [BUFFER]
//       standard output a byte pipe whose reader comes after MS and reads to
//       the end, only what the pipe holds, as one that polls: what it read,
//       then "exited N". END "client" (a client's end, which its owner set to
//       no-wait and which tells its buffer), "server" (a server's end made
//       for writing only, in no-wait mode, which tells neither) or
//       "listening" (a server's end in wait mode that no client has opened
//       yet: the reader opens the client's end when it comes). The buffer
//       that the program writes into holds BUFFER bytes, 16 KiB if not given
//   handle-launcher positioned FILE OFFSET PROGRAM [STREAMS]
//       FILE opened with CreateFile and moved to OFFSET ("end" for its end),
//       as cmd's >> leaves it, as standard output: "exited N". STREAMS
//       "error": as standard error instead, with standard output closed;
//       "held": as "error", while another handle holds FILE with delete
//       access, as a program that may rename it does, sharing all else, so
//       that an open of it that does not share deleting fails for sharing;
//       "both": as both, one handle, with standard input a file opened for
//       writing only; any of them then "position N", where FILE's handle is
//       left
//   handle-launcher reason-on-console FIXTURE PROGRAM [CODEPAGE]
//       PROGRAM runs on a console of its own (its output code page set to
//       CODEPAGE if given), its standard input the launcher's, with a fixture
//       that makes it report: FIXTURE "held", prova.txt held open without
//       sharing meanwhile; "input", standard input prova.txt instead;
//       "no-output", standard output none: "codepage N", "exited N", then
//       the screen's lines that are not blank, "screen: LINE", in UTF-8
//   handle-launcher reason-redirected FIXTURE PROGRAM console|none
//       PROGRAM runs with the launcher's standard streams, and a fixture as
//       above, on a console of the launcher's own or with none: "console N"
//       (its output code page, 0 for none), "ansi N" (the ANSI code page),
//       "exited N"
//   handle-launcher message CODE        the system's text for CODE, in UTF-8
//   handle-launcher version FILE NAME   FILE's version string NAME, in UTF-8

#include "child.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

const char *const program_role = "launcher";

namespace {

// A pipe's buffer well below the program's own, so that long messages take
// several reads and writes wait for the reader.
constexpr DWORD pipe_buffer = 16 * 1024;
// How often a reader that polls looks at an empty pipe.
constexpr DWORD poll_ms = 2;

// The launcher's standard streams as the suite gave them; a console made
// here takes their place.
HANDLE given_input = INVALID_HANDLE_VALUE;
HANDLE given_output = INVALID_HANDLE_VALUE;
HANDLE given_error = INVALID_HANDLE_VALUE;

std::string utf8(const wchar_t *text, std::size_t length) { return narrow(text, length, CP_UTF8); }

std::wstring wide(const std::string &text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring units(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), units.data(), size);
    return units;
}

// All that the launcher's standard input holds.
std::string own_input() {
    std::string bytes;
    char block[65536];
    DWORD got = 0;
    while ((ReadFile(given_input, block, sizeof block, &got, nullptr) != 0) && got > 0)
        bytes.append(block, got);
    return bytes;
}

void write_all(HANDLE to, const char *data, std::size_t size) {
    DWORD written = 0;
    if ((WriteFile(to, data, static_cast<DWORD>(size), &written, nullptr) == 0) || written != size)
        fail("WriteFile");
}

HANDLE inheritable(HANDLE handle) {
    if (SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == 0)
        fail("SetHandleInformation");
    return handle;
}

DWORD wait_for(const PROCESS_INFORMATION &process) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
}

// The standard streams the launcher got, for the program to have too.
HANDLE own(HANDLE given) { return inheritable(given); }

std::string pipe_name(const char *what) {
    return "\\\\.\\pipe\\line-recorder-" + std::string(what) + "-" +
           std::to_string(GetCurrentProcessId());
}

struct PipeEnds {
    HANDLE server;
    HANDLE client;
};

// A named pipe of one instance, made with these modes and buffers, and a
// client's end of it opened with this access.
PipeEnds connected_pipe(const char *what, DWORD access, DWORD mode, DWORD out_buffer,
                        DWORD in_buffer, DWORD client_access) {
    const std::string name = pipe_name(what);
    HANDLE server =
        CreateNamedPipeA(name.c_str(), access, mode, 1, out_buffer, in_buffer, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE)
        fail("CreateNamedPipe");
    HANDLE client = CreateFileA(name.c_str(), client_access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE)
        fail("opening the pipe");
    return {server, client};
}

int message_pipe(const std::string &end, const std::string &program,
                 const std::vector<std::string> &sizes) {
    const bool program_has_server = end == "server";
    // The program's end reads; the launcher's writes whole messages.
    const auto [server, client] = connected_pipe(
        "message", program_has_server ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND,
        PIPE_TYPE_MESSAGE | (program_has_server ? PIPE_READMODE_MESSAGE : 0) | PIPE_WAIT,
        pipe_buffer, pipe_buffer,
        program_has_server ? GENERIC_WRITE : GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    HANDLE reader = program_has_server ? server : client;
    HANDLE writer = program_has_server ? client : server;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!program_has_server && (SetNamedPipeHandleState(reader, &mode, nullptr, nullptr) == 0))
        fail("SetNamedPipeHandleState");

    const std::string input = own_input();
    const PROCESS_INFORMATION process =
        start(program, inheritable(reader), own(given_output), own(given_error));
    CloseHandle(reader);
    std::size_t at = 0;
    for (const std::string &size : sizes) {
        const std::size_t length = size == "rest"
                                       ? input.size() - at
                                       : std::min<std::size_t>(std::stoul(size), input.size() - at);
        write_all(writer, input.data() + at, length);
        at += length;
    }
    CloseHandle(writer);
    report("exited " + std::to_string(wait_for(process)));
    return 0;
}

int no_wait(const std::string &program, DWORD delay, const std::string &writer_does) {
    const std::string name = pipe_name("no-wait");
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1,
                                     pipe_buffer, pipe_buffer, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE)
        fail("CreateNamedPipe");
    auto connect = [&] {
        HANDLE client =
            CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE)
            fail("opening the pipe");
        return client;
    };
    const std::string input = writer_does == "leave" ? std::string() : own_input();
    HANDLE client = writer_does == "connect" ? INVALID_HANDLE_VALUE : connect();
    const PROCESS_INFORMATION process =
        start(program, inheritable(server), own(given_output), own(given_error));
    CloseHandle(server);
    Sleep(delay);
    if (client == INVALID_HANDLE_VALUE)
        client = connect();
    if (!input.empty())
        write_all(client, input.data(), input.size());
    CloseHandle(client);
    report("exited " + std::to_string(wait_for(process)));
    return 0;
}

int late_reader(const std::string &end, const std::string &program, DWORD delay, DWORD buffer) {
    const bool listening = end == "listening";
    const bool program_has_server = end != "client";
    const std::string name = pipe_name("late-reader");
    HANDLE writer = INVALID_HANDLE_VALUE;
    HANDLE reader = INVALID_HANDLE_VALUE;
    if (listening) {
        writer = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer,
                                  buffer, 0, nullptr);
        if (writer == INVALID_HANDLE_VALUE)
            fail("CreateNamedPipe");
    } else {
        // A client writes into the server's in buffer: the out buffer is made
        // larger, so that only the right one of the two takes the pieces. The
        // client's end is opened as CreatePipe opens its write end, which may
        // tell the pipe's state.
        const auto [server, client] = connected_pipe(
            "late-reader", program_has_server ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | (program_has_server ? PIPE_NOWAIT : PIPE_WAIT),
            program_has_server ? buffer : 4 * buffer, buffer,
            program_has_server ? GENERIC_READ : GENERIC_WRITE | FILE_READ_ATTRIBUTES);
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!program_has_server && (SetNamedPipeHandleState(client, &mode, nullptr, nullptr) == 0))
            fail("SetNamedPipeHandleState");
        writer = program_has_server ? server : client;
        reader = program_has_server ? client : server;
    }

    const PROCESS_INFORMATION process =
        start(program, own(given_input), inheritable(writer), own(given_error));
    CloseHandle(writer);
    Sleep(delay);
    if (listening) {
        reader = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (reader == INVALID_HANDLE_VALUE)
            fail("opening the pipe");
    }
    // Under Wine, a read waiting on the pipe takes a write of any size at
    // once; a reader that polls never has one waiting, so the pipe takes no
    // more at a time than its buffer holds.
    std::string got;
    char block[65536];
    for (;;) {
        DWORD held = 0;
        if (PeekNamedPipe(reader, nullptr, 0, nullptr, &held, nullptr) == 0)
            break; // the writer has gone, and the pipe is empty
        if (held == 0) {
            Sleep(poll_ms);
            continue;
        }
        DWORD size = 0;
        if (ReadFile(reader, block, std::min<DWORD>(held, sizeof block), &size, nullptr) == 0)
            fail("ReadFile");
        got.append(block, size);
    }
    write_all(given_output, got.data(), got.size());
    report("exited " + std::to_string(wait_for(process)));
    return 0;
}

int positioned(const std::string &file, const std::string &offset, const std::string &program,
               const std::string &streams) {
    const bool held = streams == "held";
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | (held ? FILE_SHARE_DELETE : 0);
    HANDLE opened = CreateFileA(file.c_str(), GENERIC_WRITE, sharing, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        fail("CreateFile " + file);
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (held) {
        holder = CreateFileA(file.c_str(), GENERIC_READ | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (holder == INVALID_HANDLE_VALUE)
            fail("holding " + file);
    }
    const bool to_end = offset == "end";
    if (SetFilePointer(opened, to_end ? 0 : std::stol(offset), nullptr,
                       to_end ? FILE_END : FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        fail("SetFilePointer");
    HANDLE in = own(given_input);
    HANDLE out = inheritable(opened);
    HANDLE err = own(given_error);
    if (streams == "error" || held) {
        err = out;
        out = nullptr;
    } else if (streams == "both") {
        err = out;
        // Its read fails at once: a report with standard output still there.
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        in = CreateFileA("input.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in == INVALID_HANDLE_VALUE)
            fail("CreateFile input.txt");
    }
    const PROCESS_INFORMATION process = start(program, in, out, err);
    const DWORD code = wait_for(process);
    LARGE_INTEGER position{};
    if (SetFilePointerEx(opened, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0)
        fail("SetFilePointerEx");
    CloseHandle(opened);
    if (held)
        CloseHandle(holder);
    report("exited " + std::to_string(code));
    if (streams != "output")
        report("position " + std::to_string(position.QuadPart));
    return 0;
}

// What makes the program report, set up before it starts: prova.txt held
// open here with no sharing, as another program may hold it; prova.txt as
// its standard input, shared as a shell's < shares it; or no standard output.
class Fixture {
  public:
    explicit Fixture(const std::string &what) : no_output_(what == "no-output") {
        if (what == "held")
            held_ = open_data_file(GENERIC_READ | GENERIC_WRITE, 0);
        else if (what == "input")
            input_ = inheritable(open_data_file(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                  FILE_SHARE_DELETE));
        else if (!no_output_)
            fail("no such fixture: " + what);
    }
    ~Fixture() {
        for (HANDLE handle : {held_, input_})
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    HANDLE input() const { return input_ != INVALID_HANDLE_VALUE ? input_ : own(given_input); }
    HANDLE output(HANDLE given) const { return no_output_ ? nullptr : given; }

  private:
    static HANDLE open_data_file(DWORD access, DWORD sharing) {
        HANDLE opened = CreateFileA("prova.txt", access, sharing, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened == INVALID_HANDLE_VALUE)
            fail("CreateFile prova.txt");
        return opened;
    }

    bool no_output_;
    HANDLE held_ = INVALID_HANDLE_VALUE;
    HANDLE input_ = INVALID_HANDLE_VALUE;
};

void new_console() {
    FreeConsole();
    if (AllocConsole() == 0)
        fail("AllocConsole");
}

HANDLE open_console(const char *name) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE console =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        fail(std::string("opening ") + name);
    return console;
}

int reason_on_console(const std::string &what, const std::string &program,
                      const std::vector<std::string> &code_page) {
    std::optional<Fixture> fixture(std::in_place, what);
    new_console();
    if (!code_page.empty() &&
        (SetConsoleOutputCP(static_cast<UINT>(std::stoul(code_page[0]))) == 0))
        fail("SetConsoleOutputCP");
    report("codepage " + std::to_string(GetConsoleOutputCP()));
    HANDLE screen = open_console("CONOUT$");
    const PROCESS_INFORMATION process =
        start(program, fixture->input(), fixture->output(screen), screen);
    report("exited " + std::to_string(wait_for(process)));
    fixture.reset();
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(screen, &info) == 0)
        fail("GetConsoleScreenBufferInfo");
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        if (ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()),
                                        COORD{0, y}, &got) == 0)
            fail("ReadConsoleOutputCharacter");
        while (got > 0 && row[got - 1] == L' ')
            --got;
        if (got > 0)
            report("screen: " + utf8(row.data(), got));
    }
    return 0;
}

int reason_redirected(const std::string &what, const std::string &program,
                      const std::string &console) {
    const Fixture fixture(what);
    if (console == "console")
        new_console();
    else
        FreeConsole();
    report("console " + std::to_string(GetConsoleOutputCP()));
    report("ansi " + std::to_string(GetACP()));
    const PROCESS_INFORMATION process =
        start(program, fixture.input(), fixture.output(own(given_output)), own(given_error),
              console == "console" ? 0 : DETACHED_PROCESS);
    report("exited " + std::to_string(wait_for(process)));
    return 0;
}

int version(const std::string &file, const std::string &name) {
    const std::wstring path = wide(file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        fail("GetFileVersionInfoSize " + file);
    std::vector<char> block(size);
    if (GetFileVersionInfoW(path.c_str(), 0, size, block.data()) == 0)
        fail("GetFileVersionInfo " + file);
    // The language and code page of the strings, as the resource lists them.
    struct Translation {
        WORD language;
        WORD code_page;
    } *translation = nullptr;
    UINT length = 0;
    if ((VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void **>(&translation), &length) == 0) ||
        length < sizeof *translation)
        fail("no translation in " + file);
    wchar_t key[128];
    wsprintfW(key, L"\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->code_page,
              wide(name).c_str());
    wchar_t *value = nullptr;
    if (VerQueryValueW(block.data(), key, reinterpret_cast<void **>(&value), &length) == 0)
        report("");
    else
        report(utf8(value, length > 0 && value[length - 1] == L'\0' ? length - 1 : length));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    given_input = GetStdHandle(STD_INPUT_HANDLE);
    given_output = GetStdHandle(STD_OUTPUT_HANDLE);
    given_error = GetStdHandle(STD_ERROR_HANDLE);
    report_to = given_output;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::size_t n = args.size();
    const std::string command = n > 0 ? args[0] : "";
    if (command == "message-pipe" && n >= 4)
        return message_pipe(args[1], args[2],
                            std::vector<std::string>(args.begin() + 3, args.end()));
    if (command == "no-wait" && n == 4)
        return no_wait(args[1], static_cast<DWORD>(std::stoul(args[2])), args[3]);
    if (command == "late-reader" && (n == 4 || n == 5))
        return late_reader(args[1], args[2], static_cast<DWORD>(std::stoul(args[3])),
                           n == 5 ? static_cast<DWORD>(std::stoul(args[4])) : pipe_buffer);
    if (command == "positioned" && (n == 4 || n == 5))
        return positioned(args[1], args[2], args[3], n == 5 ? args[4] : "output");
    if (command == "reason-on-console" && (n == 3 || n == 4))
        return reason_on_console(args[1], args[2],
                                 std::vector<std::string>(args.begin() + 3, args.end()));
    if (command == "reason-redirected" && n == 4)
        return reason_redirected(args[1], args[2], args[3]);
    if (command == "message" && n == 2)
        return report_message(args[1], CP_UTF8);
    if (command == "version" && n == 3)
        return version(args[1], args[2]);
    report("usage: handle-launcher message-pipe END PROGRAM SIZE... | no-wait PROGRAM MS WRITER "
           "| late-reader END PROGRAM MS [BUFFER] | positioned FILE OFFSET PROGRAM "
           "[error|held|both] | "
           "reason-on-console held|input|no-output PROGRAM [CODEPAGE] | "
           "reason-redirected held|input|no-output PROGRAM console|none | message CODE | "
           "version FILE NAME");
    return 2;
}
