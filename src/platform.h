// What the program asks of the operating system, declared once. Each call is
// implemented in posix.cpp, which opens a name through the walk of
// posix_walk.cpp, and posix_words.cpp, which gives the user's language; or in
// windows.cpp. The build takes one platform's files.
// Unless a contract says otherwise, a call that fails returns -1 with errno
// set (on Windows from the one table of system codes, errno_of, with the
// system's own code kept for os_failure). No call raises a signal, but on
// POSIX a write to a pipe that nobody reads raises SIGPIPE outside
// os_hold_pipe_signal, and one past a file-size limit SIGXFSZ until
// os_ignore_file_size_signal; Windows has neither signal.
#pragma once

#include <cstddef>

constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

// The most bytes the program hands to one read or write: its one buffer. A
// platform that translates them sizes its own buffer from this.
constexpr std::size_t io_buffer_size = std::size_t{128} * 1024;
// The most bytes a reason of os_reason's takes, its terminating NUL aside.
constexpr std::size_t longest_reason = 1536;

enum class Direction { in, out };

// Why something failed: the errno of the call that failed, with the operating
// system's own error code where the platform gives one apart, or a phrase of
// the program's own where the system has no message for it.
struct Failure {
    int errno_value = 0;
    unsigned long system_code = 0;
    const char *phrase = nullptr;

    bool happened() const { return errno_value != 0 || system_code != 0 || phrase != nullptr; }
};

// Words of the program's own, as it says them in English; os_words gives them
// in the user's language. The template of translations is made from the
// sources by the marker own(), which is all that ever makes them.
struct OwnWords {
    const char *english;
};

constexpr OwnWords own(const char *english) { return OwnWords{english}; }

inline Failure own_failure(OwnWords reason) { return Failure{0, 0, reason.english}; }

// Who a file is: device and inode, or volume serial number and file ID. The
// system may not tell (known false), or tell the file but not its volume.
struct FileIdentity {
    static constexpr std::size_t id_size = 16;
    bool known = false;
    bool volume_known = false;
    unsigned long long volume = 0;
    unsigned char id[id_size]{};
};

enum class Sameness { same, different, unknown };

// Two identities name one file when their IDs agree on a volume both tell or
// one of them does not; where either is not known, nobody can say.
inline Sameness compare(const FileIdentity &a, const FileIdentity &b) {
    if (!a.known || !b.known) {
        return Sameness::unknown;
    }
    for (std::size_t i = 0; i < FileIdentity::id_size; ++i) {
        if (a.id[i] != b.id[i]) {
            return Sameness::different;
        }
    }
    const bool volumes_agree = !a.volume_known || !b.volume_known || a.volume == b.volume;
    return volumes_agree ? Sameness::same : Sameness::different;
}

enum class FileKind { regular, fifo, device, other };

struct FileStatus {
    FileKind kind = FileKind::other; // device: a character device
    FileIdentity identity;
    long long size = 0; // bytes, for a regular file
    // When the file's bytes last changed: in nanoseconds on POSIX (whole
    // seconds of them where the system keeps no finer time), in 100 ns units
    // on Windows. Only ever compared with another reading of the same file.
    long long modified = 0;
};

// The failure of the call that just failed; call it before any other call.
// Windows: errno with the system's code, 0 where the failure had none (a
// no-wait pipe with no room, a descriptor the runtime does not know).
Failure os_failure();
// The words for a failure, at most longest_reason bytes: the program's own
// phrase in the user's language (as os_words gives it), the system's message
// for its code, or the C library's for errno, valid until the next call. POSIX: the C library's
// words in the user's locale, loaded at the first reason (it may allocate; where it cannot, the C
// locale's), cut before the first character that would pass longest_reason. Windows: the system's
// text for its code in the user's language, in UTF-8 for a console, which os_write shows as the
// console's own characters, otherwise in the console's output code page, or the ANSI one with no
// console.
const char *os_reason(const Failure &failure);
// The program's own words in the language and characters of os_reason's
// words, or as they are in English where there is no translation or it
// cannot be loaded; valid until the next os_words, whatever os_reason does
// meanwhile. Translations are looked up at the first call, never before: a
// run that reports nothing loads none. POSIX: the C library's message catalog
// named after the program, in the locale's messages and characters as
// os_reason loads them. Windows: the program's string table in the user's
// display language, in os_reason's code page.
const char *os_words(OwnWords words);

// Each open below gives a descriptor that is never 0, 1 or 2 (Windows: the C
// runtime marks 0 to 2 open from its start, even for a stream with no handle,
// and hands out the lowest free number above them), that is not inherited by
// other programs (no case can see it: the program starts none), and that
// blocks; or -1.
//
// Makes path a new regular file, for reading and appending (mode 0666 less
// the umask, readable through this descriptor whatever the mode); EEXIST
// where anything has the name, a symlink included.
int os_create(const char *path);
// Opens what path leads to for appending, or makes a new file where it leads
// to nothing; never empties it, and never waits for a FIFO's other side
// (ENXIO for a FIFO with no reader). POSIX: symlinks are followed one
// component at a time, as the kernel follows them (ELOOP past 40), and each
// object on the way is judged in the directory that holds it: in one that
// anyone may write to and that is sticky, a symlink, regular file or FIFO
// owned by neither the user nor that directory's owner, or a regular file
// with more than one link, is refused with EACCES before anything is opened
// for writing. A change there between that look and the open is judged
// afresh, EACCES after three in a row: whatever takes a name that held
// nothing (the file is made only new), and a symlink that takes any name, is
// looked at before it is opened; any other object that takes the name's
// place, or the object looked at once it has a second link or another owner,
// is opened, found out and closed with nothing written, so that a FIFO's
// waiting reader sees a writer come and go. A link of /proc's, whose text
// names no path, is left to the kernel to follow, and what it leads to is not
// judged; on the generic path such a link is followed by its text, and a walk
// fails with ENAMETOOLONG where its directory's name from the current one
// would pass the longest path. Windows has no such directories, and keeps no
// such rule.
int os_open_to_append(const char *path);
// Another descriptor for the same open file, with the same promises as the
// opens'; its close reports what a close of the file would. Windows: the copy
// appends where the original does.
int os_duplicate(int fd);
// Opens for reading the very file that writer is open on, whatever path leads
// to by now; the caller compares what it got with the writer's file. Linux:
// through /proc's link to writer (/proc/self/fd/N, never path). Windows:
// ReOpenFile on writer's handle. Where the build has no /proc (the generic
// path) or it is not mounted, path is followed as os_open_to_append follows
// it, with no plant judged, and a regular file there is opened for reading
// and kept only if it is the object looked at (EACCES after three changes in
// a row); for anything else EACCES, or with O_PATH a descriptor that names it
// without opening it and cannot be read.
int os_open_read_back(int writer, const char *path);
// Moves the file offset back to the file's start: 0 or -1.
int os_rewind(int fd);
// Up to size bytes into data: the count, 0 at the end of input, or -1. May
// block. A read of the data file gives back the bytes the program wrote into
// it; POSIX reads standard input's bytes as they are. Windows: standard input
// is read in text mode (text_mode.h: CR LF as LF; a CR that ends a read held
// and given before the end or failure that follows; nothing after a Ctrl+Z),
// which needs a size of at least 2 (EINVAL below); its end is a file's end, a
// writer gone, or Ctrl+Z at the start of a console line, which ends it for
// now only; a message longer than size comes in several reads, an empty one
// is read past; and a pipe in no-wait mode, or with no writer yet, that has
// nothing gives -1 with EAGAIN, as a non-blocking descriptor does.
long long os_read(int fd, char *data, std::size_t size);
// Up to size bytes from data: the count or -1. May block. Windows: each LF
// goes out as CR LF, and the count is of data's bytes; a pipe in no-wait mode
// with no room, or a server's end that no reader has opened yet, takes nothing
// and gives -1 with EAGAIN, as a non-blocking descriptor does (once some of a
// call's text is in, the rest is waited for); standard error on a console is
// written as the console's own characters. A write to a pipe that nobody reads
// fails with EPIPE (outside os_hold_pipe_signal, POSIX raises SIGPIPE first).
long long os_write(int fd, const char *data, std::size_t size);
// How many bytes size bytes of data take in a file that os_write or
// os_write_at_end writes them to: as many on POSIX; on Windows each LF takes
// two.
long long os_stored_size(const char *data, std::size_t size);
// Whether every write through fd goes to the end of the file: O_APPEND on
// POSIX; on Windows only a disk file that os_create or os_open_to_append
// opened, or a copy of one (a handle given to the program never counts).
bool os_appends(int fd);
// Where fd's next write goes in the file it is open on, unless it appends:
// the offset, or -1. Windows: the handle's own position, which the program's
// writes move, not the runtime's.
long long os_offset(int fd);
// As os_write, but at the end of the regular file that fd is open on,
// whatever its offset, and without moving that offset, which another
// descriptor may share (standard output and error made one open file). On
// Windows the write moves it, and it is put back at once.
long long os_write_at_end(int fd, const char *data, std::size_t size);
// For a descriptor that someone else made non-blocking: waits until it is
// ready in that direction, or in error, so that the next call tells; false if
// it cannot be waited on. Windows: nothing waits on a no-wait pipe or for a
// pipe's other end, so it sleeps 10 ms and returns true.
bool os_wait(int fd, Direction direction);
// 0 or -1; the descriptor is gone either way.
int os_close(int fd);
// 0 or -1; identity.known is false where the system tells no identity.
int os_fstat(int fd, FileStatus *status);
// What path leads to now, followed as the kernel follows it, told without
// opening it for reading or writing (on Windows, through a handle that may
// read only its attributes and shares reading, writing and deleting, which
// opens even where an open for writing fails for sharing): 0 or -1, with
// os_fstat's status.
int os_stat(const char *path, FileStatus *status);
// Fills data with size bytes from the system's random source, never waiting
// for it to be seeded: 0, or -1 where the system gives none. Linux: getrandom,
// then /dev/urandom; the generic path: /dev/urandom; Windows: rand_s (on
// failure, its errno and no system code).
int os_random(unsigned char *data, std::size_t size);
// Empties the file: 0 or -1.
int os_truncate(int fd);
// For standard output that is the data file itself: if the position it was
// given is past the file's start, moves it to the file's end, so that the
// replay follows the recording rather than writing over it or past its end,
// leaving a hole (cmd's >>, which opens for writing, not appending; a
// descriptor opened for reading and writing and moved). A position at the
// start is left there. 0 or -1.
int os_follow_to_end(int fd);
// Asks for a pipe of 1 MiB, if fd is a pipe smaller than that; never shrinks
// one, and a refusal leaves it as it was. Where the system has no such
// request (the generic POSIX path, Windows), it does nothing.
void os_enlarge_pipe(int fd);
// From now on, a write past a file-size limit fails with EFBIG instead of
// ending the process (POSIX's SIGXFSZ; Windows has no such signal, and this
// does nothing there).
void os_ignore_file_size_signal();
// Between these two, a write to a pipe that nobody reads fails with EPIPE
// instead of ending the process by SIGPIPE. The pairs nest; after the
// outermost one the process handles the signal as it did before. Windows has
// no such signal: such a write always fails with EPIPE, and these do nothing.
void os_hold_pipe_signal();
void os_release_pipe_signal();
