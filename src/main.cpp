// line-recorder: records the lines read from standard input in prova.txt,
// plays the file back on standard output, then waits for one more key press.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <csignal>
#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#endif

namespace {

constexpr const char *data_file = "prova.txt";
constexpr const char *program_name = "line-recorder";
constexpr std::size_t buffer_size = std::size_t{128} * 1024;
// A page on the systems the program runs on: whole pages copy fastest.
constexpr std::size_t buffer_alignment = 4096;
// The most one call hands over in the kernel; it takes less than 2 GiB at once.
constexpr std::size_t send_size = std::size_t{1} << 30;
// What a pipe given to the program is enlarged to: the most that an ordinary
// user may ask for by default, and where larger stopped paying off.
constexpr int pipe_capacity = 1 << 20;
// Room for the longest message: a name, a label and the system's reason.
constexpr std::size_t message_size = 512;
constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

enum class Access { read, append };
enum class Direction { in, out };

// The one platform difference. Windows has these descriptor calls in its C
// runtime under names of its own; their text mode writes each LF as CR LF,
// reads CR LF as LF and ends input at Ctrl+Z. It reports no inode numbers, so
// there the data file is never known to be standard input, nor checked to be
// the file written; it has no signals for a broken pipe or a file-size limit,
// no non-blocking standard streams, and no copy in the kernel. On POSIX a new descriptor is moved
// above the standard streams, so that it never takes a closed one's place, and
// is opened without blocking, so that a FIFO with no reader fails at once
// instead of hanging; a lease held by someone else is waited for as a plain
// open would wait. Linux also hands the replay from the file to standard output
// in the kernel, and lets a pipe be enlarged; elsewhere the replay is read and
// written, and pipes stay as they are.
#ifdef _WIN32
using Status = struct _stat64;
int os_open(const char *path, Access access) {
    return _open(path,
                 (access == Access::read ? _O_RDONLY : _O_WRONLY | _O_CREAT | _O_APPEND) | _O_TEXT,
                 _S_IREAD | _S_IWRITE);
}
long long os_read(int fd, char *data, std::size_t size) {
    return _read(fd, data, static_cast<unsigned>(size));
}
long long os_write(int fd, const char *data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}
bool os_wait(int, Direction) { return false; }
int os_close(int fd) { return _close(fd); }
int os_fstat(int fd, Status *status) { return _fstat64(fd, status); }
bool os_regular(const Status &status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
bool os_fifo(const Status &status) { return (status.st_mode & _S_IFMT) == _S_IFIFO; }
bool os_same_file(const Status &, const Status &) { return false; }
bool os_checks_identity() { return false; }
int os_truncate(int fd) { return _chsize(fd, 0); }
void os_ignore_file_size_signal() {}
long long os_send(int, int, std::size_t) {
    errno = ENOSYS;
    return -1;
}
void os_enlarge_pipe(int) {}
struct PipeSignalIgnored {
    PipeSignalIgnored() {} // NOLINT: user-provided, so that the unused guard draws no warning
};
#else
using Status = struct stat;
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
// Waits until a descriptor that someone else made non-blocking is ready.
bool os_wait(int fd, Direction direction) {
    pollfd ready{fd, static_cast<short>(direction == Direction::in ? POLLIN : POLLOUT), 0};
    int got = 0;
    do {
        got = poll(&ready, 1, -1);
    } while (got < 0 && errno == EINTR);
    return got > 0;
}
int os_close(int fd) { return close(fd); }
int os_fstat(int fd, Status *status) { return fstat(fd, status); }
bool os_regular(const Status &status) { return S_ISREG(status.st_mode); }
bool os_fifo(const Status &status) { return S_ISFIFO(status.st_mode); }
bool os_same_file(const Status &a, const Status &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
bool os_checks_identity() { return true; }
int os_truncate(int fd) { return ftruncate(fd, 0); }
void os_ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }
#ifdef __linux__
long long os_send(int to, int from, std::size_t size) { return sendfile(to, from, nullptr, size); }
// Fewer, larger moves for the pipe's writer and for the program; refused, the
// pipe stays as it was. A larger one is never made smaller.
void os_enlarge_pipe(int fd) {
    Status status{};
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
// For as long as it lives, a reader that leaves gives EPIPE instead of a kill.
class PipeSignalIgnored {
  public:
    PipeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &inherited_);
    }
    ~PipeSignalIgnored() { sigaction(SIGPIPE, &inherited_, nullptr); }
    PipeSignalIgnored(const PipeSignalIgnored &) = delete;
    PipeSignalIgnored &operator=(const PipeSignalIgnored &) = delete;

  private:
    struct sigaction inherited_ {};
};
#endif

// An open descriptor, closed when it goes unless closed before.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { close(); }

    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // 0, or the errno of the close that failed.
    int close() {
        const int result = fd_ >= 0 && os_close(fd_) != 0 ? errno : 0;
        fd_ = -1;
        return result;
    }

  private:
    int fd_ = -1;
};

// Why something failed: the errno of the call that failed, or a phrase of the
// program's own where the system has no message for it.
struct Failure {
    int error = 0;
    const char *own = nullptr;

    bool happened() const { return error != 0 || own != nullptr; }
    const char *reason() const { return own != nullptr ? own : std::strerror(error); }
};

Failure system_failure(int error) { return Failure{error, nullptr}; }
Failure own_failure(const char *reason) { return Failure{0, reason}; }

// Every phase moves its bytes through this one buffer.
alignas(buffer_alignment) char buffer[buffer_size];

// Whether a call on fd that just failed is worth another try: it was
// interrupted, or the descriptor, made non-blocking by someone else, is ready.
bool try_again(int fd, Direction direction) {
    return errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && os_wait(fd, direction));
}

// Hands over all of data, across short writes, interrupts and a non-blocking
// descriptor; 0, or the errno of the call that failed.
int write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const long long written = os_write(fd, data, size);
        if (written < 0 && try_again(fd, Direction::out)) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// One read that returns something: the count, 0 at end of input, or -1 with
// errno set.
long long read_some(int fd, char *data, std::size_t size) {
    for (;;) {
        const long long got = os_read(fd, data, size);
        if (got >= 0 || !try_again(fd, Direction::in)) {
            return got;
        }
    }
}

// Up to size bytes from the file's offset to standard output, moved in the
// kernel: the count, 0 at the file's end, or -1 with errno set where the
// kernel will not or could not.
long long send_some(int from, std::size_t size) {
    for (;;) {
        const long long sent = os_send(standard_output, from, size);
        if (sent >= 0 || !try_again(standard_output, Direction::out)) {
            return sent;
        }
    }
}

// One line on standard error, composed in place and written in one call, so
// that it stays one line among other output and needs no memory it may not get.
void report(const char *what, Failure failure) {
    const char *const parts[] = {program_name, ": ", what, ": ", failure.reason()};
    char message[message_size];
    std::size_t length = 0;
    for (const char *part : parts) {
        const std::size_t room = sizeof message - 1 - length; // the line end always fits
        const std::size_t taken = std::min(std::strlen(part), room);
        std::copy_n(part, taken, message + length);
        length += taken;
    }
    message[length++] = '\n';
    write_all(standard_error, message, length);
}

// What the capture hands on to the replay.
struct Recording {
    bool succeeded = false; // nothing failed
    bool complete = false;  // the file holds every byte read, and nothing else of this run
    bool regular = false;   // the file is a regular file, so it can be read back
    long long size = 0;     // bytes handed to the file, as the text layer counts them
    Descriptor reader;      // the very file written, open for reading
    Failure reader_failure; // why there is no reader, if a regular file has none
};

// Opens the data file for appending, checked against standard input before it
// is emptied: a file or FIFO that is also the input would be destroyed, or fed
// its own bytes for ever. A regular file is also opened for reading, checked
// to be the same file, so that the replay reads what was written whatever the
// name leads to by then. Only a regular file is emptied.
Failure open_data_file(Descriptor &writer, Recording &recording) {
    writer = Descriptor{os_open(data_file, Access::append)};
    if (!writer.is_open()) {
        return system_failure(errno);
    }
    Status written{};
    if (os_fstat(writer.get(), &written) != 0) {
        return system_failure(errno);
    }
    recording.regular = os_regular(written);
    Status input{};
    if ((recording.regular || os_fifo(written)) && os_fstat(standard_input, &input) == 0 &&
        os_same_file(input, written)) {
        return own_failure("input file is output file");
    }
    if (!recording.regular) {
        return {};
    }
    recording.reader = Descriptor{os_open(data_file, Access::read)};
    Status read{};
    if (!recording.reader.is_open()) {
        recording.reader_failure = system_failure(errno);
    } else if (os_fstat(recording.reader.get(), &read) != 0) {
        recording.reader_failure = system_failure(errno);
        recording.reader.close();
    } else if (os_checks_identity() && !os_same_file(read, written)) {
        recording.reader_failure = own_failure("replaced while being opened");
        recording.reader.close();
    }
    if (os_truncate(writer.get()) != 0) {
        return system_failure(errno);
    }
    return {};
}

// Capture: the bytes of each read are in the file before standard input is
// read again, so a line is stored when Enter is pressed, and nothing is held in
// memory however long a line is. Input is read to its end even when the file
// has failed, so that the writer is never cut off.
Recording capture() {
    const PipeSignalIgnored pipe_signal_ignored;
    os_enlarge_pipe(standard_input);
    Recording recording;
    Descriptor writer;
    const Failure opening = open_data_file(writer, recording);
    bool recording_ok = !opening.happened();
    if (!recording_ok) {
        report(data_file, opening);
        writer.close(); // a FIFO that is also the input must see its end
        recording.reader.close();
    }
    // The first failed write is the last: nothing more goes to the file, and
    // nothing already there is written again.
    auto record = [&](const char *data, std::size_t size) {
        if (!recording_ok) {
            return;
        }
        if (const int error = write_all(writer.get(), data, size)) {
            report(data_file, system_failure(error));
            recording_ok = false;
            return;
        }
        recording.size += static_cast<long long>(size);
    };

    bool input_ok = true;
    char last = '\n';
    for (;;) {
        const long long got = read_some(standard_input, buffer, buffer_size);
        if (got < 0) {
            report("standard input", system_failure(errno));
            input_ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        last = buffer[got - 1];
        record(buffer, static_cast<std::size_t>(got));
    }
    // A last line without a line end is still a line that was typed.
    if (last != '\n') {
        record("\n", 1);
    }
    if (const int error = writer.close(); error != 0 && recording_ok) {
        report(data_file, system_failure(error));
        recording_ok = false;
    }
    recording.complete = recording_ok;
    recording.succeeded = recording_ok && input_ok;
    return recording;
}

// Replay: exactly the bytes this run recorded, from the file it wrote, so that
// neither a file that grows meanwhile (standard output appended to it, say) nor
// one put in its place can change what is shown. A file cut short by someone
// else shows what is left. Anything but a regular file was only written to:
// reading a FIFO or a device back would take its reader's bytes, or bytes
// nobody typed. True unless something failed here.
bool replay(Recording &recording) {
    Descriptor reader = std::move(recording.reader);
    if (!recording.complete || !recording.regular || recording.size == 0) {
        return true;
    }
    if (!reader.is_open()) {
        report(data_file, recording.reader_failure);
        return false;
    }
    os_enlarge_pipe(standard_output);
    long long left = recording.size;
    // Moved in the kernel while it takes it. What it refuses (standard output
    // appended to, a terminal, where there is no such call) or fails in goes
    // by read and write from where it stopped; they also tell whose failure
    // it was.
    while (left > 0) {
        const long long sent =
            send_some(reader.get(), static_cast<std::size_t>(std::min<long long>(left, send_size)));
        if (sent == 0) {
            return true; // cut short by someone else: what is left has been shown
        }
        if (sent < 0) {
            break;
        }
        left -= sent;
    }
    while (left > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<long long>(left, buffer_size));
        const long long got = read_some(reader.get(), buffer, wanted);
        if (got < 0) {
            report(data_file, system_failure(errno));
            return false;
        }
        if (got == 0) {
            break;
        }
        if (const int error = write_all(standard_output, buffer, static_cast<std::size_t>(got))) {
            report("standard output", system_failure(error));
            return false;
        }
        left -= got;
    }
    return true;
}

// Closing pause: one read of the whole buffer takes the whole line typed at a
// terminal, so none of it is left for whoever reads the terminal next.
void closing_pause() { read_some(standard_input, buffer, buffer_size); }

} // namespace

int main() {
    // A file-size limit is then a failed write, reported like any other.
    os_ignore_file_size_signal();
    Recording recording = capture();
    const bool replayed = replay(recording);
    closing_pause();
    return recording.succeeded && replayed ? EXIT_SUCCESS : EXIT_FAILURE;
}
