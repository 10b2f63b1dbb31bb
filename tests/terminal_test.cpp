// The program on a real pseudo-terminal, typed at as a user would.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;

// Generous, since the suite also runs under sanitizers on a loaded machine,
// yet well inside the time CTest gives each case.
constexpr auto patience = 15s;

class Terminal {
  public:
    // Runs argv, or the program itself when argv is empty.
    explicit Terminal(const std::string &dir, std::vector<std::string> argv = {}) {
        if (argv.empty())
            argv = command_line({}, false);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0)
            throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            exec_argv(argv);
        }
        // Echo off before anything is typed: the output is then the replay alone.
        termios mode;
        if (tcgetattr(master_, &mode) != 0)
            throw std::runtime_error("tcgetattr failed");
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(master_, TCSANOW, &mode) != 0)
            throw std::runtime_error("tcsetattr failed");
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }

    ~Terminal() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    void type(const std::string &keys) const {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Collects output until done() holds or patience runs out.
    bool read_until(const std::function<bool()> &done, std::chrono::milliseconds limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pollfd fd{master_, POLLIN, 0};
            poll(&fd, 1, 20);
            char buffer[4096];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0)
                output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads whatever the terminal shows within this time.
    void drain(std::chrono::milliseconds wait) {
        read_until([] { return false; }, wait);
    }

    bool output_is(const std::string &expected) {
        return read_until([&] { return output_.size() >= expected.size(); }) && output_ == expected;
    }

    // True if the program is still running after waiting this long.
    bool still_running_after(std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        return waitpid(pid_, &status_, WNOHANG) == 0;
    }

    // Waits for the program to end; false if it does not within patience.
    bool ended() {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            read_until([] { return false; }, 20ms); // keep draining the terminal
            if (waitpid(pid_, &status_, WNOHANG) == pid_)
                return reaped_ = true;
        }
        return false;
    }

    int status() const { return status_; }
    const std::string &output() const { return output_; }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string output_;
};

const std::string ctrl_c = "\x03";
const std::string ctrl_d = "\x04";

TEST(Terminal, EachLineIsInTheFileAsSoonAsEnterIsPressed) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    Terminal tty(dir.path());
    const std::string file = dir.file("prova.txt");

    tty.type("first line\n");
    EXPECT_TRUE(wait_for_file(file, "first line\n")) << read_file(file);
    tty.type("  second\tline \n");
    EXPECT_TRUE(wait_for_file(file, "first line\n  second\tline \n")) << read_file(file);
    tty.drain(300ms);
    EXPECT_EQ(tty.output(), "") << "nothing is shown before end of input";
}

TEST(Terminal, CtrlDReplaysThenWaitsForEnter) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    Terminal tty(dir.path());

    tty.type("one\n\ntwo\n");
    ASSERT_TRUE(wait_for_file(dir.file("prova.txt"), "one\n\ntwo\n"));
    tty.type(ctrl_d);
    EXPECT_TRUE(tty.output_is("one\r\n\r\ntwo\r\n")) << show(tty.output());
    EXPECT_TRUE(tty.still_running_after(500ms)) << "the closing pause did not wait";

    tty.type("\n");
    ASSERT_TRUE(tty.ended()) << "Enter did not end the closing pause";
    EXPECT_TRUE(WIFEXITED(tty.status()));
    EXPECT_EQ(WEXITSTATUS(tty.status()), 0);
    EXPECT_EQ(tty.output(), "one\r\n\r\ntwo\r\n");
}

TEST(Terminal, CtrlDAtOnceRecordsNothingAndStillWaits) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    write_file(dir.file("prova.txt"), "from an earlier run\n");
    Terminal tty(dir.path());

    tty.type(ctrl_d);
    ASSERT_TRUE(wait_for_file(dir.file("prova.txt"), ""));
    EXPECT_TRUE(tty.still_running_after(500ms)) << "the closing pause did not wait";
    tty.type("\n");
    ASSERT_TRUE(tty.ended());
    EXPECT_EQ(WEXITSTATUS(tty.status()), 0);
    EXPECT_EQ(tty.output(), "");
}

TEST(Terminal, CtrlDMidLineThenCtrlDKeepsThatLine) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    Terminal tty(dir.path());

    tty.type("done\npartial");
    tty.type(ctrl_d);
    // The first Ctrl+D only hands over what was typed, which is stored at
    // once; the line goes on.
    EXPECT_TRUE(wait_for_file(dir.file("prova.txt"), "done\npartial"));
    tty.type(" more");
    tty.type(ctrl_d);
    tty.type(ctrl_d);
    EXPECT_TRUE(tty.output_is("done\r\npartial more\r\n")) << show(tty.output());
    EXPECT_EQ(read_file(dir.file("prova.txt")), "done\npartial more\n");
    EXPECT_TRUE(tty.still_running_after(300ms));
    tty.type("\n");
    ASSERT_TRUE(tty.ended());
    EXPECT_EQ(WEXITSTATUS(tty.status()), 0);
}

TEST(Terminal, CtrlCDuringCaptureKeepsEveryCompletedLine) {
    SKIP_ON_WINDOWS();
    TempDir dir;
    Terminal tty(dir.path());

    tty.type("kept one\nkept two\n");
    ASSERT_TRUE(wait_for_file(dir.file("prova.txt"), "kept one\nkept two\n"));
    tty.type("never finished");
    tty.type(ctrl_c);
    ASSERT_TRUE(tty.ended());
    EXPECT_TRUE(WIFSIGNALED(tty.status()));
    EXPECT_EQ(WTERMSIG(tty.status()), SIGINT);
    EXPECT_EQ(read_file(dir.file("prova.txt")), "kept one\nkept two\n");
    EXPECT_EQ(tty.output(), "");
}

// The line typed at the closing pause is taken whole, however long: none of it
// is left for the next program that reads the terminal, here the shell's own read.
TEST(Terminal, TheLineTypedAtThePauseDoesNotReachTheNextReader) {
    SKIP_ON_WINDOWS();
    for (const std::string &line : {std::string("abc"), std::string(2000, 'p')}) {
        SCOPED_TRACE(std::to_string(line.size()) + " characters typed at the pause");
        TempDir dir;
        const std::string program = command_line({}, false).front();
        Terminal tty(dir.path(),
                     {"/bin/sh", "-c", "\"$0\"; read rest; echo \"rest=[$rest]\"", program});

        tty.type("one\n");
        ASSERT_TRUE(wait_for_file(dir.file("prova.txt"), "one\n"));
        tty.type(ctrl_d);
        ASSERT_TRUE(tty.output_is("one\r\n")) << show(tty.output());
        tty.type(line + "\n");
        tty.type("next\n");
        ASSERT_TRUE(tty.ended()) << show(tty.output());
        EXPECT_EQ(tty.output(), "one\r\nrest=[next]\r\n");
    }
}

} // namespace
