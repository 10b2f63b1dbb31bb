// line-recorder: records the lines read from standard input in prova.txt,
// plays the file back on standard output, then waits for one more key press.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "digest.h"
#include "platform.h"

namespace {

constexpr const char *data_file = "prova.txt";
constexpr const char *program_name = "line-recorder";
// A page on the systems the program runs on: whole pages copy fastest.
constexpr std::size_t buffer_alignment = 4096;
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
alignas(buffer_alignment) char buffer[io_buffer_size];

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

// Where a write goes: at the descriptor's offset (the end, for one that
// appends), or at the end of the file it is open on, leaving the offset alone.
enum class Place { as_the_descriptor_says, at_the_end };

// Hands over all of data, across short writes, interrupts and a non-blocking
// descriptor; nothing, or why the call that failed did.
Failure write_all(int fd, const char *data, std::size_t size,
                  Place place = Place::as_the_descriptor_says) {
    while (size > 0) {
        const long long written = retried(fd, Direction::out, [&] {
            return place == Place::at_the_end ? os_write_at_end(fd, data, size)
                                              : os_write(fd, data, size);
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

// The run's secret, which keys the digests of what was recorded and of what
// is shown. It never leaves the process.
Digest::Key key;

void draw_key() {
    unsigned char random[Digest::key_bytes];
    if (os_random(random, sizeof random) == 0) {
        Digest::make_key(random, &key);
    } else {
        Digest::make_fixed_key(&key);
    }
}

// How prova.txt differs from what the program's own writes left there.
enum class Change { none, cut, other };

enum class Phase { recording, replay };

// The file is not locked, so anyone may write to it while the program runs;
// what they did is reported, never passed off as this run's. The reference is
// the size that the program's own writes into the file leave, through any
// descriptor (the recording's, standard output's, standard error's), counted
// from what they wrote, never taken from the file, so that another's write
// that lands beside one of the program's shows; and the time the file tells
// after each of them. Every such write goes through write(), which looks
// first, so that nothing is taken as the program's own without a look. A
// change, once seen, stays seen. What a look cannot see (a change between a
// look and a write, or one that keeps the size and the time) the digests
// catch. Only the regular file this run created or emptied is watched.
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

    // Whether fd is open on the file this run opened as prova.txt; before
    // that is opened, whether it is open on what the name leads to now.
    bool leads_to_the_file(int fd) const {
        FileStatus status;
        FileStatus named;
        if (os_fstat(fd, &status) != 0 || status.kind != FileKind::regular) {
            return false;
        }
        if (reference_.identity.known) {
            return compare(status.identity, reference_.identity) == Sameness::same;
        }
        return os_stat(data_file, &named) == 0 &&
               compare(status.identity, named.identity) == Sameness::same;
    }

    // How the file, seen through fd, differs from the reference: the change
    // seen before, if one was.
    Change look(int fd) {
        FileStatus now;
        if (!watching_ || seen_ != Change::none || !glance(fd, &now)) {
            return changed();
        }
        if (now.size < reference_.size) {
            seen_ = Change::cut;
        } else if (now.size != reference_.size || now.modified != reference_.modified) {
            seen_ = Change::other;
        }
        return seen_;
    }
    Change changed() const { return watching_ ? seen_ : Change::none; }
    // Why the file is no longer this run's alone, in the phase it was seen in.
    Failure why(Phase phase) const {
        if (lost_.happened()) {
            return lost_;
        }
        if (phase == Phase::recording) {
            return own_failure(own("changed while being recorded"));
        }
        return own_failure(seen_ == Change::cut ? own("cut short while being replayed")
                                                : own("changed while being replayed"));
    }

    // The program's one way into the file: looks, writes at place, counts
    // the size that the write leaves, and takes the file's time anew. Where
    // the look finds a change, only a report is written (changed() tells);
    // nothing, or why the write failed, after which the file is no longer
    // watched, since what part of it went in is not known.
    Failure write(int fd, const char *data, std::size_t size, Place place) {
        if (!watching_) {
            return write_all(fd, data, size, place);
        }
        if (look(fd) != Change::none) {
            return place == Place::at_the_end ? write_all(fd, data, size, place) : Failure{};
        }
        const bool at_end = place == Place::at_the_end || os_appends(fd);
        const Failure failed = write_all(fd, data, size, place);
        if (failed.happened()) {
            stop();
            return failed;
        }
        // Elsewhere, the offset the write left: the one before it and what
        // went in, or the file's end for a descriptor that appends without
        // telling (a handle that Wine was given by a shell's >>).
        const long long offset = at_end ? 0 : os_offset(fd);
        if (offset < 0) {
            lose(os_failure());
            return {};
        }
        reference_.size = at_end ? reference_.size + os_stored_size(data, size)
                                 : std::max(reference_.size, offset);
        FileStatus now;
        if (glance(fd, &now)) {
            reference_.modified = now.modified;
        }
        return {};
    }

    // After the writer's close, which may set the file's time (Windows
    // promises it only then): the time is the program's own once a look
    // through fd finds the size that the last write left. A change that keeps
    // the size is the digests' to catch.
    Change settle(int fd) {
        FileStatus now;
        if (!watching_ || seen_ != Change::none || !glance(fd, &now)) {
            return changed();
        }
        if (now.size != reference_.size) {
            seen_ = now.size < reference_.size ? Change::cut : Change::other;
        } else {
            reference_.modified = now.modified;
        }
        return seen_;
    }

  private:
    void lose(Failure failure) {
        lost_ = failure;
        seen_ = Change::other;
    }
    // The file's status now, through fd; where it cannot be had, the file
    // counts as changed, for the failure's reason.
    bool glance(int fd, FileStatus *now) {
        if (os_fstat(fd, now) != 0) {
            lose(os_failure());
            return false;
        }
        return true;
    }

    bool watching_ = false;
    FileStatus reference_; // identity.known is false until a file is opened
    Change seen_ = Change::none;
    Failure lost_; // why a look failed
};

// One for the run: a report, wherever it comes from, may go into the file.
Watch watch;

// What a report is of: the data file by its name, which is never translated,
// or a stream by a label of the program's own.
struct Subject {
    const char *file;
    OwnWords label;

    const char *named() const { return file != nullptr ? file : os_words(label); }
};

constexpr Subject the_data_file{data_file, {nullptr}};
constexpr Subject standard_input_stream{nullptr, own("standard input")};
constexpr Subject standard_output_stream{nullptr, own("standard output")};

// One line on standard error, composed in place and written in one call, so
// that it stays one line among other output and needs no memory it may not get.
// Standard error that is prova.txt gets it at the file's end, never over a
// byte recorded, and without moving an offset standard output may share.
void report(Subject what, Failure failure) {
    const char *const parts[] = {program_name, ": ", what.named(), ": ", os_reason(failure)};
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
    // A report that cannot be written has nowhere to be reported.
    if (watch.leads_to_the_file(standard_error)) {
        watch.write(standard_error, message, length, Place::at_the_end);
    } else {
        write_all(standard_error, message, length);
    }
}

// How the capture went.
struct Outcome {
    // The digest of this run's bytes in the file, as the program wrote them,
    // when it holds every byte read and nothing else of this run.
    std::optional<Digest> recorded;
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

// Opens for reading the very file that writer is open on (written), checked
// to be that file, since the system may have gone by the name. Where it
// cannot, read_back says why.
void open_read_back(const Descriptor &writer, const FileStatus &written, ReadBack &read_back) {
    read_back.reader = Descriptor{os_open_read_back(writer.get(), data_file)};
    FileStatus read;
    if (!read_back.reader.is_open()) {
        read_back.failure = os_failure();
    } else if (os_fstat(read_back.reader.get(), &read) != 0) {
        read_back.failure = os_failure();
        read_back.reader.close();
    } else if (compare(read.identity, written.identity) == Sameness::different) {
        read_back.failure = own_failure(own("replaced while being opened"));
        read_back.reader.close();
    }
}

// Opens what the name holds already for appending. It is checked against
// standard input before it is emptied: a file or FIFO that is also the input
// would be destroyed, or fed its own bytes for ever. A regular file is also
// opened for reading, so that the replay reads what was written whatever the
// name leads to by then. Only a regular file is emptied, and only if it holds
// something. Where the system tells no identity, the file is taken to be
// another than the input, and the reader to be the file written.
Failure open_existing(Descriptor &writer, ReadBack &read_back) {
    writer = Descriptor{os_open_to_append(data_file)};
    FileStatus written;
    if (!writer.is_open() || os_fstat(writer.get(), &written) != 0) {
        return os_failure();
    }
    watch.identify(written);
    FileStatus input;
    if ((written.kind == FileKind::regular || written.kind == FileKind::fifo) &&
        os_fstat(standard_input, &input) == 0 &&
        compare(input.identity, written.identity) == Sameness::same) {
        return own_failure(own("input file is output file"));
    }
    if (written.kind != FileKind::regular) {
        return {};
    }
    open_read_back(writer, written, read_back);
    if (written.size > 0 && os_truncate(writer.get()) != 0) {
        return os_failure();
    }
    return watch.start(writer.get());
}

// Opens the data file for appending, and the way to read it back. A file
// made here is read back through the same open file, whatever the umask
// leaves readable, and needs neither a check nor emptying.
Failure open_data_file(Descriptor &writer, ReadBack &read_back) {
    Descriptor created{os_create(data_file)};
    if (!created.is_open()) {
        return errno == EEXIST ? open_existing(writer, read_back) : os_failure();
    }
    // The writer's own close then tells what the file system did with it.
    // With no room for a copy, the recording still goes in, and only reading
    // it back fails.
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

// The recording's way into the file, and its digest. The first failure is
// the last: nothing more goes to the file, and nothing already there is
// written again. A file that someone else has changed no longer holds this
// run's bytes alone: it fails as a write would, before the next write, or
// once the last is done.
class Recorder {
  public:
    // Opens the file; a failure is reported at once, and nothing is recorded.
    explicit Recorder(ReadBack &read_back) {
        const Failure opening = open_data_file(writer_, read_back);
        if (opening.happened()) {
            report(the_data_file, opening);
            writer_.close(); // a FIFO that is also the input must see its end
            read_back = ReadBack{};
            ok_ = false;
        }
    }

    void record(const char *data, std::size_t size) {
        if (!ok_) {
            return;
        }
        const Failure failed =
            watch.write(writer_.get(), data, size, Place::as_the_descriptor_says);
        if (watch.changed() != Change::none) {
            fail(watch.why(Phase::recording));
        } else if (failed.happened()) {
            fail(failed);
        } else {
            digest_.fold(data, size);
        }
    }

    // After the last record: a last look, the writer's close, and the look
    // through the reader after it. The digest, if the file holds the whole
    // recording.
    std::optional<Digest> finish(const ReadBack &read_back) {
        if (ok_ && watch.look(writer_.get()) != Change::none) {
            fail(watch.why(Phase::recording));
        }
        if (const Failure closing = writer_.close(); closing.happened() && ok_) {
            fail(closing);
        }
        if (ok_ && read_back.reader.is_open() &&
            watch.settle(read_back.reader.get()) != Change::none) {
            fail(watch.why(Phase::recording));
        }
        return ok_ ? std::optional<Digest>{digest_} : std::nullopt;
    }

  private:
    void fail(Failure failure) {
        report(the_data_file, failure);
        ok_ = false;
        watch.stop();
    }

    Descriptor writer_;
    Digest digest_{key};
    bool ok_ = true;
};

// Capture: the bytes of each read are in the file before standard input is
// read again, so a line is stored when Enter is pressed, and nothing is held in
// memory however long a line is. Input is read to its end even when the file
// has failed, so that the writer is never cut off.
Recording capture() {
    const PipeSignalHeld pipe_signal_held;
    os_enlarge_pipe(standard_input);
    draw_key();
    Recording recording;
    Recorder recorder{recording.read_back};
    Failure reading;
    char last = '\n';
    for (;;) {
        const long long got = read_some(standard_input, buffer, io_buffer_size);
        if (got <= 0) {
            if (got < 0) {
                reading = os_failure();
            }
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        last = buffer[size - 1];
        recorder.record(buffer, size);
    }
    // A last line without a line end is still a line that was typed. It goes
    // in before any report, which may go to the same file.
    if (last != '\n') {
        recorder.record("\n", 1);
    }
    if (reading.happened()) {
        report(standard_input_stream, reading);
        recording.outcome.input_failed = true;
    }
    recording.outcome.recorded = recorder.finish(recording.read_back);
    return recording;
}

// Standard output, which may be the file itself: each piece shown into it is
// then one of the program's own writes. Left past the file's start (cmd's >>,
// a descriptor opened for reading and writing and moved), it goes on after
// the recording, as it would on a file opened for appending.
class Output {
  public:
    // Nothing, or why standard output cannot take the replay.
    Failure prepare() {
        into_the_file_ = watch.leads_to_the_file(standard_output);
        return into_the_file_ && os_follow_to_end(standard_output) != 0 ? os_failure() : Failure{};
    }
    // Shows a piece read through reader, unless the file changed: it is
    // looked at first, through standard output where that is the file.
    // Nothing, or why standard output failed; watch.changed() tells a change.
    Failure show(int reader, const char *data, std::size_t size) const {
        if (into_the_file_) {
            return watch.write(standard_output, data, size, Place::as_the_descriptor_says);
        }
        return watch.look(reader) == Change::none ? write_all(standard_output, data, size)
                                                  : Failure{};
    }
    // After the last piece: the file itself is looked at once more.
    void finish() const {
        if (into_the_file_) {
            watch.look(standard_output);
        }
    }

  private:
    bool into_the_file_ = false;
};

// A failure, and what it is of.
struct Fault {
    Subject what;
    Failure failure;
};

// The replay of recorded from reader, put back at the file's start, to
// output: each piece read is folded into a digest and looked at before it is
// shown, and the last piece is shown only if the digest and the length are
// the recording's.
Fault play_back(int reader, const Digest &recorded, Output &output) {
    // The capture's appends left a file made here at its end.
    if (os_rewind(reader) != 0) {
        return {the_data_file, os_failure()};
    }
    os_enlarge_pipe(standard_output);
    if (const Failure preparing = output.prepare(); preparing.happened()) {
        return {standard_output_stream, preparing};
    }
    Digest shown{key};
    while (shown.length() < recorded.length()) {
        const std::uint64_t left = recorded.length() - shown.length();
        const long long got =
            read_some(reader, buffer,
                      static_cast<std::size_t>(std::min<std::uint64_t>(left, io_buffer_size)));
        if (got <= 0) {
            return {the_data_file,
                    got < 0 ? os_failure() : own_failure(own("cut short while being replayed"))};
        }
        const auto size = static_cast<std::size_t>(got);
        shown.fold(buffer, size);
        if (shown.length() == recorded.length() && !shown.agrees_with(recorded)) {
            return {the_data_file, own_failure(own("changed while being replayed"))};
        }
        const Failure failed = output.show(reader, buffer, size);
        if (watch.changed() != Change::none) {
            return {the_data_file, watch.why(Phase::replay)};
        }
        if (failed.happened()) {
            return {standard_output_stream, failed};
        }
    }
    output.finish();
    return watch.changed() != Change::none ? Fault{the_data_file, watch.why(Phase::replay)}
                                           : Fault{};
}

// Replay: exactly the bytes this run recorded, from the file it wrote, so that
// neither a file that grows by the replay's own writes (standard output
// appended to it, say) nor one put in its place can change what is shown; a
// file that someone else cuts short or changes is reported, and the piece in
// which that is seen is not shown. Anything but a regular file was only
// written to: reading a FIFO or a device back would take its reader's bytes,
// or bytes nobody typed. True unless something failed here.
bool replay(const Outcome &outcome, ReadBack read_back) {
    if (!outcome.recorded || outcome.recorded->length() == 0 || !read_back.wanted()) {
        return true;
    }
    const Descriptor reader = std::move(read_back.reader);
    Output output;
    const Fault fault = reader.is_open() ? play_back(reader.get(), *outcome.recorded, output)
                                         : Fault{the_data_file, read_back.failure};
    if (fault.failure.happened()) {
        report(fault.what, fault.failure);
        return false;
    }
    return true;
}

// Closing pause: one read of the whole buffer takes the whole line typed at a
// terminal, so none of it is left for whoever reads the terminal next. Input
// that ended for the rest of the run gives its end at once, and is not waited
// for.
void closing_pause() { read_some(standard_input, buffer, io_buffer_size); }

} // namespace

int main() {
    // A file-size limit is then a failed write, reported like any other.
    os_ignore_file_size_signal();
    Recording recording = capture();
    const bool replayed = replay(recording.outcome, std::move(recording.read_back));
    closing_pause();
    return recording.outcome.succeeded() && replayed ? EXIT_SUCCESS : EXIT_FAILURE;
}
