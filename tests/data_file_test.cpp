// What prova.txt is when the program opens it: a file it makes under any
// umask, or what someone else left in a directory that everyone may write to.

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string typed = "first line\nsecond line\n";

// A new prova.txt is written and read back through one open file, so a umask
// that leaves its owner no right to read it changes nothing.
TEST_ON_LINUX(NewFile, IsRecordedAndReplayedWhateverTheUmask) {
    SKIP_UNLESS_UNPRIVILEGED_RUNS();
    for (const unsigned mask : {0022U, 0444U, 0777U}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir dir;
        fs::permissions(dir.path(), fs::perms(0777));
        Options options{typed};
        options.unprivileged = true;
        options.umask = mask;

        Result r = run(dir.path(), options);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, typed);
        fs::permissions(dir.file("prova.txt"), fs::perms(0644));
        EXPECT_EQ(read_file(dir.file("prova.txt")), typed);
    }
}

// A new prova.txt gets the mode any new file gets: 0666 less the umask.
TEST_ON_LINUX(NewFile, ModeIsReadWriteForAllLessTheUmask) {
    for (const auto &[mask, mode] : {std::pair{0000U, 0666U}, std::pair{0027U, 0640U}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir dir;
        Options options{"one\n"};
        options.umask = mask;
        run(dir.path(), options);
        struct stat status {};
        ASSERT_EQ(stat(dir.file("prova.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777U, mode);
    }
}

// The kernel's own guard for a shared directory, which would hide whether
// the program refuses the plant itself.
bool kernel_guards(const char *setting) {
    std::ifstream value(std::string("/proc/sys/fs/") + setting);
    int level = 0;
    return value >> level && level != 0;
}

struct Plant : Row<Plant> {
    const char *setting; // the kernel's guard against this plant, if it has one
    bool with_reader;    // the plant is a FIFO, opened for reading first
    // Makes the plant at path; elsewhere is a directory of root's.
    std::function<void(const std::string &path, const TempDir &elsewhere)> make;
};

const std::string secret = "root's own\n";

// Another user's symlink to a file of root's.
const Plant symlink_to_roots_file{"SymlinkToRootsFile", "protected_symlinks", false,
                                  [](const std::string &path, const TempDir &elsewhere) {
                                      fs::create_symlink(elsewhere.file("secret.txt"), path);
                                      give_away(path);
                                  }};
const Plant dangling_symlink{"DanglingSymlink", "protected_symlinks", false,
                             [](const std::string &path, const TempDir &elsewhere) {
                                 fs::create_symlink(elsewhere.file("made-for-root.txt"), path);
                                 give_away(path);
                             }};
const Plant file_of_another_user{"FileOfAnotherUser", "protected_regular", false,
                                 [](const std::string &path, const TempDir &) {
                                     write_file(path, "planted\n");
                                     fs::permissions(path, fs::perms(0666));
                                     give_away(path);
                                 }};
void make_fifo_of_another_user(const std::string &path, const TempDir &) {
    if (mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo failed");
    give_away(path);
}
const Plant fifo_with_a_reader{"FifoOfAnotherUserWithAReader", "protected_fifos", true,
                               make_fifo_of_another_user};
// Opened for writing, the kernel would say ENXIO before the program could
// look at what it opened.
const Plant fifo_with_no_reader{"FifoOfAnotherUserWithNoReader", "protected_fifos", false,
                                make_fifo_of_another_user};
// The kernel never refuses to open a hard link; it may refuse to make one,
// and root makes this one.
const Plant hard_link_to_roots_file{"HardLinkToRootsFile", nullptr, false,
                                    [](const std::string &path, const TempDir &elsewhere) {
                                        fs::create_hard_link(elsewhere.file("secret.txt"), path);
                                    }};

#define SKIP_UNLESS_PLANT_REACHES_THE_PROGRAM(plant)                                               \
    do {                                                                                           \
        SKIP_UNLESS_ANOTHER_USERS_FILES();                                                         \
        if ((plant).setting && kernel_guards((plant).setting))                                     \
            GTEST_SKIP() << "fs." << (plant).setting                                               \
                         << " is set: the kernel refuses this plant itself";                       \
    } while (0)

// Runs the program in run_dir, where prova.txt is or leads to the plant at
// path, made by c, and checks that the plant is refused before a byte goes
// into it, and left as it was, as is root's file elsewhere. What the plant
// leads to is never even opened, as the kernel's own guards would not open
// it (a look that opens nothing is no open).
void expect_refused(const Plant &c, const std::string &run_dir, const std::string &path,
                    const TempDir &elsewhere) {
    const int reader = c.with_reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ASSERT_EQ(reader >= 0, c.with_reader);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // A dangling symlink leads to nothing to watch.
    const WatchedRun watched = run_watching(run_dir, {typed}, path, IN_OPEN);
    const Result &r = watched.result;

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", EACCES));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(watched.seen) << "what the plant leads to was opened";
    EXPECT_EQ(read_file(elsewhere.file("secret.txt")), secret);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1)
        << "a file was made through the plant";
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    if (reader >= 0) {
        char got = 0;
        EXPECT_LE(read(reader, &got, 1), 0) << "the FIFO's reader got a byte";
        close(reader);
    }
}

class SharedDirectory : public ::testing::TestWithParam<Plant> {};

// In a world-writable sticky directory, what another user put there as
// prova.txt is refused before a byte goes into it, and left as it was.
TEST_P_ON_LINUX(SharedDirectory, PlantIsRefusedAndLeftAlone) {
    const Plant &c = GetParam();
    SKIP_UNLESS_PLANT_REACHES_THE_PROGRAM(c);
    TempDir dir;
    TempDir elsewhere;
    fs::permissions(dir.path(), fs::perms(01777));
    write_file(elsewhere.file("secret.txt"), secret);
    c.make(dir.file("prova.txt"), elsewhere);

    expect_refused(c, dir.path(), dir.file("prova.txt"), elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Plants, SharedDirectory,
                         ::testing::Values(symlink_to_roots_file, dangling_symlink,
                                           file_of_another_user, fifo_with_a_reader,
                                           fifo_with_no_reader, hard_link_to_roots_file),
                         RowName());

// One's own prova.txt with a second link in a shared directory is refused
// too; a report sent into it as standard error, opened at its start
// (2<> prova.txt), goes after what it holds, never over its first line.
TEST_ON_LINUX(SharedDirectory, RefusedFileGetsTheReportSentThereAtItsEnd) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(01777));
    write_file(dir.file("prova.txt"), "mine\n");
    fs::create_hard_link(dir.file("prova.txt"), dir.file("second-link"));
    Options options{typed};
    options.stderr_fd = open(dir.file("prova.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(options.stderr_fd, 0);

    Result r = run(dir.path(), options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("prova.txt")), "mine\n" + message("prova.txt", EACCES));
}

class ThroughOwnSymlink : public ::testing::TestWithParam<Plant> {};

// prova.txt in a directory of root's own is root's symlink to log.txt in a
// world-writable sticky directory, where another user planted log.txt: the
// plant is judged there, refused before a byte goes into it, and left as it
// was.
TEST_P_ON_LINUX(ThroughOwnSymlink, PlantInASharedDirectoryIsRefusedAndLeftAlone) {
    const Plant &c = GetParam();
    SKIP_UNLESS_PLANT_REACHES_THE_PROGRAM(c);
    SKIP_UNLESS_ABSOLUTE_SYMLINKS_REACH_HERE();
    TempDir dir;
    TempDir shared;
    TempDir elsewhere;
    fs::permissions(shared.path(), fs::perms(01777));
    write_file(elsewhere.file("secret.txt"), secret);
    c.make(shared.file("log.txt"), elsewhere);
    fs::create_symlink(shared.file("log.txt"), dir.file("prova.txt"));

    expect_refused(c, dir.path(), shared.file("log.txt"), elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Plants, ThroughOwnSymlink,
                         ::testing::Values(file_of_another_user, symlink_to_roots_file,
                                           fifo_with_a_reader, fifo_with_no_reader,
                                           hard_link_to_roots_file),
                         RowName());

struct Own : Row<Own> {
    fs::perms directory;
    // Makes prova.txt in dir, leading to target; what target then holds.
    std::function<void(const TempDir &dir, const std::string &target)> make;
};

class NoPlant : public ::testing::TestWithParam<Own> {};

// One's own symlink and one's own file in a shared directory still work, and
// anywhere else a symlink leads where it points, whoever made it.
TEST_P_ON_LINUX(NoPlant, IsWrittenAndReplayed) {
    const Own &c = GetParam();
    SKIP_UNLESS_ROW_RUNS_HERE(c);
    TempDir dir;
    TempDir elsewhere;
    fs::permissions(dir.path(), c.directory);
    const std::string target = elsewhere.file("target.txt");
    write_file(target, "old contents\n");
    c.make(dir, target);

    Result r = run(dir.path(), {typed});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, typed);
    EXPECT_EQ(read_file(dir.file("prova.txt")), typed);
}

// prova.txt a symlink to target, made by another user where the suite is
// root to make one.
void another_users_symlink(const TempDir &dir, const std::string &target) {
    fs::create_symlink(target, dir.file("prova.txt"));
    if (running_as_root())
        give_away(dir.file("prova.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    NotPlants, NoPlant,
    ::testing::Values(Own{"OwnSymlinkInASharedDirectory", fs::perms(01777),
                          [](const TempDir &dir, const std::string &target) {
                              fs::create_symlink(target, dir.file("prova.txt"));
                          }}
                          .through_an_absolute_symlink(),
                      Own{"OwnFileInASharedDirectory", fs::perms(01777),
                          [](const TempDir &dir, const std::string &) {
                              write_file(dir.file("prova.txt"), "old contents\n");
                          }},
                      Own{"AnotherUsersSymlinkInAWritableDirectoryWithoutTheStickyBit",
                          fs::perms(0777), another_users_symlink}
                          .through_an_absolute_symlink(),
                      // Sticky, but only its owner's group may add to it.
                      Own{"AnotherUsersSymlinkInAStickyDirectoryOthersMayNotWrite",
                          fs::perms(01775), another_users_symlink}
                          .through_an_absolute_symlink(),
                      // What the directory's owner put there is no plant.
                      Own{"DirectoryOwnersSymlinkInASharedDirectory", fs::perms(01777),
                          [](const TempDir &dir, const std::string &target) {
                              fs::create_symlink(target, dir.file("prova.txt"));
                              if (running_as_root()) {
                                  give_away(dir.path());
                                  give_away(dir.file("prova.txt"));
                              }
                          }}
                          .through_an_absolute_symlink(),
                      Own{"OwnFileInAnotherUsersSharedDirectory", fs::perms(01777),
                          [](const TempDir &dir, const std::string &) {
                              write_file(dir.file("prova.txt"), "old contents\n");
                              if (running_as_root())
                                  give_away(dir.path());
                          }},
                      // The file is trusted in its own directory, another user's shared
                      // one, for being one's own.
                      Own{"OwnSymlinkToOwnFileInAnotherSharedDirectory", fs::perms(0700),
                          [](const TempDir &dir, const std::string &target) {
                              const std::string shared = fs::path(target).parent_path();
                              fs::permissions(shared, fs::perms(01777));
                              if (running_as_root())
                                  give_away(shared);
                              fs::create_symlink(target, dir.file("prova.txt"));
                          }}
                          .through_an_absolute_symlink(),
                      // Each link's text is followed from the directory that holds it.
                      Own{"RelativeSymlinksThroughAnotherDirectory", fs::perms(0700),
                          [](const TempDir &dir, const std::string &target) {
                              fs::create_directory(dir.file("sub"));
                              fs::create_symlink("../" + fs::relative(target, dir.path()).string(),
                                                 dir.file("sub/hop"));
                              fs::create_symlink("sub/hop", dir.file("prova.txt"));
                          }}),
    RowName());

// One row: how many symlinks prova.txt leads through, one to the next, to
// its file; whether each is met within the text of the one before, which
// waits for it to be followed: each text then the next link's name and "/."
// (the first's "./.", the directory itself), prova.txt's the next link's
// name and "/target.txt"; what the run ends with.
struct Chain : Row<Chain> {
    int links;
    bool nested;
    int status;
    std::string err;
};

class SymlinkChain : public ::testing::TestWithParam<Chain> {};

// As many links as the kernel follows, and not one more.
TEST_P_ON_LINUX(SymlinkChain, IsFollowedAsFarAsTheKernelWould) {
    const Chain &c = GetParam();
    TempDir dir;
    write_file(dir.file("target.txt"), "old contents\n");
    std::string next = c.nested ? "." : "target.txt";
    for (int i = 1; i < c.links; ++i) {
        const std::string link = "link" + std::to_string(i);
        fs::create_symlink(c.nested ? next + "/." : next, dir.file(link));
        next = link;
    }
    fs::create_symlink(c.nested ? next + "/target.txt" : next, dir.file("prova.txt"));

    Result r = run(dir.path(), {typed});

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.status == 0 ? typed : "");
    EXPECT_EQ(read_file(dir.file("target.txt")), c.status == 0 ? typed : "old contents\n");
}

INSTANTIATE_TEST_SUITE_P(
    Links, SymlinkChain,
    ::testing::Values(Chain{"Forty", 40, false, 0, ""},
                      Chain{"FortyOne", 41, false, 1, message("prova.txt", ELOOP)},
                      Chain{"FortyNested", 40, true, 0, ""},
                      Chain{"FortyOneNested", 41, true, 1, message("prova.txt", ELOOP)}),
    RowName());

// One row: prova.txt a symlink whose text leads to no file, and the reason
// the run ends with.
struct Text : Row<Text> {
    // Makes prova.txt in dir, beside target.txt.
    std::function<void(const TempDir &dir)> make;
    int error;
};

class SymlinkText : public ::testing::TestWithParam<Text> {};

// The names that dir holds.
std::set<std::string> names_in(const TempDir &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    return names;
}

// A text that cannot lead to a file ends the run before a byte is written,
// and nothing is made on the way.
TEST_P_ON_LINUX(SymlinkText, ThatLeadsToNoFileIsRefused) {
    const Text &c = GetParam();
    TempDir dir;
    write_file(dir.file("target.txt"), "old contents\n");
    c.make(dir);
    const std::set<std::string> before = names_in(dir);

    Result r = run(dir.path(), {typed});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("target.txt")), "old contents\n");
    EXPECT_EQ(names_in(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SymlinkText,
    ::testing::Values(
        // What a name with a slash at its end leads to must be a directory.
        Text{"EndingInASlashAfterAFile",
             [](const TempDir &dir) { fs::create_symlink("target.txt/", dir.file("prova.txt")); },
             ENOTDIR},
        Text{"EndingInASlashAfterALinkToAFile",
             [](const TempDir &dir) {
                 fs::create_symlink("target.txt", dir.file("link"));
                 fs::create_symlink("link/", dir.file("prova.txt"));
             },
             ENOTDIR},
        // A directory on the way that does not exist is not the end's name to
        // make.
        Text{"IntoADirectoryThatDoesNotExist",
             [](const TempDir &dir) { fs::create_symlink("missing/x", dir.file("prova.txt")); },
             ENOENT},
        Text{"WithANameLongerThanADirectoryHolds",
             [](const TempDir &dir) {
                 fs::create_symlink(std::string(NAME_MAX + 1, 'n'), dir.file("prova.txt"));
             },
             ENAMETOOLONG}),
    RowName());

// A directory of the suite's, held open.
class HeldDirectory {
  public:
    explicit HeldDirectory(int fd) : fd_(fd) {
        if (fd_ < 0)
            throw std::runtime_error("open of a directory failed");
    }
    ~HeldDirectory() { close(fd_); }
    HeldDirectory(const HeldDirectory &) = delete;
    HeldDirectory &operator=(const HeldDirectory &) = delete;

    // Makes the directory name here, and holds it instead.
    void make_and_enter(const std::string &name) {
        if (mkdirat(fd_, name.c_str(), 0700) != 0)
            throw std::runtime_error("mkdirat failed");
        const int sub = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd_);
        fd_ = sub;
        if (fd_ < 0)
            throw std::runtime_error("open of a directory failed");
    }
    // A name for name here, however deep the directory is.
    std::string file(const std::string &name) const {
        return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
    }

  private:
    int fd_;
};

// What a walk deeper than the longest path needs: by name, the directory it
// stands in is a path from the current one.
constexpr Need deep_directories{o_path, "a descriptor to stand in a directory deeper than the "
                                        "longest path"};

// prova.txt's text is L and a path, L's another, each over half the longest
// path long: joined, they are longer than it, and the kernel, which keeps
// each text apart, follows them. So does the program.
TEST_ON_LINUX(LongSymlinkTexts, AreFollowedWhateverTheirJoinedLength) {
    SKIP_UNLESS_CALL_BUILT(deep_directories);
    constexpr std::size_t name_length = 200;
    constexpr int depth = 11; // of each text
    TempDir dir;
    HeldDirectory deepest(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // L leads down the first directories, prova.txt's path on down the
    // others, each inside the one before, to target.txt.
    std::string texts[2];
    for (int text = 0; text < 2; ++text) {
        for (int level = 0; level < depth; ++level) {
            const std::string name(name_length, static_cast<char>('a' + text * depth + level));
            deepest.make_and_enter(name);
            texts[text] += (level == 0 ? "" : "/") + name;
        }
    }
    fs::create_symlink(texts[0], dir.file("L"));
    fs::create_symlink("L/" + texts[1] + "/target.txt", dir.file("prova.txt"));
    ASSERT_GT(texts[0].size() + texts[1].size(), std::size_t{PATH_MAX});
    write_file(deepest.file("target.txt"), "old contents\n");

    Result r = run(dir.path(), {typed});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, typed);
    EXPECT_EQ(read_file(deepest.file("target.txt")), typed);
}

} // namespace
