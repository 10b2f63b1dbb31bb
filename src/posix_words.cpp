// The user's language on POSIX systems: the system's reasons and the
// program's own words.
//
// Both come in the locale that the environment names (LC_ALL, LC_MESSAGES,
// LANG), as the system's own tools give theirs, and the locale is loaded only
// when there is something to report: a run that reports nothing pays nothing
// for it. Messages come only with the characters to write them in: the words
// of one without the other would come out mangled.
//
// The program's own words are the C library's message catalogs, named after
// the program, which msgfmt makes from po/ when the program is built; the
// C library converts them to the locale's characters. An installed program
// finds them where it was installed beside them, whatever the prefix: in the
// locale directory that its own directory leads to (on Linux, through
// /proc/self/exe) where that holds one of them, or else in the one the build
// was configured for. A program not yet installed finds them in its own build
// tree, beside it, so that a build speaks the user's language from the start
// and the suite runs against its catalogs without installing them. Where a
// catalog cannot be found or loaded (no memory, say), or the build has no
// gettext, the words are English.

#include "platform.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>

#if LINE_RECORDER_HAVE_GETTEXT
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool localised = false;

// The locale's messages with its characters, or neither: once, at the first
// report.
void localise() {
    if (!localised) {
        if (std::setlocale(LC_CTYPE, "") != nullptr) {
            std::setlocale(LC_MESSAGES, "");
        }
        localised = true;
    }
}

// words, cut before the first character of the locale's that would take
// them past longest_reason bytes, in storage of their own: valid until the
// next call. A byte that starts no character counts as one.
const char *within_longest_reason(const char *words) {
    static char kept[longest_reason + 1];
    const std::size_t total = std::strlen(words);
    std::mbstate_t state{};
    std::size_t length = 0;
    while (length < total) {
        std::size_t character = std::mbrlen(words + length, total - length, &state);
        if (character == 0 || character > total - length) {
            character = 1;
            state = std::mbstate_t{};
        }
        if (length + character > longest_reason) {
            break;
        }
        length += character;
    }
    std::memcpy(kept, words, length);
    kept[length] = '\0';
    return kept;
}

#if LINE_RECORDER_HAVE_GETTEXT

constexpr const char *text_domain = LINE_RECORDER_TEXT_DOMAIN;
// The catalogs' directory the build was configured for (see CMakeLists.txt).
constexpr const char *configured_catalogs = LINE_RECORDER_CATALOGS;

#if LINE_RECORDER_HAVE_PROC_SELF_EXE
// The catalogs' directories that the program's own may lead to, each a path
// relative to it: where it is installed, then the build tree it was made in.
constexpr const char *catalogs_beside_the_program[] = {LINE_RECORDER_CATALOGS_BESIDE};
// The languages built, and a language's catalog in a catalogs' directory: a
// directory is the program's where it holds one of them, since a copy of the
// program may sit beside other programs' catalogs.
constexpr const char *languages_built[] = {LINE_RECORDER_LANGUAGES};
constexpr char catalog_of_a_language[] = "/LC_MESSAGES/" LINE_RECORDER_TEXT_DOMAIN ".mo";
// The longest path the kernel gives for a program, its NUL included.
constexpr std::size_t longest_path = 4096;

// The length of the longest of names. Counted here: over musl's C headers,
// the C++ library's string header does not build.
template <std::size_t count> constexpr std::size_t longest_of(const char *const (&names)[count]) {
    std::size_t longest = 0;
    for (const char *name : names) {
        std::size_t length = 0;
        while (name[length] != '\0') {
            ++length;
        }
        longest = std::max(longest, length);
    }
    return longest;
}

char catalogs_found[longest_path + longest_of(catalogs_beside_the_program) + 1 +
                    longest_of(languages_built) + sizeof catalog_of_a_language];

// The first catalogs' directory that the running program's own leads to and
// that holds one of its catalogs, if there is one.
const char *catalogs_beside() {
    const ssize_t length = readlink("/proc/self/exe", catalogs_found, longest_path);
    if (length <= 0 || static_cast<std::size_t>(length) >= longest_path) {
        return nullptr;
    }
    catalogs_found[length] = '\0';
    char *const name = std::strrchr(catalogs_found, '/');
    if (name == nullptr) {
        return nullptr;
    }
    for (const char *beside : catalogs_beside_the_program) {
        const std::size_t beside_length = std::strlen(beside);
        char *const end = name + 1 + beside_length;
        std::memcpy(name + 1, beside, beside_length + 1);
        for (const char *language : languages_built) {
            const std::size_t language_length = std::strlen(language);
            *end = '/';
            std::memcpy(end + 1, language, language_length);
            std::memcpy(end + 1 + language_length, catalog_of_a_language,
                        sizeof catalog_of_a_language);
            struct stat found {};
            if (stat(catalogs_found, &found) == 0 && S_ISREG(found.st_mode)) {
                *end = '\0';
                return catalogs_found;
            }
        }
    }
    return nullptr;
}
#endif

// Where the catalogs are: beside the program where its directory leads to
// them, or else where the build was configured to install them.
const char *catalogs() {
#if LINE_RECORDER_HAVE_PROC_SELF_EXE
    if (const char *beside = catalogs_beside(); beside != nullptr) {
        return beside;
    }
#endif
    return configured_catalogs;
}

bool bound = false;

// The words' translation in the locale's language and characters, from the
// catalog bound at the first look, or the words as they are.
const char *translated(const char *english) {
    localise();
    if (!bound) {
        // Without memory for it, the domain is looked for in the C library's
        // own directory, and is most likely English.
        bindtextdomain(text_domain, catalogs());
        bound = true;
    }
    return dgettext(text_domain, english);
}

#else

const char *translated(const char *english) { return english; }

#endif

} // namespace

const char *os_reason(const Failure &failure) {
    if (failure.phrase != nullptr) {
        return within_longest_reason(translated(failure.phrase));
    }
    localise();
    return within_longest_reason(std::strerror(failure.errno_value));
}

const char *os_words(OwnWords words) { return translated(words.english); }
