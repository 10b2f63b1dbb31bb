// A library that the suite preloads into the program, so that one system call
// fails, or something happens just before it, at a moment no real fixture can
// choose. LINE_RECORDER_FAULT says which call and what happens:
//
//   CALL TARGET OCCURRENCE OUTCOME      e.g.  "write prova.txt 1 EINTR"
//
// CALL is read, write, open, close, fstat, lstat, ftruncate, lseek, sendfile,
// F_SETFL (fcntl setting a descriptor's status flags) or fcntl (any other
// command). TARGET is a descriptor
// number, or a file name that the descriptor's path ends in (for open, the
// path opened, relative to a directory's descriptor for openat, which counts
// as an open; for lstat, the path looked at; for sendfile, the descriptor
// written). OCCURRENCE counts the calls
// that match, from 1. OUTCOME is one of:
//   an errno name:        the call fails with it;
//   a number:             the call returns it and does nothing;
//   replace-with:NAME     NAME is renamed onto TARGET, then the call is made;
//   touch                 TARGET's times are set to now, then the call is made;
//   append-line           another writer appends a line to TARGET, then the
//                         call is made.
// A close that is made to fail still frees the descriptor, as Linux does. A
// fault that never came to pass is told on standard error at exit, so that no
// case passes without it. A specification that cannot be read, a misspelt
// outcome included, is told on standard error with the word that could not
// be read, and the program ends before main with status unreadable_status.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *fault_variable = "LINE_RECORDER_FAULT";
constexpr const char *rename_outcome = "replace-with:";
constexpr const char *touch_outcome = "touch";
constexpr const char *append_outcome = "append-line";
constexpr const char *appended_line = "another writer's line\n";
// Neither the program's success nor its failure.
constexpr int unreadable_status = 3;

constexpr const char *calls[] = {"read",      "write", "open",     "close",   "fstat", "lstat",
                                 "ftruncate", "lseek", "sendfile", "F_SETFL", "fcntl"};

struct Fault {
    char call[16] = "";
    char target[PATH_MAX] = "";
    long occurrence = 0; // 0: no fault asked for
    char outcome[PATH_MAX] = "";
    long seen = 0;
    bool happened = false;
    char unreadable[PATH_MAX] = ""; // the first word that could not be read
};

struct Error {
    const char *name;
    int value;
};
constexpr Error errors[] = {{"EINTR", EINTR},   {"EIO", EIO},       {"EPERM", EPERM},
                            {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"EBADF", EBADF}};

bool whole_number(const char *word, long *number) {
    char *end = nullptr;
    errno = 0;
    *number = std::strtol(word, &end, 10);
    return end != word && *end == '\0' && errno == 0;
}

bool known_call(const char *word) {
    for (const char *call : calls)
        if (std::strcmp(word, call) == 0)
            return true;
    return false;
}

bool known_outcome(const char *word) {
    long number = 0;
    if (std::strncmp(word, rename_outcome, std::strlen(rename_outcome)) == 0)
        return word[std::strlen(rename_outcome)] != '\0';
    if (std::strcmp(word, touch_outcome) == 0 || std::strcmp(word, append_outcome) == 0 ||
        whole_number(word, &number))
        return true;
    for (const Error &error : errors)
        if (std::strcmp(word, error.name) == 0)
            return true;
    return false;
}

// Reads the four words, or notes the first that is not what its place asks
// for ("(missing)" where there are too few).
void parse(const char *said, Fault *asked) {
    char occurrence[32] = "";
    static char more[PATH_MAX];
    const int words = std::sscanf(said, "%15s %4095s %31s %4095s %4095s", asked->call,
                                  asked->target, occurrence, asked->outcome, more);
    const char *wrong = nullptr;
    if (words < 1 || !known_call(asked->call))
        wrong = words < 1 ? "(missing)" : asked->call;
    else if (words < 2)
        wrong = "(missing)";
    else if (words < 3 || !whole_number(occurrence, &asked->occurrence) || asked->occurrence < 1)
        wrong = words < 3 ? "(missing)" : occurrence;
    else if (words < 4 || !known_outcome(asked->outcome))
        wrong = words < 4 ? "(missing)" : asked->outcome;
    else if (words > 4)
        wrong = more;
    if (wrong != nullptr) {
        std::snprintf(asked->unreadable, sizeof asked->unreadable, "%s", wrong);
        asked->occurrence = 0;
    }
}

// Read on first use: the program may make its first calls before this
// library's constructors run. The program has one thread.
Fault &fault() {
    static Fault asked;
    static bool parsed = false;
    if (!parsed) {
        parsed = true;
        const char *said = std::getenv(fault_variable);
        static_assert(sizeof asked.call == 16 && sizeof asked.target == 4096 &&
                          sizeof asked.outcome == 4096,
                      "each width in the format one less than its field's size");
        if (said != nullptr)
            parse(said, &asked);
    }
    return asked;
}

// The fault left unmade when the program ends.
struct Unmade {
    Unmade() = default;
    Unmade(const Unmade &) = delete;
    Unmade &operator=(const Unmade &) = delete;
    ~Unmade() {
        const Fault &f = fault();
        if (f.occurrence != 0 && !f.happened) {
            std::fprintf(stderr, "fault shim: %s: never happened\n", std::getenv(fault_variable));
        }
    }
} unmade;

// Before main: a case must not run on a fault it did not mean.
__attribute__((constructor)) void refuse_what_cannot_be_read() {
    const Fault &f = fault();
    if (f.unreadable[0] != '\0') {
        std::fprintf(stderr, "fault shim: %s=%s: cannot read %s\n", fault_variable,
                     std::getenv(fault_variable), f.unreadable);
        _exit(unreadable_status);
    }
}

bool ends_in(const char *path, const char *name) {
    const std::size_t path_length = std::strlen(path);
    const std::size_t name_length = std::strlen(name);
    return path_length >= name_length && std::strcmp(path + path_length - name_length, name) == 0 &&
           (path_length == name_length || path[path_length - name_length - 1] == '/');
}

bool names_descriptor(const char *target, int fd) {
    char *end = nullptr;
    const long number = std::strtol(target, &end, 10);
    if (*end == '\0') {
        return fd == number;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0) {
        return false;
    }
    path[length] = '\0';
    return ends_in(path, target);
}

// Whether this call, on this descriptor or path, is the one asked for.
bool chosen(const char *call, int fd, const char *path = nullptr) {
    Fault &f = fault();
    if (f.occurrence == 0 || f.happened || std::strcmp(f.call, call) != 0) {
        return false;
    }
    if (path != nullptr ? !ends_in(path, f.target) : !names_descriptor(f.target, fd)) {
        return false;
    }
    f.happened = ++f.seen == f.occurrence;
    return f.happened;
}

// As another program would: an open file of its own, appended to. A target
// that is a descriptor number names the file that descriptor is open on.
void append_a_line(const char *target) {
    char descriptor[64];
    char *end = nullptr;
    const long number = std::strtol(target, &end, 10);
    if (*end == '\0') {
        std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%ld", number);
    }
    if (std::FILE *file = std::fopen(*end == '\0' ? descriptor : target, "a")) {
        std::fputs(appended_line, file);
        std::fclose(file);
    }
}

// What the chosen call gives instead of being made: true, with its result
// (and errno) set; false where the real call is to be made after all.
bool instead(long *result) {
    const char *outcome = fault().outcome;
    if (std::strncmp(outcome, rename_outcome, std::strlen(rename_outcome)) == 0) {
        std::rename(outcome + std::strlen(rename_outcome), fault().target);
        return false;
    }
    if (std::strcmp(outcome, touch_outcome) == 0) {
        utimensat(AT_FDCWD, fault().target, nullptr, 0);
        return false;
    }
    if (std::strcmp(outcome, append_outcome) == 0) {
        append_a_line(fault().target);
        return false;
    }
    for (const Error &error : errors) {
        if (std::strcmp(outcome, error.name) == 0) {
            errno = error.value;
            *result = -1;
            return true;
        }
    }
    *result = std::strtol(outcome, nullptr, 10);
    return true;
}

// The definition that this library's hides.
template <typename Function> Function next(Function, const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Makes the real call, unless the fault is chosen for it: then what the
// fault says it returns instead, or the call after the fault's rename.
template <typename Result, typename Real, typename... Arguments>
Result faulted(const char *call, int fd, const char *path, Real real, Arguments... arguments) {
    long result = 0;
    if (chosen(call, fd, path) && instead(&result)) {
        return static_cast<Result>(result);
    }
    return real(arguments...);
}

// The mode, where the flags say that open takes one.
mode_t mode_of(int flags, va_list more) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(more, mode_t) : 0;
}

// The argument, where a command takes one, passed on as the C library's own
// fcntl takes it.
void *argument_of(va_list more) { return va_arg(more, void *); }

} // namespace

// The C library's declarations name their parameters with reserved names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

ssize_t read(int fd, void *data, size_t size) {
    static const auto real = next(&read, "read");
    return faulted<ssize_t>("read", fd, nullptr, real, fd, data, size);
}

ssize_t write(int fd, const void *data, size_t size) {
    static const auto real = next(&write, "write");
    return faulted<ssize_t>("write", fd, nullptr, real, fd, data, size);
}

int close(int fd) {
    static const auto real = next(&close, "close");
    long result = 0;
    if (chosen("close", fd) && instead(&result)) {
        const int error = errno;
        real(fd);
        errno = error;
        return static_cast<int>(result);
    }
    return real(fd);
}

// Each of these also under the name that a build with 64-bit file offsets
// links against.

ssize_t sendfile(int to, int from, off_t *offset, size_t size) noexcept {
    static const auto real = next(&sendfile, "sendfile");
    return faulted<ssize_t>("sendfile", to, nullptr, real, to, from, offset, size);
}

ssize_t sendfile64(int to, int from, off64_t *offset, size_t size) noexcept {
    static const auto real = next(&sendfile64, "sendfile64");
    return faulted<ssize_t>("sendfile", to, nullptr, real, to, from, offset, size);
}

int open(const char *path, int flags, ...) {
    static const auto real = next(&open, "open");
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return faulted<int>("open", -1, path, real, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    static const auto real = next(&open64, "open64");
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return faulted<int>("open", -1, path, real, path, flags, mode);
}

// An open relative to a directory's descriptor is an open too, of the path
// as given.
int openat(int directory, const char *path, int flags, ...) {
    static const auto real = next(&openat, "openat");
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return faulted<int>("open", -1, path, real, directory, path, flags, mode);
}

int openat64(int directory, const char *path, int flags, ...) {
    static const auto real = next(&openat64, "openat64");
    va_list more;
    va_start(more, flags);
    const mode_t mode = mode_of(flags, more);
    va_end(more);
    return faulted<int>("open", -1, path, real, directory, path, flags, mode);
}

int lstat(const char *path, struct stat *status) noexcept {
    static const auto real = next(&lstat, "lstat");
    return faulted<int>("lstat", -1, path, real, path, status);
}

int lstat64(const char *path, struct stat64 *status) noexcept {
    static const auto real = next(&lstat64, "lstat64");
    return faulted<int>("lstat", -1, path, real, path, status);
}

int fstat(int fd, struct stat *status) noexcept {
    static const auto real = next(&fstat, "fstat");
    return faulted<int>("fstat", fd, nullptr, real, fd, status);
}

int fstat64(int fd, struct stat64 *status) noexcept {
    static const auto real = next(&fstat64, "fstat64");
    return faulted<int>("fstat", fd, nullptr, real, fd, status);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    static const auto real = next(&lseek, "lseek");
    return faulted<off_t>("lseek", fd, nullptr, real, fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    static const auto real = next(&lseek64, "lseek64");
    return faulted<off64_t>("lseek", fd, nullptr, real, fd, offset, whence);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto real = next(&ftruncate, "ftruncate");
    return faulted<int>("ftruncate", fd, nullptr, real, fd, length);
}

int ftruncate64(int fd, off64_t length) noexcept {
    static const auto real = next(&ftruncate64, "ftruncate64");
    return faulted<int>("ftruncate", fd, nullptr, real, fd, length);
}

// Only setting the status flags is ever made to fail.
int fcntl(int fd, int command, ...) {
    static const auto real = next(&fcntl, "fcntl");
    va_list more;
    va_start(more, command);
    void *const argument = argument_of(more);
    va_end(more);
    return faulted<int>(command == F_SETFL ? "F_SETFL" : "fcntl", fd, nullptr, real, fd, command,
                        argument);
}

int fcntl64(int fd, int command, ...) {
    static const auto real = next(&fcntl64, "fcntl64");
    va_list more;
    va_start(more, command);
    void *const argument = argument_of(more);
    va_end(more);
    return faulted<int>(command == F_SETFL ? "F_SETFL" : "fcntl", fd, nullptr, real, fd, command,
                        argument);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
