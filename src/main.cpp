// line-recorder: records the lines read from standard input in prova.txt,
// plays the file back on standard output, then waits for one more key press.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform.h"

namespace {

constexpr const char *data_file = "prova.txt";
constexpr const char *program_name = "line-recorder";
constexpr std::size_t buffer_size = io_buffer_size;
// A page on the systems the program runs on: whole pages copy fastest.
constexpr std::size_t buffer_alignment = 4096;
// The most one call hands over in the kernel between two looks at prova.txt:
// what someone else changes meanwhile may be shown before it is seen, so no
// more than a MiB, the size a pipe given to the program is enlarged to. Each
// piece costs a call and a look.
constexpr std::size_t send_size = std::size_t{1} << 20;
// Room for the longest message: the program's name, a label and the
// system's reason.
constexpr std::size_t message_size = longest_reason + 256;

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

// For as long as it lives, a reader that leaves gives EPIPE instead of a kill.
class PipeSignalHeld {
  public:
    PipeSignalHeld() { os_hold_pipe_signal(); }
    ~PipeSignalHeld() { os_release_pipe_signal(); }
    PipeSignalHeld(const PipeSignalHeld &) = delete;
    PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;
};

// Every phase moves its bytes through this one buffer.
alignas(buffer_alignment) char buffer[buffer_size];

// One call that gets somewhere: call() again while it fails because it was
// interrupted, or because the descriptor, made non-blocking by someone else,
// was not ready. What call() last returned, with errno set if that is -1: the
// call's, or the wait's where the descriptor could not be waited on.
template <typename Call> long long retried(int fd, Direction direction, Call call) {
    for (;;) {
        const long long done = call();
        const bool again =
            done < 0 && (errno == EINTR ||
                         ((errno == EAGAIN || errno == EWOULDBLOCK) && os_wait(fd, direction)));
        if (!again) {
            return done;
        }
    }
}

// Where a write goes: at the descriptor's offset, or at the end of the file
// it is open on, leaving the offset alone.
enum class At { offset, end };

// Hands over all of data, across short writes, interrupts and a non-blocking
// descriptor; nothing, or why the call that failed did.
Failure write_all(int fd, const char *data, std::size_t size, At at = At::offset) {
    while (size > 0) {
        const long long written = retried(fd, Direction::out, [&] {
            return at == At::end ? os_write_at_end(fd, data, size) : os_write(fd, data, size);
        });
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
    return retried(fd, Direction::in, [&] { return os_read(fd, data, size); });
}

// Up to size bytes from the file's offset to standard output, moved in the
// kernel: the count, 0 at the file's end, or -1 with errno set where the
// kernel will not or could not.
long long send_some(int from, std::size_t size) {
    return retried(standard_output, Direction::out,
                   [&] { return os_send(standard_output, from, size); });
}

// How prova.txt differs from what the program's own last write left there.
enum class Change { none, cut, other };

// Where a write of the program's went in the file.
enum class Landed { at_end, at_offset };

// The file is not locked, so anyone may write to it while the program runs;
// what they did is reported, never passed off as this run's. The reference is
// the size that the program's own writes into the file leave, through any
// descriptor (the recording's, standard output's, standard error's), counted
// from what they wrote, never taken from the file, so that another's write
// that lands beside one of the program's shows; and the time the file tells
// after each of them. Only the regular file this run created or emptied is
// watched.
class Watch {
  public:
    // The file the name led to, before anything is reported: a report into it
    // goes at its end from then on.
    void identify(const FileStatus &status) { reference_.identity = status.identity; }
    // Watches the file open at fd, which this run has just created or
    // emptied: it holds nothing of the run's yet, whatever it holds by now.
    Failure start(int fd) {
        if (os_fstat(fd, &reference_) != 0) {
            return os_failure();
        }
        reference_.size = 0;
        watching_ = true;
        return {};
    }
    // Nothing more of this run goes into the file, which is no longer looked
    // at; it is still told apart from other files.
    void stop() { watching_ = false; }
    // Whether status is that of the file this run opened as prova.txt.
    bool is_the_file(const FileStatus &status) const {
        return status.kind == FileKind::regular &&
               compare(status.identity, reference_.identity) == Sameness::same;
    }
    // How the file, seen through fd, differs from the reference. A look that
    // fails, now or after a write, counts as a change and sets *failed.
    Change check(int fd, Failure *failed) const {
        if (!watching_) {
            return Change::none;
        }
        FileStatus now;
        if (lost_.happened() || os_fstat(fd, &now) != 0) {
            *failed = lost_.happened() ? lost_ : os_failure();
            return Change::other;
        }
        if (now.size < reference_.size) {
            return Change::cut;
        }
        return now.size == reference_.size && now.modified == reference_.modified ? Change::none
                                                                                  : Change::other;
    }
    // After the program's own write of stored bytes (as the file holds them)
    // through fd: the size they leave, and the time the file now tells. Where
    // that cannot be seen, the next check says why.
    void note(int fd, long long stored, Landed landed) {
        if (!watching_ || lost_.happened()) {
            return;
        }
        FileStatus now;
        const long long offset = landed == Landed::at_offset ? os_offset(fd) : 0;
        if (offset < 0 || os_fstat(fd, &now) != 0) {
            lost_ = os_failure();
            return;
        }
        reference_.size =
            landed == Landed::at_end ? reference_.size + stored : std::max(reference_.size, offset);
        reference_.modified = now.modified;
    }

  private:
    bool watching_ = false;
    FileStatus reference_; // identity.known is false until a file is opened
    Failure lost_;         // why the reference could not be taken anew
};

// One for the run: a report, wherever it comes from, may go into the file.
Watch watch;

// One line on standard error, composed in place and written in one call, so
// that it stays one line among other output and needs no memory it may not get.
// Standard error that is prova.txt gets it at the file's end, never over a
// byte recorded, and without moving an offset standard output may share.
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
    const PipeSignalHeld pipe_signal_held;
    FileStatus error_output;
    const bool into_the_file =
        os_fstat(standard_error, &error_output) == 0 && watch.is_the_file(error_output);
    const Failure failed =
        write_all(standard_error, message, length, into_the_file ? At::end : At::offset);
    if (!into_the_file) {
        return;
    }
    // What part of the line went in is not known: the run fails anyway.
    if (failed.happened()) {
        watch.stop();
        return;
    }
    watch.note(standard_error, os_stored_size(message, length), Landed::at_end);
}

// How the capture went.
struct Outcome {
    // The bytes of this run in the file, as the program wrote them, when it
    // holds every byte read and nothing else of this run.
    std::optional<long long> recorded;
    bool input_failed = false; // standard input could not be read to its end

    bool succeeded() const { return recorded.has_value() && !input_failed; }
};

// The way back to what was recorded: the very file written, open for reading,
// or why a regular file has none. Neither, where the file is not one to read
// back (a FIFO, a device).
struct ReadBack {
    Descriptor reader;
    Failure failure;

    bool wanted() const { return reader.is_open() || failure.happened(); }
};

struct Recording {
    Outcome outcome;
    ReadBack read_back;
};

// Opens the data file for appending. A file made here is read back through
// the same open file, whatever the umask leaves readable, and needs neither a
// check nor emptying. What was there already is checked against standard
// input before it is emptied: a file or FIFO that is also the input would be
// destroyed, or fed its own bytes for ever. A regular file is also opened for
// reading, checked to be the same file, so that the replay reads what was
// written whatever the name leads to by then. Only a regular file is emptied,
// and only if it holds something. Where the system tells no identity, the
// file is taken to be another than the input, and the reader to be the file
// written.
Failure open_data_file(Descriptor &writer, ReadBack &read_back) {
    Descriptor created{os_open(data_file, Access::create)};
    if (created.is_open()) {
        // The writer's own close then tells what the file system did with it.
        // With no room for a copy, the recording still goes in, and only
        // reading it back fails.
        Descriptor copy{os_duplicate(created.get())};
        if (copy.is_open()) {
            writer = std::move(copy);
            read_back.reader = std::move(created);
        } else {
            read_back.failure = os_failure();
            writer = std::move(created);
        }
        return watch.start(writer.get());
    }
    if (errno != EEXIST) {
        return os_failure();
    }
    writer = Descriptor{os_open(data_file, Access::append)};
    if (!writer.is_open()) {
        return os_failure();
    }
    FileStatus written;
    if (os_fstat(writer.get(), &written) != 0) {
        return os_failure();
    }
    watch.identify(written);
    FileStatus input;
    if ((written.kind == FileKind::regular || written.kind == FileKind::fifo) &&
        os_fstat(standard_input, &input) == 0 &&
        compare(input.identity, written.identity) == Sameness::same) {
        return own_failure("input file is output file");
    }
    if (written.kind != FileKind::regular) {
        return {};
    }
    read_back.reader = Descriptor{os_reopen_to_read(writer.get())};
    if (!read_back.reader.is_open() && errno == ENOSYS) {
        read_back.reader = Descriptor{os_open(data_file, Access::read)};
    }
    FileStatus read;
    if (!read_back.reader.is_open()) {
        read_back.failure = os_failure();
    } else if (os_fstat(read_back.reader.get(), &read) != 0) {
        read_back.failure = os_failure();
        read_back.reader.close();
    } else if (compare(read.identity, written.identity) == Sameness::different) {
        read_back.failure = own_failure("replaced while being opened");
        read_back.reader.close();
    }
    if (written.size > 0 && os_truncate(writer.get()) != 0) {
        return os_failure();
    }
    return watch.start(writer.get());
}

// Capture: the bytes of each read are in the file before standard input is
// read again, so a line is stored when Enter is pressed, and nothing is held in
// memory however long a line is. Input is read to its end even when the file
// has failed, so that the writer is never cut off.
Recording capture() {
    const PipeSignalHeld pipe_signal_held;
    os_enlarge_pipe(standard_input);
    Recording recording;
    Descriptor writer;
    const Failure opening = open_data_file(writer, recording.read_back);
    bool recording_ok = !opening.happened();
    if (!recording_ok) {
        report(data_file, opening);
        writer.close(); // a FIFO that is also the input must see its end
        recording.read_back = ReadBack{};
    }
    long long recorded = 0;
    // The first failed write is the last: nothing more goes to the file, and
    // nothing already there is written again. A file that someone else has
    // changed no longer holds this run's bytes alone: it fails as a write
    // would, before the next write, or once the last is done.
    auto fail = [&](Failure failed) {
        report(data_file, failed);
        recording_ok = false;
        watch.stop();
    };
    auto unchanged = [&] {
        Failure failed;
        if (recording_ok && watch.check(writer.get(), &failed) != Change::none) {
            fail(failed.happened() ? failed : own_failure("changed while being recorded"));
        }
        return recording_ok;
    };
    auto record = [&](const char *data, std::size_t size) {
        if (!unchanged()) {
            return;
        }
        const Failure failed = write_all(writer.get(), data, size);
        watch.note(writer.get(), os_stored_size(data, size), Landed::at_end);
        if (failed.happened()) {
            fail(failed);
            return;
        }
        recorded += static_cast<long long>(size);
    };

    Failure reading;
    char last = '\n';
    for (;;) {
        const long long got = read_some(standard_input, buffer, buffer_size);
        if (got <= 0) {
            if (got < 0) {
                reading = os_failure();
            }
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        last = buffer[size - 1];
        record(buffer, size);
    }
    // A last line without a line end is still a line that was typed. It goes
    // in before any report, which may go to the same file.
    if (last != '\n') {
        record("\n", 1);
    }
    if (reading.happened()) {
        report("standard input", reading);
        recording.outcome.input_failed = true;
    }
    unchanged();
    if (const Failure closing = writer.close(); closing.happened() && recording_ok) {
        fail(closing);
    }
    // A system may set the file's time when a writer closes it (Windows
    // promises it only then): the close is the program's own.
    if (recording_ok && recording.read_back.reader.is_open()) {
        watch.note(recording.read_back.reader.get(), 0, Landed::at_end);
    }
    if (recording_ok) {
        recording.outcome.recorded = recorded;
    }
    return recording;
}

// Replay: exactly the bytes this run recorded, from the file it wrote, so that
// neither a file that grows by the replay's own writes (standard output
// appended to it, say) nor one put in its place can change what is shown; a
// file that someone else cuts short or changes is reported, and the piece in
// which that is seen is not shown. Anything but a regular file was only
// written to: reading a FIFO or a device back would take its reader's bytes,
// or bytes nobody typed. True unless something failed here.
bool replay(const Outcome &outcome, ReadBack read_back) {
    if (!outcome.recorded || *outcome.recorded == 0 || !read_back.wanted()) {
        return true;
    }
    const Descriptor reader = std::move(read_back.reader);
    if (!reader.is_open()) {
        report(data_file, read_back.failure);
        return false;
    }
    // The capture's appends left a file made here at its end.
    if (os_rewind(reader.get()) != 0) {
        report(data_file, os_failure());
        return false;
    }
    os_enlarge_pipe(standard_output);
    // An output the system tells nothing of is taken for neither.
    FileStatus output;
    if (os_fstat(standard_output, &output) != 0) {
        output = FileStatus{};
    }
    // Standard output that is the file itself changes it with every piece:
    // those are the program's own writes. Left past the file's start (cmd's
    // >>, a descriptor opened for reading and writing and moved), it goes on
    // after the recording, as it would on a file opened for appending.
    const bool into_the_file = watch.is_the_file(output);
    if (into_the_file && os_follow_to_end(standard_output) != 0) {
        report("standard output", os_failure());
        return false;
    }
    const Landed landing = os_appends(standard_output) ? Landed::at_end : Landed::at_offset;
    auto shown = [&](long long stored) {
        if (into_the_file) {
            watch.note(standard_output, stored, landing);
        }
    };
    Failure failed;
    Change change = Change::none;
    auto unchanged = [&] {
        change = watch.check(reader.get(), &failed);
        return change == Change::none;
    };
    long long left = *outcome.recorded;
    // Moved in the kernel where it takes it. What it refuses (a pipe, standard
    // output appended to, where there is no such call) or fails in goes by
    // read and write from where it stopped; they also tell whose failure it
    // was. The kernel shows a piece before the program can look at it, so the
    // look comes after each piece; into the file itself, before each piece
    // and once after the last.
    while (left > 0 && (!into_the_file || unchanged())) {
        const long long sent =
            send_some(reader.get(), static_cast<std::size_t>(std::min<long long>(left, send_size)));
        if (sent < 0) {
            break;
        }
        shown(sent); // the kernel copies bytes as they are
        if (sent == 0) {
            change = Change::cut;
            break;
        }
        left -= sent;
        if (!into_the_file && !unchanged()) {
            break;
        }
    }
    // Each piece read is looked at before it is shown.
    while (left > 0 && change == Change::none) {
        const auto wanted = static_cast<std::size_t>(std::min<long long>(left, buffer_size));
        const long long got = read_some(reader.get(), buffer, wanted);
        if (got < 0) {
            report(data_file, os_failure());
            return false;
        }
        if (got == 0) {
            change = Change::cut;
            break;
        }
        if (!unchanged()) {
            break;
        }
        const Failure writing = write_all(standard_output, buffer, static_cast<std::size_t>(got));
        shown(os_stored_size(buffer, static_cast<std::size_t>(got)));
        if (writing.happened()) {
            report("standard output", writing);
            return false;
        }
        left -= got;
    }
    // The last piece into the file itself is looked at after it too.
    if (change == Change::none && into_the_file) {
        unchanged();
    }
    if (change != Change::none) {
        report(data_file, failed.happened()       ? failed
                          : change == Change::cut ? own_failure("cut short while being replayed")
                                                  : own_failure("changed while being replayed"));
        return false;
    }
    return true;
}

// Closing pause: one read of the whole buffer takes the whole line typed at a
// terminal, so none of it is left for whoever reads the terminal next. Input
// that ended for the rest of the run gives its end at once, and is not waited
// for.
void closing_pause() { read_some(standard_input, buffer, buffer_size); }

} // namespace

int main() {
    // A file-size limit is then a failed write, reported like any other.
    os_ignore_file_size_signal();
    Recording recording = capture();
    const bool replayed = replay(recording.outcome, std::move(recording.read_back));
    closing_pause();
    return recording.outcome.succeeded() && replayed ? EXIT_SUCCESS : EXIT_FAILURE;
}
