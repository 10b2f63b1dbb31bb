// The program's calls on Windows.
//
// Files are opened by the C runtime, and prova.txt is read back through its
// text mode, which turns each CR LF into LF: a read of it gives back the very
// bytes the program wrote, since os_write wrote each LF as CR LF. The reader
// of an existing prova.txt is the writer's own file opened again
// (ReOpenFile), never what the name holds by then. Descriptors are never
// inherited, copies included. There are no shared directories to judge a
// plant in. Everything else goes below the runtime, on the descriptors'
// handles.
//
// Standard input is read with ReadFile and translated by os_read itself
// (TextInput), which keeps the held CR and the end that a Ctrl+Z makes: the
// runtime's text mode waits for the byte after a CR that ends a read, so a
// line typed at a console would not be stored until the next key, and its
// reads remember an empty read as the end for good, so that a console could
// never be read again after Ctrl+Z at the start of a line. A pipe is read as its
// writer wrote: a message longer than the buffer comes in several reads, an
// empty message is read past, and a pipe in no-wait mode, or with no writer
// yet, is tried again after a short sleep, since nothing waits on it.
//
// Every write goes through WriteFile, which keeps the system's own code for
// a failure where the runtime's write loses it (a disk that fills mid-write
// came out as "Invalid argument"). Each LF goes out as CR LF (TextOutput),
// as the runtime's text mode would write it. A pipe in no-wait mode is
// written in pieces that fit its buffer, and one with no room yet, or a
// server's end that no reader has opened yet, is tried again after the same
// short sleep as the input side's.
//
// A reason is the system's text for its code, fetched wide. On a console,
// standard error shows it with WriteConsoleW, so that every letter of the
// user's language is right whatever the console's code page; elsewhere it is
// in the console's output code page, or the ANSI one with no console.
//
// The program's own words are string tables in its resources, one per
// language, made from po/ (cmake/string-tables.cmake): an English one numbers
// the words, and a translation holds each under the same number. At a report,
// a word's number is found by its English text, then loaded in the user's
// display language, the thread's UI language that FormatMessage takes for the
// reasons; the system's loader falls back to the table of its primary
// language, and with none the words are English. They go out in the reasons'
// code page, where a letter that it lacks is WideCharToMultiByte's default
// character, as in a reason.
//
// A failure's errno comes from one table, errno_of, whether the program met
// the system's code itself or the runtime did: the code is kept beside it for
// the reason's words.
//
// Files are told apart by volume serial number and file ID, and a file's
// change is seen in its last-write time, in 100 ns units. What a name leads
// to is looked at through a handle that may read its attributes only, which
// no other handle's sharing refuses. The run's key comes from the system's
// generator, through the runtime's rand_s. There are no signals for a broken
// pipe or a file-size limit, and no enlarging of pipes; every byte of the
// replay passes through the program's own buffer.

// The runtime declares rand_s only when asked to, by a name of its own.
#define _CRT_RAND_S // NOLINT(bugprone-reserved-identifier)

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

#include "platform.h"
#include "text_mode.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// The most bytes one UTF-16 unit takes in UTF-8 or in any code page.
constexpr std::size_t bytes_per_unit = 3;
// Room for the system's message for a code, on one line, in UTF-16 units.
constexpr std::size_t reason_units = longest_reason / bytes_per_unit;
// Room for the text of one write: a full buffer of the program's, every byte
// an LF.
constexpr std::size_t translated_size = io_buffer_size * TextOutput::most_per_byte;
// Standard error's text on a console, in UTF-16 units, per call.
constexpr std::size_t console_units = 1024;
// How long a pipe that has nothing yet is left alone before the next try:
// short beside typing, long beside a read.
constexpr DWORD pipe_retry_ms = 10;
// The descriptors the runtime can have open at once.
constexpr std::size_t descriptor_count = 2048;
// The least a pipe's buffer holds.
constexpr std::size_t smallest_piece = 1;
// Both halves of the offset that makes WriteFile write at the file's end.
constexpr DWORD end_of_file_offset = 0xFFFFFFFF;
// The bits that mark a byte inside a UTF-8 character, not at its start.
constexpr unsigned char utf8_follower_mask = 0xC0;
constexpr unsigned char utf8_follower = 0x80;

// Which descriptors are open on a file for appending, whose every write goes
// to the end: the runtime keeps its own flag for that, but the program writes
// below it. A descriptor outside the runtime's range is never one.
class AppendingDescriptors {
  public:
    bool has(int fd) const { return covers(fd) && set_[static_cast<std::size_t>(fd)]; }
    void mark(int fd, bool appending) {
        if (covers(fd)) {
            set_[static_cast<std::size_t>(fd)] = appending;
        }
    }

  private:
    static bool covers(int fd) {
        return fd >= 0 && static_cast<std::size_t>(fd) < descriptor_count;
    }
    std::bitset<descriptor_count> set_;
};
AppendingDescriptors appending;

// Every write's text, translated; and standard error's on a console.
char translated[translated_size];
wchar_t console_text[console_units];

// The one call whose code means something else by what it was doing.
enum class Call { any, read_of_a_no_wait_pipe };

// The errno that every failure with a system code is reported with, the
// runtime's included. ERROR_NO_DATA is two things: a pipe in no-wait mode
// with nothing to read yet (EAGAIN, as a non-blocking descriptor has
// nothing), and, for any other call, a pipe being closed, whose reader has
// gone (EPIPE). A code not listed is EIO.
int errno_of(DWORD code, Call call = Call::any) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    case ERROR_SEEK_ON_DEVICE:
        return ESPIPE;
    case ERROR_NO_DATA:
        return call == Call::read_of_a_no_wait_pipe ? EAGAIN : EPIPE;
    case ERROR_BROKEN_PIPE: // a read takes it for the end of input first
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_PIPE_LISTENING: // no other end yet: nothing to read, no room to write
        return EAGAIN;
    default: // ERROR_WRITE_FAULT, ERROR_READ_FAULT, ERROR_CRC, ERROR_GEN_FAILURE, ...
        return EIO;
    }
}

// Fails with the system's code: -1, with errno from the table and the code
// kept for os_failure.
int fail_with_code(DWORD code, Call call = Call::any) {
    errno = errno_of(code, call);
    _doserrno = code;
    return -1;
}

// Fails where the system gave no code: -1, with this errno alone.
int fail_with_errno(int errno_value) {
    errno = errno_value;
    _doserrno = 0;
    return -1;
}

// A runtime call's result, with errno from the table where it failed with the
// system's code, in place of the runtime's own mapping. A failure of the
// runtime's own (a descriptor it does not know, none free) keeps its errno.
template <typename Result> Result from_runtime(Result result) {
    if (result < 0 && _doserrno != 0) {
        errno = errno_of(_doserrno);
    }
    return result;
}

HANDLE handle_of(int fd) {
    // The runtime hands a handle over as an integer.
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); // NOLINT(performance-no-int-to-ptr)
}

// What a handle of this type (FILE_TYPE_REMOTE, which Windows leaves unused,
// aside) is: the kind that the runtime's _fstat64 tells by the same type.
FileKind kind_of(DWORD type) {
    switch (type & ~FILE_TYPE_REMOTE) {
    case FILE_TYPE_DISK:
        return FileKind::regular;
    case FILE_TYPE_PIPE:
        return FileKind::fifo;
    case FILE_TYPE_CHAR:
        return FileKind::device;
    default:
        return FileKind::other;
    }
}

// The file's ID, its volume's serial number and its last-write time, where
// the system tells them. Under Wine, a handle inherited from a Unix process
// tells only its file ID, with a serial number of 0.
void fill_identity_and_time(HANDLE handle, FileStatus *status) {
    FileIdentity &identity = status->identity;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ID_INFO id{};
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandle(handle, &info) != 0) {
        const unsigned long long index =
            (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        std::memcpy(identity.id, &index, sizeof index);
        identity.volume = info.dwVolumeSerialNumber;
        status->modified = static_cast<long long>(
            (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime);
    } else if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
        static_assert(sizeof id.FileId.Identifier == FileIdentity::id_size, "a 128-bit file ID");
        std::memcpy(identity.id, id.FileId.Identifier, FileIdentity::id_size);
        identity.volume = id.VolumeSerialNumber;
        if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0) {
            status->modified = basic.LastWriteTime.QuadPart;
        }
    } else {
        return;
    }
    identity.known = true;
    identity.volume_known = identity.volume != 0;
}

// Only a file's bytes have a time of their own: a pipe's or a device's tells
// nothing that a later reading could be compared with.
void forget_time_unless_regular(FileStatus *status) {
    if (status->kind != FileKind::regular) {
        status->modified = 0;
    }
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// The pipe's mode for this handle (PIPE_NOWAIT, PIPE_READMODE_MESSAGE), or 0
// for anything that is not a pipe or does not tell.
DWORD pipe_state(HANDLE handle) {
    DWORD state = 0;
    return GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0) != 0
               ? state
               : 0;
}

// How a write to one handle is cut into pieces, and how much of the text one
// os_write may take.
struct Pieces {
    bool pipe = false;                  // takes nothing of a write only in no-wait mode
    bool buffer_told = true;            // each is the pipe's own buffer, or no pipe's
    std::size_t each = translated_size; // bytes of text that one WriteFile hands over
    std::size_t room = translated_size; // bytes of text that one os_write makes
};

// A pipe in no-wait mode takes a write only where its buffer has room for it:
// all of it or nothing (Wine; Windows for a message pipe), or as much as fits
// (Windows, a byte pipe). A write larger than the buffer would never go in
// whole, so each goes in pieces no larger than it. Where a pipe does not tell
// its buffer (a server's end opened for writing only tells neither that nor
// its mode), the pieces are this large: halved after a try that the pipe
// takes nothing of, doubled after one that it takes, so that they come to
// fit whatever the buffer, one byte included.
std::size_t piece_found_by_trying = translated_size;

Pieces pieces_for(HANDLE handle) {
    Pieces pieces;
    if (GetFileType(handle) != FILE_TYPE_PIPE) {
        return pieces;
    }
    pieces.pipe = true;
    DWORD state = 0;
    if (GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0) != 0 &&
        (state & PIPE_NOWAIT) == 0) {
        return pieces; // a write waits for room
    }
    // A server writes into its out buffer, a client into the server's in
    // buffer. One of 0 is made as needed, which tells no size.
    DWORD flags = 0;
    DWORD out = 0;
    DWORD in = 0;
    DWORD buffer = 0;
    if (GetNamedPipeInfo(handle, &flags, &out, &in, nullptr) != 0) {
        buffer = (flags & PIPE_SERVER_END) != 0 ? out : in;
    }
    pieces.buffer_told = buffer > 0;
    pieces.each =
        pieces.buffer_told ? std::min<std::size_t>(buffer, translated_size) : piece_found_by_trying;
    // A write's text holds a line end whole; a buffer of one byte takes its
    // CR and its LF in two pieces.
    pieces.room = std::max(pieces.each, TextOutput::most_per_byte);
    return pieces;
}

enum class Sent { all, nothing, failed };

// All of data to a file, pipe or device, in pieces of at most pieces.each
// bytes, at its position or, at_end, at the file's end: failed with the
// system's code for GetLastError, or nothing where a pipe in no-wait mode has
// no room yet. Once some of it is in (a byte pipe on Windows, or the first
// piece of several), the rest is waited for here as os_wait waits, so that
// the count os_write tells is of whole writes; it fits, once the reader has
// read, since no piece is larger than the buffer.
Sent write_pieces(HANDLE handle, const char *data, std::size_t size, bool at_end,
                  const Pieces &pieces) {
    bool started = false;
    while (size > 0) {
        OVERLAPPED file_end{};
        file_end.Offset = end_of_file_offset;
        file_end.OffsetHigh = end_of_file_offset;
        DWORD written = 0;
        if (WriteFile(handle, data, static_cast<DWORD>(std::min(size, pieces.each)), &written,
                      at_end ? &file_end : nullptr) == 0) {
            return Sent::failed;
        }
        if (written > 0) {
            started = true;
            data += written;
            size -= written;
        } else if (!pieces.pipe) {
            SetLastError(ERROR_WRITE_FAULT);
            return Sent::failed;
        } else if (!started) {
            return Sent::nothing; // only a pipe in no-wait mode takes nothing of a write
        } else {
            Sleep(pipe_retry_ms);
        }
    }
    return Sent::all;
}

// All of standard error's UTF-8 text (see os_reason) to its console, as the
// console's own characters. False with the system's code for GetLastError.
bool write_console(HANDLE handle, const char *data, std::size_t size) {
    while (size > 0) {
        // A piece never ends inside a character; none is longer than it.
        std::size_t piece = std::min(size, console_units);
        while (piece < size && piece > 1 &&
               (static_cast<unsigned char>(data[piece]) & utf8_follower_mask) == utf8_follower) {
            --piece;
        }
        const int units = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(piece),
                                              console_text, static_cast<int>(console_units));
        if (units <= 0) {
            return false;
        }
        for (int done = 0; done < units;) {
            DWORD shown = 0;
            if (WriteConsoleW(handle, console_text + done, static_cast<DWORD>(units - done), &shown,
                              nullptr) == 0) {
                return false;
            }
            if (shown == 0) {
                SetLastError(ERROR_WRITE_FAULT);
                return false;
            }
            done += static_cast<int>(shown);
        }
        data += piece;
        size -= piece;
    }
    return true;
}

// data's text to fd's handle, each LF as CR LF, at its position or, at_end,
// at the file's end: the count of data's bytes, or -1.
long long write_text(int fd, HANDLE handle, const char *data, std::size_t size, bool at_end) {
    std::size_t taken = 0;
    if (fd == standard_error && is_console(handle)) {
        const std::size_t made =
            TextOutput::translate(data, size, translated, sizeof translated, &taken);
        return write_console(handle, translated, made) ? static_cast<long long>(taken)
                                                       : fail_with_code(GetLastError());
    }
    // What is written at the end is a file on a disk.
    const Pieces pieces = at_end ? Pieces{} : pieces_for(handle);
    const std::size_t made = TextOutput::translate(data, size, translated, pieces.room, &taken);
    const Sent sent = write_pieces(handle, translated, made, at_end, pieces);
    if (sent == Sent::failed) {
        return fail_with_code(GetLastError());
    }
    if (!pieces.buffer_told) {
        piece_found_by_trying = sent == Sent::all
                                    ? std::min(piece_found_by_trying * 2, translated_size)
                                    : std::max(std::min(made, pieces.each) / 2, smallest_piece);
    }
    // No room yet, as a non-blocking descriptor has none: os_wait, then again.
    return sent == Sent::all ? static_cast<long long>(taken) : fail_with_errno(EAGAIN);
}

// The code page in which standard error takes a reason: UTF-8 for a console,
// which write_console shows as it is; elsewhere the console's output code
// page, or the ANSI code page when there is no console.
UINT reason_code_page() {
    if (is_console(handle_of(standard_error))) {
        return CP_UTF8;
    }
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : CP_ACP;
}

// Up to size bytes of standard input, as the system gives them, before text
// mode: see the top of this file for a pipe's reads. The count, 0 at the end
// of input, or -1.
long long read_raw_input(char *data, std::size_t size) {
    const HANDLE handle = handle_of(standard_input);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    for (;;) {
        DWORD got = 0;
        if (ReadFile(handle, data, static_cast<DWORD>(size), &got, nullptr) != 0) {
            if (got == 0 && (pipe_state(handle) & PIPE_READMODE_MESSAGE) != 0) {
                continue; // an empty message: the writer is still there
            }
            // Ctrl+Z at the start of a console line is an empty read, the end
            // of input for now, as Windows itself reads it (Wine hands the key
            // over).
            DWORD mode = 0;
            const bool end_key = got > 0 && data[0] == TextInput::end_of_text &&
                                 GetConsoleMode(handle, &mode) != 0 &&
                                 (mode & ENABLE_PROCESSED_INPUT) != 0;
            return end_key ? 0 : got;
        }
        const DWORD error = GetLastError();
        switch (error) {
        case ERROR_MORE_DATA:
            return got; // a message longer than the buffer: the rest comes next
        case ERROR_BROKEN_PIPE:
        case ERROR_HANDLE_EOF:
            return 0; // the writer has gone: the end of input
        default:
            return fail_with_code(error, (pipe_state(handle) & PIPE_NOWAIT) != 0
                                             ? Call::read_of_a_no_wait_pipe
                                             : Call::any);
        }
    }
}

// Standard input's text mode: see the top of this file.
TextInput text_input;

// What the system said of the read in whose place a held CR was given: the
// end of input, or a failure, which the next read tells. A console's end is
// for now only: read again, it would wait for more keys.
struct OutcomeAfterCr {
    bool pending = false;
    long long result = 0;
    int errno_value = 0;
    unsigned long code = 0;
};
OutcomeAfterCr outcome_after_cr;

// The language of the table that numbers the words.
constexpr LANGID table_of_numbers = MAKELANGID(LANG_ENGLISH, SUBLANG_NEUTRAL);
// A string table's resources are blocks of 16 strings: block n holds the
// numbers from 16 (n - 1), each string as its length, then its UTF-16 units.
constexpr UINT strings_per_block = 16;

// One block of a table, as its units; none where the program has no such
// block in that language (or, where it has no table of that language, in its
// primary language's).
struct Block {
    const wchar_t *units = nullptr;
    std::size_t size = 0;
};

Block table_block(UINT number, LANGID language) {
    const HRSRC found = FindResourceExA(nullptr, RT_STRING, MAKEINTRESOURCEA(number), language);
    const HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
    const auto *units =
        loaded != nullptr ? static_cast<const wchar_t *>(LockResource(loaded)) : nullptr;
    return units != nullptr ? Block{units, SizeofResource(nullptr, found) / sizeof(wchar_t)}
                            : Block{};
}

// One string of a block; none (no units) where the block has no such string.
struct TableString {
    const wchar_t *units = nullptr;
    std::size_t length = 0;
};

TableString string_at(const Block &block, UINT index) {
    std::size_t at = 0;
    for (UINT skipped = 0; skipped < index && at < block.size; ++skipped) {
        at += 1 + block.units[at];
    }
    if (at >= block.size || block.units[at] == 0 || block.units[at] > block.size - at - 1) {
        return {};
    }
    return {block.units + at + 1, block.units[at]};
}

// The English words as a table holds them.
wchar_t english_units[reason_units];

// The words in the user's display language and the reasons' code page, in
// text (of size bytes); or the words as they are, in English, where no table
// has them in that language or they do not fit.
const char *in_users_language(const char *english, char *text, std::size_t size) {
    const int with_nul =
        MultiByteToWideChar(CP_UTF8, 0, english, -1, english_units, static_cast<int>(reason_units));
    if (with_nul <= 1) {
        return english;
    }
    const auto length = static_cast<std::size_t>(with_nul - 1);
    // The numbers run from 1 with no gaps: past the last block, the words are
    // none of the table's.
    for (UINT block = 1;; ++block) {
        const Block numbers = table_block(block, table_of_numbers);
        if (numbers.units == nullptr) {
            return english;
        }
        for (UINT index = 0; index < strings_per_block; ++index) {
            const TableString numbered = string_at(numbers, index);
            if (numbered.length != length ||
                std::wmemcmp(numbered.units, english_units, length) != 0) {
                continue;
            }
            const TableString translated =
                string_at(table_block(block, GetThreadUILanguage()), index);
            const int made = translated.units != nullptr
                                 ? WideCharToMultiByte(reason_code_page(), 0, translated.units,
                                                       static_cast<int>(translated.length), text,
                                                       static_cast<int>(size - 1), nullptr, nullptr)
                                 : 0;
            if (made <= 0) {
                return english;
            }
            text[made] = '\0';
            return text;
        }
    }
}

} // namespace

Failure os_failure() { return Failure{errno, _doserrno, nullptr}; }

const char *os_reason(const Failure &failure) {
    static wchar_t wide[reason_units];
    static char text[longest_reason + 1];
    if (failure.phrase != nullptr) {
        return in_users_language(failure.phrase, text, sizeof text);
    }
    if (failure.system_code != 0) {
        DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                          FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                      nullptr, failure.system_code, 0, wide, reason_units, nullptr);
        while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                              wide[length - 1] == L' ')) {
            --length;
        }
        const int made =
            length > 0
                ? WideCharToMultiByte(reason_code_page(), 0, wide, static_cast<int>(length), text,
                                      static_cast<int>(sizeof text - 1), nullptr, nullptr)
                : 0;
        if (made > 0) {
            text[made] = '\0';
            return text;
        }
    }
    return std::strerror(failure.errno_value);
}

// Storage of its own: a report holds a label from here and a reason at once.
const char *os_words(OwnWords words) {
    static char text[longest_reason + 1];
    return in_users_language(words.english, text, sizeof text);
}

namespace {

// Opens path for writing with the runtime's flags: writes go through
// WriteFile, which the program translates for; the runtime's text mode serves
// the reads of a new file, CR LF back to LF.
int open_to_write(const char *path, int flags) {
    _doserrno = 0;
    const int fd = from_runtime(_open(path, flags | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
    if (fd >= 0) {
        // A FIFO or a device has no end to write at.
        appending.mark(fd, GetFileType(handle_of(fd)) == FILE_TYPE_DISK);
    }
    return fd;
}

} // namespace

int os_create(const char *path) {
    return open_to_write(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_TEXT);
}

int os_open_to_append(const char *path) {
    return open_to_write(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY);
}

int os_duplicate(int fd) {
    _doserrno = 0;
    // The runtime's copy is inheritable, whatever the original's flag.
    const int copy = from_runtime(_dup(fd));
    if (copy >= 0 && SetHandleInformation(handle_of(copy), HANDLE_FLAG_INHERIT, 0) == 0) {
        const DWORD error = GetLastError();
        _close(copy);
        return fail_with_code(error);
    }
    appending.mark(copy, appending.has(fd));
    return copy;
}

// The very file that the writer is open on, for reading through the
// runtime's text mode: nothing that has its name by now can stand in for it,
// so the name is never opened.
int os_open_read_back(int writer, const char *) {
    _doserrno = 0;
    const HANDLE handle = handle_of(writer);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    const HANDLE reader = ReOpenFile(handle, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (reader == INVALID_HANDLE_VALUE) {
        return fail_with_code(GetLastError());
    }
    // The runtime takes a handle as an integer.
    const int reader_fd = _open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY | _O_TEXT);
    if (reader_fd < 0) {
        CloseHandle(reader);
        // The runtime has no descriptor free, and gives no code of its own.
        return fail_with_code(ERROR_TOO_MANY_OPEN_FILES);
    }
    return reader_fd;
}

int os_rewind(int fd) {
    _doserrno = 0;
    return from_runtime(_lseeki64(fd, 0, SEEK_SET)) < 0 ? -1 : 0;
}

long long os_read(int fd, char *data, std::size_t size) {
    _doserrno = 0;
    if (fd != standard_input) {
        return from_runtime(_read(fd, data, static_cast<unsigned>(size)));
    }
    if (size <= TextInput::room) {
        return fail_with_code(ERROR_INVALID_PARAMETER);
    }
    if (text_input.ended()) {
        return 0; // a Ctrl+Z ended it for the rest of the run
    }
    if (std::exchange(outcome_after_cr.pending, false)) {
        errno = outcome_after_cr.errno_value;
        _doserrno = outcome_after_cr.code;
        return outcome_after_cr.result;
    }
    for (;;) {
        const long long got = read_raw_input(data + TextInput::room, size - TextInput::room);
        if (got < 0 && errno == EAGAIN) {
            return -1; // nothing yet: a held CR stays held
        }
        if (got <= 0) {
            if (text_input.finish(data) == 0) {
                return got;
            }
            outcome_after_cr = OutcomeAfterCr{true, got, errno, _doserrno};
            return 1;
        }
        const std::size_t made = text_input.translate(data, static_cast<std::size_t>(got));
        if (made > 0 || text_input.ended()) {
            return static_cast<long long>(made);
        }
        // Only a CR, held until the next byte tells what it is.
    }
}

long long os_write(int fd, const char *data, std::size_t size) {
    _doserrno = 0;
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    return write_text(fd, handle, data, size, appending.has(fd));
}

// A write at the file's end leaves a handle's position there, as any write
// does; and every handle for one open file shares that position (standard
// output and error made one by 2>&1). So it is taken first and put back
// after: this program writes from one thread, so nothing of its own moves it
// in between. Another program that moves it in between, through a handle it
// was given too, has it put back.
long long os_write_at_end(int fd, const char *data, std::size_t size) {
    _doserrno = 0;
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    LARGE_INTEGER position{};
    if (SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0) {
        return fail_with_code(GetLastError());
    }
    const long long written = write_text(fd, handle, data, size, true);
    // A failed write is the failure told; a position not put back, where
    // the write went in, breaks the promise and is one too.
    if (SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) == 0 && written >= 0) {
        return fail_with_code(GetLastError());
    }
    return written;
}

// Reached only for a pipe in no-wait mode that had nothing yet to read or no
// room yet for a write, or one whose writer had not come yet: the system has
// nothing that waits on any of them, and the call that follows is itself the
// look.
bool os_wait(int, Direction) {
    Sleep(pipe_retry_ms);
    return true;
}

int os_close(int fd) {
    _doserrno = 0;
    appending.mark(fd, false);
    return from_runtime(_close(fd));
}

int os_fstat(int fd, FileStatus *status) {
    _doserrno = 0;
    struct _stat64 runtime_status {};
    if (from_runtime(_fstat64(fd, &runtime_status)) != 0) {
        return -1;
    }
    const HANDLE handle = handle_of(fd);
    *status = FileStatus{};
    status->kind = kind_of(GetFileType(handle));
    status->size = runtime_status.st_size;
    fill_identity_and_time(handle, status);
    forget_time_unless_regular(status);
    return 0;
}

int os_truncate(int fd) {
    _doserrno = 0;
    return from_runtime(_chsize(fd, 0));
}

// The name is opened as the runtime's _open opens it, in the ANSI code page,
// for its attributes only: sharing never refuses such a handle, so it opens
// where an open for writing fails for sharing, and it reads no byte.
int os_stat(const char *path, FileStatus *status) {
    _doserrno = 0;
    const HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail_with_code(GetLastError());
    }
    *status = FileStatus{};
    status->kind = kind_of(GetFileType(handle));
    LARGE_INTEGER size{};
    const bool sized = status->kind != FileKind::regular || GetFileSizeEx(handle, &size) != 0;
    const DWORD error = sized ? ERROR_SUCCESS : GetLastError();
    status->size = size.QuadPart;
    fill_identity_and_time(handle, status);
    CloseHandle(handle);
    if (!sized) {
        return fail_with_code(error);
    }
    forget_time_unless_regular(status);
    return 0;
}

// The system's generator, below the runtime's rand_s, which never waits to be
// seeded.
int os_random(unsigned char *data, std::size_t size) {
    _doserrno = 0;
    while (size > 0) {
        unsigned int value = 0;
        if (const errno_t error = rand_s(&value); error != 0) {
            return fail_with_errno(error);
        }
        const std::size_t taken = std::min(size, sizeof value);
        std::memcpy(data, &value, taken);
        data += taken;
        size -= taken;
    }
    return 0;
}

int os_follow_to_end(int fd) {
    _doserrno = 0;
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    LARGE_INTEGER position{};
    if (SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0 ||
        (position.QuadPart > 0 &&
         SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_END) == 0)) {
        return fail_with_code(GetLastError());
    }
    return 0;
}

long long os_stored_size(const char *data, std::size_t size) {
    return static_cast<long long>(size +
                                  static_cast<std::size_t>(std::count(data, data + size, '\n')));
}

bool os_appends(int fd) { return appending.has(fd); }

// The handle's own position: the program writes below the runtime.
long long os_offset(int fd) {
    _doserrno = 0;
    const HANDLE handle = handle_of(fd);
    LARGE_INTEGER position{};
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    if (SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0) {
        return fail_with_code(GetLastError());
    }
    return position.QuadPart;
}

void os_enlarge_pipe(int) {}

void os_ignore_file_size_signal() {}

void os_hold_pipe_signal() {}

void os_release_pipe_signal() {}
