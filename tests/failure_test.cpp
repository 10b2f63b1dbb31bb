// Failures with real fixtures: each is reported once on standard error, the
// input is still read to its end, nothing is replayed, and the status is 1.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// Enough lines to overflow any pipe buffer, so a program that stopped
// reading early could not have consumed it all.
std::string large_input() {
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "some line of input " + std::to_string(i) + "\n";
    return text;
}

std::string message(const char *what, int error) {
    return std::string("line-recorder: ") + what + ": " + std::strerror(error) + "\n";
}

struct DataFileFailure {
    const char *name;
    bool linux_only;
    int error;             // the errno whose message must be shown
    bool file_holds_input; // the capture itself succeeded
    // Prepares the working directory and the run.
    std::function<void(const TempDir &, Options &)> prepare;
};

void PrintTo(const DataFileFailure &c, std::ostream *os) {
    *os << c.name;
}

class DataFile : public ::testing::TestWithParam<DataFileFailure> {};

TEST_P(DataFile, FailureIsReportedOnceAndEndsWithStatusOne) {
    const DataFileFailure &c = GetParam();
    if (c.linux_only)
        SKIP_ON_WINDOWS();
    TempDir dir;
    Options options{large_input()};
    options.timeout = std::chrono::seconds(60);
    c.prepare(dir, options);

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out) << "the program hung";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.input_consumed) << "standard input was not read to its end";
    EXPECT_TRUE(same_bytes(r.out, "")) << "a failed data file must not be replayed";
    if (target().windows()) {
        const std::string prefix = "line-recorder: prova.txt: ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
    } else {
        EXPECT_EQ(r.err, message("prova.txt", c.error));
    }
    if (c.file_holds_input) {
        fs::permissions(dir.file("prova.txt"), fs::perms(0600));
        EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), options.input));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFile,
    ::testing::Values(DataFileFailure{"DirectoryInItsPlace", false, EISDIR, false,
                                      [](const TempDir &dir, Options &) {
                                          fs::create_directory(dir.file("prova.txt"));
                                      }},
                      DataFileFailure{"SymlinkToFullDevice", true, ENOSPC, false,
                                      [](const TempDir &dir, Options &) {
                                          fs::create_symlink("/dev/full", dir.file("prova.txt"));
                                      }},
                      DataFileFailure{"UnwritableDirectory", true, EACCES, false,
                                      [](const TempDir &dir, Options &options) {
                                          options.unprivileged = true;
                                          fs::permissions(dir.path(), fs::perms(0555));
                                      }},
                      DataFileFailure{"WriteOnlyFileCannotBeReadBack", true, EACCES, true,
                                      [](const TempDir &dir, Options &options) {
                                          options.unprivileged = true;
                                          fs::permissions(dir.path(), fs::perms(0777));
                                          write_file(dir.file("prova.txt"), "old content\n");
                                          if (running_as_root() &&
                                              chown(dir.file("prova.txt").c_str(), unprivileged_id,
                                                    unprivileged_id) != 0)
                                              throw std::runtime_error("chown failed");
                                          fs::permissions(dir.file("prova.txt"), fs::perms(0200));
                                      }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StandardOutput, FullDeviceIsReportedAndTheFileIsKept) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    const std::string input = large_input();
    Options options{input};
    options.stdout_path = "/dev/full";

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("standard output", ENOSPC));
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), input));
}

TEST(StandardInput, LineTooLongToHoldIsReportedAndTheLinesBeforeItAreKept) {
    SKIP_ON_WINDOWS();
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    Options options{"kept\n" + std::string(96 << 20, 'x') + "\n"};
    options.memory_limit = 64 << 20;

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("standard input", ENOMEM));
    EXPECT_EQ(read_file(dir.file("prova.txt")), "kept\n");
    EXPECT_EQ(r.out, "kept\n");
}

TEST(StandardInput, ReadErrorIsReported) {
    SKIP_ON_WINDOWS();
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

} // namespace
