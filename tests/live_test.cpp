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
// prova.txt; then, where they apply, where this run's file went, what prova.txt
// keeps, and where the row runs.
struct ChangeCase : Row<ChangeCase> {
    std::function<void(const TempDir &)> change;
    const char *left = nullptr;        // the input whose record prova.txt holds, if not all
    const char *moved_to = nullptr;    // where this run's file was moved to, if it was
    std::optional<std::string> report; // the line on standard error, if the change is reported

    ChangeCase(const char *case_name, std::function<void(const TempDir &)> done)
        : Row(case_name), change(std::move(done)) {}
    ChangeCase &moving_the_file_to(const char *path) {
        moved_to = path;
        return *this;
    }
    ChangeCase &leaving_the_record_of(const char *input) {
        left = input;
        return *this;
    }
    ChangeCase &reported_as(const char *line) {
        report = line;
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
    EXPECT_EQ(r.status, c.report ? 1 : 0);
    EXPECT_EQ(r.err, c.report ? *c.report + target().eol() : "");
    const std::string expected = expected_record(c.left ? c.left : first + second);
    EXPECT_TRUE(same_bytes(r.out, expected)) << "on standard output";
    if (c.moved_to) {
        EXPECT_TRUE(same_bytes(read_file(dir.file(c.moved_to)), expected)) << "in the moved file";
    }
    if (c.left) {
        EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), expected)) << "in prova.txt";
    }
}

void move_away(const TempDir &dir) { fs::rename(dir.file("prova.txt"), dir.file("moved.txt")); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedDuringTheRun,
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
                          .on_linux_only(),
                      // Appended, not written at an offset: no hole of NUL bytes, and the
                      // replay shows what is left.
                      ChangeCase("CutShortFromOutside",
                                 [](const TempDir &dir) {
                                     fs::resize_file(dir.file("prova.txt"), 0);
                                 })
                          .leaving_the_record_of("two\n")
                          .reported_as("line-recorder: prova.txt: cut short while being replayed")),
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
TEST(Fifo, ItsReaderGetsEveryByteAndNothingIsReplayed) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("prova.txt").c_str(), 0600), 0);
    Collector reader(fifo_reader(dir.file("prova.txt")), 500ms);
    Options options{lines_beyond_a_pipe()};
    std::vector<int> flags;
    options.while_running = [&](int pid) {
        std::this_thread::sleep_for(200ms); // blocked on the full FIFO by now
        flags = descriptor_flags(pid, dir.file("prova.txt"));
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, ""));
    EXPECT_TRUE(same_bytes(reader.finish(), options.input));
    ASSERT_EQ(flags.size(), 1U) << "prova.txt open once, for writing";
    EXPECT_EQ(flags[0] & O_NONBLOCK, 0) << "the data file was left non-blocking";
}

// A reader that leaves is a failed write like any other, not a kill that takes
// the writer upstream with it.
TEST(Fifo, ItsReaderLeavingIsReportedAndTheInputIsReadToItsEnd) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("prova.txt").c_str(), 0600), 0);
    Collector reader(fifo_reader(dir.file("prova.txt")), 0ms, 1000);
    Options options{lines_beyond_a_pipe()};

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "line-recorder: prova.txt: " + std::string(std::strerror(EPIPE)) + "\n");
    EXPECT_TRUE(r.input_consumed);
    EXPECT_TRUE(same_bytes(reader.finish(), options.input.substr(0, 1000)));
}

std::atomic<int> leased{-1};

extern "C" void give_the_lease_up(int) { fcntl(leased, F_SETLEASE, F_UNLCK); }

// A read lease, as file servers take, is broken by the open for writing: the
// program waits the few milliseconds that takes, as a plain open would.
TEST(DataFile, ReadLeaseHeldElsewhereIsWaitedFor) {
    SKIP_ON_WINDOWS();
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
TEST(NonBlocking, StandardInputIsWaitedOn) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    options.nonblocking_stdin = true;
    options.while_running = [&](int) {
        EXPECT_TRUE(input.send(first));
        EXPECT_TRUE(wait_for_file(dir.file("prova.txt"), first));
        std::this_thread::sleep_for(100ms); // the program finds the pipe empty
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

TEST(NonBlocking, StandardOutputReadLateGetsTheWholeReplay) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    Collector late_reader(fds[0], 300ms);
    Options options{lines_beyond_a_pipe()};
    options.stdout_fd = fds[1];

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(late_reader.finish(), options.input));
}

// The replay may share the file's pages with a pipe: a later run, which
// empties the file before it writes, must not change what waits there.
TEST(Pipe, ReplayWaitingInAPipeIsNotChangedByALaterRun) {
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
TEST_P(ChangedAfterTheReplay, WaitingReplayIsACopy) {
    const LaterChange &c = GetParam();
    SKIP_ON_WINDOWS();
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

INSTANTIATE_TEST_SUITE_P(Cases, ChangedAfterTheReplay,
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

struct ShownOn : Row<ShownOn> {
    bool file = false; // standard output a file, not the suite's pipe
    bool append = false;
};

class CutShortDuringTheRun : public ::testing::TestWithParam<ShownOn> {};

// However the replay reaches standard output (the kernel's copy into a file,
// reads and writes into a pipe or a file appended to), a prova.txt left
// shorter than the recording shows what is left and is reported.
TEST_P(CutShortDuringTheRun, IsReportedAfterWhatIsLeft) {
    const ShownOn &c = GetParam();
    TempDir dir;
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    if (c.file) {
        write_file(dir.file("shown.txt"), "");
        options.stdout_path = dir.file("shown.txt");
        options.stdout_append = c.append;
    }
    options.while_running = [&](int) {
        EXPECT_TRUE(input.send(first));
        EXPECT_TRUE(wait_for_file(dir.file("prova.txt"), expected_record(first)));
        fs::resize_file(dir.file("prova.txt"), 0);
        EXPECT_TRUE(input.send(second));
        input.close_writer();
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "line-recorder: prova.txt: cut short while being replayed" + target().eol());
    EXPECT_EQ(c.file ? read_file(dir.file("shown.txt")) : r.out, expected_record(second));
}

INSTANTIATE_TEST_SUITE_P(Routes, CutShortDuringTheRun,
                         ::testing::Values(ShownOn{"Pipe"}, ShownOn{"FileOpenedForWriting", true},
                                           ShownOn{"FileOpenedForAppending", true, true}),
                         RowName());

} // namespace
