// While the program runs, someone else changes what prova.txt is, reads it as
// a FIFO, holds a lease on it, or shares a non-blocking standard stream.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string first = "one\n";
const std::string second = "two\n";

// One row: a name and what is done to the directory once the first line is in
// prova.txt; then where this run's file went, and where the row runs.
struct ChangeCase : Row<ChangeCase> {
    std::function<void(const TempDir &)> change;
    const char *moved_to = nullptr; // where this run's file was moved to, if it was

    ChangeCase(const char *case_name, std::function<void(const TempDir &)> done)
        : Row(case_name), change(std::move(done)) {}
    ChangeCase &moving_the_file_to(const char *path) {
        moved_to = path;
        return *this;
    }
};

class ChangedDuringTheRun : public ::testing::TestWithParam<ChangeCase> {};

// The replay shows this run's bytes, from the file this run wrote, whatever
// the name leads to by the time the capture ends.
TEST_P(ChangedDuringTheRun, ReplayIsThisRunsBytesFromTheFileItWrote) {
    const ChangeCase &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    TempDir dir;
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    options.while_running = [&](int) {
        EXPECT_TRUE(input.send(first));
        EXPECT_TRUE(wait_for_file(dir.file("prova.txt"), expected_record(first)));
        c.change(dir);
        EXPECT_TRUE(input.send(second));
        input.close_writer();
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string expected = expected_record(first + second);
    EXPECT_TRUE(same_bytes(r.out, expected)) << "on standard output";
    if (c.moved_to) {
        EXPECT_TRUE(same_bytes(read_file(dir.file(c.moved_to)), expected)) << "in the moved file";
    }
}

void move_away(const TempDir &dir) { fs::rename(dir.file("prova.txt"), dir.file("moved.txt")); }

INSTANTIATE_TEST_SUITE_P(
    Swaps, ChangedDuringTheRun,
    ::testing::Values(ChangeCase("RenamedAndReplaced",
                                 [](const TempDir &dir) {
                                     move_away(dir);
                                     write_file(dir.file("prova.txt"), "someone else's file\n");
                                 })
                          .moving_the_file_to("moved.txt"),
                      ChangeCase("SwappedForASymlinkToASecret",
                                 [](const TempDir &dir) {
                                     write_file(dir.file("secret"), "not for the replay\n");
                                     fs::permissions(dir.file("secret"), fs::perms(0600));
                                     move_away(dir);
                                     fs::create_symlink(dir.file("secret"), dir.file("prova.txt"));
                                 })
                          .moving_the_file_to("moved.txt"),
                      ChangeCase("SwappedForASymlinkToADevice",
                                 [](const TempDir &dir) {
                                     move_away(dir);
                                     fs::create_symlink("/dev/zero", dir.file("prova.txt"));
                                 })
                          .moving_the_file_to("moved.txt")
                          .on_linux_only()),
    RowName());

// The flags of the program's descriptors that lead to path, from the kernel.
std::vector<int> descriptor_flags(int pid, const std::string &path) {
    std::vector<int> flags;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(entry.path(), ec) != path)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                           entry.path().filename().string());
        std::string key;
        while (info >> key)
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                flags.push_back(std::stoi(octal, nullptr, 8));
            }
    }
    return flags;
}

// Opened as `cat prova.txt > got` would open it, before the program does.
int fifo_reader(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open the FIFO");
    return fd;
}

std::string lines_beyond_a_pipe() { return numbered_lines("a line for the FIFO's reader ", 40000); }

// The FIFO's reader gets every byte, the replay takes none of them, and the
// program writes as fast as that reader reads, however late it starts.
TEST_ON_LINUX(Fifo, ItsReaderGetsEveryByteAndNothingIsReplayed) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("prova.txt").c_str(), 0600), 0);
    // Opened before the program, read once the program waits on the full FIFO.
    const int reader_end = fifo_reader(dir.file("prova.txt"));
    std::optional<Collector> reader;
    Options options{lines_beyond_a_pipe()};
    std::vector<int> flags;
    options.while_running = [&](int pid) {
        // In a write, or in a poll had it left the FIFO non-blocking.
        EXPECT_TRUE(blocks_in(pid, {write_call(), poll_call()}))
            << "the program never waited on the full FIFO";
        flags = descriptor_flags(pid, dir.file("prova.txt"));
        reader.emplace(reader_end);
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, ""));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(same_bytes(reader->finish(), options.input));
    ASSERT_EQ(flags.size(), 1U) << "prova.txt open once, for writing";
    EXPECT_EQ(flags[0] & O_NONBLOCK, 0) << "the data file was left non-blocking";
}

// A reader that leaves is a failed write like any other, not a kill that takes
// the writer upstream with it.
TEST_ON_LINUX(Fifo, ItsReaderLeavingIsReportedAndTheInputIsReadToItsEnd) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("prova.txt").c_str(), 0600), 0);
    Collector reader(fifo_reader(dir.file("prova.txt")), 1000);
    Options options{lines_beyond_a_pipe()};

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", EPIPE));
    EXPECT_TRUE(r.input_consumed);
    EXPECT_TRUE(same_bytes(reader.finish(), options.input.substr(0, 1000)));
}

std::atomic<int> leased{-1};

extern "C" void give_the_lease_up(int) { fcntl(leased, F_SETLEASE, F_UNLCK); }

// A read lease, as file servers take, is broken by the open for writing: the
// program waits the few milliseconds that takes, as a plain open would.
TEST_ON_LINUX(Lease, HeldElsewhereForReadingIsWaitedFor) {
    TempDir dir;
    write_file(dir.file("prova.txt"), "old\n");
    const int fd = open(dir.file("prova.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct sigaction on_break {};
    on_break.sa_handler = give_the_lease_up;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGIO, &on_break, &before), 0);
    leased = fd;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        const int error = errno;
        close(fd);
        sigaction(SIGIO, &before, nullptr);
        GTEST_SKIP() << "no read lease here: " << std::strerror(error);
    }

    Result r = run(dir.path(), {"kept\n"});
    close(fd);
    sigaction(SIGIO, &before, nullptr);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("prova.txt")), "kept\n");
    EXPECT_EQ(r.out, "kept\n");
}

// Whoever shares a standard stream may have made it non-blocking: the program
// waits for it instead of taking EAGAIN for a failure.
TEST_ON_LINUX(NonBlocking, StandardInputIsWaitedOn) {
    TempDir dir;
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    options.nonblocking_stdin = true;
    options.while_running = [&](int pid) {
        EXPECT_TRUE(input.send(first));
        EXPECT_TRUE(wait_for_file(dir.file("prova.txt"), first));
        EXPECT_TRUE(blocks_in(pid, {poll_call()})) << "the program never found the pipe empty";
        EXPECT_TRUE(input.send(second));
        input.close_writer();
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("prova.txt")), first + second);
    EXPECT_EQ(r.out, first + second);
}

TEST_ON_LINUX(NonBlocking, StandardOutputReadLateGetsTheWholeReplay) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    std::optional<Collector> late_reader;
    Options options{lines_beyond_a_pipe()};
    options.stdout_fd = fds[1];
    options.while_running = [&](int pid) {
        EXPECT_TRUE(blocks_in(pid, {poll_call()})) << "the replay never waited for its reader";
        late_reader.emplace(fds[0]);
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(late_reader);
    EXPECT_TRUE(same_bytes(late_reader->finish(), options.input));
}

// The replay may share the file's pages with a pipe: a later run, which
// empties the file before it writes, must not change what waits there.
TEST(LaterRun, ReplayWaitingInAPipeIsNotChangedByIt) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Options options{std::string(32767, 'A') + "\n"}; // within a pipe's capacity
    options.stdout_fd = fds[1];
    Result first_run = run(dir.path(), options);
    ASSERT_FALSE(first_run.timed_out);
    ASSERT_EQ(first_run.status, 0);

    Result later_run = run(dir.path(), {std::string(100, 'B') + "\n"});
    ASSERT_EQ(later_run.status, 0);

    std::string waiting(65536, '\0');
    const ssize_t n = read(fds[0], waiting.data(), waiting.size());
    close(fds[0]);
    waiting.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(same_bytes(waiting, expected_record(options.input)));
}

} // namespace

namespace {

struct LaterChange : Row<LaterChange> {
    std::function<void(const std::string &path)> change;
};

class ChangedAfterTheReplay : public ::testing::TestWithParam<LaterChange> {};

// The replay has finished and waits, whole, in a pipe or a socket that nobody
// has read yet; then prova.txt changes. The reader still gets the bytes this
// run recorded.
TEST_P_ON_LINUX(ChangedAfterTheReplay, WaitingReplayIsACopy) {
    const LaterChange &c = GetParam();
    // Bigger than a page or two, in lines that differ, so that any byte taken
    // from the file later instead of copied at once shows.
    const std::string input = numbered_lines("a replay still waiting to be read, line ", 900);
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        TempDir dir;
        int fds[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                         : pipe2(fds, O_CLOEXEC),
                  0);
        Options options{input};
        options.stdout_fd = fds[1];
        Result r = run(dir.path(), options);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");

        c.change(dir.file("prova.txt"));
        std::string waiting;
        char chunk[65536];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
            waiting.append(chunk, static_cast<std::size_t>(n));
        close(fds[0]);
        EXPECT_TRUE(same_bytes(waiting, expected_record(input)));
    }
}

INSTANTIATE_TEST_SUITE_P(LaterChanges, ChangedAfterTheReplay,
                         ::testing::Values(LaterChange{"CutToThreeBytes",
                                                       [](const std::string &path) {
                                                           fs::resize_file(path, 3);
                                                       }},
                                           LaterChange{"OverwrittenInPlace",
                                                       [](const std::string &path) {
                                                           const auto size = fs::file_size(path);
                                                           std::fstream file(
                                                               path, std::ios::in | std::ios::out |
                                                                         std::ios::binary);
                                                           file << std::string(size, 'X');
                                                       }}),
                         RowName());

// A file system's clock may tick only every few milliseconds: a change that
// keeps the size is made once the clock has moved past the time of the
// program's last write, so that the file's time tells it apart. The clock is
// read from the time it stamps on a file of the case's own beside prova.txt.
bool clock_passes_time_of(const std::string &prova) {
    const std::string stamped = prova + ".clock";
    write_file(stamped, "");
    struct stat written {};
    struct stat now {};
    const auto patience = std::chrono::steady_clock::now() + 5s;
    bool passed = false;
    while (!passed && std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(1ms);
        passed = stat(prova.c_str(), &written) == 0 &&
                 utimensat(AT_FDCWD, stamped.c_str(), nullptr, 0) == 0 &&
                 stat(stamped.c_str(), &now) == 0 &&
                 (now.st_mtim.tv_sec != written.st_mtim.tv_sec
                      ? now.st_mtim.tv_sec > written.st_mtim.tv_sec
                      : now.st_mtim.tv_nsec > written.st_mtim.tv_nsec);
    }
    fs::remove(stamped);
    return passed;
}

// More than any pipe the program may enlarge standard output to, so that the
// replay waits for its reader.
std::string replay_beyond_a_pipe() {
    return numbered_lines("a line of a replay that no pipe holds whole, ", 100000);
}

void append_a_line(const std::string &path) {
    std::ofstream(path, std::ios::app | std::ios::binary) << "someone else's line\n";
}
void overwrite_in_place(const std::string &path) {
    const auto size = fs::file_size(path);
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << std::string(size, 'X');
}
// Another run in the same directory, which empties prova.txt and records input.
void second_run(const TempDir &dir, const std::string &input) {
    const Result r = run(dir.path(), {input});
    EXPECT_EQ(r.status, 0) << "the second run";
}

enum class During { recording, replaying };
// Where the program's standard output goes.
enum class Shown { in_a_pipe, in_a_file, in_an_appended_file, appended_to_prova_txt };

struct OtherCase : Row<OtherCase> {
    During during;
    std::function<void(const TempDir &)> change;
    const char *reason;
    Shown shown = Shown::in_a_pipe;

    OtherCase(const char *case_name, During when, std::function<void(const TempDir &)> done,
              const char *why, Shown where = Shown::in_a_pipe)
        : Row(case_name), during(when), change(std::move(done)), reason(why), shown(where) {}
};

class ChangedByOthers : public ::testing::TestWithParam<OtherCase> {};

// Standard output as c.shown has it: the path of the file that receives it,
// if it goes to a file.
std::optional<std::string> show_on(Shown shown, const TempDir &dir, Options &options) {
    if (shown == Shown::in_a_pipe)
        return std::nullopt;
    const std::string path =
        dir.file(shown == Shown::appended_to_prova_txt ? "prova.txt" : "shown");
    write_file(path, "");
    options.stdout_path = path;
    options.stdout_append = shown != Shown::in_a_file;
    return path;
}

// Someone else writes into prova.txt, cuts it or records in it while the run
// records: the change is reported, nothing more goes into the file, and
// nothing is replayed. While the run replays: the piece in which the change is
// seen is not shown, nor anything after it.
TEST_P(ChangedByOthers, IsReportedAndNeverShownAsThisRunsBytes) {
    const OtherCase &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    TempDir dir;
    const std::string prova = dir.file("prova.txt");
    Options options;
    const std::optional<std::string> shown_in = show_on(c.shown, dir, options);
    LivePipe input;
    int shown_pipe[2] = {-1, -1};
    std::string shown;
    std::string expected;
    if (c.during == During::recording) {
        expected = expected_record(first + second);
        options.stdin_fd = input.take_reader();
        options.while_running = [&](int) {
            EXPECT_TRUE(input.send(first));
            EXPECT_TRUE(wait_for_file(prova, expected_record(first)));
            EXPECT_TRUE(clock_passes_time_of(prova));
            c.change(dir);
            EXPECT_TRUE(input.send(second));
            input.close_writer();
        };
    } else {
        const std::string lines = replay_beyond_a_pipe();
        expected = expected_record(lines);
        options.input = lines;
        ASSERT_EQ(pipe2(shown_pipe, O_CLOEXEC), 0);
        options.stdout_fd = shown_pipe[1];
        options.while_running = [&](int) {
            EXPECT_TRUE(wait_for_file(prova, expected));
            // The replay waits on a full pipe.
            const auto patience = std::chrono::steady_clock::now() + 15s;
            for (int available = 0; available < fcntl(shown_pipe[0], F_GETPIPE_SZ);
                 std::this_thread::sleep_for(1ms)) {
                ASSERT_EQ(ioctl(shown_pipe[0], FIONREAD, &available), 0);
                ASSERT_LT(std::chrono::steady_clock::now(), patience) << "the replay never waits";
            }
            EXPECT_TRUE(clock_passes_time_of(prova));
            c.change(dir);
            char chunk[65536];
            for (ssize_t n; (n = read(shown_pipe[0], chunk, sizeof chunk)) > 0;)
                shown.append(chunk, static_cast<std::size_t>(n));
        };
    }

    Result r = run(dir.path(), options);
    if (shown_pipe[0] >= 0)
        close(shown_pipe[0]);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", c.reason));
    if (c.during == During::recording) {
        if (c.shown != Shown::appended_to_prova_txt) {
            EXPECT_EQ(shown_in ? read_file(*shown_in) : r.out, "") << "nothing is replayed";
        }
        EXPECT_EQ(read_file(prova).find(expected_record(second)), std::string::npos)
            << "nothing more goes into the file: " << show(read_file(prova));
    } else {
        EXPECT_LT(shown.size(), expected.size());
        EXPECT_TRUE(same_bytes(shown, expected.substr(0, shown.size())))
            << "what is shown is what was recorded";
    }
}

const OtherCase cut_while_recording(const char *case_name, Shown shown) {
    return {case_name, During::recording,
            [](const TempDir &dir) { fs::resize_file(dir.file("prova.txt"), 0); },
            "changed while being recorded", shown};
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ChangedByOthers,
    ::testing::Values(
        OtherCase{"SecondRunWhileRecording", During::recording,
                  [](const TempDir &dir) { second_run(dir, numbered_lines("second run ", 150)); },
                  "changed while being recorded"},
        // The same size: only the file's time tells.
        OtherCase{"SecondRunOfTheSameLengthWhileRecording", During::recording,
                  [](const TempDir &dir) { second_run(dir, "ONE\n"); },
                  "changed while being recorded"}
            .needing(fine_file_times),
        OtherCase{"AnotherWriterWhileRecording", During::recording,
                  [](const TempDir &dir) { append_a_line(dir.file("prova.txt")); },
                  "changed while being recorded"},
        cut_while_recording("CutWhileRecording", Shown::in_a_pipe),
        cut_while_recording("CutWhileRecordingShownInAFile", Shown::in_a_file),
        cut_while_recording("CutWhileRecordingShownInAnAppendedFile", Shown::in_an_appended_file),
        // The replay would read back its own output.
        cut_while_recording("CutWhileRecordingAppendedToItself", Shown::appended_to_prova_txt),
        OtherCase{"OverwrittenWhileReplaying", During::replaying,
                  [](const TempDir &dir) { overwrite_in_place(dir.file("prova.txt")); },
                  "changed while being replayed"}
            .needing(fine_file_times),
        // Longer than this run's recording: what it wrote past the replay's
        // offset would be shown next.
        OtherCase{"SecondRunWhileReplaying", During::replaying,
                  [](const TempDir &dir) {
                      second_run(dir, numbered_lines(
                                          "a second run's line, longer than this run's own lines ",
                                          100000));
                  },
                  "changed while being replayed"},
        OtherCase{"CutWhileReplaying", During::replaying,
                  [](const TempDir &dir) { fs::resize_file(dir.file("prova.txt"), 3); },
                  "cut short while being replayed"}),
    RowName());

// One row: where standard output goes, if not to the suite's pipe; what
// someone else does to prova.txt once the first line is in; what prova.txt
// then holds.
struct CalmCase : Row<CalmCase> {
    std::function<void(const TempDir &, Options &)> route;
    std::function<void(const std::string &prova)> meanwhile;
    bool replayed_into_the_file = false; // standard output is prova.txt
    bool appended = false;               // and appended to
    bool as_root = false;                // the change needs root
};

class NoFalseAlarm : public ::testing::TestWithParam<CalmCase> {};

void output_to_prova(const TempDir &dir, Options &options, bool append) {
    write_file(dir.file("prova.txt"), "");
    options.stdout_path = dir.file("prova.txt");
    options.stdout_append = append;
}

// What others do that leaves the bytes alone, and the program's own writes
// into the file through standard output, are no change: the run ends with
// status 0 and the whole replay.
TEST_P(NoFalseAlarm, TheRunSucceeds) {
    const CalmCase &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    if (c.as_root && !running_as_root())
        GTEST_SKIP() << "changing a file's owner needs root";
    TempDir dir;
    const std::string prova = dir.file("prova.txt");
    // Several pieces, so that the replay's own writes come between looks.
    const std::string rest = numbered_lines("a line after the first, ", 40000);
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    if (c.route)
        c.route(dir, options);
    options.while_running = [&](int) {
        EXPECT_TRUE(input.send(first));
        EXPECT_TRUE(wait_for_file(prova, expected_record(first)));
        EXPECT_TRUE(clock_passes_time_of(prova));
        if (c.meanwhile)
            c.meanwhile(prova);
        EXPECT_TRUE(input.send(rest));
        input.close_writer();
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string record = expected_record(first + rest);
    EXPECT_TRUE(same_bytes(read_file(prova), c.appended ? record + record : record));
    if (!c.replayed_into_the_file) {
        EXPECT_TRUE(same_bytes(r.out, record));
    }
}

INSTANTIATE_TEST_SUITE_P(
    OwnWrites, NoFalseAlarm,
    ::testing::Values(
        CalmCase{"ReadMeanwhile", nullptr,
                 [](const std::string &prova) {
                     EXPECT_FALSE(read_file(prova).empty());
                 }},
        CalmCase{"ModeChangedMeanwhile", nullptr,
                 [](const std::string &prova) {
                     fs::permissions(prova, fs::perms(0600));
                 }},
        CalmCase{{"OwnerChangedMeanwhile"},
                 nullptr,
                 [](const std::string &prova) { give_away(prova); },
                 false,
                 false,
                 true},
        // > prova.txt: the replay is written over the recording, which it equals.
        CalmCase{{"OutputIsTheFile"},
                 [](const TempDir &dir, Options &options) { output_to_prova(dir, options, false); },
                 nullptr,
                 true},
        // >> prova.txt: the file grows by the replay's own appends.
        CalmCase{{"OutputAppendedToTheFile"},
                 [](const TempDir &dir, Options &options) { output_to_prova(dir, options, true); },
                 nullptr,
                 true,
                 true},
        // 1<> prova.txt
        CalmCase{{"OutputReadWriteAtTheStart"},
                 [](const TempDir &dir, Options &options) {
                     write_file(dir.file("prova.txt"), "");
                     options.stdout_fd = open(dir.file("prova.txt").c_str(), O_RDWR | O_CLOEXEC);
                 },
                 nullptr,
                 true}),
    RowName());

} // namespace
