#include "support.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

Target the_target;

[[noreturn]] void fail_system(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string make_temp_dir(const std::string &stem,
                          const fs::path &parent = fs::temp_directory_path()) {
    std::string pattern = (parent / (stem + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        fail_system("mkdtemp");
    return pattern;
}

// Removes a tree even where the tests took away write or search rights.
void remove_tree(const std::string &path) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

// A copy of the executable that any user can reach: the clone may live in a
// directory that only its owner may enter.
const std::string &public_program() {
    static const std::string path = [] {
        static TempDir dir;
        fs::permissions(dir.path(), fs::perms(0755));
        std::string copy = dir.file(fs::path(the_target.program).filename().string());
        fs::copy_file(the_target.program, copy);
        fs::permissions(copy, fs::perms(0755));
        return copy;
    }();
    return path;
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail_system("fcntl");
}

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "test harness: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

bool become(unsigned uid, unsigned gid) {
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// Child side of run(): never returns.
[[noreturn]] void exec_child(const std::string &dir, const Options &options,
                             const std::vector<std::string> &argv, int in, int out, int err) {
    if (options.controlling_terminal && setsid() < 0)
        die("setsid");
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        die("dup2");
    for (int fd : {in, out, err})
        if (fd > 2)
            close(fd);
    if (options.controlling_terminal && ioctl(0, TIOCSCTTY, 0) < 0)
        die("taking the terminal");
    // The user's own rights decide whether it may enter the directory.
    if (options.unprivileged && geteuid() == 0 &&
        !become(unprivileged_user().uid, unprivileged_user().gid))
        die("dropping privileges");
    if (chdir(dir.c_str()) < 0)
        die("chdir");
    for (int fd : options.closed)
        close(fd);
    if (options.file_size_limit != 0) {
        const rlimit limit{options.file_size_limit, options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) < 0)
            die("setrlimit");
    }
    if (options.open_files_limit != 0) {
        // The limit counts the program's own descriptors only, whatever the
        // suite was started with.
        if (close_range(3, ~0U, 0) < 0)
            die("close_range");
        const rlimit limit{options.open_files_limit, options.open_files_limit};
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
            die("setrlimit");
    }
    if (options.umask)
        umask(static_cast<mode_t>(*options.umask));
    if (!the_target.windows() && (setenv("LC_ALL", "C", 1) != 0 || unsetenv("LANGUAGE") != 0))
        die("setenv");
    for (const std::string &variable : options.environment)
        if (putenv(const_cast<char *>(variable.c_str())) != 0)
            die("putenv");
    if (options.memory_limit != 0) {
        const rlimit limit{options.memory_limit, options.memory_limit};
        if (setrlimit(RLIMIT_AS, &limit) < 0)
            die("setrlimit");
    }
    exec_argv(argv);
}

} // namespace

void exec_argv(const std::vector<std::string> &argv) {
    // A program started from a shell gets the default actions.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    die("execv");
}

const Target &target() { return the_target; }
void set_target(const Target &chosen) { the_target = chosen; }

namespace {

// The files whose cases run against one platform's program only.
const char *const windows_files[] = {"console_test.cpp", "handles_test.cpp"};
const char *const linux_files[] = {"terminal_test.cpp", "system_test.cpp", "injected_test.cpp",
                                   "language_test.cpp"};

template <std::size_t count>
bool in_files(const ::testing::TestInfo &info, const char *const (&files)[count]) {
    const std::string file = fs::path(info.file()).filename().string();
    return std::find(std::begin(files), std::end(files), file) != std::end(files);
}

// Filled while the cases are registered, before main runs them.
std::set<std::string> &linux_only_cases() {
    static std::set<std::string> cases;
    return cases;
}
struct RowPlatform {
    bool linux_only;
    bool by_name_only;
    bool both_ways; // two rows of this name that differ in where they run
};
std::map<std::string, RowPlatform> &row_platforms() {
    static std::map<std::string, RowPlatform> rows;
    return rows;
}

// Where the row of the table that info is runs; a case that is no row runs
// everywhere its file lets it.
RowPlatform row_platform(const ::testing::TestInfo &info) {
    // "Case/Row" for a row of a table.
    const std::string name = info.name();
    const std::size_t row_start = name.find('/');
    if (row_start == std::string::npos)
        return {};
    const auto row = row_platforms().find(name.substr(row_start + 1));
    if (row == row_platforms().end())
        return {};
    if (row->second.both_ways)
        throw std::runtime_error("rows named " + row->first +
                                 " differ in where they run: give one another name");
    return row->second;
}

bool on_linux_only(const ::testing::TestInfo &info) {
    if (in_files(info, linux_files))
        return true;
    // "Prefix/Suite" for a table.
    const std::string suite = info.test_suite_name();
    const std::string name = info.name();
    const std::string key =
        suite.substr(suite.rfind('/') + 1) + "." + name.substr(0, name.find('/'));
    return linux_only_cases().count(key) != 0 || row_platform(info).linux_only;
}

} // namespace

bool applies_to_windows(const ::testing::TestInfo &info) {
    return !on_linux_only(info) && !row_platform(info).by_name_only;
}
bool applies_to_linux(const ::testing::TestInfo &info) {
    return !in_files(info, windows_files) &&
           (!the_target.has(proc_fd) || !row_platform(info).by_name_only);
}

bool note_linux_only(const char *suite, const char *name) {
    linux_only_cases().insert(std::string(suite) + "." + name);
    return true;
}

void note_row(const std::string &row, bool linux_only, bool by_name_only) {
    const auto [noted, fresh] =
        row_platforms().emplace(row, RowPlatform{linux_only, by_name_only, false});
    if (!fresh &&
        (noted->second.linux_only != linux_only || noted->second.by_name_only != by_name_only))
        noted->second.both_ways = true;
}

std::string without_call(const Need &need) {
    if (the_target.has(need.call) || (need.or_call != nullptr && the_target.has(need.or_call)))
        return "";
    return std::string("the program is built without ") + need.call +
           (need.or_call != nullptr ? std::string(" and ") + need.or_call : "") + ": " + need.what;
}

std::string absolute_paths_elsewhere() {
    const char *prefix = std::getenv("QEMU_LD_PREFIX");
    return prefix != nullptr && *prefix != '\0'
               ? std::string("qemu-user looks for every absolute path in ") + prefix +
                     " first, \"/\" included, so the program's own walk of an absolute "
                     "symlink never reaches this machine's files"
               : "";
}

// Who the ordinary user is, before anyone has tried to become it.
const Unprivileged &unprivileged_user() {
    static const Unprivileged user = [] {
        Unprivileged found;
        if (!running_as_root()) {
            found.uid = geteuid();
            found.gid = getegid();
            return found;
        }
        const char *name = std::getenv("LINE_RECORDER_TEST_USER");
        const std::string user_name = name != nullptr && *name != '\0' ? name : "nobody";
        const passwd *entry = getpwnam(user_name.c_str());
        if (!entry) {
            found.unavailable = "no user " + user_name + " (set LINE_RECORDER_TEST_USER)";
            return found;
        }
        found.name = user_name;
        found.uid = entry->pw_uid;
        found.gid = entry->pw_gid;
        return found;
    }();
    return user;
}

const Unprivileged &unprivileged() {
    static const Unprivileged user = [] {
        Unprivileged found = unprivileged_user();
        if (!found.unavailable.empty() || !running_as_root())
            return found;
        // Try what the cases need: become the user, enter a test directory
        // and run the program there.
        TempDir dir;
        fs::permissions(dir.path(), fs::perms::all);
        Options options;
        options.unprivileged = true;
        const Result r = run(dir.path(), options);
        if (r.err.find("dropping privileges") != std::string::npos)
            found.unavailable = "cannot become user " + found.name;
        else if (r.err.find("chdir") != std::string::npos)
            found.unavailable = "user " + found.name + " cannot enter the test directories under " +
                                fs::temp_directory_path().string() + " (set TMPDIR)";
        else if (!r.exited || r.status != 0)
            found.unavailable =
                "user " + found.name + " cannot run " + public_program() + ": " + r.err;
        return found;
    }();
    return user;
}

TempDir::TempDir() : path_(make_temp_dir("line-recorder-test")) {}
TempDir::TempDir(const std::string &parent) : path_(make_temp_dir("line-recorder-test", parent)) {}
TempDir::~TempDir() { remove_tree(path_); }

bool running_as_root() { return geteuid() == 0; }

void give_away(const std::string &path) {
    if (lchown(path.c_str(), unprivileged_user().uid, unprivileged_user().gid) != 0)
        fail_system("lchown " + path);
}

std::vector<std::string> command_line(const std::vector<std::string> &args, bool unprivileged,
                                      const std::optional<std::string> &program) {
    std::vector<std::string> argv;
    if (target().windows())
        argv.push_back(target().wine);
    if (program)
        argv.push_back(*program);
    else
        argv.push_back(unprivileged && running_as_root() ? public_program() : target().program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

// The program's standard streams, and the ends of them that the harness keeps.
struct Plumbing {
    int child_in = -1, child_out = -1, child_err = -1;
    int to_child = -1, from_out = -1, from_err = -1;
};

int open_or_fail(const std::string &path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        fail_system("open " + path);
    return fd;
}

std::pair<int, int> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        fail_system("pipe");
    return {fds[0], fds[1]};
}

Plumbing plumb(const Options &options) {
    Plumbing ends;
    if (options.stdin_fd >= 0)
        ends.child_in = options.stdin_fd;
    else if (options.stdin_path)
        ends.child_in = open_or_fail(*options.stdin_path, O_RDONLY);
    else
        std::tie(ends.child_in, ends.to_child) = make_pipe();
    if (options.nonblocking_stdin)
        set_nonblocking(ends.child_in);
    if (options.stdout_fd >= 0)
        ends.child_out = options.stdout_fd;
    else if (options.stdout_path)
        ends.child_out =
            open_or_fail(*options.stdout_path, O_WRONLY | (options.stdout_append ? O_APPEND : 0));
    else
        std::tie(ends.from_out, ends.child_out) = make_pipe();
    if (options.stderr_fd >= 0)
        ends.child_err = options.stderr_fd;
    else
        std::tie(ends.from_err, ends.child_err) = make_pipe();
    return ends;
}

void close_if_open(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Feeds the input and collects both outputs until the program closes them,
// or the time is up, or it writes more than the limit.
void pump(Plumbing &ends, const Options &options, pid_t pid, Result &result) {
    std::size_t written = 0;
    if (ends.to_child >= 0) {
        set_nonblocking(ends.to_child);
        if (options.input.empty()) {
            close_if_open(ends.to_child);
            result.input_consumed = true;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[65536];
    // Input is fed even where neither output comes back through a pipe.
    while ((ends.from_out >= 0 || ends.from_err >= 0 || ends.to_child >= 0) && !result.overflowed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            return;
        }
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {ends.from_out, ends.from_err})
            if (fd >= 0)
                fds[n++] = {fd, POLLIN, 0};
        if (ends.to_child >= 0)
            fds[n++] = {ends.to_child, POLLOUT, 0};
        if (poll(fds, n, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            fail_system("poll");
        }
        for (nfds_t i = 0; i < n && !result.overflowed; ++i) {
            const int fd = fds[i].fd;
            if (fds[i].revents == 0)
                continue;
            if (fd == ends.to_child) {
                const ssize_t w =
                    write(fd, options.input.data() + written, options.input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                if (written == options.input.size() || (w < 0 && errno != EAGAIN)) {
                    result.input_consumed = written == options.input.size();
                    close_if_open(ends.to_child);
                }
                continue;
            }
            const ssize_t r = read(fd, buffer, sizeof buffer);
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                close_if_open(fd == ends.from_out ? ends.from_out : ends.from_err);
                continue;
            }
            if (r < 0)
                continue;
            std::string &text = fd == ends.from_out ? result.out : result.err;
            text.append(buffer, static_cast<size_t>(r));
            if (text.size() > options.output_limit) {
                ADD_FAILURE() << (fd == ends.from_out ? "standard output" : "standard error")
                              << " passed " << options.output_limit
                              << " bytes: the program ran on, and was stopped";
                result.overflowed = true;
                kill(pid, SIGKILL);
            }
        }
    }
}

void reap(pid_t pid, Result &result) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR)
            fail_system("waitpid");
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
}

Result run_once(const std::string &dir, const Options &options) {
    Plumbing ends = plumb(options);
    const std::vector<std::string> argv =
        command_line(options.args, options.unprivileged, options.program);
    if (options.unprivileged)
        unprivileged_user(); // looked up here, not in the child
    const pid_t pid = fork();
    if (pid < 0)
        fail_system("fork");
    if (pid == 0)
        exec_child(dir, options, argv, ends.child_in, ends.child_out, ends.child_err);
    for (int *fd : {&ends.child_in, &ends.child_out, &ends.child_err})
        close_if_open(*fd);

    std::thread script;
    if (options.while_running)
        script = std::thread(options.while_running, static_cast<int>(pid));
    Result result;
    pump(ends, options, pid, result);
    for (int *fd : {&ends.to_child, &ends.from_out, &ends.from_err})
        close_if_open(*fd);
    reap(pid, result);
    if (script.joinable())
        script.join();
    return result;
}

// Wine itself now and then fails to start a process when many start at once
// (it cannot map its shared data); the program never ran, so it is run again.
bool wine_failed_to_start(const Result &r) {
    return target().windows() && r.out.empty() &&
           r.err.find("wine: failed to") != std::string::npos;
}

} // namespace

Result run(const std::string &dir, const Options &options) {
    constexpr int attempts = 3;
    Result result = run_once(dir, options);
    const bool repeatable = options.stdin_fd < 0 && options.stdout_fd < 0 &&
                            options.stderr_fd < 0 && !options.while_running;
    for (int i = 1; i < attempts && repeatable && wine_failed_to_start(result); ++i)
        result = run_once(dir, options);
    return result;
}

WatchedRun run_watching(const std::string &dir, const Options &options, const std::string &path,
                        std::uint32_t events) {
    WatchedRun watched_run;
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0)
        throw std::runtime_error("inotify_init1 failed");
    watched_run.watched = inotify_add_watch(watch, path.c_str(), events) >= 0;
    watched_run.result = run(dir, options);
    char seen[4096];
    watched_run.seen = read(watch, seen, sizeof seen) > 0;
    close(watch);
    return watched_run;
}

PseudoTerminal::PseudoTerminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        fail_system("openpty");
    for (int fd : {master_, slave_})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Echo off before anything is typed: the output is then the program's alone.
    termios mode{};
    if (tcgetattr(slave_, &mode) != 0)
        fail_system("tcgetattr");
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(slave_, TCSANOW, &mode) != 0)
        fail_system("tcsetattr");
    set_nonblocking(master_);
}

PseudoTerminal::~PseudoTerminal() {
    for (int fd : {master_, slave_})
        if (fd >= 0)
            close(fd);
}

void PseudoTerminal::attach(Options &options) {
    options.stdout_fd = fcntl(slave_, F_DUPFD_CLOEXEC, 0);
    options.controlling_terminal = true;
    attach_input(options);
}

void PseudoTerminal::attach_input(Options &options) {
    options.stdin_fd = slave_;
    slave_ = -1; // run() closes it
}

bool PseudoTerminal::type(const std::string &keys) const {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool PseudoTerminal::read_until(const std::function<bool()> &done,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd ready{master_, POLLIN, 0};
        poll(&ready, 1, 20);
        char block[4096];
        const ssize_t n = read(master_, block, sizeof block);
        if (n > 0)
            output_.append(block, static_cast<std::size_t>(n));
    }
    return true;
}

void PseudoTerminal::hang_up() {
    close(master_);
    master_ = -1;
}

std::string windows_path(const std::string &path) {
    std::string converted = "Z:" + path; // Wine's drive for the Unix root
    std::replace(converted.begin(), converted.end(), '/', '\\');
    return converted;
}

std::string windows_message(unsigned long code) {
    TempDir dir;
    Options options;
    options.program = target().driver;
    options.args = {"message", std::to_string(code)};
    const Result r = run(dir.path(), options);
    if (r.status != 0 || r.out.empty())
        throw std::runtime_error("the console driver gave no message for " + std::to_string(code));
    return r.out.substr(0, r.out.find('\n'));
}

std::string message_start(const std::string &what) { return "line-recorder: " + what + ": "; }

std::string message(const std::string &what, const std::string &reason) {
    return message_start(what) + reason + target().eol();
}

std::size_t address_space_without_heap() {
    TempDir dir;
    LivePipe input;
    Options options;
    options.stdin_fd = input.take_reader();
    std::size_t total = 0, heap = 0;
    options.while_running = [&](int pid) {
        if (input.send("x\n") && wait_for_file(dir.file("prova.txt"), "x\n")) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string key; status >> key;)
                if (key == "VmSize:")
                    status >> total; // in KiB
            std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
            for (std::string line; std::getline(maps, line);)
                if (line.find("[heap]") != std::string::npos) {
                    const std::size_t dash = line.find('-');
                    heap = (std::stoull(line.substr(dash + 1), nullptr, 16) -
                            std::stoull(line.substr(0, dash), nullptr, 16)) >>
                           10;
                }
        }
        input.close_writer();
    };
    run(dir.path(), options);
    return (total - heap) << 10;
}

namespace {

// A .po string's text: its quotes taken off and its escapes read.
std::string po_text(const std::string &quoted) {
    std::string text;
    for (std::size_t at = 1; at + 1 < quoted.size(); ++at) {
        char c = quoted[at];
        if (c == '\\' && at + 2 < quoted.size()) {
            c = quoted[++at];
            c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
        text += c;
    }
    return text;
}

} // namespace

std::string translated(const char *translation, const std::string &english) {
    if (translation == nullptr)
        return english;
    const fs::path po = fs::path(LINE_RECORDER_TRANSLATIONS) / (std::string(translation) + ".po");
    std::ifstream in(po);
    EXPECT_TRUE(in) << "cannot read " << po;
    std::string id;
    std::string str;
    std::string *reading = nullptr;
    bool fuzzy = false;
    bool next_fuzzy = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("msgid ", 0) == 0) {
            if (id == english && !str.empty() && !fuzzy)
                return str;
            id.clear();
            str.clear();
            fuzzy = std::exchange(next_fuzzy, false);
            reading = &id;
            line.erase(0, std::strlen("msgid "));
        } else if (line.rfind("msgstr ", 0) == 0) {
            reading = &str;
            line.erase(0, std::strlen("msgstr "));
        } else if (line.rfind("#,", 0) == 0 && line.find("fuzzy") != std::string::npos) {
            next_fuzzy = true;
        } else if (line.rfind("#~", 0) == 0) {
            // A retired entry takes the flags before it, as msgfmt reads them.
            next_fuzzy = false;
        }
        if (line.empty() || line[0] != '"')
            reading = nullptr;
        else if (reading != nullptr)
            *reading += po_text(line);
    }
    return id == english && !str.empty() && !fuzzy ? str : english;
}

std::optional<std::string> encoded(const std::string &utf8, const std::string &code_page) {
    iconv_t converter = iconv_open(code_page.c_str(), "UTF-8");
    // iconv_open says it failed with (iconv_t)-1.
    if (converter == reinterpret_cast<iconv_t>(-1)) // NOLINT(performance-no-int-to-ptr)
        return std::nullopt;
    std::string in = utf8;
    std::string out(in.size() * 4, '\0');
    char *from = in.data();
    char *to = out.data();
    std::size_t from_left = in.size();
    std::size_t to_left = out.size();
    const bool converted = iconv(converter, &from, &from_left, &to, &to_left) != std::size_t(-1);
    iconv_close(converter);
    if (!converted)
        return std::nullopt;
    out.resize(out.size() - to_left);
    return out;
}

namespace {

// The C library loads a compiled locale in its own byte order only, and
// localedef writes the host's unless told: the suite runs where the program
// does, under the same emulator if any, so its own bytes tell the order.
const char *byte_order_option() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1 ? "--little-endian" : "--big-endian";
}

} // namespace

bool compile_locale(const std::string &directory, const std::string &name,
                    const std::string &charmap) {
    const std::string command = std::string("localedef ") + byte_order_option() + " -i " + name +
                                " -f " + charmap + " '" + directory + "/" + name + "." + charmap +
                                "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void input_a_directory(const TempDir &dir, Options &options) {
    fs::create_directory(dir.file("input"));
    options.stdin_path = dir.file("input");
}

// Where the build put the library; none where there is none.
#ifndef LINE_RECORDER_FAULT_SHIM
#define LINE_RECORDER_FAULT_SHIM ""
#endif

// The build's own library, unless the program has another C library than the
// suite's.
std::string fault_shim() {
    return the_target.fault_library.empty() ? LINE_RECORDER_FAULT_SHIM : the_target.fault_library;
}

void inject(Options &options, const std::string &fault) {
    options.environment = {"LD_PRELOAD=" + fault_shim(), "LINE_RECORDER_FAULT=" + fault};
    // The sanitizer's runtime wants to be loaded first; the library passes
    // every call on to it.
    if (the_target.sanitized) {
        const char *inherited = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                      (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                      "verify_asan_link_order=0");
    }
}

std::string reason(int error, const std::vector<std::string> &environment) {
    if (the_target.reasons.empty() && environment.empty())
        return std::strerror(error);
    if (the_target.reasons.empty())
        throw std::logic_error("the suite's own reasons in another locale are the case's to find");
    // Each is asked once; the rows of the tables ask while they are made.
    static std::mutex asking;
    static std::map<int, std::string> known;
    const std::lock_guard<std::mutex> one_at_a_time(asking);
    if (environment.empty() && known.count(error) != 0)
        return known[error];
    TempDir dir;
    Options options;
    options.program = the_target.reasons;
    options.args = {std::to_string(error)};
    options.environment = environment;
    const Result r = run(dir.path(), options);
    if (!r.exited || r.status != 0 || r.out.empty() || r.out.back() != '\n')
        throw std::runtime_error(the_target.reasons + " gave no reason for " +
                                 std::to_string(error) + ": " + r.err);
    std::string words = r.out.substr(0, r.out.size() - 1);
    if (environment.empty())
        known[error] = words;
    return words;
}

std::string message(const std::string &what, int error) { return message(what, reason(error)); }

int pipe_without_reader() {
    const auto [reader, writer] = make_pipe();
    close(reader);
    return writer;
}

Collector::Collector(int fd, std::size_t take_at_most)
    : fd_(fd), thread_([this, take_at_most] {
          char block[65536];
          while (got_.size() < take_at_most) {
              // A FIFO that no writer has opened yet waits here instead of
              // reporting the end.
              pollfd ready{fd_, POLLIN, 0};
              if (poll(&ready, 1, 20000) <= 0)
                  break;
              const ssize_t n =
                  read(fd_, block, std::min(sizeof block, take_at_most - got_.size()));
              if (n < 0 && errno == EAGAIN)
                  continue;
              if (n <= 0)
                  break;
              got_.append(block, static_cast<std::size_t>(n));
          }
          close(fd_);
      }) {}

Collector::~Collector() {
    if (thread_.joinable())
        thread_.join();
}

const std::string &Collector::finish() {
    thread_.join();
    return got_;
}

LivePipe::LivePipe() { std::tie(reader_, writer_) = make_pipe(); }

LivePipe::~LivePipe() {
    for (int fd : {reader_, writer_})
        if (fd >= 0)
            close(fd);
}

int LivePipe::take_reader() { return std::exchange(reader_, -1); }

bool LivePipe::send(const std::string &bytes) const {
    return writer_ >= 0 &&
           write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool LivePipe::taken() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int left = 1; writer_ >= 0 && ioctl(writer_, FIONREAD, &left) == 0;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        if (left == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return false;
}

void LivePipe::close_writer() {
    if (writer_ >= 0)
        close(writer_);
    writer_ = -1;
}

namespace {

// The whole file in one string, read in large blocks; nothing if it cannot be
// opened.
std::optional<std::string> slurp(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::vector<char> block(std::size_t{1} << 20);
    ssize_t n = 0;
    while ((n = read(fd, block.data(), block.size())) > 0)
        bytes.append(block.data(), static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

} // namespace

std::string read_file(const std::string &path) {
    std::optional<std::string> bytes = slurp(path);
    if (!bytes)
        throw std::runtime_error("cannot read " + path);
    return std::move(*bytes);
}

bool wait_for_file(const std::string &path, const std::string &expected,
                   std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (slurp(path) == expected)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string call_of(const std::string &task) {
    const std::string line = slurp(task + "/syscall").value_or("");
    return line.substr(0, line.find_first_of(" \n"));
}

namespace {

bool is_number(const std::string &word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// A pipe whose ends go with it.
struct OwnPipe {
    OwnPipe() { std::tie(reader, writer) = make_pipe(); }
    ~OwnPipe() {
        close(reader);
        close(writer);
    }
    OwnPipe(const OwnPipe &) = delete;
    OwnPipe &operator=(const OwnPipe &) = delete;
    int reader = -1;
    int writer = -1;
};

// How long the suite's own thread may take to be seen in its call.
constexpr auto call_patience = std::chrono::seconds(10);

} // namespace

std::string call_number(const std::function<void()> &block, const std::function<void()> &release) {
    std::atomic<pid_t> blocked{0};
    std::thread thread([&] {
        blocked = gettid();
        block();
    });
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + call_patience;
    while (!is_number(seen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (blocked != 0)
            seen = call_of("/proc/self/task/" + std::to_string(blocked));
    }
    release();
    thread.join();
    return is_number(seen) ? seen : "";
}

const std::string &read_call() {
    static const std::string number = [] {
        OwnPipe empty;
        char byte = 0;
        return call_number([&] { return read(empty.reader, &byte, 1); },
                           [&] { return write(empty.writer, "x", 1); });
    }();
    return number;
}

const std::string &write_call() {
    static const std::string number = [] {
        OwnPipe full;
        set_nonblocking(full.writer);
        const std::string block(4096, 'f');
        while (write(full.writer, block.data(), block.size()) > 0) {
        }
        fcntl(full.writer, F_SETFL, fcntl(full.writer, F_GETFL) & ~O_NONBLOCK);
        return call_number([&] { return write(full.writer, block.data(), block.size()); },
                           [&] {
                               std::string taken(block.size() * 2, '\0');
                               return read(full.reader, taken.data(), taken.size());
                           });
    }();
    return number;
}

const std::string &poll_call() {
    static const std::string number = [] {
        OwnPipe empty;
        return call_number(
            [&] {
                pollfd ready{empty.reader, POLLIN, 0};
                poll(&ready, 1, -1);
            },
            [&] { return write(empty.writer, "x", 1); });
    }();
    return number;
}

const std::string &sleep_call() {
    static const std::string number = [] {
        std::atomic<bool> woken{false};
        return call_number(
            [&] {
                // As the fault library's delay sleeps, 10 ms at a time.
                constexpr long slice_ns = 10'000'000;
                timespec slice{0, slice_ns};
                while (!woken)
                    clock_nanosleep(CLOCK_MONOTONIC, 0, &slice, nullptr);
            },
            [&] { woken = true; });
    }();
    return number;
}

bool blocks_in(int pid, const std::vector<std::string> &call_starts,
               std::chrono::seconds patience) {
    const std::string task = "/proc/" + std::to_string(pid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const std::string line = slurp(task).value_or("");
        if (std::any_of(call_starts.begin(), call_starts.end(), [&](const std::string &start) {
                return !start.empty() && line.rfind(start + " ", 0) == 0;
            }))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string numbered_lines(const std::string &prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += prefix + std::to_string(i) + "\n";
    return text;
}

std::string expected_record(const std::string &input) {
    std::string bytes = expected_bytes(input);
    if (!bytes.empty() && bytes.back() != '\n')
        bytes += target().eol();
    return bytes;
}

std::string expected_bytes(const std::string &input) {
    std::string text = input;
    if (target().windows()) {
        // Text-mode input: Ctrl+Z ends it, CR LF arrives as LF.
        text = text.substr(0, text.find('\x1a'));
        std::string kept;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                kept += text[i];
        text = kept;
    }
    std::string record;
    for (char c : text) {
        if (c == '\n')
            record += target().eol();
        else
            record += c;
    }
    return record;
}

std::string show(const std::string &bytes) {
    constexpr std::size_t limit = 160;
    std::ostringstream out;
    out << bytes.size() << " bytes \"";
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n')
            out << "\\n";
        else if (c == '\r')
            out << "\\r";
        else if (c == '\t')
            out << "\\t";
        else if (c == '\\' || c == '"')
            out << '\\' << c;
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out << hex;
        } else
            out << c;
    }
    out << (bytes.size() > limit ? "\"..." : "\"");
    return out.str();
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const std::size_t from = at < 20 ? 0 : at - 20;
    return ::testing::AssertionFailure()
           << "byte strings differ at offset " << at << " (" << actual.size() << " bytes, "
           << expected.size() << " expected)\n  actual from offset " << from << ":   "
           << show(actual.substr(std::min(from, actual.size()))) << "\n  expected from offset "
           << from << ": " << show(expected.substr(std::min(from, expected.size())));
}
