// The program's calls on Windows.
//
// The C runtime has the descriptor calls under names of its own. Its text
// mode writes each LF as CR LF, to prova.txt and to standard output alike,
// and prova.txt is read back in it too.
//
// Standard input is read below the runtime, with ReadFile on its handle, and
// translated by the program (TextInput): the runtime's text mode waits for
// the byte after a CR that ends a read, so a line typed at a console would
// not be stored until the next key, and its reads remember an empty read as
// the end for good, so that a console could never be read again after Ctrl+Z.
//
// A failure is told in the system's own words where the system had a code for
// it: the runtime keeps that code apart from the errno it guessed from it.
//
// Files are told apart by volume serial number and file ID. There are no
// signals for a broken pipe or a file-size limit, no non-blocking standard
// streams, no enlarging of pipes and no copy in the kernel.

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
#include "text_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// Room for the system's message for a code, on one line.
constexpr std::size_t reason_size = 512;

HANDLE handle_of(int fd) {
    // The runtime hands a handle over as an integer.
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); // NOLINT(performance-no-int-to-ptr)
}

FileKind kind_of(unsigned short mode) {
    switch (mode & _S_IFMT) {
    case _S_IFREG:
        return FileKind::regular;
    case _S_IFIFO:
        return FileKind::fifo;
    case _S_IFCHR:
        return FileKind::device;
    default:
        return FileKind::other;
    }
}

// The file's ID and its volume's serial number, where the system tells them.
// Under Wine, a handle inherited from a Unix process tells only its file ID,
// with a serial number of 0.
FileIdentity identity_of(HANDLE handle) {
    FileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ID_INFO id{};
    if (GetFileInformationByHandle(handle, &info) != 0) {
        const unsigned long long index =
            (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        std::memcpy(identity.id, &index, sizeof index);
        identity.volume = info.dwVolumeSerialNumber;
    } else if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
        static_assert(sizeof id.FileId.Identifier == FileIdentity::id_size, "a 128-bit file ID");
        std::memcpy(identity.id, id.FileId.Identifier, FileIdentity::id_size);
        identity.volume = id.VolumeSerialNumber;
    } else {
        return identity;
    }
    identity.known = true;
    identity.volume_known = identity.volume != 0;
    return identity;
}

} // namespace

const bool os_text_input = true;
const std::size_t os_read_room = TextInput::room;

Failure os_failure() { return Failure{errno, _doserrno, nullptr}; }

const char *os_reason(const Failure &failure) {
    if (failure.own != nullptr) {
        return failure.own;
    }
    static char text[reason_size];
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
    int flags = _O_RDONLY;
    if (access == Access::create) {
        flags = _O_RDWR | _O_APPEND | _O_CREAT | _O_EXCL;
    } else if (access == Access::append) {
        flags = _O_WRONLY | _O_APPEND | _O_CREAT;
    }
    return _open(path, flags | _O_TEXT, _S_IREAD | _S_IWRITE);
}

int os_duplicate(int fd) {
    _doserrno = 0;
    return _dup(fd);
}

int os_rewind(int fd) {
    _doserrno = 0;
    return _lseeki64(fd, 0, SEEK_SET) < 0 ? -1 : 0;
}

long long os_read(int fd, char *data, std::size_t size) {
    _doserrno = 0;
    if (fd != standard_input) {
        return _read(fd, data, static_cast<unsigned>(size));
    }
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1; // errno tells why
    }
    DWORD got = 0;
    DWORD mode = 0;
    if (ReadFile(handle, data, static_cast<DWORD>(size), &got, nullptr) != 0) {
        // Ctrl+Z at the start of a console line is an empty read, the end of
        // input for now, as Windows itself reads it (Wine hands the key over).
        const bool end_key = got > 0 && data[0] == TextInput::end_of_text &&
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

int os_fstat(int fd, FileStatus *status) {
    _doserrno = 0;
    struct _stat64 got {};
    if (_fstat64(fd, &got) != 0) {
        return -1;
    }
    status->kind = kind_of(got.st_mode);
    status->size = got.st_size;
    status->identity = identity_of(handle_of(fd));
    return 0;
}

int os_truncate(int fd) {
    _doserrno = 0;
    return _chsize(fd, 0);
}

long long os_send(int, int, std::size_t) {
    errno = ENOSYS;
    return -1;
}

void os_enlarge_pipe(int) {}

void os_ignore_file_size_signal() {}

void os_hold_pipe_signal() {}

void os_release_pipe_signal() {}
