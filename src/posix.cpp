// The program's calls on POSIX systems.
//
// Bytes pass unchanged: there is no text mode, so standard input is recorded
// as read, and every read stays page-aligned.
//
// Opens do not block: a FIFO with no reader fails at once instead of hanging
// before any input is read. A lease held by someone else is the one thing
// waited for, as a plain open would wait. Each new descriptor is moved above
// the standard streams (posix_descriptor.h).
//
// A name that may lead elsewhere, through symlinks, is opened by a walk of
// the program's own, which refuses what someone else may have planted on the
// way in a directory that anyone may write to (posix_walk.cpp).
//
// A reason, and the program's own words, are given in the user's language
// (posix_words.cpp).
//
// SIGPIPE and SIGXFSZ would end the program before it could say why; with
// them ignored, the write fails with EPIPE or EFBIG and is reported.
//
// Linux also lets a pipe be enlarged, so that fewer, larger moves pass
// through it, and gives random bytes by a call of their own (getrandom).
// Each of these calls, /proc's links to the program's descriptors, and a
// file time finer than the second, is taken where the build finds it;
// elsewhere a way that every POSIX system has takes its place
// (LINE_RECORDER_WITHOUT builds the ones it names on Linux too, to try
// them, and LINE_RECORDER_PORTABLE all of them).

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
// Each call that not every POSIX system has is taken where the build found
// it (see CMakeLists.txt), whatever the system is called.
#if LINE_RECORDER_HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include "posix_descriptor.h"
#include "posix_walk.h"

namespace {

// Random bytes where there is no call for them, or it has none yet: every
// POSIX system has it, and it never waits.
constexpr const char *random_device = "/dev/urandom";
constexpr long long nanoseconds_per_second = 1000000000;

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return FileKind::regular;
    }
    if (S_ISFIFO(mode)) {
        return FileKind::fifo;
    }
    return S_ISCHR(mode) ? FileKind::device : FileKind::other;
}

// When the file's bytes last changed, in nanoseconds: where the system
// keeps no finer time than the second, in whole seconds.
long long modification_time(const struct stat &status) {
#if LINE_RECORDER_HAVE_ST_MTIM
    const struct timespec &changed = status.st_mtim;
#elif LINE_RECORDER_HAVE_ST_MTIMESPEC
    const struct timespec &changed = status.st_mtimespec;
#else
    const struct timespec changed = {status.st_mtime, 0};
#endif
    return static_cast<long long>(changed.tv_sec) * nanoseconds_per_second +
           static_cast<long long>(changed.tv_nsec);
}

// What os_fstat and os_stat tell of what stat gave.
void describe(const struct stat &got, FileStatus *status) {
    static_assert(sizeof got.st_ino <= FileIdentity::id_size, "an inode number fits an ID");
    status->kind = kind_of(got.st_mode);
    status->size = static_cast<long long>(got.st_size);
    status->modified = modification_time(got);
    status->identity = FileIdentity{};
    status->identity.known = true;
    status->identity.volume_known = true;
    status->identity.volume = static_cast<unsigned long long>(got.st_dev);
    std::memcpy(status->identity.id, &got.st_ino, sizeof got.st_ino);
}

// The process's own disposition of SIGPIPE, while the outermost hold lasts.
struct sigaction inherited_pipe_action {};
int pipe_signal_holds = 0;

// Whether size bytes came into data from reads of source(at, left), each
// taken again when interrupted, until one gives nothing or fails.
template <typename Source> bool filled(unsigned char *data, std::size_t size, Source source) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read = source(data + got, size - got);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(read);
    }
    return true;
}

} // namespace

Failure os_failure() { return Failure{errno, 0, nullptr}; }

int os_create(const char *path) {
    // Nothing there to wait for: no FIFO, no lease.
    return above_standard_streams(
        open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode));
}

int os_open_to_append(const char *path) { return open_walked_to_append(path); }

int os_duplicate(int fd) { return copy_above_standard_streams(fd); }

#if LINE_RECORDER_HAVE_PROC_FD
// The very file written, through /proc's link to the writer's descriptor,
// which leads to it whatever the name leads to by now, and even once it is
// removed. Without /proc mounted, the read-back goes by the name.
int os_open_read_back(int writer, const char *path) {
    char link[sizeof "/proc/self/fd/" + std::numeric_limits<int>::digits10 + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", writer);
    const int reader = open_then_block([&](int more) { return open(link, O_RDONLY | more); });
    return reader < 0 && errno == ENOENT ? open_walked_to_read(path) : reader;
}
#else
// The read-back goes by the name, judged as the writer's open judges it.
int os_open_read_back(int, const char *path) { return open_walked_to_read(path); }
#endif

int os_rewind(int fd) { return lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0; }

long long os_read(int fd, char *data, std::size_t size) { return read(fd, data, size); }

long long os_write(int fd, const char *data, std::size_t size) { return write(fd, data, size); }

long long os_stored_size(const char *, std::size_t size) { return static_cast<long long>(size); }

bool os_appends(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

long long os_offset(int fd) { return lseek(fd, 0, SEEK_CUR); }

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
    describe(got, status);
    return 0;
}

int os_stat(const char *path, FileStatus *status) {
    struct stat got {};
    if (stat(path, &got) != 0) {
        return -1;
    }
    describe(got, status);
    return 0;
}

int os_random(unsigned char *data, std::size_t size) {
#if LINE_RECORDER_HAVE_GETRANDOM
    // A source not yet seeded (early in a boot) gives EAGAIN at once; the
    // device then serves, since it never waits.
    if (filled(data, size, [](unsigned char *at, std::size_t left) {
            return getrandom(at, left, GRND_NONBLOCK);
        })) {
        return 0;
    }
#endif
    const int device = open(random_device, O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        return -1;
    }
    const bool got = filled(data, size, [device](unsigned char *at, std::size_t left) {
        return read(device, at, left);
    });
    close_quietly(device);
    return got ? 0 : -1;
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

#if LINE_RECORDER_HAVE_PIPE_SIZE
// What a pipe given to the program is enlarged to: the most that an ordinary
// user may ask for by default, and where larger stopped paying off.
constexpr int pipe_capacity = 1 << 20;

void os_enlarge_pipe(int fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
        fcntl(fd, F_GETPIPE_SZ) < pipe_capacity) {
        fcntl(fd, F_SETPIPE_SZ, pipe_capacity);
    }
}
#else
// A pipe keeps the size the system gave it.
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
