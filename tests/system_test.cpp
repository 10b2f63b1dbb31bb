// What Linux lets the program's streams and prova.txt be: pipes of any size, a
// full non-blocking standard error, a file that may not be shrunk, a device
// that is also the input.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the program enlarges a pipe given to it to.
constexpr int pipe_capacity = 1 << 20;

// One row: the size a pipe has when the program gets it (0: as the system
// made it), and the size it must have once the program has used it.
struct PipeCase : Row<PipeCase> {
    int given;
    int expected;
};

class PipeSize : public ::testing::TestWithParam<PipeCase> {};

constexpr Need pipe_sizes{"PIPE_SIZE", "F_SETPIPE_SZ, to enlarge a pipe"};

// Both ends of a pipe see one size: the test asks at its own end.
TEST_P(PipeSize, OfStandardInputAndOutputIsTheCapacityOrLarger) {
    SKIP_UNLESS_CALL_BUILT(pipe_sizes);
    const PipeCase &c = GetParam();
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    for (int fd : {in[1], out[0]})
        if (c.given != 0 && fcntl(fd, F_SETPIPE_SZ, c.given) < 0) {
            const int error = errno;
            for (int end : {in[0], in[1], out[0], out[1]})
                close(end);
            GTEST_SKIP() << "no pipe of " << c.given << " bytes here (more than "
                         << "/proc/sys/fs/pipe-max-size needs CAP_SYS_RESOURCE): "
                         << std::strerror(error);
        }
    TempDir dir;
    Options options;
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    int input_size = -1;
    options.while_running = [&](int) {
        // Once the line is in the file, the program has had its input pipe.
        if (write(in[1], "one\n", 4) == 4 && wait_for_file(dir.file("prova.txt"), "one\n"))
            input_size = fcntl(in[1], F_GETPIPE_SZ);
        close(in[1]);
    };

    Result r = run(dir.path(), options);
    const int output_size = fcntl(out[0], F_GETPIPE_SZ);
    char replayed[16];
    const ssize_t n = read(out[0], replayed, sizeof replayed);
    close(out[0]);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::string(replayed, n > 0 ? static_cast<std::size_t>(n) : 0), "one\n");
    EXPECT_EQ(input_size, c.expected) << "standard input";
    EXPECT_EQ(output_size, c.expected) << "standard output";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipeSize,
                         ::testing::Values(PipeCase{"AsTheSystemMadeIt", 0, pipe_capacity},
                                           PipeCase{"OnePage", 4096, pipe_capacity},
                                           PipeCase{"TheCapacity", pipe_capacity, pipe_capacity},
                                           // Above what an ordinary user may ask for.
                                           PipeCase{"Larger", 2 * pipe_capacity,
                                                    2 * pipe_capacity}),
                         RowName());

// A report waits for room in a standard error that someone else made
// non-blocking and filled: the reader, late, gets all of it.
TEST(NonBlockingStandardError, FullPipeGetsTheWholeReport) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    std::string before;
    while (write(fds[1], block.data(), block.size()) == static_cast<ssize_t>(block.size()))
        before += block;
    ASSERT_EQ(errno, EAGAIN);
    std::optional<Collector> late_reader;
    TempDir dir;
    fs::create_directory(dir.file("prova.txt"));
    Options options{"one\n"};
    options.stderr_fd = fds[1];
    options.while_running = [&](int pid) {
        EXPECT_TRUE(blocks_in(pid, {poll_call()})) << "the report never waited for its reader";
        late_reader.emplace(fds[0]);
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(late_reader);
    EXPECT_TRUE(same_bytes(late_reader->finish(), before + message("prova.txt", EISDIR)));
}

// A file whose truncation the system refuses, here a sealed memory file that
// prova.txt leads to: one report, its old bytes kept, nothing replayed.
TEST(SpecialFile, ThatMayNotShrinkIsReportedOnce) {
    SKIP_UNLESS_ABSOLUTE_SYMLINKS_REACH_HERE();
    SKIP_UNLESS_CALL_BUILT(proc_links_call);
    const int sealed = memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(sealed, 0) << std::strerror(errno);
    const std::string old = "old content\n";
    ASSERT_EQ(write(sealed, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_SHRINK), 0) << std::strerror(errno);
    TempDir dir;
    fs::create_symlink("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(sealed),
                       dir.file("prova.txt"));
    Options options{"one\ntwo\n"};

    Result r = run(dir.path(), options);
    std::string kept(64, '\0');
    const ssize_t n = pread(sealed, kept.data(), kept.size(), 0);
    kept.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    close(sealed);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.input_consumed) << "standard input was not read to its end";
    EXPECT_EQ(r.err, message("prova.txt", EPERM));
    EXPECT_TRUE(same_bytes(r.out, ""));
    EXPECT_TRUE(same_bytes(kept, old));
}

// One row: the standard streams the program starts without (standard input
// stays, so that it waits), and the status the run ends with.
struct ClosedStreams : Row<ClosedStreams> {
    std::vector<int> closed;
    int status;
};

class StandardStreams : public ::testing::TestWithParam<ClosedStreams> {};

// While the program waits for more input, with its file open: the numbers of
// the streams it started without are still free, and prova.txt is open under
// other numbers only.
TEST_P(StandardStreams, ClosedStayClosedWhileTheFileIsOpen) {
    const ClosedStreams &c = GetParam();
    TempDir dir;
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    options.closed = c.closed;
    std::vector<int> open_descriptors, file_descriptors;
    options.while_running = [&](int pid) {
        if (input.send("one\n") && wait_for_file(dir.file("prova.txt"), "one\n")) {
            const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
            for (const fs::directory_entry &entry : fs::directory_iterator(fds)) {
                const int fd = std::stoi(entry.path().filename().string());
                open_descriptors.push_back(fd);
                std::error_code ec;
                if (fs::read_symlink(entry.path(), ec) == fs::path(dir.file("prova.txt")))
                    file_descriptors.push_back(fd);
            }
        }
        input.close_writer();
    };

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir.file("prova.txt")), "one\n");
    EXPECT_FALSE(file_descriptors.empty()) << "prova.txt was not open";
    for (int fd : file_descriptors)
        EXPECT_GT(fd, 2) << "prova.txt took a standard stream's number";
    for (int fd : c.closed)
        EXPECT_EQ(std::count(open_descriptors.begin(), open_descriptors.end(), fd), 0)
            << "descriptor " << fd << " was taken";
}

// Without standard output, the replay fails.
INSTANTIATE_TEST_SUITE_P(Closed, StandardStreams,
                         ::testing::Values(ClosedStreams{"Output", {1}, 1},
                                           ClosedStreams{"Error", {2}, 0},
                                           ClosedStreams{"OutputAndError", {1, 2}, 1}),
                         RowName());

// A device is written, whatever else reads it: it is not the input's file.
TEST(SpecialFile, NullDeviceThatIsAlsoStandardInputIsWritten) {
    SKIP_UNLESS_ABSOLUTE_SYMLINKS_REACH_HERE();
    TempDir dir;
    fs::create_symlink("/dev/null", dir.file("prova.txt"));
    Options options;
    options.stdin_path = "/dev/null";

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

} // namespace
