// line-recorder: records the lines read from standard input in prova.txt,
// plays the file back on standard output, then waits for one more key press.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr const char *data_file = "prova.txt";
constexpr std::size_t buffer_size = std::size_t{128} * 1024;
constexpr std::size_t page_size = 4096;
constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

// The one platform difference. Windows has these descriptor calls in its C
// runtime under names of its own; their text mode writes each LF as CR LF,
// reads CR LF as LF and ends input at Ctrl+Z. It reports no inode numbers, so
// the data file is never known there to be standard input. On POSIX a new file
// is moved above the standard streams, so that it never takes a closed one's
// place.
#ifdef _WIN32
using Status = struct _stat64;
constexpr bool has_inodes = false;
int os_open(const char *path, bool writing) {
    return _open(path, (writing ? _O_WRONLY | _O_CREAT : _O_RDONLY) | _O_TEXT,
                 _S_IREAD | _S_IWRITE);
}
long long os_read(int fd, char *data, std::size_t size) {
    return _read(fd, data, static_cast<unsigned>(size));
}
long long os_write(int fd, const char *data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}
int os_close(int fd) { return _close(fd); }
int os_fstat(int fd, Status *status) { return _fstat64(fd, status); }
bool os_regular(const Status &status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
bool os_fifo(const Status &status) { return (status.st_mode & _S_IFMT) == _S_IFIFO; }
int os_truncate(int fd) { return _chsize(fd, 0); }
#else
using Status = struct stat;
constexpr bool has_inodes = true;
int os_open(const char *path, bool writing) {
    // Not blocking in open: a FIFO with no reader fails instead of hanging,
    // and one with no writer reads as empty.
    const int fd =
        open(path, (writing ? O_WRONLY | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NONBLOCK, 0666);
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
int os_close(int fd) { return close(fd); }
int os_fstat(int fd, Status *status) { return fstat(fd, status); }
bool os_regular(const Status &status) { return S_ISREG(status.st_mode); }
bool os_fifo(const Status &status) { return S_ISFIFO(status.st_mode); }
int os_truncate(int fd) { return ftruncate(fd, 0); }
#endif

} // namespace

int main() {
    int exit_status = 0;

    // Hands over all of data, across short writes and interrupts; 0, or the
    // errno of the call that failed.
    auto write_all = [](int fd, const char *data, std::size_t size) {
        while (size > 0) {
            const long long written = os_write(fd, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return written < 0 ? errno : EIO;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return 0;
    };
    // One read, retried only when interrupted; the count, 0 at end of input,
    // or -1 with errno set.
    auto read_some = [](int fd, char *data, std::size_t size) {
        long long got = 0;
        do {
            got = os_read(fd, data, size);
        } while (got < 0 && errno == EINTR);
        return got;
    };
    auto report = [&](const char *what, const char *reason) {
        // One write, so the message stays one line among other output.
        const std::string message = std::string("line-recorder: ") + what + ": " + reason + "\n";
        write_all(standard_error, message.data(), message.size());
        exit_status = 1;
    };

    // Every phase moves its bytes through this one page-aligned buffer.
    alignas(page_size) static char buffer[buffer_size];

    // Capture: the bytes of each read are in the file before standard input is
    // read again, so a line is stored when Enter is pressed, and nothing is
    // held in memory however long a line is. Input is read to its end even
    // when the file has failed, so that the writer is never cut off.
    long long recorded = 0; // bytes handed to the file, as the text layer counts them
    bool complete = false;  // the file holds the whole of this run's input
    {
        int file = os_open(data_file, true);
        int error = file < 0 ? errno : 0;
        const char *own_reason = nullptr; // where the system has no message for it
        // Opened without emptying it, so that standard input can be checked
        // first: a file or FIFO that is also the input would be destroyed, or
        // fed its own bytes for ever. Only a regular file is emptied.
        Status out{};
        if (error == 0 && os_fstat(file, &out) != 0) {
            error = errno;
        }
        const bool regular = error == 0 && os_regular(out);
        Status in{};
        if ((regular || (error == 0 && os_fifo(out))) && has_inodes &&
            os_fstat(standard_input, &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            own_reason = "input file is output file";
        } else if (regular && os_truncate(file) != 0) {
            error = errno;
        }
        bool recording = error == 0 && own_reason == nullptr;
        if (!recording) {
            report(data_file, own_reason != nullptr ? own_reason : std::strerror(error));
        }
        if (!recording && file >= 0) {
            os_close(file); // a FIFO that is also the input must see its end
            file = -1;
        }
        // The first failed write is the last: nothing more goes to the file,
        // and nothing already there is written again.
        auto record = [&](const char *data, std::size_t size) {
            if (!recording) {
                return;
            }
            if (const int failed = write_all(file, data, size)) {
                report(data_file, std::strerror(failed));
                recording = false;
                return;
            }
            recorded += static_cast<long long>(size);
        };

        char last = '\n';
        for (;;) {
            const long long got = read_some(standard_input, buffer, buffer_size);
            if (got < 0) {
                report("standard input", std::strerror(errno));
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
        if (file >= 0 && os_close(file) != 0 && recording) {
            report(data_file, std::strerror(errno));
            recording = false;
        }
        complete = recording;
    }

    // Replay: exactly the bytes this run recorded, so a file that grows
    // meanwhile (standard output appended to it, say) cannot keep it going.
    if (complete) {
        const int file = os_open(data_file, false);
        if (file < 0) {
            report(data_file, std::strerror(errno));
        }
        long long left = recorded;
        while (file >= 0 && left > 0) {
            const auto wanted = static_cast<std::size_t>(std::min<long long>(left, buffer_size));
            const long long got = read_some(file, buffer, wanted);
            if (got < 0) {
                report(data_file, std::strerror(errno));
                break;
            }
            if (got == 0) {
                break; // cut short by someone else: what is left has been shown
            }
            if (const int error =
                    write_all(standard_output, buffer, static_cast<std::size_t>(got))) {
                report("standard output", std::strerror(error));
                break;
            }
            left -= got;
        }
        if (file >= 0) {
            os_close(file);
        }
    }

    // Closing pause: one read of the whole buffer takes the whole line typed
    // at a terminal, so none of it is left for whoever reads the terminal next.
    read_some(standard_input, buffer, buffer_size);
    return exit_status;
}
