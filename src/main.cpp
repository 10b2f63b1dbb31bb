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
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602 // for the file IDs that Windows 8 reports
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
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

// Why something failed: the errno of the call that failed, with the
// operating system's own error code where the platform gives one apart, or a
// phrase of the program's own where the system has no message for it.
struct Failure {
    int error = 0;
    unsigned long system = 0;
    const char *own = nullptr;

    bool happened() const { return error != 0 || system != 0 || own != nullptr; }
};

Failure own_failure(const char *reason) { return Failure{0, 0, reason}; }

// The one platform difference. Windows has these descriptor calls in its C
// runtime under names of its own; their text mode writes each LF as CR LF and
// reads CR LF back as LF. Standard input is read below the runtime and
// translated by TextInput, because the runtime's text mode waits for the byte
// after a CR that ends a read, and its reads remember an empty read as the end
// for good, so that a console could never be read again after Ctrl+Z. A
// failure there is told in the system's own words where the system had one.
// Files are told apart by volume serial number and file ID; there are no
// signals for a broken pipe or a file-size limit, no non-blocking standard
// streams, and no copy in the kernel. On POSIX, bytes pass unchanged; a new
// descriptor is moved above the standard streams, so that it never takes a
// closed one's place, and is opened without blocking, so that a FIFO with no
// reader fails at once instead of hanging; a lease held by someone else is
// waited for as a plain open would wait. Linux also hands the replay from the
// file to standard output in the kernel, and lets a pipe be enlarged.
#ifdef _WIN32
constexpr char end_of_text = '\x1a'; // Ctrl+Z
// A file as the system knows it, besides what the runtime tells.
struct Status {
    struct _stat64 runtime;
    bool identified = false;     // the system told the file's identity
    unsigned long long volume{}; // the volume's serial number; 0 where none was told
    unsigned char id[16]{};      // the file's ID on that volume
};
// The failure of the call that just failed: the runtime keeps the system's
// code apart from the errno it guessed from it.
Failure os_failure() { return Failure{errno, _doserrno, nullptr}; }
const char *os_reason(const Failure &failure) {
    if (failure.own != nullptr) {
        return failure.own;
    }
    static char text[message_size];
    if (failure.system != 0) {
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                          FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                      nullptr, failure.system, 0, text, sizeof text, nullptr);
        while (length > 0 &&
               (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
            --length;
        }
        if (length > 0) {
            text[length] = '\0';
            return text;
        }
    }
    return std::strerror(failure.error);
}
int os_open(const char *path, Access access) {
    _doserrno = 0;
    return _open(path,
                 (access == Access::read ? _O_RDONLY : _O_WRONLY | _O_CREAT | _O_APPEND) | _O_TEXT,
                 _S_IREAD | _S_IWRITE);
}
long long os_read(int fd, char *data, std::size_t size) {
    _doserrno = 0;
    if (fd != standard_input) {
        return _read(fd, data, static_cast<unsigned>(size));
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    DWORD got = 0;
    DWORD mode = 0;
    if (ReadFile(handle, data, static_cast<DWORD>(size), &got, nullptr) != 0) {
        // Ctrl+Z at the start of a console line is an empty read, the end of
        // input for now, as Windows itself reads it (Wine hands the key over).
        const bool end_key = got > 0 && data[0] == end_of_text &&
                             GetConsoleMode(handle, &mode) != 0 &&
                             (mode & ENABLE_PROCESSED_INPUT) != 0;
        return end_key ? 0 : got;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return 0; // the writer has gone: the end of input
    }
    errno = EIO;
    _doserrno = error;
    return -1;
}
long long os_write(int fd, const char *data, std::size_t size) {
    _doserrno = 0;
    return _write(fd, data, static_cast<unsigned>(size));
}
bool os_wait(int, Direction) { return false; }
int os_close(int fd) {
    _doserrno = 0;
    return _close(fd);
}
int os_fstat(int fd, Status *status) {
    _doserrno = 0;
    if (_fstat64(fd, &status->runtime) != 0) {
        return -1;
    }
    // Under Wine, a handle inherited from a Unix process tells only its file
    // ID, with a serial number of 0.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ID_INFO id{};
    if (GetFileInformationByHandle(handle, &info) != 0) {
        const unsigned long long index =
            (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        std::memcpy(status->id, &index, sizeof index);
        status->volume = info.dwVolumeSerialNumber;
        status->identified = true;
    } else if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
        static_assert(sizeof id.FileId.Identifier == sizeof status->id, "a 128-bit file ID");
        std::memcpy(status->id, id.FileId.Identifier, sizeof status->id);
        status->volume = id.VolumeSerialNumber;
        status->identified = true;
    }
    return 0;
}
bool os_regular(const Status &status) { return (status.runtime.st_mode & _S_IFMT) == _S_IFREG; }
bool os_fifo(const Status &status) { return (status.runtime.st_mode & _S_IFMT) == _S_IFIFO; }
// One file ID on one volume; a serial number that one side does not tell is
// taken to agree.
bool os_same_file(const Status &a, const Status &b) {
    return a.identified && b.identified && std::memcmp(a.id, b.id, sizeof a.id) == 0 &&
           (a.volume == b.volume || a.volume == 0 || b.volume == 0);
}
bool os_different_files(const Status &a, const Status &b) {
    return a.identified && b.identified && !os_same_file(a, b);
}
int os_truncate(int fd) {
    _doserrno = 0;
    return _chsize(fd, 0);
}
void os_ignore_file_size_signal() {}
long long os_send(int, int, std::size_t) {
    errno = ENOSYS;
    return -1;
}
void os_enlarge_pipe(int) {}
struct PipeSignalIgnored {
    PipeSignalIgnored() {} // NOLINT: user-provided, so that the unused guard draws no warning
};
// Text mode's reading, done here: a CR LF pair is one LF, a CR before anything
// else is kept, and a Ctrl+Z ends the input for the rest of the run, what
// follows it in the same read dropped. Only a CR that ends a read is held,
// until the next read or the end of input shows what it is.
class TextInput {
  public:
    // Where a read is to put its bytes: one byte is kept before them, for a
    // held CR that turns out to be text.
    static constexpr std::size_t room = 1;
    // Turns the size bytes read to data + room into text at data; its length.
    std::size_t translate(char *data, std::size_t size) {
        const char *from = data + room;
        const char *const end = from + size;
        char *to = data;
        if (held_cr_ && from < end) {
            held_cr_ = false;
            if (*from != '\n') {
                *to++ = '\r';
            }
        }
        for (; from < end; ++from) {
            if (*from == end_of_text) {
                ended_ = true;
                break;
            }
            if (*from == '\r' && from + 1 == end) {
                held_cr_ = true;
                break;
            }
            if (*from != '\r' || from[1] != '\n') {
                *to++ = *from;
            }
        }
        return static_cast<std::size_t>(to - data);
    }
    // At the end of input, or a failed read: the held CR, a CR like any other.
    std::size_t finish(char *data) {
        const bool held = std::exchange(held_cr_, false);
        if (held) {
            *data = '\r';
        }
        return held ? 1 : 0;
    }
    bool ended() const { return ended_; }

  private:
    bool held_cr_ = false;
    bool ended_ = false;
};
#else
// A file as the system knows it.
using Status = struct stat;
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
bool os_different_files(const Status &a, const Status &b) { return !os_same_file(a, b); }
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
// Bytes pass unchanged.
class TextInput {
  public:
    static constexpr std::size_t room = 0;
    std::size_t translate(char *, std::size_t size) { return size; }
    std::size_t finish(char *) { return 0; }
    bool ended() const { return false; }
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
    // Nothing, or why the close failed.
    Failure close() {
        const Failure result = fd_ >= 0 && os_close(fd_) != 0 ? os_failure() : Failure{};
        fd_ = -1;
        return result;
    }

  private:
    int fd_ = -1;
};

// Every phase moves its bytes through this one buffer.
alignas(buffer_alignment) char buffer[buffer_size];

// Whether a call on fd that just failed is worth another try: it was
// interrupted, or the descriptor, made non-blocking by someone else, is ready.
bool try_again(int fd, Direction direction) {
    return errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && os_wait(fd, direction));
}

// Hands over all of data, across short writes, interrupts and a non-blocking
// descriptor; nothing, or why the call that failed did.
Failure write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const long long written = os_write(fd, data, size);
        if (written < 0 && try_again(fd, Direction::out)) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? os_failure() : Failure{EIO};
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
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
    const char *const parts[] = {program_name, ": ", what, ": ", os_reason(failure)};
    char message[message_size];
    std::size_t length = 0;
    for (const char *part : parts) {
        const std::size_t room = sizeof message - 1 - length; // the line end always fits
        const std::size_t taken = std::min(std::strlen(part), room);
        // A line being composed, not a string: it needs no terminating NUL.
        std::memcpy(message + length, part, taken); // NOLINT(bugprone-not-null-terminated-result)
        length += taken;
    }
    message[length++] = '\n';
    // A standard error nobody reads must not turn a status 1 into a kill.
    const PipeSignalIgnored pipe_signal_ignored;
    write_all(standard_error, message, length);
}

// What the capture hands on to the replay.
struct Recording {
    bool succeeded = false;   // nothing failed
    bool complete = false;    // the file holds every byte read, and nothing else of this run
    bool regular = false;     // the file is a regular file, so it can be read back
    long long size = 0;       // bytes handed to the file, as the text layer counts them
    Descriptor reader;        // the very file written, open for reading
    Failure reader_failure;   // why there is no reader, if a regular file has none
    bool input_ended = false; // the input said it ends here for the rest of the run
};

// Opens the data file for appending, checked against standard input before it
// is emptied: a file or FIFO that is also the input would be destroyed, or fed
// its own bytes for ever. A regular file is also opened for reading, checked
// to be the same file, so that the replay reads what was written whatever the
// name leads to by then. Only a regular file is emptied.
Failure open_data_file(Descriptor &writer, Recording &recording) {
    writer = Descriptor{os_open(data_file, Access::append)};
    if (!writer.is_open()) {
        return os_failure();
    }
    Status written{};
    if (os_fstat(writer.get(), &written) != 0) {
        return os_failure();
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
        recording.reader_failure = os_failure();
    } else if (os_fstat(recording.reader.get(), &read) != 0) {
        recording.reader_failure = os_failure();
        recording.reader.close();
    } else if (os_different_files(read, written)) {
        recording.reader_failure = own_failure("replaced while being opened");
        recording.reader.close();
    }
    if (os_truncate(writer.get()) != 0) {
        return os_failure();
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
        if (const Failure failed = write_all(writer.get(), data, size); failed.happened()) {
            report(data_file, failed);
            recording_ok = false;
            return;
        }
        recording.size += static_cast<long long>(size);
    };

    TextInput text;
    Failure reading;
    char last = '\n';
    auto record_text = [&](std::size_t size) {
        if (size > 0) {
            last = buffer[size - 1];
            record(buffer, size);
        }
    };
    while (!text.ended()) {
        const long long got =
            read_some(standard_input, buffer + TextInput::room, buffer_size - TextInput::room);
        if (got <= 0) {
            if (got < 0) {
                reading = os_failure();
            }
            record_text(text.finish(buffer));
            break;
        }
        record_text(text.translate(buffer, static_cast<std::size_t>(got)));
    }
    recording.input_ended = text.ended();
    // A last line without a line end is still a line that was typed. It goes
    // in before any report, which may go to the same file.
    if (last != '\n') {
        record("\n", 1);
    }
    if (reading.happened()) {
        report("standard input", reading);
    }
    if (const Failure closing = writer.close(); closing.happened() && recording_ok) {
        report(data_file, closing);
        recording_ok = false;
    }
    recording.complete = recording_ok;
    recording.succeeded = recording_ok && !reading.happened();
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
            report(data_file, os_failure());
            return false;
        }
        if (got == 0) {
            break;
        }
        if (const Failure failed =
                write_all(standard_output, buffer, static_cast<std::size_t>(got));
            failed.happened()) {
            report("standard output", failed);
            return false;
        }
        left -= got;
    }
    return true;
}

// Closing pause: one read of the whole buffer takes the whole line typed at a
// terminal, so none of it is left for whoever reads the terminal next. Input
// that ended for the rest of the run is not read again.
void closing_pause(const Recording &recording) {
    if (!recording.input_ended) {
        read_some(standard_input, buffer, buffer_size);
    }
}

} // namespace

int main() {
    // A file-size limit is then a failed write, reported like any other.
    os_ignore_file_size_signal();
    Recording recording = capture();
    const bool replayed = replay(recording);
    closing_pause(recording);
    return recording.succeeded && replayed ? EXIT_SUCCESS : EXIT_FAILURE;
}
