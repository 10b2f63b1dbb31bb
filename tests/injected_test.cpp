// Calls that the suite's fault library (fault_shim.cpp), preloaded into the
// program, makes fail or precedes with a change: paths that no real fixture
// reaches at the right moment.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;

const std::string input = "one\ntwo\n";
const std::string old = "old content\n";
// The first line of input as the library's overwrite leaves it, and the input
// with it.
const std::string overwritten_line = "XXX";
const std::string overwritten = overwritten_line + input.substr(overwritten_line.size());
// The program moves its bytes this many at a time: a replay goes in pieces of
// this size.
constexpr std::size_t program_buffer = std::size_t{128} * 1024;
// Where a case that needs a tmpfs makes its directory.
constexpr const char *shared_memory = "/dev/shm";

using Prepare = std::function<void(const TempDir &, Options &)>;

void as_it_is(const TempDir &, Options &) {}
void replay_into_an_appended_file(const TempDir &dir, Options &options) {
    write_file(dir.file("out"), "");
    options.stdout_path = dir.file("out");
    options.stdout_append = true;
}
void replay_into_a_file(const TempDir &dir, Options &options) {
    write_file(dir.file("out"), "");
    options.stdout_path = dir.file("out");
}
void replay_into_the_null_device(const TempDir &, Options &options) {
    options.stdout_path = "/dev/null";
}
// The last line has no line end: the recording's second write is the one
// that adds it.
void last_line_unterminated(const TempDir &, Options &options) { options.input = "one\ntwo"; }
// No prova.txt before the run: the program makes it.
void no_file_yet(const TempDir &dir, Options &) { std::filesystem::remove(dir.file("prova.txt")); }
// A directory that anyone may write to and that is sticky, where prova.txt is
// the user's own.
void a_shared_directory(const TempDir &dir, Options &) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
}
// A directory that anyone may write to and that is sticky, holding a symlink
// of the user's own to put in prova.txt's place.
void own_symlink_in_a_shared_directory(const TempDir &dir, Options &) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
    std::filesystem::create_symlink("target", dir.file("mine"));
}

bool asleep(int pid) { return call_of("/proc/" + std::to_string(pid)) == sleep_call(); }

// Someone else overwrites the recording's first line in place, with bytes of
// the same size, while the writer's close waits: once the program sleeps
// there, and before it wakes.
void overwritten_during_the_close(const TempDir &dir, Options &options) {
    options.while_running = [prova = dir.file("prova.txt")](int pid) {
        ASSERT_TRUE(wait_for_file(prova, input));
        // In a delay of the library's, the only sleep the program makes.
        ASSERT_TRUE(blocks_in(pid, {sleep_call()})) << "the close never waited";
        const int fd = open(prova.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, overwritten_line.data(), overwritten_line.size(), 0),
                  static_cast<ssize_t>(overwritten_line.size()));
        close(fd);
        EXPECT_TRUE(asleep(pid)) << "the close was over before the overwrite was in";
    };
}

// More than two of the program's pieces (about 330 KB of lines): a replay
// into prova.txt whose first piece lands past a cut leaves a hole of more
// than a piece behind it, to be read back before the last piece.
std::string beyond_two_pieces() {
    return numbered_lines("a line of a replay into prova.txt itself, ", 7000);
}
// 1<> prova.txt read to its end (exec 3<>prova.txt; cat <&3; ... >&3):
// standard output at the end of what the file held before the run.
void replay_into_the_file_past_its_old_end(const TempDir &dir, Options &options) {
    options.input = beyond_two_pieces();
    options.stdout_fd = open(dir.file("prova.txt").c_str(), O_RDWR | O_CLOEXEC);
    lseek(options.stdout_fd, 0, SEEK_END);
}
// > prova.txt: standard output emptied the file, and is at its start.
void replay_into_the_file_emptied(const TempDir &dir, Options &options) {
    options.input = beyond_two_pieces();
    options.stdout_fd = open(dir.file("prova.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

// 2>> prova.txt
void errors_appended_to_the_file(const TempDir &dir, Options &options) {
    options.stderr_fd = open(dir.file("prova.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}
// 2<> prova.txt: standard error at the start of what the file holds.
void errors_into_the_file_at_its_start(const TempDir &dir, Options &options) {
    options.stderr_fd = open(dir.file("prova.txt").c_str(), O_RDWR | O_CLOEXEC);
}
// 2>> prova.txt, and standard input a socket whose other end goes away, once
// the input is recorded, with a byte it never read: the next read fails with
// ECONNRESET. A real failure, which leaves the library's one fault free.
void input_failing_once_recorded_errors_appended(const TempDir &dir, Options &options) {
    errors_appended_to_the_file(dir, options);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[0], "x", 1), 1); // left unread at the other end
    options.stdin_fd = pair[0];
    options.while_running = [prova = dir.file("prova.txt"), peer = pair[1]](int) {
        if (write(peer, input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
            EXPECT_TRUE(wait_for_file(prova, input));
        }
        close(peer);
    };
}

bool is_a_tmpfs(const char *path) {
    struct statfs system {};
    return statfs(path, &system) == 0 && system.f_type == TMPFS_MAGIC;
}

// One row: the fault made, and all that the run leaves: the status, the
// whole of standard error, the replay, and what prova.txt (holding old
// before the run) holds after it.
struct InjectedCase : Row<InjectedCase> {
    std::string fault;
    int status;
    std::string err;
    std::string out;
    std::string kept;
    Prepare prepare = as_it_is;
    bool tmpfs = false; // the directory on a tmpfs
    // The same fault where the program is built without missing_call, if it
    // differs there.
    const char *missing_call = nullptr;
    std::string fault_without_it{};

    // Where the program is built without call, one of Linux's own, the fault
    // is fault_there: without O_PATH, a name is looked at with lstat; without
    // PROC_FD, the read-back opens the name, and checks what it opened.
    InjectedCase &built_without(const char *call, std::string fault_there) {
        missing_call = call;
        fault_without_it = std::move(fault_there);
        return *this;
    }
    // The fault in the calls of the program under test.
    const std::string &fault_here() const {
        return missing_call != nullptr && !target().has(missing_call) ? fault_without_it : fault;
    }
    InjectedCase &on_a_tmpfs() {
        tmpfs = true;
        return *this;
    }
};

class Injected : public ::testing::TestWithParam<InjectedCase> {};

TEST_P(Injected, RunEndsAsTheRowSays) {
    SKIP_UNLESS_INJECTABLE();
    const InjectedCase &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    if (c.tmpfs && !is_a_tmpfs(shared_memory))
        GTEST_SKIP() << shared_memory << " is not a tmpfs";
    TempDir dir{c.tmpfs ? shared_memory : std::filesystem::temp_directory_path().string()};
    write_file(dir.file("prova.txt"), old);
    Options options{input};
    c.prepare(dir, options);
    inject(options, c.fault_here());

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const std::string replayed = options.stdout_path ? read_file(*options.stdout_path) : r.out;
    EXPECT_TRUE(same_bytes(replayed, c.out)) << "on standard output";
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), c.kept)) << "in prova.txt";
}

// A fault the library cannot read ends the program before
// main, with neither of the program's statuses and the word it could not
// read: a misspelt outcome, call or count makes no other fault instead.
TEST(FaultLibrary, RefusesWhatItCannotRead) {
    SKIP_UNLESS_INJECTABLE();
    const std::pair<const char *, const char *> unreadable[] = {
        {"write prova.txt 1 EACCESS", "EACCESS"},
        {"wirte prova.txt 1 EIO", "wirte"},
        {"write prova.txt first EIO", "first"},
        {"write prova.txt 0 EIO", "0"},
        {"write prova.txt 1", "(missing)"},
        {"write prova.txt 1 EIO again", "again"},
        {"open prova.txt 1 replace-with:", "replace-with:"},
        {"fstat prova.txt+O_APEND 1 EIO", "+O_APEND"},
        {"fstat +O_PATH 1 EIO", "+O_PATH"},
        // F_GETFL does not give back how a descriptor was opened, and lstat
        // takes no flags at all.
        {"fstat prova.txt+O_CREAT 1 EIO", "+O_CREAT"},
        {"lstat prova.txt+O_PATH 1 EIO", "+O_PATH"},
        {"fstat prova.txt after:wirte EIO", "after:wirte"},
        {"fstat prova.txt after: EIO", "after:"},
        {"fstat prova.txt after:write+O_WRONGLY EIO", "+O_WRONGLY"},
        {"close prova.txt 1 overwite", "overwite"},
        {"close prova.txt 1 delay:soon", "delay:soon"}};
    for (const auto &[fault, word] : unreadable) {
        SCOPED_TRACE(fault);
        TempDir dir;
        Options options{input};
        inject(options, fault);

        Result r = run(dir.path(), options);

        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 1);
        EXPECT_EQ(r.err, std::string("fault shim: LINE_RECORDER_FAULT=") + fault +
                             ": cannot read " + word + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir.file("prova.txt"))) << "the program ran";
    }
}

// A fault whose call never comes is told at exit, so that no case passes
// without its fault: nothing writes through the reader, and the writer is
// closed before anything is read back. So is one that finds nothing to act
// on: the file is empty at its first write.
TEST(FaultLibrary, TellsOfAFaultThatNeverHappened) {
    SKIP_UNLESS_INJECTABLE();
    for (const char *fault : {"write prova.txt+O_RDONLY 1 EIO",
                              "fstat prova.txt+O_WRONLY after:read EIO", "write prova.txt 1 cut"}) {
        SCOPED_TRACE(fault);
        TempDir dir;
        write_file(dir.file("prova.txt"), old);
        Options options{input};
        inject(options, fault);

        Result r = run(dir.path(), options);

        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("fault shim: ") + fault + ": never happened\n");
        EXPECT_EQ(r.out, input);
        EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), input)) << "in prova.txt";
    }
}

// An interrupted call is made again: nothing is lost and nothing reported.
INSTANTIATE_TEST_SUITE_P(
    Interrupted, Injected,
    ::testing::Values(InjectedCase{"ReadOfStandardInput", "read 0 1 EINTR", 0, "", input, input},
                      InjectedCase{"WriteOfTheFile", "write prova.txt 1 EINTR", 0, "", input,
                                   input},
                      InjectedCase{"ReadOfTheFileBack", "read prova.txt 1 EINTR", 0, "", input,
                                   input, replay_into_an_appended_file},
                      InjectedCase{"WriteOfStandardOutput", "write 1 1 EINTR", 0, "", input, input,
                                   replay_into_an_appended_file},
                      InjectedCase{"WriteOfAReport", "write 2 1 EINTR", 1,
                                   message("standard input", EISDIR), "", "", input_a_directory}),
    RowName());

// Failures that only a failing call reaches, each reported once through the
// one report, with status 1.
INSTANTIATE_TEST_SUITE_P(
    Failed, Injected,
    ::testing::Values(
        InjectedCase{"ClearingNonBlockingOnTheWriter", "F_SETFL prova.txt+O_WRONLY 1 EIO", 1,
                     message("prova.txt", EIO), "", old},
        InjectedCase{"ClearingNonBlockingOnTheReader", "F_SETFL prova.txt+O_RDONLY 1 EIO", 1,
                     message("prova.txt", EIO), "", input},
        InjectedCase{"StatusOfTheWriterJustOpened", "fstat prova.txt+O_WRONLY 1 EIO", 1,
                     message("prova.txt", EIO), "", old},
        // The reader's look at what the name holds, after the writer is open.
        InjectedCase{"StatusOfWhatTheReaderFinds", "fstat prova.txt+O_PATH after:open+O_WRONLY EIO",
                     1, message("prova.txt", EIO), "", input}
            .reading_back_by_name()
            .built_without(o_path, "lstat prova.txt after:open+O_WRONLY EIO"),
        // Where the read-back opens the name, the open's own check of what it
        // opened comes first, and nothing but its place tells it from this one.
        InjectedCase{"StatusOfTheReaderJustOpened", "fstat prova.txt+O_RDONLY 1 EIO", 1,
                     message("prova.txt", EIO), "", input}
            .built_without(proc_fd, "fstat prova.txt+O_RDONLY 2 EIO"),
        InjectedCase{"ClosingTheFile", "close prova.txt+O_WRONLY 1 EIO", 1,
                     message("prova.txt", EIO), "", input},
        InjectedCase{"WriteOfTheFileTakingNothing", "write prova.txt 1 0", 1,
                     message("prova.txt", EIO), "", ""},
        InjectedCase{"WriteOfStandardOutputTakingNothing", "write 1 1 0", 1,
                     message("standard output", EIO), "", input, replay_into_an_appended_file},
        InjectedCase{"ReadOfTheFileBack", "read prova.txt 1 EIO", 1, message("prova.txt", EIO), "",
                     input, replay_into_an_appended_file},
        // The reader is put back at the file's start before the replay.
        InjectedCase{"RewindOfTheFile", "lseek prova.txt+O_RDONLY 1 EIO", 1,
                     message("prova.txt", EIO), "", input},
        // The look at what the name holds, once the exclusive open has found
        // it taken, before anything is opened for writing: without it, a plant
        // would not be judged.
        InjectedCase{"LookAtTheNameInASharedDirectory",
                     "open prova.txt+O_PATH after:open+O_EXCL EIO", 1, message("prova.txt", EIO),
                     "", old, a_shared_directory}
            .built_without(o_path, "lstat prova.txt after:open+O_EXCL EIO"),
        // A new prova.txt whose second descriptor, its first fcntl, cannot be
        // made: the recording goes in through the one it has, and the
        // read-back fails with the reason of the copy that failed.
        InjectedCase{"CopyOfANewFile", "fcntl prova.txt 1 EIO", 1, message("prova.txt", EIO), "",
                     input, no_file_yet}),
    RowName());

// The looks at prova.txt that tell someone else's change from the program's
// own writes: one that fails is reported as the file's failure, never passed
// over, and nothing after it is shown.
INSTANTIATE_TEST_SUITE_P(
    Watched, Injected,
    ::testing::Values(
        // The look the watch starts from, once the file is emptied.
        InjectedCase{"FirstLookAtTheFile", "fstat prova.txt+O_WRONLY after:ftruncate EIO", 1,
                     message("prova.txt", EIO), "", ""},
        // The look after the first write fails: the next one says so.
        InjectedCase{"LookAfterAWrite", "fstat prova.txt+O_WRONLY after:write EIO", 1,
                     message("prova.txt", EIO), "", input},
        InjectedCase{"LookAtAPieceReadBack", "fstat prova.txt+O_RDONLY after:read EIO", 1,
                     message("prova.txt", EIO), "", input},
        // A system that sets the file's time as its writer closes it: the
        // close is the program's own, no change of someone else's.
        InjectedCase{"TimeSetAsTheWriterCloses", "close prova.txt+O_WRONLY 1 touch", 0, "", input,
                     input}),
    RowName());

// Another writer's line lands in prova.txt once the program has emptied or
// made it, before it first looks at it: the file holds nothing of this run's
// yet, so the line is seen before anything is written, and never replayed.
INSTANTIATE_TEST_SUITE_P(
    BeforeTheFirstLook, Injected,
    ::testing::Values(InjectedCase{"OfAnEmptiedFile",
                                   "fstat prova.txt+O_WRONLY after:ftruncate append-line", 1,
                                   message("prova.txt", "changed while being recorded"), "",
                                   "another writer's line\n"},
                      InjectedCase{"OfANewFile", "fstat prova.txt+O_RDWR 1 append-line", 1,
                                   message("prova.txt", "changed while being recorded"), "",
                                   "another writer's line\n", no_file_yet}),
    RowName());

// Another writer's line lands just before one of the program's own writes
// into prova.txt, after its look: the size that write leaves is not the one
// the program counts, and the next look says so. Nothing is shown as this
// run's that it did not record.
INSTANTIATE_TEST_SUITE_P(
    BesideAWrite, Injected,
    ::testing::Values(InjectedCase{"OfTheRecording", "write prova.txt 1 append-line", 1,
                                   message("prova.txt", "changed while being recorded"), "",
                                   "another writer's line\n" + input},
                      // >> prova.txt: the look after the last piece of the replay sees it.
                      InjectedCase{"OfTheReplayAppended", "write 1 1 append-line", 1,
                                   message("prova.txt", "changed while being replayed"), "",
                                   input + "another writer's line\n" + input,
                                   [](const TempDir &dir, Options &options) {
                                       options.stdout_fd = open(dir.file("prova.txt").c_str(),
                                                                O_WRONLY | O_APPEND | O_CLOEXEC);
                                   }},
                      // 1<> prova.txt: the replay goes over the recording it equals.
                      InjectedCase{"OfTheReplayAtTheStart", "write 1 1 append-line", 1,
                                   message("prova.txt", "changed while being replayed"), "",
                                   input + "another writer's line\n",
                                   [](const TempDir &dir, Options &options) {
                                       options.stdout_fd =
                                           open(dir.file("prova.txt").c_str(), O_RDWR | O_CLOEXEC);
                                   }}),
    RowName());

// Someone else's change that keeps prova.txt's size, where no look can tell
// it from the program's own writes: just before, or while, the writer closes,
// after which the file's time is taken for the program's own; with the time
// put back; through a mapping on a tmpfs, which sets no time; or after the
// last look, as the replay reads. The digest of what is read back is not the
// recording's, so the last piece, here the only one, is not shown, and the
// change is reported as the replay's, which is where the digests tell it.
INSTANTIATE_TEST_SUITE_P(
    KeepingTheSize, Injected,
    ::testing::Values(
        InjectedCase{"OverwrittenAsTheWriterCloses", "close prova.txt+O_WRONLY 1 overwrite", 1,
                     message("prova.txt", "changed while being replayed"), "", overwritten},
        // A slow close (as on a network file system) during which another
        // process overwrites the first line.
        InjectedCase{"OverwrittenDuringASlowClose", "close prova.txt+O_WRONLY 1 delay", 1,
                     message("prova.txt", "changed while being replayed"), "", overwritten,
                     overwritten_during_the_close},
        InjectedCase{"OverwrittenWithItsTimePutBack",
                     "write prova.txt after:write overwrite-keeping-time", 1,
                     message("prova.txt", "changed while being replayed"), "", overwritten,
                     last_line_unterminated},
        InjectedCase{"MappedAndOverwrittenWhileRecording",
                     "write prova.txt after:write mapped-overwrite", 1,
                     message("prova.txt", "changed while being replayed"), "", overwritten,
                     last_line_unterminated}
            .on_a_tmpfs(),
        InjectedCase{"MappedAndOverwrittenBeforeTheReplay",
                     "read prova.txt+O_RDONLY 1 mapped-overwrite", 1,
                     message("prova.txt", "changed while being replayed"), "", overwritten}
            .on_a_tmpfs(),
        InjectedCase{"OverwrittenBeforeTheReplayIntoAFile", "read prova.txt+O_RDONLY 1 overwrite",
                     1, message("prova.txt", "changed while being replayed"), "", overwritten,
                     replay_into_a_file},
        InjectedCase{"OverwrittenBeforeTheReplayIntoTheNullDevice",
                     "read prova.txt+O_RDONLY 1 overwrite", 1,
                     message("prova.txt", "changed while being replayed"), "", overwritten,
                     replay_into_the_null_device}),
    RowName());

// Standard output is prova.txt itself, and the file is cut to nothing just
// before the replay's first piece goes into it, after the look before it.
// That piece is this run's; the run must not end with status 0.
INSTANTIATE_TEST_SUITE_P(CutAsTheReplayGoesIntoTheFile, Injected,
                         ::testing::Values(
                             // The program moves standard output to the recording's end, so the
                             // piece lands past the cut, and the file grows back to just the size
                             // the program counts, with the time of its own write: no look can
                             // tell. The reader never finds the end, but reads the hole's NUL
                             // bytes; the next piece is shown (a pipe's reader would have it too),
                             // and the digests, compared before the last, hold that back: the
                             // file is reported changed, not cut short.
                             InjectedCase{"ReadWritePastItsOldEnd", "write 1 1 cut", 1,
                                          message("prova.txt", "changed while being replayed"), "",
                                          std::string(beyond_two_pieces().size(), '\0') +
                                              beyond_two_pieces().substr(0, program_buffer) +
                                              std::string(program_buffer, '\0'),
                                          replay_into_the_file_past_its_old_end},
                             // The piece lands at the file's start, over the cut: the reader finds
                             // the end after it.
                             InjectedCase{"EmptiedByTheShell", "write 1 1 cut", 1,
                                          message("prova.txt", "cut short while being replayed"),
                                          "", beyond_two_pieces().substr(0, program_buffer),
                                          replay_into_the_file_emptied}),
                         RowName());

// Standard error that is prova.txt: a report goes in after the recording,
// never over it, is no change of someone else's, and leaves the offset that
// standard output shares with it alone. Where the read that fails is standard
// input's second, which would have ended it, only its place tells it from the
// read of the input.
INSTANTIATE_TEST_SUITE_P(
    ReportIntoTheFile, Injected,
    ::testing::Values(
        // > prova.txt 2>&1: one open file. The replay is written over the
        // recording it equals.
        InjectedCase{"SharingTheOutputsOffset", "read 0 2 EIO", 1, "", "",
                     input + message("standard input", EIO),
                     [](const TempDir &dir, Options &options) {
                         options.stdout_fd =
                             open(dir.file("prova.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                         options.stderr_fd = fcntl(options.stdout_fd, F_DUPFD_CLOEXEC, 0);
                     }},
        // 2>> prova.txt: the replay that follows the report is whole.
        InjectedCase{"Appended", "read 0 2 EIO", 1, "", input,
                     input + message("standard input", EIO), errors_appended_to_the_file},
        // The same, with standard input failing for real, and someone else
        // overwriting the recording's first line just before the report goes
        // in, after the look that comes first: the report is the program's own
        // write, the change is still told after it, and the overwritten line
        // is never replayed.
        InjectedCase{"AppendedAfterAnotherWritersChange", "pwrite prova.txt 1 overwrite", 1, "", "",
                     overwritten + message("standard input", ECONNRESET) +
                         message("prova.txt", "changed while being replayed"),
                     input_failing_once_recorded_errors_appended},
        // 2<> prova.txt, and the open for writing fails: the report, made before
        // the program knows the file, goes after what it holds, not over it.
        InjectedCase{"BeforeTheFileIsOpened", "open prova.txt+O_WRONLY 1 EMFILE", 1, "", "",
                     old + message("prova.txt", EMFILE), errors_into_the_file_at_its_start}),
    RowName());

// What a name in a shared directory holds changes between the program's look
// at it and its open: the name is looked at again.
INSTANTIATE_TEST_SUITE_P(Changed, Injected,
                         ::testing::Values(InjectedCase{
                             "OwnSymlinkPutInPlaceInASharedDirectory",
                             "open prova.txt+O_WRONLY 1 replace-with:mine", 0, "", input, input,
                             own_symlink_in_a_shared_directory}),
                         RowName());

// An existing prova.txt replaced by another file once the writer is open:
// through /proc's link to the writer's descriptor the reader is the very file
// written, so the replay is this run's; built without it, the program opens
// the name again, the reader is found to be another file, and nothing of it
// is shown. Either way the replacement is left as it was.
TEST(PlantedMeanwhile, FileAfterTheWritersOpenIsNeverShown) {
    SKIP_UNLESS_INJECTABLE();
    TempDir dir;
    const std::string other = "someone else's file\n";
    write_file(dir.file("other.txt"), other);
    write_file(dir.file("prova.txt"), "an earlier run's\n");
    Options options{input};
    inject(options, "fstat prova.txt+O_WRONLY 1 replace-with:other.txt");

    Result r = run(dir.path(), options);

    const bool by_name = !target().has(proc_fd);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, by_name ? 1 : 0);
    EXPECT_EQ(r.err, by_name ? message("prova.txt", "replaced while being opened") : "");
    EXPECT_TRUE(same_bytes(r.out, by_name ? "" : input)) << "on standard output";
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), other)) << "in prova.txt";
}

// The same, with a FIFO put in place: it is never opened, since opening it
// for reading would let through a writer that waits on it, and reading it
// would take that writer's bytes. Where the read-back opens the name, an
// O_PATH descriptor names the FIFO without opening it, and it is found to be
// another file than the one written; without O_PATH it is refused.
TEST(PlantedMeanwhile, FifoAfterTheWritersOpenIsNeverOpened) {
    SKIP_UNLESS_INJECTABLE();
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    write_file(dir.file("prova.txt"), "an earlier run's\n");
    Options options{input};
    inject(options, "fstat prova.txt+O_WRONLY 1 replace-with:fifo");

    const WatchedRun watched =
        run_watching(dir.path(), options, dir.file("fifo"), IN_OPEN | IN_CLOSE_NOWRITE);
    const Result &r = watched.result;

    const bool by_name = !target().has(proc_fd);
    const std::string refusal = target().has(o_path)
                                    ? message("prova.txt", "replaced while being opened")
                                    : message("prova.txt", EACCES);
    ASSERT_TRUE(watched.watched);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, by_name ? 1 : 0);
    EXPECT_EQ(r.err, by_name ? refusal : "");
    EXPECT_TRUE(same_bytes(r.out, by_name ? "" : input)) << "on standard output";
    EXPECT_FALSE(watched.seen) << "the FIFO was opened";
}

// In a directory that anyone may write to and that is sticky, another user's
// file renamed onto the user's own prova.txt after the program has looked at
// what the name holds, and before it opens it: what is opened is judged too,
// and refused before a byte goes into it.
TEST(PlantedMeanwhile, IsRefusedAndLeftAlone) {
    SKIP_UNLESS_INJECTABLE();
    if (!running_as_root())
        GTEST_SKIP() << "needs root, to make another user's files";
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
    write_file(dir.file("prova.txt"), "an earlier run's\n");
    const std::string planted = "planted\n";
    write_file(dir.file("planted"), planted);
    std::filesystem::permissions(dir.file("planted"), std::filesystem::perms(0666));
    give_away(dir.file("planted"));
    Options options{input};
    // Just before the open for writing.
    inject(options, "open prova.txt+O_WRONLY 1 replace-with:planted");

    Result r = run(dir.path(), options);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", EACCES));
    EXPECT_TRUE(same_bytes(r.out, "")) << "on standard output";
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), planted)) << "in the plant";
}

// In a shared directory, one's own prova.txt is one's own symlink to
// log.txt, which nothing has when it is looked at; then one's own file with
// a second link takes log.txt's name, just before the writer would make the
// file: it is looked at and refused before it is ever opened.
TEST(PlantedMeanwhile, WhereTheWriterWouldMakeAFileIsNeverOpened) {
    SKIP_UNLESS_INJECTABLE();
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
    std::filesystem::create_symlink("log.txt", dir.file("prova.txt"));
    write_file(dir.file("mine"), "mine\n");
    std::filesystem::create_hard_link(dir.file("mine"), dir.file("second-link"));
    Options options{input};
    inject(options, "open log.txt+O_WRONLY 1 replace-with:mine");

    const WatchedRun watched = run_watching(dir.path(), options, dir.file("mine"), IN_OPEN);
    const Result &r = watched.result;

    ASSERT_TRUE(watched.watched);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", EACCES));
    EXPECT_FALSE(watched.seen) << "the plant was opened";
    EXPECT_TRUE(same_bytes(read_file(dir.file("log.txt")), "mine\n")) << "in the plant";
}

// Until the program, started as pid, waits for standard input, in a read on
// descriptor 0 ("0x0", its first argument): true, or false after five seconds.
// The read's number is the one /proc shows for a read of the suite's own.
bool waits_for_input(int pid) {
    return blocks_in(pid, {read_call() + " 0x0"}, std::chrono::seconds(5));
}

// How many of the program's descriptors are open on the object at path.
int descriptors_on(int pid, const std::string &path) {
    struct stat object {};
    if (stat(path.c_str(), &object) != 0)
        return -1;
    int count = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        struct stat open_one {};
        if (stat(entry.path().c_str(), &open_one) == 0 && open_one.st_dev == object.st_dev &&
            open_one.st_ino == object.st_ino)
            ++count;
    }
    return count;
}

// What a case does while the program runs, before its input is typed.
using Meanwhile = std::function<void(const TempDir &dir, int pid)>;

void nothing_meanwhile(const TempDir &, int) {}

// Runs the program in dir with fault made, its input typed only once it
// waits for it, after meanwhile; held is then how many of its descriptors
// were open on the object at path while it waited.
Result run_counting_held(const TempDir &dir, const std::string &fault, const std::string &path,
                         int *held, const Meanwhile &meanwhile = nothing_meanwhile) {
    LivePipe typed;
    Options options;
    options.stdin_fd = typed.take_reader();
    inject(options, fault);
    options.while_running = [&](int pid) {
        meanwhile(dir, pid);
        EXPECT_TRUE(waits_for_input(pid));
        *held = descriptors_on(pid, path);
        EXPECT_TRUE(typed.send(input));
        typed.close_writer();
    };
    return run(dir.path(), options);
}

// The user's own file put in prova.txt's place in a shared directory between
// the look and the open: the open of what was not judged is closed before the
// name is looked at again, so that while the program reads its input it holds
// the writer and the reader of the file it records into, and nothing more.
TEST(ChangedMeanwhile, OwnFileInASharedDirectoryIsOpenedOnce) {
    SKIP_UNLESS_INJECTABLE();
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
    write_file(dir.file("prova.txt"), "an earlier run's\n");
    write_file(dir.file("mine"), "mine\n");
    int held = -1;

    // Just before the open for writing, on either path.
    Result r = run_counting_held(dir, "open prova.txt+O_WRONLY 1 replace-with:mine",
                                 dir.file("prova.txt"), &held);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(held, 2) << "the writer and the reader, and nothing else";
    EXPECT_TRUE(same_bytes(read_file(dir.file("prova.txt")), input)) << "in prova.txt";
}

// One row: what takes a name between the program's look at it and its open,
// or changes what it holds, made by the fault library and the case; the
// report the run ends with; and the name that the object opened and refused
// has after the run, and what it holds.
struct Refusal : Row<Refusal> {
    std::function<void(const TempDir &)> prepare;
    std::string fault;
    Meanwhile meanwhile;
    std::string err;
    std::string refused;
    std::string kept;
};

class RefusedMeanwhile : public ::testing::TestWithParam<Refusal> {};

// What was opened and then refused is closed at once, unwritten: the program
// holds nothing of it while it reads its input.
TEST_P(RefusedMeanwhile, IsClosedBeforeTheInputIsRead) {
    SKIP_UNLESS_INJECTABLE();
    const Refusal &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    TempDir dir;
    c.prepare(dir);
    int held = -1;

    Result r = run_counting_held(dir, c.fault, dir.file(c.refused), &held, c.meanwhile);

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(held, 0) << "what was refused is still open";
    EXPECT_TRUE(same_bytes(read_file(dir.file(c.refused)), c.kept)) << "in what was refused";
}

INSTANTIATE_TEST_SUITE_P(
    NameTakenAfterTheLook, RefusedMeanwhile,
    ::testing::Values(
        // In a shared directory, one's own prova.txt gets a second link while
        // the writer's open is delayed: the file opened is the one looked at,
        // and now a plant.
        Refusal{"SecondLinkMadeBeforeTheWritersOpen",
                [](const TempDir &dir) {
                    std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
                    write_file(dir.file("prova.txt"), "an earlier run's\n");
                },
                "open prova.txt+O_WRONLY 1 delay",
                [](const TempDir &dir, int pid) {
                    ASSERT_TRUE(blocks_in(pid, {sleep_call()})) << "the open never waited";
                    std::filesystem::create_hard_link(dir.file("prova.txt"),
                                                      dir.file("second-link"));
                    EXPECT_TRUE(asleep(pid)) << "the open was made before the link";
                },
                message("prova.txt", EACCES), "second-link", "an earlier run's\n"},
        // Another file takes prova.txt's name once the writer is open, just
        // before the read-back opens it: found to be another than the one
        // looked at, it is closed and the name looked at again, and what
        // the read-back then finds is not the file written.
        Refusal{"FileWhereTheReadBackLooked",
                [](const TempDir &dir) {
                    write_file(dir.file("prova.txt"), "an earlier run's\n");
                    write_file(dir.file("other"), "someone else's file\n");
                },
                "open prova.txt+O_RDONLY 1 replace-with:other", nothing_meanwhile,
                message("prova.txt", "replaced while being opened"), "prova.txt",
                "someone else's file\n"}
            .reading_back_by_name()),
    RowName());

} // namespace
