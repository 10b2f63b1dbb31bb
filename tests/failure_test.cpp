// Failures with real fixtures, and the fixtures beside them that must not
// fail. A failure is reported once on standard error, the input is still read
// to its end, and the status is 1; nothing is replayed, except the lines kept
// before standard input failed. A reader of standard output that goes away
// ends the program by SIGPIPE, as it ends any program.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// Enough lines to overflow any pipe buffer, so a program that stopped
// reading early could not have consumed it all.
std::string large_input() { return numbered_lines("some line of input ", 100000); }

// The exact message on Linux; under Wine the C runtime words its reasons in
// its own way, so there only the form of the line is checked.
::testing::AssertionResult reported(const std::string &err, const char *what,
                                    const std::string &reason) {
    const std::string prefix = message_start(what);
    const bool ok = target().windows()
                        ? err.rfind(prefix, 0) == 0 && err.size() > prefix.size() + 1 &&
                              err.find('\n') == err.size() - 1
                        : err == message(what, reason);
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "standard error is " << show(err) << ", expected " << show(message(what, reason));
}

::testing::AssertionResult reported(const std::string &err, const char *what, int error) {
    return reported(err, what, reason(error));
}

constexpr std::size_t file_size_limit = 100000;

std::string all_of(const std::string &input) { return input; }
std::string up_to_the_size_limit(const std::string &input) {
    return input.substr(0, file_size_limit);
}

using Prepare = std::function<void(const TempDir &, Options &)>;
using Kept = std::function<std::string(const std::string &input)>;

// One row: a name, the reason shown, how the directory and the run are
// prepared; then, where they apply, what prova.txt keeps and where it runs.
struct DataFileFailure : Row<DataFileFailure> {
    std::string reason;
    Prepare prepare;
    Kept kept; // what prova.txt holds afterwards, given the input; not checked if empty

    DataFileFailure(const char *case_name, std::string shown, Prepare how)
        : Row(case_name), reason(std::move(shown)), prepare(std::move(how)) {}
    DataFileFailure &keeping(Kept what) {
        kept = std::move(what);
        return *this;
    }
};

class DataFile : public ::testing::TestWithParam<DataFileFailure> {};

// An open-files limit that leaves one descriptor above the standard streams.
void room_for_one_descriptor(const TempDir &, Options &options) { options.open_files_limit = 4; }

TEST_P(DataFile, FailureIsReportedOnceAndEndsWithStatusOne) {
    const DataFileFailure &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    TempDir dir;
    Options options{large_input()};
    c.prepare(dir, options);
    if (options.unprivileged)
        SKIP_UNLESS_UNPRIVILEGED_RUNS();

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out) << "the program hung";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.input_consumed) << "standard input was not read to its end";
    EXPECT_TRUE(same_bytes(r.out, "")) << "a failed data file must not be replayed";
    EXPECT_TRUE(reported(r.err, "prova.txt", c.reason));
    if (c.kept) {
        fs::permissions(dir.file("prova.txt"), fs::perms(0600));
        EXPECT_TRUE(
            same_bytes(read_file(dir.file("prova.txt")), expected_bytes(c.kept(options.input))));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DataFile,
    ::testing::Values(DataFileFailure("DirectoryInItsPlace", reason(EISDIR),
                                      [](const TempDir &dir, Options &) {
                                          fs::create_directory(dir.file("prova.txt"));
                                      }),
                      DataFileFailure("SymlinkToFullDevice", reason(ENOSPC),
                                      [](const TempDir &dir, Options &) {
                                          fs::create_symlink("/dev/full", dir.file("prova.txt"));
                                      })
                          .on_linux_only()
                          .through_an_absolute_symlink(),
                      // The only write is the one that adds the missing line end at the end.
                      DataFileFailure("SymlinkToFullDeviceAndOneUnterminatedLine", reason(ENOSPC),
                                      [](const TempDir &dir, Options &options) {
                                          fs::create_symlink("/dev/full", dir.file("prova.txt"));
                                          options.input = "x";
                                      })
                          .on_linux_only()
                          .through_an_absolute_symlink(),
                      // With SIGXFSZ at its default action, as a shell leaves it.
                      DataFileFailure("FileSizeLimit", reason(EFBIG),
                                      [](const TempDir &, Options &options) {
                                          options.file_size_limit = file_size_limit;
                                      })
                          .keeping(up_to_the_size_limit)
                          .on_linux_only(),
                      // One block crosses the limit: the write is short, and only the next
                      // one fails.
                      DataFileFailure("FileSizeLimitWithinOneBlock", reason(EFBIG),
                                      [](const TempDir &, Options &options) {
                                          options.input = std::string(2999, 'b') + "\n";
                                          options.file_size_limit = 2048;
                                      })
                          .keeping([](const std::string &input) { return input.substr(0, 2048); })
                          .on_linux_only(),
                      // A FIFO takes no writes without a reader; the program must not hang.
                      DataFileFailure("FifoWithNoReader", reason(ENXIO),
                                      [](const TempDir &dir, Options &) {
                                          if (mkfifo(dir.file("prova.txt").c_str(), 0600) != 0)
                                              throw std::runtime_error("mkfifo failed");
                                      })
                          .on_linux_only(),
                      // The same where others may plant what the name holds: the FIFO is the
                      // user's own, so its reason is the open's, not a refusal.
                      DataFileFailure("FifoWithNoReaderInASharedDirectory", reason(ENXIO),
                                      [](const TempDir &dir, Options &) {
                                          fs::permissions(dir.path(), fs::perms(01777));
                                          if (mkfifo(dir.file("prova.txt").c_str(), 0600) != 0)
                                              throw std::runtime_error("mkfifo failed");
                                      })
                          .on_linux_only(),
                      // Opening it opens the input pipe itself: writing there would feed
                      // the capture its own bytes for ever.
                      DataFileFailure("SymlinkToTheInputPipe", "input file is output file",
                                      [](const TempDir &dir, Options &) {
                                          fs::create_symlink("/proc/self/fd/0",
                                                             dir.file("prova.txt"));
                                      })
                          .on_linux_only()
                          .through_an_absolute_symlink()
                          .needing(proc_links_call),
                      DataFileFailure("UnwritableDirectory", reason(EACCES),
                                      [](const TempDir &dir, Options &options) {
                                          options.unprivileged = true;
                                          fs::permissions(dir.path(), fs::perms(0555));
                                      })
                          .on_linux_only(),
                      DataFileFailure("WriteOnlyFileCannotBeReadBack", reason(EACCES),
                                      [](const TempDir &dir, Options &options) {
                                          options.unprivileged = true;
                                          fs::permissions(dir.path(), fs::perms(0777));
                                          write_file(dir.file("prova.txt"), "old content\n");
                                          if (running_as_root() &&
                                              chown(dir.file("prova.txt").c_str(),
                                                    unprivileged().uid, unprivileged().gid) != 0)
                                              throw std::runtime_error("chown failed");
                                          fs::permissions(dir.file("prova.txt"), fs::perms(0200));
                                      })
                          .keeping(all_of)
                          .on_linux_only(),
                      // No prova.txt yet: what is typed still goes in, and only reading it
                      // back fails, as for a file that was there.
                      DataFileFailure("NewFileWithRoomForOneDescriptor", reason(EMFILE),
                                      room_for_one_descriptor)
                          .keeping(all_of)
                          .on_linux_only()),
    RowName());

// With nothing to replay, a file that cannot be read back loses nothing.
TEST_ON_LINUX(DataFile, WriteOnlyFileWithNoInputIsNoFailure) {
    SKIP_UNLESS_UNPRIVILEGED_RUNS();
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0777));
    write_file(dir.file("prova.txt"), "old content\n");
    if (running_as_root()) {
        ASSERT_EQ(chown(dir.file("prova.txt").c_str(), unprivileged().uid, unprivileged().gid), 0);
    }
    fs::permissions(dir.file("prova.txt"), fs::perms(0200));
    Options options{""};
    options.unprivileged = true;

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(dir.file("prova.txt")), 0U);
}

// Two files with one inode number, on two file systems, are not one file.
TEST_ON_LINUX(DataFile, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
    if (!running_as_root())
        GTEST_SKIP() << "mounting file systems needs root";
    // Mounts of this process's own, gone when it ends.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    TempDir dir;
    for (const char *name : {"input", "work"}) {
        fs::create_directory(dir.file(name));
        if (mount("tmpfs", dir.file(name).c_str(), "tmpfs", 0, nullptr) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // The first file of each fresh tmpfs gets the same number.
    const std::string input = dir.file("input") + "/lines";
    const std::string data = dir.file("work") + "/prova.txt";
    write_file(input, "one\ntwo\n");
    write_file(data, "old\n");
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(input.c_str(), &a), 0);
    ASSERT_EQ(stat(data.c_str(), &b), 0);
    if (a.st_ino != b.st_ino || a.st_dev == b.st_dev)
        GTEST_SKIP() << "the two files got different inode numbers";
    Options options;
    options.stdin_path = input;

    Result r = run(dir.file("work"), options);
    umount2(dir.file("input").c_str(), MNT_DETACH);
    const std::string recorded = read_file(data);
    umount2(dir.file("work").c_str(), MNT_DETACH);

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(recorded, "one\ntwo\n");
    EXPECT_EQ(r.out, "one\ntwo\n");
}

TEST(DataFile, StandardInputIsTheFileItself) {
    for (const char *name : {"prova.txt", "hard link"}) {
        SCOPED_TRACE(std::string("standard input opened as ") + name);
        TempDir dir;
        const std::string before = large_input();
        write_file(dir.file("prova.txt"), before);
        fs::create_hard_link(dir.file("prova.txt"), dir.file("hard link"));
        Options options;
        options.stdin_path = dir.file(name);

        Result r = run(dir.path(), options);

        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(reported(r.err, "prova.txt", "input file is output file"));
        EXPECT_TRUE(same_bytes(r.out, ""));
        EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), before))
            << "the input was touched";
    }
}

// A FIFO that is both prova.txt and standard input: writing there would feed
// the capture its own bytes for ever.
TEST(DataFile, StandardInputIsTheFifoItself) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("prova.txt").c_str(), 0600), 0);
    Options options;
    // Without a writer yet, a blocking open would wait for ever.
    options.stdin_fd = open(dir.file("prova.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(options.stdin_fd, 0);
    ASSERT_EQ(fcntl(options.stdin_fd, F_SETFL, O_RDONLY), 0);
    options.timeout = std::chrono::seconds(10);

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out) << "the program fed itself";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", "input file is output file"));
    EXPECT_EQ(r.out, "");
}

// With its standard output appended to prova.txt, the replay must not read
// back its own output: the run ends with the capture followed by one copy.
TEST(DataFile, StandardOutputAppendedToTheFileGetsOneCopy) {
    TempDir dir;
    Options options{"one\ntwo\n" + std::string(300000, 'z') + "\nlast"};
    write_file(dir.file("prova.txt"), "");
    options.stdout_path = dir.file("prova.txt");
    options.stdout_append = true;
    options.timeout = std::chrono::seconds(10); // a replay that runs on fills the disk

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out) << "the replay ran on";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string record = expected_record(options.input);
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), record + record));
}

// One row: the standard descriptors the program starts without, whose failure
// is reported (if standard error is open) and why, what prova.txt keeps; then,
// where they apply, how the run is prepared and where it runs.
struct ClosedCase : Row<ClosedCase> {
    std::vector<int> closed;
    const char *what;
    int error;
    Kept kept;
    Prepare prepare = [](const TempDir &, Options &) {
    };

    ClosedCase(const char *case_name, std::vector<int> descriptors, const char *whose, int why,
               Kept keeps)
        : Row(case_name), closed(std::move(descriptors)), what(whose), error(why),
          kept(std::move(keeps)) {}
    ClosedCase &prepared(Prepare how) {
        prepare = std::move(how);
        return *this;
    }
};

class ClosedDescriptor : public ::testing::TestWithParam<ClosedCase> {};

// The data file must never land on a standard stream's number: neither the
// messages nor the replay may end up in it, nor the file on standard output.
TEST_P(ClosedDescriptor, DataFileHoldsOnlyInputAndTheFailureIsReported) {
    const ClosedCase &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    TempDir dir;
    Options options{"one\ntwo\n"};
    options.closed = c.closed;
    c.prepare(dir, options);

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), c.kept(options.input)));
    EXPECT_TRUE(same_bytes(r.out, "")) << "on standard output";
    const bool err_closed = std::count(c.closed.begin(), c.closed.end(), 2) > 0;
    if (err_closed)
        EXPECT_EQ(r.err, "");
    else
        EXPECT_TRUE(reported(r.err, c.what, c.error));
}

std::string nothing(const std::string &) { return ""; }

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedDescriptor,
    ::testing::Values(
        ClosedCase("StandardErrorWithAReadError", {2}, "standard input", EISDIR, nothing)
            .prepared([](const TempDir &dir, Options &options) {
                fs::create_directory(dir.file("input"));
                options.stdin_path = dir.file("input");
            })
            .on_linux_only(),
        ClosedCase("StandardErrorWithAFullFile", {2}, "prova.txt", EFBIG, up_to_the_size_limit)
            .prepared([](const TempDir &, Options &options) {
                options.input = large_input();
                options.file_size_limit = file_size_limit;
            })
            .on_linux_only(),
        ClosedCase("StandardOutput", {1}, "standard output", EBADF, expected_record),
        // No number above the standard streams is left for the file.
        ClosedCase("StandardOutputUnderAnOpenFilesLimit", {1}, "prova.txt", EMFILE, nothing)
            .prepared([](const TempDir &, Options &options) { options.open_files_limit = 3; })
            .on_linux_only()
            .without_sanitizer(
                "the sanitizer needs descriptors of its own, which the limit leaves none of"),
        ClosedCase("StandardInput", {0}, "standard input", EBADF, nothing),
        // Room for the file above the standard streams, and no more.
        ClosedCase("StandardOutputUnderAnOpenFilesLimitOfFive", {1}, "standard output", EBADF,
                   expected_record)
            .prepared([](const TempDir &, Options &options) { options.open_files_limit = 5; })
            .on_linux_only(),
        // The file, had it taken number 0, would be the input itself and kept.
        ClosedCase("StandardInputAndStandardError", {0, 2}, "standard input", EBADF, nothing)
            .prepared([](const TempDir &dir, Options &) {
                write_file(dir.file("prova.txt"), "old content\n");
            })
            .on_linux_only(),
        // Where others may plant what the name holds, the look at it must not
        // take number 0 either: it would pass for an input that is the file.
        ClosedCase("StandardInputInASharedDirectory", {0}, "standard input", EBADF, nothing)
            .prepared([](const TempDir &dir, Options &) {
                fs::permissions(dir.path(), fs::perms(01777));
                write_file(dir.file("prova.txt"), "old content\n");
            })
            .on_linux_only()),
    RowName());

struct ReplayCase : Row<ReplayCase> {
    std::string input;
};

class FullStandardOutput : public ::testing::TestWithParam<ReplayCase> {};

// A replay of many blocks, and one of a single short write.
TEST_P_ON_LINUX(FullStandardOutput, IsReportedAndTheFileIsKept) {
    TempDir dir;
    Options options{GetParam().input};
    options.stdout_path = "/dev/full";

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("standard output", ENOSPC));
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), expected_record(options.input)));
}

INSTANTIATE_TEST_SUITE_P(Inputs, FullStandardOutput,
                         ::testing::Values(ReplayCase{"Large", large_input()},
                                           ReplayCase{"Short", "a"}),
                         RowName());

// Its report cannot be read, but the status still says what happened.
TEST_ON_LINUX(StandardError, PipeWithNoReaderDuringAFailedReplayStillGivesStatusOne) {
    TempDir dir;
    write_file(dir.file("input"), "one\n");
    Options options;
    options.stdin_path = dir.file("input");
    options.stdout_path = "/dev/full";
    options.stderr_fd = pipe_without_reader();

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.file("prova.txt")), "one\n");
}

// Nothing of a line is held in memory, so no line is too long to record.
TEST_ON_LINUX(StandardInput, LineLargerThanTheMemoryLimitIsRecordedInFull) {
    if (target().sanitized)
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
    TempDir dir;
    Options options{"kept\n" + std::string(96 << 20, 'x') + "\n"};
    options.memory_limit = 64 << 20;

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), options.input));
    EXPECT_TRUE(same_bytes(r.out, options.input));
}

// A failure under a memory limit that leaves no room for a heap still gives
// its message, never an abort.
TEST_ON_LINUX(DataFile, FailureUnderATightMemoryLimitIsReported) {
    if (target().sanitized)
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
    const std::size_t limit = address_space_without_heap();
    ASSERT_GT(limit, 0U);
    TempDir dir;
    fs::create_directory(dir.file("prova.txt"));
    Options options{"one\n"};
    // Less room than any heap's first growth takes.
    options.memory_limit = limit + (std::size_t{64} << 10);

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << "; " << show(r.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", EISDIR));
}

// The replay writes to standard output with SIGPIPE as the program found it:
// a reader that went away ends it as it ends any filter.
TEST_ON_LINUX(StandardOutput, ClosedPipeEndsTheProgramBySigpipe) {
    TempDir dir;
    Options options{"one\ntwo\n"};
    options.stdout_fd = pipe_without_reader();

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("prova.txt")), options.input);
}

TEST_ON_LINUX(StandardInput, ReadErrorIsReported) {
    TempDir dir;
    fs::create_directory(dir.file("input"));
    Options options;
    options.stdin_path = dir.file("input"); // reading a directory fails

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("standard input", EISDIR));
    EXPECT_EQ(read_file(dir.file("prova.txt")), "");
    EXPECT_EQ(r.out, "");
}

// A terminal that goes away mid-run: reading it fails with EIO once its other
// end is closed, as long as it is not the program's controlling terminal.
TEST_ON_LINUX(StandardInput, ReadErrorAfterSomeLinesKeepsAndReplaysThem) {
    TempDir dir;
    PseudoTerminal tty;
    Options options;
    tty.attach_input(options);
    options.timeout = std::chrono::seconds(30);
    options.while_running = [&](int) {
        const std::string lines = "one\ntwo\n";
        if (tty.type(lines))
            wait_for_file(dir.file("prova.txt"), lines);
        tty.hang_up();
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("standard input", EIO));
    EXPECT_EQ(read_file(dir.file("prova.txt")), "one\ntwo\n");
    EXPECT_EQ(r.out, "one\ntwo\n");
}

// Standard error appended to the file itself: the report comes after the
// line end that completes the recording, so the replay is still the input.
// The input is a socket whose other end goes away with bytes it never read,
// which makes the next read fail with ECONNRESET.
TEST_ON_LINUX(StandardInput, ReadErrorWithStandardErrorAppendedToTheFile) {
    TempDir dir;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[0], "x", 1), 1); // left unread at the other end
    Options options;
    options.stdin_fd = pair[0];
    options.stderr_fd =
        open(dir.file("prova.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    ASSERT_GE(options.stderr_fd, 0);
    const std::string typed = "abc\ndef";
    options.while_running = [&](int) {
        if (write(pair[1], typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()))
            wait_for_file(dir.file("prova.txt"), typed);
        close(pair[1]);
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")),
                           typed + "\n" + message("standard input", ECONNRESET)));
    EXPECT_TRUE(same_bytes(r.out, typed + "\n"));
}

} // namespace
