// The Windows program given handles made the way Windows programs make them,
// through the suite's launcher: message-mode and no-wait pipes, on input and
// output, a pipe that its reader opens late, prova.txt positioned by its
// opener as cmd's >> leaves it, as standard output or standard error or both,
// or held by another program meanwhile, a disk that fills after the first
// write, reasons and the program's own words in another language; and the
// version resource that Explorer shows.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <iconv.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Built beside the console driver.
std::string launcher() {
    return (fs::path(target().driver).parent_path() / "handle-launcher.exe").string();
}

// Runs the launcher in dir with these arguments, its standard input fed with
// input, as the program would be run.
Result launch(const TempDir &dir, const std::vector<std::string> &args,
              const std::string &input = "",
              const std::function<void(int pid)> &while_running = nullptr) {
    Options options{input};
    options.program = launcher();
    options.args = args;
    options.timeout = 30s;
    options.while_running = while_running;
    return run(dir.path(), options);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Lines of about 20 bytes, far more of them than one read of the program's
// 128 KiB buffer takes.
std::string many_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + " of the input\n";
    return text;
}

struct MessageCase : Row<MessageCase> {
    const char *end; // which end of the pipe the program reads
    std::vector<std::string> sizes;
};

class MessagePipe : public ::testing::TestWithParam<MessageCase> {};

// A message longer than a read comes in several, and an empty one is not the
// end: every byte the writer sent is recorded and replayed.
TEST_P(MessagePipe, EveryMessageIsRecordedWhole) {
    const MessageCase &c = GetParam();
    TempDir dir;
    const std::string input = many_lines(15000);
    std::vector<std::string> args{"message-pipe", c.end, windows_path(target().program)};
    args.insert(args.end(), c.sizes.begin(), c.sizes.end());

    const Result r = launch(dir, args, input);

    ASSERT_FALSE(r.timed_out);
    const std::string record = expected_record(input);
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), record));
    EXPECT_TRUE(same_bytes(r.out, record + "exited 0\n"));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MessagePipe,
    ::testing::Values(
        MessageCase{"LongerThanTheBufferThenEmptyThenMore", "server", {"200000", "0", "rest"}},
        MessageCase{"EmptyFirstAndBetweenShortOnes", "server", {"0", "10", "0", "0", "7", "rest"}},
        // The end a client opens, set to message read mode by its owner.
        MessageCase{
            "ClientEndLongerThanTheBufferThenEmptyThenMore", "client", {"200000", "0", "rest"}}),
    RowName());

struct NoWaitCase : Row<NoWaitCase> {
    const char *writer; // what the writer does after the delay
    std::string input;
};

class NoWaitPipe : public ::testing::TestWithParam<NoWaitCase> {};

// How late the other end of a no-wait pipe comes.
constexpr auto writer_delay = 1500ms;
// While the program waits for the other end, its processor time is looked at
// twice, this far apart, once Wine has started it.
constexpr auto first_look = 400ms;
constexpr auto between_looks = 700ms;
// Of the time between, a program that waits uses hardly any; one that spins
// on the pipe uses half or more (the rest goes to the Wine server).
constexpr double most_busy = 0.2;

// The processor time that the program running in dir has used so far, in
// clock ticks; nothing while no such process is found. Under Wine it is a
// process of its own, in the directory it was started in.
std::optional<long long> program_ticks(const std::string &dir) {
    std::error_code ec;
    const fs::path where = fs::canonical(dir, ec);
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc", ec)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path() / "cwd", ignored) != where)
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // "pid (name) state", then the fields from the fourth on: the time
        // in user mode is the 14th, in the kernel the 15th.
        const std::size_t name_end = stat.rfind(')');
        if (stat.find("(line-recorder") == std::string::npos || name_end == std::string::npos)
            continue; // the launcher is there too
        std::istringstream rest(stat.substr(name_end + 2));
        const std::vector<std::string> field{std::istream_iterator<std::string>(rest), {}};
        constexpr std::size_t user_time = 14 - 3;
        constexpr std::size_t kernel_time = 15 - 3;
        if (field.size() > kernel_time)
            return std::stoll(field[user_time]) + std::stoll(field[kernel_time]);
    }
    return std::nullopt;
}

// The program's processor time, looked at twice while it waits for the other
// end of a pipe, once Wine has started it. (Wine tells a launcher no other
// process's processor time, so the suite reads it from /proc.) CTest runs the
// cases that take it, IsWaitedOutWithoutSpinning by name, alone: see
// tests/CMakeLists.txt.
class WaitWatch {
  public:
    explicit WaitWatch(const TempDir &dir) : dir_(dir) {}

    // For Options::while_running.
    void look() {
        std::this_thread::sleep_for(first_look);
        before_ = program_ticks(dir_.path());
        std::this_thread::sleep_for(between_looks);
        after_ = program_ticks(dir_.path());
    }

    // Whether the program took hardly any of a processor between the looks.
    ::testing::AssertionResult waited_without_spinning() const {
        if (!before_ || !after_)
            return ::testing::AssertionFailure()
                   << "the program's process was not found while it waited";
        const double seconds =
            static_cast<double>(*after_ - *before_) / static_cast<double>(sysconf(_SC_CLK_TCK));
        const double share = seconds / std::chrono::duration<double>(between_looks).count();
        if (share < most_busy)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << share << " of a processor taken while waiting";
    }

  private:
    const TempDir &dir_;
    std::optional<long long> before_;
    std::optional<long long> after_;
};

// Input in no-wait mode is waited for, without spinning, and ends with its
// writer.
TEST_P(NoWaitPipe, IsWaitedOutWithoutSpinning) {
    const NoWaitCase &c = GetParam();
    TempDir dir;
    WaitWatch watch(dir);

    const Result r = launch(
        dir,
        {"no-wait", windows_path(target().program), std::to_string(writer_delay.count()), c.writer},
        c.input, [&](int) { watch.look(); });

    ASSERT_FALSE(r.timed_out) << "the program did not end with its writer";
    const std::string record = expected_record(c.input);
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), record));
    EXPECT_EQ(r.out, record + "exited 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(watch.waited_without_spinning());
}

INSTANTIATE_TEST_SUITE_P(Writers, NoWaitPipe,
                         ::testing::Values(NoWaitCase{"WriterWritesLate", "write", "late\nlines\n"},
                                           NoWaitCase{"WriterComesLate", "connect", "late\n"},
                                           NoWaitCase{"WriterLeavesWithNothing", "leave", ""}),
                         RowName());

struct NoWaitOutputCase : Row<NoWaitOutputCase> {
    const char *end; // the end of the pipe that the program writes to (see the launcher)
    // Bytes in the pipe's buffer, the launcher's 16 KiB if not given; the
    // replay is larger.
    const char *buffer = nullptr;
    std::string input = many_lines(1000); // 20 KB
};

// A buffer of one byte, which a line end does not fit whole; and a replay
// that such a pipe takes in good time.
NoWaitOutputCase one_byte_buffer(NoWaitOutputCase row) {
    row.buffer = "1";
    row.input = "one\ntwo\n";
    return row;
}

class NoWaitOutput : public ::testing::TestWithParam<NoWaitOutputCase> {};

// Standard output that takes nothing until its reader comes, late: in no-wait
// mode, or not yet opened by its reader. The replay waits for room, without
// spinning, and the reader gets every byte, however small the buffer.
TEST_P(NoWaitOutput, IsWaitedOutWithoutSpinning) {
    const NoWaitOutputCase &c = GetParam();
    TempDir dir;
    WaitWatch watch(dir);
    const std::string record = expected_record(c.input);
    std::vector<std::string> args{"late-reader", c.end, windows_path(target().program),
                                  std::to_string(writer_delay.count())};
    if (c.buffer != nullptr)
        args.emplace_back(c.buffer);

    const Result r = launch(dir, args, c.input, [&](int) { watch.look(); });

    ASSERT_FALSE(r.timed_out) << "the replay never went in";
    EXPECT_TRUE(same_bytes(r.out, record + "exited 0\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), record));
    EXPECT_TRUE(watch.waited_without_spinning());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, NoWaitOutput,
    ::testing::Values(NoWaitOutputCase{"ClientEndThatTellsItsBuffer", "client"},
                      // Written in pieces found by trying.
                      NoWaitOutputCase{"ServerEndThatTellsNothing", "server"},
                      // Each CR LF in two writes.
                      one_byte_buffer({"ClientEndWithABufferOfOneByte", "client"}),
                      one_byte_buffer({"ServerEndWithABufferOfOneByteThatTellsNothing", "server"}),
                      // A server's end in wait mode, whose writes fail until a
                      // client opens the other end.
                      NoWaitOutputCase{"ServerEndBeforeItsReaderOpensIt", "listening"}),
    RowName());

struct PositionCase : Row<PositionCase> {
    const char *file;   // standard output, opened with CreateFile
    const char *offset; // where its opener put it, "end" for its end
    // What that file holds afterwards, given its old bytes and the record.
    std::string (*holds)(const std::string &old, const std::string &record);
};

class PositionedOutput : public ::testing::TestWithParam<PositionCase> {};

std::string record_twice(const std::string &, const std::string &record) { return record + record; }
std::string record_once(const std::string &, const std::string &record) { return record; }
std::string old_then_record(const std::string &old, const std::string &record) {
    return old + record;
}
std::string record_at_five(const std::string &old, const std::string &record) {
    return old.substr(0, 5) + record + old.substr(5 + record.size());
}
std::string old_only(const std::string &old, const std::string &) { return old; }

// cmd's >> opens prova.txt for writing and moves to its old end: the replay
// follows the recording, as on POSIX, and never leaves a hole of NUL bytes.
// Any other file is written where its opener put it.
TEST_P(PositionedOutput, ReplayGoesWhereTheFileWouldHaveItAndNoNulIsWritten) {
    const PositionCase &c = GetParam();
    TempDir dir;
    // 47 bytes, as an earlier run may have left.
    const std::string old = "an earlier run's first line\r\nand its 2nd line\r\n";
    ASSERT_EQ(old.size(), 47u);
    for (const char *name : {"prova.txt", "other.txt"})
        write_file(dir.file(name), old);
    const std::string input = "one\n";
    const std::string record = expected_record(input);

    const Result r =
        launch(dir, {"positioned", c.file, c.offset, windows_path(target().program)}, input);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "exited 0\n");
    EXPECT_EQ(r.err, "");
    const std::string out_file = read_file(dir.file(c.file));
    EXPECT_TRUE(same_bytes(out_file, c.holds(old, record)));
    EXPECT_EQ(out_file.find('\0'), std::string::npos) << show(out_file);
    if (std::string(c.file) != "prova.txt") {
        EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), record));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PositionedOutput,
    ::testing::Values(PositionCase{"ProvaTxtAtItsOldEnd", "prova.txt", "end", record_twice},
                      PositionCase{"ProvaTxtInsideItsOldBytes", "prova.txt", "10", record_twice},
                      // As cmd's >, which empties it: the replay is written over
                      // the recording, which it equals.
                      PositionCase{"ProvaTxtAtItsStart", "prova.txt", "0", record_once},
                      PositionCase{"AnotherFileAtItsEnd", "other.txt", "end", old_then_record},
                      PositionCase{"AnotherFileInsideIt", "other.txt", "5", record_at_five}),
    RowName());

// ERROR_INVALID_HANDLE, as the system numbers it.
constexpr unsigned long error_invalid_handle = 6;

struct InsideCase : Row<InsideCase> {
    const char *offset;  // where prova.txt's handle is left, "end" for its old end
    const char *streams; // which streams it is (see the launcher)
    const char *what;    // what the report is about
    unsigned long code;  // the system's code that it gives the reason of
    std::string input;   // of which the recording is made
    // What prova.txt holds before the report, given its old bytes and the record.
    std::string (*before_report)(const std::string &old, const std::string &record) = record_once;
};

class HandleInsideTheFile : public ::testing::TestWithParam<InsideCase> {};

// Standard error that is prova.txt, wherever its handle was left, puts a
// report after the recording, or after what the file holds where the program
// could not open it: never over it, and never past its end, which would leave
// a hole of NUL bytes. It leaves the handle's position alone, which standard
// output may share.
TEST_P(HandleInsideTheFile, ReportGoesAfterTheRecordingAndThePositionStays) {
    const InsideCase &c = GetParam();
    TempDir dir;
    // 47 bytes, as an earlier run may have left.
    const std::string old = "an earlier run's first line\r\nand its 2nd line\r\n";
    write_file(dir.file("prova.txt"), old);
    const long long position = std::string(c.offset) == "end" ? 47 : std::stoll(c.offset);

    const Result r = launch(
        dir, {"positioned", "prova.txt", c.offset, windows_path(target().program), c.streams},
        c.input);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "exited 1\nposition " + std::to_string(position) + "\n");
    EXPECT_EQ(r.err, "");
    const std::string file = read_file(dir.file("prova.txt"));
    EXPECT_EQ(file.find('\0'), std::string::npos) << show(file);
    const std::string before = c.before_report(old, expected_record(c.input));
    EXPECT_TRUE(same_bytes(file.substr(0, before.size()), before));
    EXPECT_EQ(file.substr(std::min(before.size(), file.size())),
              message(c.what, windows_message(c.code)))
        << show(file);
}

INSTANTIATE_TEST_SUITE_P(Streams, HandleInsideTheFile,
                         ::testing::Values(
                             // Standard output closed: the runtime keeps its
                             // descriptor, which prova.txt never takes, and
                             // the replay fails for its missing handle.
                             InsideCase{"StandardErrorAtItsOldEnd", "end", "error",
                                        "standard output", error_invalid_handle, "one\n"},
                             // As cmd's 2> leaves it.
                             InsideCase{"StandardErrorAtItsStart", "0", "error", "standard output",
                                        error_invalid_handle, "one\n"},
                             // As cmd's > with 2>&1 leaves them; standard input cannot be read.
                             InsideCase{"StandardOutputAndErrorOneHandleAtTheStart", "0", "both",
                                        "standard input", error_access_denied, ""},
                             // The program's own open fails, before it knows the file: the report
                             // still goes after what the file holds, found by its name.
                             InsideCase{"StandardErrorAtItsStartWhileAnotherProgramHoldsIt", "0",
                                        "held", "prova.txt", error_sharing_violation, "one\n",
                                        old_only}),
                         RowName());

// A tmpfs of its own, mounted where the Wine server, which opens the files,
// sees it: in the suite's own mount namespace, not a private one.
class SmallDisk {
  public:
    static constexpr const char *size = "size=64k";

    explicit SmallDisk(const std::string &path) : path_(path) {
        if (!running_as_root()) {
            unavailable_ = "mounting a file system needs root";
            return;
        }
        fs::create_directory(path_);
        if (mount("line-recorder-test", path_.c_str(), "tmpfs", 0, size) != 0)
            unavailable_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (unavailable_.empty())
            umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    const std::string &unavailable() const { return unavailable_; }

  private:
    std::string path_;
    std::string unavailable_;
};

// The disk fills during a write after the first: the system's reason for a
// full disk is reported, and what went in before stays.
TEST(WindowsFullDisk, FillingAfterTheFirstWriteGivesTheSystemsReason) {
    TempDir dir;
    const SmallDisk disk(dir.file("disk"));
    if (!disk.unavailable().empty())
        GTEST_SKIP() << disk.unavailable();
    const std::string first = "the first line\n";
    const std::string rest = many_lines(10000); // past 64 KiB
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    options.while_running = [&](int) {
        EXPECT_TRUE(input.send(first));
        EXPECT_TRUE(wait_for_file(dir.file("disk/prova.txt"), expected_record(first)));
        EXPECT_TRUE(input.send(rest)) << "the input was not read to its end";
        input.close_writer();
    };

    const Result r = run(dir.file("disk"), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", windows_message(error_disk_full)));
    EXPECT_EQ(r.out, "");
    const std::string kept = read_file(dir.file("disk/prova.txt"));
    EXPECT_GT(kept.size(), expected_record(first).size());
    EXPECT_TRUE(same_bytes(kept, expected_record(first + rest).substr(0, kept.size())));
}

// For as long as it lives, Wine runs in a language, named by its locale
// (ll_CC): the locale is made in dir (Wine takes the language only from a
// locale that exists), and the environment that every process started from
// here inherits names it.
class WineInLanguage {
  public:
    WineInLanguage(const TempDir &dir, const std::string &language) {
        const std::string made = dir.file("locales");
        const std::string locale = language + ".UTF-8";
        fs::create_directories(made);
        if (!compile_locale(made, language, "UTF-8") ||
            !fs::exists(made + "/" + locale + "/LC_MESSAGES")) {
            unavailable_ =
                "cannot make the " + language + " locale with localedef (Debian package locales)";
            return;
        }
        for (const char *name : {"LANG", "LC_ALL", "LOCPATH"}) {
            const char *value = std::getenv(name);
            saved_.push_back(
                {name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
        }
        setenv("LOCPATH", made.c_str(), 1);
        setenv("LANG", locale.c_str(), 1);
        setenv("LC_ALL", locale.c_str(), 1);
    }
    ~WineInLanguage() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    WineInLanguage(const WineInLanguage &) = delete;
    WineInLanguage &operator=(const WineInLanguage &) = delete;

    const std::string &unavailable() const { return unavailable_; }

  private:
    std::string unavailable_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#define SKIP_UNLESS_WINE_IN(dir, language)                                                         \
    const WineInLanguage wine_in_language(dir, language);                                          \
    if (!wine_in_language.unavailable().empty())                                                   \
        GTEST_SKIP() << wine_in_language.unavailable();

// The system's words for a code in Wine's language, in UTF-8, as the
// launcher has them fetched wide.
std::string system_words(const TempDir &dir, unsigned long code) {
    const Result r = launch(dir, {"message", std::to_string(code)});
    return r.out.substr(0, r.out.find('\n'));
}

// The system's words for prova.txt held open by another process, in Russian
// and UTF-8; or why there are none.
std::string russian_reason(const TempDir &dir, std::string *unavailable) {
    std::string reason = system_words(dir, error_sharing_violation);
    if (!reason.empty() && !encoded(reason, "ASCII"))
        return reason;
    *unavailable = "Wine gives no Russian text for this code: " + reason;
    return "";
}

#define SKIP_UNLESS_RUSSIAN(dir, reason)                                                           \
    SKIP_UNLESS_WINE_IN(dir, "ru_RU")                                                              \
    std::string unavailable;                                                                       \
    const std::string reason = russian_reason(dir, &unavailable);                                  \
    if (!unavailable.empty())                                                                      \
        GTEST_SKIP() << unavailable;

struct ConsoleReasonCase : Row<ConsoleReasonCase> {
    std::vector<std::string> code_page; // the console's output code page, if set
    const char *shows;                  // the code page it then has
};

class ReasonOnConsole : public ::testing::TestWithParam<ConsoleReasonCase> {};

// Every letter on the console's screen is the system's, whatever its code
// page: one that has the letters (866 for Russian), or one that has none.
TEST_P(ReasonOnConsole, ShowsEveryLetterOfTheUsersLanguage) {
    const ConsoleReasonCase &c = GetParam();
    TempDir dir;
    SKIP_UNLESS_RUSSIAN(dir, reason);
    std::vector<std::string> args{"reason-on-console", "held", windows_path(target().program)};
    args.insert(args.end(), c.code_page.begin(), c.code_page.end());

    const Result r = launch(dir, args);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{std::string("codepage ") + c.shows, "exited 1",
                                        "screen: " + message_start("prova.txt") + reason}))
        << r.err;
    EXPECT_EQ(read_file(dir.file("prova.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(CodePages, ReasonOnConsole,
                         ::testing::Values(ConsoleReasonCase{"TheUsersOwn", {}, "866"},
                                           ConsoleReasonCase{
                                               "OneWithoutTheLetters", {"437"}, "437"}),
                         RowName());

struct RedirectedCase : Row<RedirectedCase> {
    const char *console;    // a console for the program, or none
    const char *code_pages; // what the launcher finds: the console's, the ANSI one
    const char *encoding;   // of the line on standard error, by iconv's name
};

class RedirectedReason : public ::testing::TestWithParam<RedirectedCase> {};

// Standard error redirected takes the line in the console's output code page
// where there is a console, and in the ANSI code page where there is none.
TEST_P(RedirectedReason, IsInTheCodePageOfTheConsoleOrTheSystem) {
    const RedirectedCase &c = GetParam();
    TempDir dir;
    SKIP_UNLESS_RUSSIAN(dir, reason);
    const std::optional<std::string> line = encoded(message("prova.txt", reason), c.encoding);
    ASSERT_TRUE(line) << "iconv has no " << c.encoding;

    const Result r =
        launch(dir, {"reason-redirected", "held", windows_path(target().program), c.console});

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, std::string(c.code_pages) + "exited 1\n");
    EXPECT_EQ(r.err, *line) << show(r.err);
    EXPECT_EQ(read_file(dir.file("prova.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(Consoles, RedirectedReason,
                         ::testing::Values(RedirectedCase{"WithAConsole", "console",
                                                          "console 866\nansi 1251\n", "CP866"},
                                           RedirectedCase{"WithNoConsole", "none",
                                                          "console 0\nansi 1251\n", "CP1251"}),
                         RowName());

// A display language that Wine is run in, and the program's table for it.
struct LanguageCase : Row<LanguageCase> {
    const char *locale;      // ll_CC, made with localedef
    const char *translation; // po/LL.po's LL, or none: the program has no table of it
    const char *console;     // the console output code page that Wine then gives
    const char *ansi;        // and the ANSI one
};

// What makes the program report, by the launcher's fixture, and what the
// report is about and why: in English, as main says it.
struct Report {
    const char *fixture;
    const char *about;  // prova.txt, never translated, or a stream's label
    const char *phrase; // the program's own reason, or none: the system's for code
    unsigned long code;
};

const Report reports[] = {
    {"input", "prova.txt", "input file is output file", 0},
    {"no-output", "standard output", nullptr, error_invalid_handle},
};

// A report's subject and reason as the program must give them in a
// language, in UTF-8.
std::pair<std::string, std::string> expected_words(const TempDir &dir, const LanguageCase &c,
                                                   const Report &report) {
    const std::string about = report.about == std::string("prova.txt")
                                  ? report.about
                                  : translated(c.translation, report.about);
    const std::string reason = report.phrase != nullptr ? translated(c.translation, report.phrase)
                                                        : system_words(dir, report.code);
    if (c.translation != nullptr) {
        const std::string english = report.phrase != nullptr ? report.phrase : report.about;
        EXPECT_NE(report.phrase != nullptr ? reason : about, english)
            << "po/" << c.translation << ".po leaves these words in English: the case cannot tell";
    }
    return {about, reason};
}

class OwnWords : public ::testing::TestWithParam<LanguageCase> {};

// A phrase and a label of the program's own come out in the user's display
// language, every letter of it on the console's screen whatever its code
// page; in English where the program has no table of that language.
TEST_P(OwnWords, AreInTheUsersLanguageOnAConsole) {
    const LanguageCase &c = GetParam();
    TempDir locales;
    SKIP_UNLESS_WINE_IN(locales, c.locale);
    for (const Report &report : reports) {
        SCOPED_TRACE(report.fixture);
        TempDir dir;
        const auto [about, reason] = expected_words(dir, c, report);

        const Result r = launch(
            dir, {"reason-on-console", report.fixture, windows_path(target().program)}, "one\n");

        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(lines_of(r.out),
                  (std::vector<std::string>{std::string("codepage ") + c.console, "exited 1",
                                            "screen: " + message_start(about) + reason}))
            << r.err;
    }
}

// Redirected, they are in the console's output code page where there is a
// console, and in the ANSI code page where there is none, as the reasons are.
TEST_P(OwnWords, AreInTheCodePageOfTheConsoleOrTheSystemRedirected) {
    const LanguageCase &c = GetParam();
    TempDir locales;
    SKIP_UNLESS_WINE_IN(locales, c.locale);
    for (const Report &report : reports) {
        for (const bool console : {true, false}) {
            SCOPED_TRACE(std::string(report.fixture) + (console ? ", a console" : ", no console"));
            TempDir dir;
            const auto [about, reason] = expected_words(dir, c, report);
            const std::string code_page = console ? c.console : c.ansi;
            const std::optional<std::string> line =
                encoded(message(about, reason), "CP" + code_page);
            ASSERT_TRUE(line) << "iconv has no CP" << code_page;

            const Result r = launch(dir,
                                    {"reason-redirected", report.fixture,
                                     windows_path(target().program), console ? "console" : "none"},
                                    "one\n");

            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.out, std::string("console ") + (console ? c.console : "0") + "\nansi " +
                                 c.ansi + "\nexited 1\n");
            EXPECT_EQ(r.err, *line) << show(r.err);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, OwnWords,
    ::testing::Values(LanguageCase{"German", "de_DE", "de", "850", "1252"},
                      // The table of its primary language, made for all of them.
                      LanguageCase{"AustrianGerman", "de_AT", "de", "850", "1252"},
                      LanguageCase{"Russian", "ru_RU", "ru", "866", "1251"},
                      LanguageCase{"TurkishWithNoTable", "tr_TR", nullptr, "857", "1254"}),
    RowName());

struct VersionField : Row<VersionField> {
    std::string value;
};

class VersionResource : public ::testing::TestWithParam<VersionField> {};

// What Explorer shows in the program's Properties, as the build names it.
TEST_P(VersionResource, NamesTheProjectAndItsVendor) {
    const VersionField &f = GetParam();
    TempDir dir;

    const Result r = launch(dir, {"version", windows_path(target().program), f.name});

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, f.value + "\n");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, VersionResource,
    ::testing::Values(VersionField{"CompanyName", LINE_RECORDER_VENDOR},
                      VersionField{"LegalCopyright",
                                   "Copyright 2026 " LINE_RECORDER_VENDOR ", MIT licence"},
                      VersionField{"FileDescription", LINE_RECORDER_DESCRIPTION},
                      VersionField{"FileVersion", LINE_RECORDER_VERSION},
                      VersionField{"ProductName", "line-recorder"},
                      VersionField{"ProductVersion", LINE_RECORDER_VERSION},
                      VersionField{"OriginalFilename", "line-recorder.exe"}),
    RowName());

} // namespace
