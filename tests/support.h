// Runs the built program as a user would: as a child process in a directory
// of its own, with chosen standard streams, and collects what it leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// The executable under test, and how to start it.
struct Target {
    std::string program; // path of line-recorder or line-recorder.exe
    std::string wine;    // path of the Wine loader; empty for a native run
    std::string driver;  // the suite's Windows console driver, run under Wine

    // Where the program is built against another C library than the suite's
    // (musl): the fault library built against that one, and a helper built
    // against it that prints its reason for an errno (c_library_reasons.cpp).
    std::string fault_library;
    std::string reasons;

    bool sanitized = false; // built with AddressSanitizer
    // The calls of its own that the Linux program is built without, by
    // CMakeLists.txt's names (LINE_RECORDER_WITHOUT; LINE_RECORDER_PORTABLE
    // for all of them): a way that every POSIX system has takes each one's
    // place.
    std::set<std::string> without;

    bool has(const char *call) const { return without.count(call) == 0; }
    bool windows() const { return !wine.empty(); }
    // What one line end looks like on disk and on standard output.
    std::string eol() const { return windows() ? "\r\n" : "\n"; }
};

const Target &target();
// Before any case runs: once with what the rows need to be made, and again
// with all the suite was told.
void set_target(const Target &chosen);

// Where a case can run. A case of a Windows file (console_test.cpp,
// handles_test.cpp) runs against the Windows program only, one of a Linux
// file (terminal_test.cpp, system_test.cpp, injected_test.cpp) against the
// Linux program only; in the other files a case runs against both unless
// TEST_ON_LINUX, TEST_P_ON_LINUX or its row's on_linux_only() says so. Each
// suite executable lists only the cases that apply to its program, so that a
// skip is always a case that could not run here. A row that only a
// read-back by name can reach (reading_back_by_name()) is listed only by the
// suite of a Linux program built without /proc's links to its descriptors.
bool applies_to_windows(const ::testing::TestInfo &info);
bool applies_to_linux(const ::testing::TestInfo &info);
// Notes that the case suite.name (a TEST, or every row of a TEST_P) runs
// against the Linux program only; and, for a row of a table, where it runs.
bool note_linux_only(const char *suite, const char *name);
void note_row(const std::string &row, bool linux_only, bool by_name_only);

#define TEST_ON_LINUX(suite, name)                                                                 \
    const bool suite##_##name##_on_linux = note_linux_only(#suite, #name);                         \
    TEST(suite, name)
#define TEST_P_ON_LINUX(suite, name)                                                               \
    const bool suite##_##name##_on_linux = note_linux_only(#suite, #name);                         \
    TEST_P(suite, name)

// The calls of the Linux program's own whose absence changes what a case
// sees, by CMakeLists.txt's names: a descriptor that names an object without
// opening it, and /proc's links to the program's own descriptors.
constexpr const char *o_path = "O_PATH";
constexpr const char *proc_fd = "PROC_FD";

// What a case needs of the Linux program's own calls, which it may be built
// without: call, or another that gives the same; what they give it, for the
// reason it is skipped without them.
struct Need {
    const char *call;
    const char *what;
    const char *or_call = nullptr;
};
// What a symlink into /proc needs, whose text names no path: a program built
// without it follows that text, and may make a file of that name.
constexpr Need proc_links_call{"PROC_SUPER_MAGIC", "fstatfs, to leave /proc's links to the kernel"};
// What a change that leaves a file's size as it was needs, to be seen.
constexpr Need fine_file_times{"ST_MTIM", "file times finer than the second", "ST_MTIMESPEC"};

// Why a case with that need cannot run against this target; empty if it can.
std::string without_call(const Need &need);

#define SKIP_UNLESS_CALL_BUILT(need)                                                               \
    do {                                                                                           \
        const std::string why_not = without_call(need);                                            \
        if (!why_not.empty())                                                                      \
            GTEST_SKIP() << why_not;                                                               \
    } while (0)

// Why the program cannot follow a symlink whose text is an absolute path to
// this machine's files: under an emulator that looks for absolute paths in a
// tree of the target's own first (QEMU_LD_PREFIX); empty elsewhere.
std::string absolute_paths_elsewhere();

#define SKIP_UNLESS_ABSOLUTE_SYMLINKS_REACH_HERE()                                                 \
    do {                                                                                           \
        const std::string why_not = absolute_paths_elsewhere();                                    \
        if (!why_not.empty())                                                                      \
            GTEST_SKIP() << why_not;                                                               \
    } while (0)

// A row of a table of cases; Case is the row's own type, which derives from
// this. The name names the case for CTest and stands for the row in gtest's
// messages, which would otherwise show the row's bytes. The row also tells
// where it can run.
template <class Case> class Row {
  public:
    // Not explicit, so that a row with no constructor of its own is written
    // as a plain list that starts with the name.
    Row(const char *case_name) : name(case_name) {}

    const char *name;

    // Needs a fixture that Wine does not pass on: the Windows suite does not
    // list the row.
    Case &on_linux_only() {
        linux_only_ = true;
        return static_cast<Case &>(*this);
    }
    // Cannot run under the sanitizer, for this reason.
    Case &without_sanitizer(const char *why) {
        not_sanitized_ = why;
        return static_cast<Case &>(*this);
    }
    // Needs one of the Linux program's own calls, which it may be built without.
    Case &needing(const Need &need) {
        need_ = &need;
        return static_cast<Case &>(*this);
    }
    // Fails the read-back's open of the name, which only a program built
    // without PROC_FD makes: Linux and Windows open again the very file
    // written.
    Case &reading_back_by_name() {
        by_name_ = true;
        return static_cast<Case &>(*this);
    }
    // The program follows a symlink whose text is an absolute path.
    Case &through_an_absolute_symlink() {
        absolute_symlink_ = true;
        return static_cast<Case &>(*this);
    }
    // Why the row cannot run against this target; empty if it can.
    std::string unavailable() const {
        if (not_sanitized_ != nullptr && target().sanitized)
            return not_sanitized_;
        if (need_ != nullptr && !without_call(*need_).empty())
            return without_call(*need_);
        if (absolute_symlink_)
            return absolute_paths_elsewhere();
        if (by_name_ && target().has(proc_fd))
            return "the read-back opens again the very file written, not its name";
        return "";
    }

    bool linux_only() const { return linux_only_; }
    bool by_name_only() const { return by_name_; }

    friend void PrintTo(const Case &row, std::ostream *os) { *os << row.name; }

  private:
    bool linux_only_ = false;
    const char *not_sanitized_ = nullptr;
    const Need *need_ = nullptr;
    bool absolute_symlink_ = false;
    bool by_name_ = false;
};

#define SKIP_UNLESS_ROW_RUNS_HERE(row)                                                             \
    do {                                                                                           \
        const std::string why_not = (row).unavailable();                                           \
        if (!why_not.empty())                                                                      \
            GTEST_SKIP() << why_not;                                                               \
    } while (0)

// Names each case of a table after its row, for INSTANTIATE_TEST_SUITE_P.
struct RowName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        if constexpr (std::is_base_of_v<Row<Case>, Case>)
            note_row(info.param.name, info.param.linux_only(), info.param.by_name_only());
        return info.param.name;
    }
};

// A fresh directory under the system's temporary folder, removed with all it
// holds (whatever its permissions) when the object goes.
class TempDir {
  public:
    TempDir();
    // The same under parent, on the file system that a case needs.
    explicit TempDir(const std::string &parent);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct Options {
    Options() = default;
    Options(std::string piped_input) : input(std::move(piped_input)) {}

    std::string input;                      // fed through a pipe, then the pipe is closed
    std::optional<std::string> stdin_path;  // open this file as standard input instead
    int stdin_fd = -1;                      // or this descriptor, which run() then closes
    bool nonblocking_stdin = false;         // O_NONBLOCK set on the program's standard input
    bool controlling_terminal = false;      // a new session, standard input its terminal
    std::optional<std::string> stdout_path; // send standard output to this file instead
    bool stdout_append = false;             // opened for appending
    int stdout_fd = -1;                     // or this descriptor, which run() then closes
    int stderr_fd = -1;                     // standard error this descriptor, which run() closes
    std::vector<int> closed;                // standard descriptors the program starts without
    std::vector<std::string> args;
    // NAME=VALUE for the program. A native one otherwise runs in the C locale
    // (LC_ALL=C, LANGUAGE unset), so that its reasons are the suite's own.
    std::vector<std::string> environment;
    std::optional<std::string>
        program;                     // another of the suite's executables instead, run the same way
    bool unprivileged = false;       // when root, run as an ordinary user
    std::size_t memory_limit = 0;    // address-space limit in bytes; 0 for none
    std::size_t file_size_limit = 0; // largest file it may write; 0 for none
    std::size_t open_files_limit = 0; // descriptors it may have open; 0 for no new limit
    std::optional<unsigned> umask;    // the file mode creation mask it starts with
    // Runs in a thread of its own while the program runs, given its process id.
    std::function<void(int pid)> while_running;
    std::chrono::seconds timeout{20};
    // More output than this fails the case at once: a replay that runs on.
    std::size_t output_limit = std::size_t{256} << 20;
};

struct Result {
    bool exited = false; // ended by exit(); status holds its value
    int status = -1;
    int signal = 0; // the signal that ended it, if any
    bool timed_out = false;
    bool overflowed = false;     // stopped for passing output_limit
    bool input_consumed = false; // the whole input went into the pipe
    std::string out;
    std::string err;
};

// Runs the target with the working directory dir.
Result run(const std::string &dir, const Options &options);

// What a run leaves, and what was done meanwhile to the object at a path: it
// could be watched (a dangling symlink leads to nothing), and one of the
// events watched for (inotify's) came.
struct WatchedRun {
    Result result;
    bool watched = false;
    bool seen = false;
};

// Runs the target as run() does, watching path for events.
WatchedRun run_watching(const std::string &dir, const Options &options, const std::string &path,
                        std::uint32_t events);

// The command line that starts the target with the given arguments; argv[0]
// is a copy of the executable that an ordinary user may run when the suite
// runs as root and unprivileged is set.
std::vector<std::string> command_line(const std::vector<std::string> &args, bool unprivileged,
                                      const std::optional<std::string> &program = std::nullopt);

// The Windows form of a path, as a Windows program under Wine names it.
std::string windows_path(const std::string &path);
// The system's own words for a Windows error code, as the program reports it.
std::string windows_message(unsigned long code);

// Windows error codes, as the system numbers them.
constexpr unsigned long error_access_denied = 5;
constexpr unsigned long error_sharing_violation = 32;
constexpr unsigned long error_disk_full = 112;
constexpr unsigned long error_broken_pipe = 109;
constexpr unsigned long error_no_data = 232; // the pipe is being closed
constexpr unsigned long error_pipe_not_connected = 233;

// The one line the program reports a failure with, ended as the target ends
// lines: what failed (a stream, or prova.txt) and why.
std::string message(const std::string &what, const std::string &reason);
// The reason the C library gives for errno error.
std::string message(const std::string &what, int error);
// The reason that the program's C library gives for errno error, in the C
// locale or in the environment given (NAME=VALUE), as the program would see
// it there: the suite's own C library's, or, where the program has another,
// what target().reasons prints.
std::string reason(int error, const std::vector<std::string> &environment = {});
// How that line starts, for a case that checks only its form.
std::string message_start(const std::string &what);

// The address space the program takes once it has started, less the heap that
// its libraries set up before main: what is left of a limit set that tight.
std::size_t address_space_without_heap();

// The program's own words as po/LL.po translates them (translation is LL),
// in UTF-8, where it translates them (an entry neither empty nor fuzzy);
// otherwise, and for no translation at all, in English.
std::string translated(const char *translation, const std::string &english);
// UTF-8 text in another encoding (iconv's names), or nothing where the
// suite's C library cannot convert it.
std::optional<std::string> encoded(const std::string &utf8, const std::string &code_page);

// Compiles the locale NAME.CHARMAP (NAME as ll_CC) into directory, where the
// C library finds it through LOCPATH: true if localedef could.
bool compile_locale(const std::string &directory, const std::string &name,
                    const std::string &charmap);
// Standard input a directory, whose read fails with EISDIR.
void input_a_directory(const TempDir &dir, Options &options);

// The suite's fault library (fault_shim.cpp) built for the program's C
// library, or empty where there is none.
std::string fault_shim();
// Has the program run with that library preloaded, told to make fault in the
// library's own terms: the environment is then the library's alone, and a
// case adds its own after.
void inject(Options &options, const std::string &fault);
#define SKIP_UNLESS_INJECTABLE()                                                                   \
    do {                                                                                           \
        if (fault_shim().empty())                                                                  \
            GTEST_SKIP() << "no fault library on this system";                                     \
    } while (0)

// In a forked child: restores the signal state a shell would give, then
// executes argv; exits with status 127 if that fails.
[[noreturn]] void exec_argv(const std::vector<std::string> &argv);

// The ordinary user that a suite run as root starts the program as: the one
// named by LINE_RECORDER_TEST_USER, nobody by default.
struct Unprivileged {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;
    std::string unavailable; // why the program cannot run as that user, if it cannot
};
const Unprivileged &unprivileged();
const Unprivileged &unprivileged_user(); // who it is, not yet tried
// Makes that user the owner of path itself, not of what a symlink leads to.
void give_away(const std::string &path);

#define SKIP_UNLESS_UNPRIVILEGED_RUNS()                                                            \
    do {                                                                                           \
        if (!unprivileged().unavailable.empty())                                                   \
            GTEST_SKIP() << unprivileged().unavailable;                                            \
    } while (0)

// For a case that gives files away to that user: only root can.
#define SKIP_UNLESS_ANOTHER_USERS_FILES()                                                          \
    do {                                                                                           \
        if (!running_as_root())                                                                    \
            GTEST_SKIP() << "needs root, to make another user's files";                            \
        if (!unprivileged_user().unavailable.empty())                                              \
            GTEST_SKIP() << unprivileged_user().unavailable;                                       \
    } while (0)

// A pipe whose read end becomes the program's standard input (Options::stdin_fd)
// while the test writes to the other end as the program runs.
class LivePipe {
  public:
    LivePipe();
    ~LivePipe();
    LivePipe(const LivePipe &) = delete;
    LivePipe &operator=(const LivePipe &) = delete;

    int take_reader(); // hands the read end over; run() closes it
    bool send(const std::string &bytes) const;
    // Until the reader has taken every byte sent: true, or false after ten
    // seconds.
    bool taken() const;
    void close_writer();

  private:
    int reader_ = -1;
    int writer_ = -1;
};

// The write end of a pipe whose read end is already closed: a reader that has
// gone away.
int pipe_without_reader();

// Reads a descriptor in a thread of its own, as a reader of the program's
// output would: until its other side is gone or take_at_most bytes have come,
// waiting on a non-blocking one; then closes it. A late reader is made once
// the program waits for it (blocks_in), in Options::while_running.
class Collector {
  public:
    explicit Collector(int fd, std::size_t take_at_most = std::string::npos);
    ~Collector();
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    const std::string &finish(); // once: waits for the thread, then what came

  private:
    int fd_;
    std::string got_;
    std::thread thread_;
};

// A pseudo-terminal with echo off, whose slave end becomes the program's
// standard input and output; the test types at the master end and reads what
// the program shows there.
class PseudoTerminal {
  public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Hands the slave end to options as standard input and output, and as the
    // program's controlling terminal, as a shell gives it: Ctrl+C interrupts it.
    void attach(Options &options);
    // As standard input only, and not the controlling terminal.
    void attach_input(Options &options);
    bool type(const std::string &keys) const;
    // Collects what the terminal shows until done() holds; false after limit.
    bool read_until(const std::function<bool()> &done, std::chrono::milliseconds limit);
    const std::string &output() const { return output_; }
    void hang_up(); // closes the master end, as a terminal that goes away

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string output_;
};

std::string read_file(const std::string &path);
// Waits until the file holds exactly these bytes; false if it never does.
bool wait_for_file(const std::string &path, const std::string &expected,
                   std::chrono::seconds patience = std::chrono::seconds(15));
void write_file(const std::string &path, const std::string &data);
bool running_as_root();

// The first word of /proc's line for the system call that a task (/proc/PID,
// or /proc/self/task/TID) is in: its number, "running", or -1 outside any
// call; empty once the task is gone.
std::string call_of(const std::string &task);
// The number that /proc gives for the call that block makes, watched while a
// thread of the suite's own is blocked there, until release lets it go: the
// kernel's own, which under an emulator is the host's and not this build's,
// so that no case writes down one machine's numbers. Empty if the thread was
// never seen in a call.
std::string call_number(const std::function<void()> &block, const std::function<void()> &release);
// The numbers of the calls that the program blocks in: a read of an empty
// pipe, a write into a full one, a poll, and a sleep on the monotonic clock
// (the fault library's delay).
const std::string &read_call();
const std::string &write_call();
const std::string &poll_call();
const std::string &sleep_call();
// Until the process pid is in a call whose line in /proc starts with one of
// call_starts (a number, and then maybe its first arguments: "0 0x0" for a
// read on descriptor 0 on x86-64): true, or false after patience.
bool blocks_in(int pid, const std::vector<std::string> &call_starts,
               std::chrono::seconds patience = std::chrono::seconds(10));

// As many lines as count, each the prefix, its number from 0 and a line end.
std::string numbered_lines(const std::string &prefix, int count);

// The bytes the data file must hold, and the bytes standard output must show,
// for a given piped input on the target platform.
std::string expected_record(const std::string &input);
// The same bytes as they arrive, before the capture ends: no line end added.
std::string expected_bytes(const std::string &input);

// Printable form of a byte string for assertion messages.
std::string show(const std::string &bytes);

// Byte-exact comparison that reports where the strings part; gtest's own line
// diff takes far too long on inputs of megabytes.
::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);
