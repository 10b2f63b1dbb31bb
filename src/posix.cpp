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
// In a directory that anyone may write to and that is sticky (/tmp), a
// prova.txt that another user made may be a trap: a symlink to a file of the
// user's, a file or FIFO that hands what is typed to someone else, a hard link
// that would have another file emptied. Such objects are refused, as the
// kernel's protected_* settings would refuse them, whatever those are set to.
// The checks are on the objects opened: a symlink through an O_PATH
// descriptor of its own, anything else through the descriptor that is then
// written. A symlink that passes cannot be swapped afterwards, since the
// sticky bit lets only its owner or the directory's remove it.
//
// A reason is given in the user's language, as the system's own tools give
// it; the locale is loaded only when there is something to report.
//
// SIGPIPE and SIGXFSZ would end the program before it could say why; with
// them ignored, the write fails with EPIPE or EFBIG and is reported.
//
// Linux also moves the replay from the file to standard output in the kernel
// (sendfile), and lets a pipe be enlarged, so that fewer, larger moves pass
// through it.

#include "platform.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

namespace {

constexpr mode_t new_file_mode = 0666; // less the umask, as for any new file
constexpr long long nanoseconds_per_second = 1000000000;
// How often an open in a shared directory starts again when what the name
// leads to changes between its two looks.
constexpr int shared_directory_tries = 3;

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return FileKind::regular;
    }
    if (S_ISFIFO(mode)) {
        return FileKind::fifo;
    }
    return S_ISCHR(mode) ? FileKind::device : FileKind::other;
}

// Closes fd, keeping errno as the call that failed before left it.
void close_quietly(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

// A copy of fd above the standard streams, or -1.
int copy_above_standard_streams(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, standard_error + 1);
    if (copy < 0 && errno == EINVAL) {
        errno = EMFILE; // the open-files limit leaves no number above them
    }
    return copy;
}

// fd moved above the standard streams, or -1 with fd closed.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > standard_error) {
        return fd;
    }
    const int moved = copy_above_standard_streams(fd);
    close_quietly(fd);
    return moved;
}

// Opens without blocking, then makes the descriptor block: a FIFO with no
// reader fails at once. A lease held elsewhere is waited for as a plain open
// would wait for it.
int open_blocking(const char *path, int flags) {
    flags |= O_CLOEXEC;
    int fd = open(path, flags | O_NONBLOCK, new_file_mode);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fd = open(path, flags, new_file_mode);
    }
    // The copy shares the cleared flag, being the same open file.
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close_quietly(fd);
        return -1;
    }
    return above_standard_streams(fd);
}

// A descriptor that names what path leads to (with O_NOFOLLOW, the name's
// own object) without opening it, and what that object is; -1 if there is
// none, or it cannot be told.
int look_at(const char *path, int follow, struct stat *object) {
    const int named = above_standard_streams(open(path, O_PATH | O_CLOEXEC | follow));
    if (named >= 0 && fstat(named, object) != 0) {
        close_quietly(named);
        return -1;
    }
    return named;
}

// What someone else may have left in a shared directory as the name the
// program writes to: see the top of this file.
bool planted(const struct stat &object, const struct stat &directory) {
    const bool trusted = object.st_uid == geteuid() || object.st_uid == directory.st_uid;
    if (S_ISREG(object.st_mode)) {
        return !trusted || object.st_nlink > 1;
    }
    return (S_ISLNK(object.st_mode) || S_ISFIFO(object.st_mode)) && !trusted;
}

// Opens for appending in a directory where others may plant what the name
// leads to. The object the name holds is judged through a descriptor of its
// own before anything is opened for writing, so that a FIFO is refused
// whether or not it has a reader; what is then opened, unless a symlink
// judged sound led to it, is judged again.
int open_in_shared_directory(const char *path, int flags, const struct stat &directory) {
    for (int tries = 0; tries < shared_directory_tries; ++tries) {
        bool symlink = false;
        struct stat object {};
        const int named = look_at(path, O_NOFOLLOW, &object);
        if (named >= 0) {
            close(named);
            if (planted(object, directory)) {
                errno = EACCES;
                return -1;
            }
            symlink = S_ISLNK(object.st_mode);
        } else if (errno != ENOENT) {
            return -1;
        }
        const int fd = open_blocking(path, symlink ? flags : flags | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ELOOP && !symlink) {
                continue; // a symlink took the name meanwhile: look again
            }
            return -1;
        }
        struct stat opened {};
        if (fstat(fd, &opened) != 0) {
            close_quietly(fd);
            return -1;
        }
        if (!symlink && planted(opened, directory)) {
            close(fd);
            errno = EACCES;
            return -1;
        }
        return fd;
    }
    errno = EACCES;
    return -1;
}

// Opens for reading only what is a regular file by the time it is opened:
// opening a FIFO for reading would let a writer waiting on it through. The
// object the name leads to is looked at through a descriptor that opens
// nothing, and only a regular file is then opened, through that descriptor;
// for anything else that descriptor is what the caller gets.
int open_for_reading(const char *path) {
    struct stat status {};
    const int object = look_at(path, 0, &status);
    if (object < 0 || !S_ISREG(status.st_mode)) {
        return object;
    }
    char reopen[sizeof "/proc/self/fd/" + std::numeric_limits<int>::digits10 + 1];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", object);
    int fd = open_blocking(reopen, O_RDONLY);
    if (fd < 0 && errno == ENOENT) {
        fd = open_blocking(path, O_RDONLY); // no /proc: the name, as it leads now
    }
    close_quietly(object);
    return fd;
}

bool shared_directory(struct stat *directory) {
    return stat(".", directory) == 0 && (directory->st_mode & S_ISVTX) != 0 &&
           (directory->st_mode & S_IWOTH) != 0;
}

// The process's own disposition of SIGPIPE, while the outermost hold lasts.
struct sigaction inherited_pipe_action {};
int pipe_signal_holds = 0;
bool localised = false;

} // namespace

const bool os_text_input = false;
const std::size_t os_read_room = 0;

Failure os_failure() { return Failure{errno, 0, nullptr}; }

const char *os_reason(const Failure &failure) {
    if (failure.own != nullptr) {
        return failure.own;
    }
    // Where the locale cannot be loaded (no memory, say), the C locale's
    // words. Messages come only with the characters to write them in: the
    // words of one without the other would come out mangled.
    if (!localised) {
        if (std::setlocale(LC_CTYPE, "") != nullptr) {
            std::setlocale(LC_MESSAGES, "");
        }
        localised = true;
    }
    return std::strerror(failure.error);
}

int os_open(const char *path, Access access) {
    switch (access) {
    case Access::create:
        // Nothing there to wait for: no FIFO, no lease.
        return above_standard_streams(
            open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode));
    case Access::append: {
        constexpr int flags = O_WRONLY | O_CREAT | O_APPEND;
        struct stat directory {};
        return shared_directory(&directory) ? open_in_shared_directory(path, flags, directory)
                                            : open_blocking(path, flags);
    }
    case Access::read:
        break;
    }
    return open_for_reading(path);
}

int os_duplicate(int fd) { return copy_above_standard_streams(fd); }

int os_rewind(int fd) { return lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0; }

long long os_read(int fd, char *data, std::size_t size) { return read(fd, data, size); }

long long os_write(int fd, const char *data, std::size_t size) { return write(fd, data, size); }

// At the size fstat tells: pwrite leaves the offset alone (and on Linux, for a
// descriptor opened for appending, writes at the end whatever it is given).
long long os_write_at_end(int fd, const char *data, std::size_t size) {
    struct stat got {};
    if (fstat(fd, &got) != 0) {
        return -1;
    }
    return pwrite(fd, data, size, got.st_size);
}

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
    status->size = static_cast<long long>(got.st_size);
    status->modified = static_cast<long long>(got.st_mtim.tv_sec) * nanoseconds_per_second +
                       static_cast<long long>(got.st_mtim.tv_nsec);
    status->identity = FileIdentity{};
    status->identity.known = true;
    status->identity.volume_known = true;
    status->identity.volume = static_cast<unsigned long long>(got.st_dev);
    std::memcpy(status->identity.id, &got.st_ino, sizeof got.st_ino);
    return 0;
}

int os_truncate(int fd) { return ftruncate(fd, 0); }

// A descriptor opened for appending writes at the end anyway; one opened for
// writing or reading and writing (1<>) and moved would leave a hole.
int os_follow_to_end(int fd) {
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    return position > 0 && lseek(fd, 0, SEEK_END) < 0 ? -1 : 0;
}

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
