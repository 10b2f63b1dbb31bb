// The program's calls on POSIX systems.
//
// Bytes pass unchanged: there is no text mode, so standard input is recorded
// as read and os_read_room is 0, which keeps every read page-aligned.
//
// A new descriptor is moved above the standard streams, so that it never
// takes the place of one the program was started without: whatever the
// program then writes to "standard output" would land in prova.txt.
//
// Opens do not block: a FIFO with no reader fails at once instead of hanging
// before any input is read, and the replay's open of a FIFO could never
// return. A lease held by someone else is the one thing waited for, as a
// plain open would wait.
//
// SIGPIPE and SIGXFSZ would end the program before it could say why; with
// them ignored, the write fails with EPIPE or EFBIG and is reported.
//
// Linux also moves the replay from the file to standard output in the kernel
// (sendfile), and lets a pipe be enlarged, so that fewer, larger moves pass
// through it.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

namespace {

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return FileKind::regular;
    }
    return S_ISFIFO(mode) ? FileKind::fifo : FileKind::other;
}

// The process's own disposition of SIGPIPE, while the outermost hold lasts.
struct sigaction inherited_pipe_action {};
int pipe_signal_holds = 0;

} // namespace

const bool os_text_input = false;
const std::size_t os_read_room = 0;

Failure os_failure() { return Failure{errno, 0, nullptr}; }

const char *os_reason(const Failure &failure) {
    return failure.own != nullptr ? failure.own : std::strerror(failure.error);
}

int os_open(const char *path, Access access) {
    const int flags =
        (access == Access::read ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND) | O_CLOEXEC;
    constexpr mode_t mode = 0666; // less the umask, as for any new file
    int fd = open(path, flags | O_NONBLOCK, mode);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fd = open(path, flags, mode);
    }
    if (fd < 0) {
        return fd;
    }
    // The copy shares the cleared flag, being the same open file.
    int kept = fd;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        kept = -1;
    } else if (fd <= standard_error) {
        kept = fcntl(fd, F_DUPFD_CLOEXEC, standard_error + 1);
        if (kept < 0 && errno == EINVAL) {
            errno = EMFILE; // the open-files limit leaves no number above them
        }
    }
    if (kept != fd) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return kept;
}

long long os_read(int fd, char *data, std::size_t size) { return read(fd, data, size); }

long long os_write(int fd, const char *data, std::size_t size) { return write(fd, data, size); }

bool os_wait(int fd, Direction direction) {
    pollfd ready{fd, static_cast<short>(direction == Direction::in ? POLLIN : POLLOUT), 0};
    int got = 0;
    do {
        got = poll(&ready, 1, -1);
    } while (got < 0 && errno == EINTR);
    return got > 0;
}

int os_close(int fd) { return close(fd); }

int os_fstat(int fd, FileStatus *status) {
    struct stat got {};
    if (fstat(fd, &got) != 0) {
        return -1;
    }
    static_assert(sizeof got.st_ino <= FileIdentity::id_size, "an inode number fits an ID");
    status->kind = kind_of(got.st_mode);
    status->identity = FileIdentity{};
    status->identity.known = true;
    status->identity.volume_known = true;
    status->identity.volume = static_cast<unsigned long long>(got.st_dev);
    std::memcpy(status->identity.id, &got.st_ino, sizeof got.st_ino);
    return 0;
}

int os_truncate(int fd) { return ftruncate(fd, 0); }

int os_follow_to_end(int) { return 0; }

#ifdef __linux__
// What a pipe given to the program is enlarged to: the most that an ordinary
// user may ask for by default, and where larger stopped paying off.
constexpr int pipe_capacity = 1 << 20;

long long os_send(int to, int from, std::size_t size) { return sendfile(to, from, nullptr, size); }

void os_enlarge_pipe(int fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
        fcntl(fd, F_GETPIPE_SZ) < pipe_capacity) {
        fcntl(fd, F_SETPIPE_SZ, pipe_capacity);
    }
}
#else
long long os_send(int, int, std::size_t) {
    errno = ENOSYS;
    return -1;
}

void os_enlarge_pipe(int) {}
#endif

void os_ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

void os_hold_pipe_signal() {
    if (pipe_signal_holds++ == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &inherited_pipe_action);
    }
}

void os_release_pipe_signal() {
    if (--pipe_signal_holds == 0) {
        sigaction(SIGPIPE, &inherited_pipe_action, nullptr);
    }
}
