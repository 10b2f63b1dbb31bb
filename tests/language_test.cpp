// The user's language: the system's reasons as its own tools give them, and
// the program's own labels and phrases in the words that po/ gives them, each
// reached through the run that reports it.

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string typed = "first line\nsecond line\n";

// The words that find() gives, as a child process finds them: loading a
// locale keeps memory for good.
std::string found_in_a_child(const std::function<const char *()> &find) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        const char *words = find();
        const bool written = write(fds[1], words, std::strlen(words)) >= 0;
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    std::string words;
    char chunk[256];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
        words.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return words;
}

// The C library's words for error in a locale from locale_path.
std::string reason_in(const std::string &locale_path, const char *locale, int error) {
    return found_in_a_child([&] {
        setenv("LOCPATH", locale_path.c_str(), 1);
        const locale_t found = newlocale(LC_ALL_MASK, locale, nullptr);
        return found ? strerror_l(error, found) : "";
    });
}

// The C library's words for error as the system's own tools find them in
// the environment that the suite gives the program: they take the user's
// locale whole, or not at all where a part of it cannot be had. Where the
// program has a C library of its own (musl), that library is asked.
std::string reason_as_tools_give(const std::vector<std::string> &environment, int error) {
    if (!target().reasons.empty())
        return reason(error, environment);
    return found_in_a_child([&] {
        setenv("LC_ALL", "C", 1);
        unsetenv("LANGUAGE");
        for (const std::string &variable : environment)
            putenv(const_cast<char *>(variable.c_str()));
        setlocale(LC_ALL, "");
        return strerror(error);
    });
}

#define SKIP_UNLESS_GERMAN_COMPILED(locales)                                                       \
    do {                                                                                           \
        if (!compile_locale((locales).path(), "de_DE", "UTF-8"))                                   \
            GTEST_SKIP() << "localedef could not compile de_DE.UTF-8 (Debian package locales)";    \
    } while (0)

// The system's reason in the user's language, as its own tools give it: here
// German, from a locale the case compiles for itself.
TEST_ON_LINUX(Reasons, AreInTheUsersLanguage) {
    TempDir locales;
    SKIP_UNLESS_GERMAN_COMPILED(locales);
    TempDir dir;
    fs::create_directory(dir.file("prova.txt"));
    Options options{typed};
    options.environment = {"LOCPATH=" + locales.path(), "LC_ALL=de_DE.UTF-8"};
    // A C library other than the suite's (musl) reads none of the locales
    // that localedef compiles: it is asked for its own words.
    const bool own_c_library = target().reasons.empty();
    const std::string reason = own_c_library ? reason_in(locales.path(), "de_DE.UTF-8", EISDIR)
                                             : ::reason(EISDIR, options.environment);
    ASSERT_FALSE(reason.empty()) << "the compiled locale could not be loaded";
    if (!own_c_library && reason == ::reason(EISDIR))
        GTEST_SKIP() << "the program's C library, not the suite's, has no German words for its "
                        "reasons here";
    ASSERT_NE(reason, std::strerror(EISDIR))
        << "no German translation of the system's messages (Debian package libc-l10n)";

    Result r = run(dir.path(), options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", reason));
}

// Messages in German, characters in a locale that does not exist: the
// system's tools give their reasons in the C locale then, not German words
// whose letters they cannot show. So are the program's own words.
TEST_ON_LINUX(Reasons, AreTheToolsOwnWhereOnePartOfTheLocaleIsMissing) {
    SKIP_UNLESS_ABSOLUTE_SYMLINKS_REACH_HERE();
    TempDir locales;
    SKIP_UNLESS_GERMAN_COMPILED(locales);
    TempDir dir;
    // Its German words have letters beyond ASCII.
    fs::create_symlink("/dev/full", dir.file("prova.txt"));
    Options options{typed};
    options.environment = {"LOCPATH=" + locales.path(), "LC_ALL=", "LANG=de_DE.UTF-8",
                           "LC_CTYPE=xx_XX.UTF-8"};
    const std::string reason = reason_as_tools_give(options.environment, ENOSPC);

    Result r = run(dir.path(), options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prova.txt", reason));
}

// Whether the suite and the program run under an emulator (qemu-user).
#ifdef LINE_RECORDER_EMULATED
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif

// A report that one of the program's own words is in: a label of a stream,
// or a phrase said of prova.txt; the other part is the system's reason, or
// prova.txt's name.
struct Said : Row<Said> {
    const char *label = nullptr;  // a stream's, or none for prova.txt
    const char *phrase = nullptr; // the program's own, or none for error's reason
    int error = 0;
    const char *fault = nullptr; // the fault library's, where no fixture reaches it
    std::function<void(const TempDir &, Options &)> prepare;
};

void output_a_full_device(const TempDir &, Options &options) { options.stdout_path = "/dev/full"; }
void input_the_file_itself(const TempDir &dir, Options &options) {
    write_file(dir.file("prova.txt"), typed);
    options.stdin_path = dir.file("prova.txt");
}
void nothing_more(const TempDir &, Options &) {}
// The reader of a file that was there before is its own descriptor, opened
// for reading only.
void an_earlier_file(const TempDir &dir, Options &) {
    write_file(dir.file("prova.txt"), "an earlier run's\n");
}
void another_file_beside(const TempDir &dir, Options &options) {
    an_earlier_file(dir, options);
    write_file(dir.file("other.txt"), "someone else's file\n");
}

// Each label and each phrase, reached through the run that reports it.
const Said reports[] = {
    {{"StandardInput"}, "standard input", nullptr, EISDIR, nullptr, input_a_directory},
    {{"StandardOutput"}, "standard output", nullptr, ENOSPC, nullptr, output_a_full_device},
    {{"InputFileIsOutputFile"},
     nullptr,
     "input file is output file",
     0,
     nullptr,
     input_the_file_itself},
    {{"ChangedWhileBeingRecorded"},
     nullptr,
     "changed while being recorded",
     0,
     "write prova.txt 1 append-line",
     nothing_more},
    {{"ChangedWhileBeingReplayed"},
     nullptr,
     "changed while being replayed",
     0,
     "read prova.txt+O_RDONLY 1 overwrite",
     an_earlier_file},
    {{"CutShortWhileBeingReplayed"},
     nullptr,
     "cut short while being replayed",
     0,
     "read prova.txt+O_RDONLY 1 cut",
     an_earlier_file},
    // Only a read-back by name meets it; elsewhere the row is not tried.
    Said{{"ReplacedWhileBeingOpened"},
         nullptr,
         "replaced while being opened",
         0,
         "fstat prova.txt+O_WRONLY 1 replace-with:other.txt",
         another_file_beside}
        .reading_back_by_name(),
};

// A language the user may speak: a locale, and the program's translation
// for it, if it has one.
struct Language : Row<Language> {
    const char *locale = nullptr;  // LANGUAGE_TERRITORY, or C
    const char *charmap = nullptr; // its characters; none for C
    const char *catalog = nullptr; // the .po file's language; none where po/ has none

    std::string locale_name() const {
        return charmap != nullptr ? std::string(locale) + "." + charmap : locale;
    }
};

const Language languages[] = {
    {{"German"}, "de_DE", "UTF-8", "de"},
    {{"French"}, "fr_FR", "UTF-8", "fr"},
    // Words in bytes of other characters than UTF-8's, converted by the C
    // library.
    {{"RussianInKoi8r"}, "ru_RU", "KOI8-R", "ru"},
    // No catalog: the program's words are English, the system's Turkish.
    {{"TurkishWithNoCatalog"}, "tr_TR", "UTF-8", nullptr},
    {{"TheCLocale"}, "C", nullptr, nullptr},
};

// Where the cases find the languages' locales, each compiled once, when a
// case first asks for it.
const TempDir &locales() {
    static const TempDir *const made = new TempDir;
    return *made;
}

// Why the locale of language could not be compiled; empty once it is.
std::string uncompiled(const Language &language) {
    static std::map<std::string, std::string> tried;
    const auto [found, fresh] = tried.emplace(language.locale_name(), "");
    if (fresh && language.charmap != nullptr &&
        !compile_locale(locales().path(), language.locale, language.charmap))
        found->second =
            "localedef could not compile " + language.locale_name() + " (Debian package locales)";
    return found->second;
}

// Why the program cannot be run in language here; empty if it can.
std::string unavailable(const Language &language) {
    if (std::string why = uncompiled(language); !why.empty())
        return why;
    if (language.charmap == nullptr || std::strcmp(language.charmap, "UTF-8") == 0)
        return "";
    if (!target().reasons.empty())
        return "the program's C library (musl) has locales in UTF-8 only";
    if (!encoded("x", language.charmap))
        return std::string("the C library's converters to ") + language.charmap +
               " are not where it looks for them (a cross C library under an emulator)";
    return "";
}

// Whether the program's words come from its catalogs: a build without
// gettext speaks English.
bool translates() { return target().has("GETTEXT"); }

// The words that the program gives for english in language: the translation,
// in the locale's characters, where there is one and the program has its
// catalogs; otherwise English.
std::string words_of(const Language &language, const char *english) {
    if (language.catalog == nullptr || !translates())
        return english;
    return *encoded(translated(language.catalog, english), language.charmap);
}

class TranslatedWords : public ::testing::TestWithParam<Language> {};

TEST_P_ON_LINUX(TranslatedWords, AreInTheUsersLanguageWithTheSystemsReasons) {
    const Language &language = GetParam();
    if (const std::string why = unavailable(language); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<std::string> environment = {
        "LOCPATH=" + locales().path(), "LC_ALL=", "LC_MESSAGES=", "LANG=" + language.locale_name()};
    for (const Said &said : reports) {
        SCOPED_TRACE(said.name);
        // A report that this build never makes (a read-back by name) is not
        // listed here, as its row is not elsewhere.
        if (!said.unavailable().empty() || (said.fault != nullptr && fault_shim().empty()))
            continue;
        TempDir dir;
        Options options{typed};
        if (said.fault != nullptr)
            inject(options, said.fault);
        options.environment.insert(options.environment.end(), environment.begin(),
                                   environment.end());
        said.prepare(dir, options);

        Result r = run(dir.path(), options);

        const std::string what =
            said.label != nullptr ? words_of(language, said.label) : "prova.txt";
        const std::string reason = said.phrase != nullptr
                                       ? words_of(language, said.phrase)
                                       : reason_as_tools_give(environment, said.error);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message(what, reason));
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedWords, ::testing::ValuesIn(languages), RowName());

// The writes a run made to a packet socket as its standard error: each is a
// packet of its own.
struct PacketRun {
    Result result;
    std::vector<std::string> writes;
};

PacketRun run_with_packets(const TempDir &dir, Options options) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
    options.stderr_fd = ends[1];
    PacketRun packets{run(dir.path(), options), {}};
    char packet[4096];
    for (ssize_t got; (got = recv(ends[0], packet, sizeof packet, MSG_DONTWAIT)) > 0;)
        packets.writes.emplace_back(packet, static_cast<std::size_t>(got));
    close(ends[0]);
    return packets;
}

// Under the tightest memory limit the program still starts under, which
// leaves no room to load the locale or the catalog, its words are English,
// and the report is still one write.
TEST_ON_LINUX(TranslatedWords, AreEnglishInOneWriteWhereNoCatalogCanBeLoaded) {
    if (target().sanitized)
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
    if (emulated)
        GTEST_SKIP() << "qemu-user holds the program's address space from its start: a limit "
                        "on it stops none of the program's own loads";
    const Language &german = languages[0];
    if (const std::string why = unavailable(german); !why.empty())
        GTEST_SKIP() << why;
    const std::size_t limit = address_space_without_heap();
    ASSERT_GT(limit, 0U);
    TempDir dir;
    Options options;
    input_the_file_itself(dir, options);
    options.environment = {"LOCPATH=" + locales().path(), "LC_ALL=de_DE.UTF-8"};
    // The C library's loader may need more room while it starts the program
    // than the program takes once it runs (glibc's does): a page at a time,
    // up to the room that lets it start.
    constexpr std::size_t page = 4096, most_room = std::size_t{64} << 10;
    constexpr int loader_failed = 127;
    PacketRun tightest;
    for (std::size_t room = 0; room <= most_room; room += page) {
        options.memory_limit = limit + room;
        tightest = run_with_packets(dir, options);
        if (tightest.result.exited && tightest.result.status != loader_failed)
            break;
    }

    ASSERT_TRUE(tightest.result.exited) << "ended by signal " << tightest.result.signal;
    EXPECT_EQ(tightest.result.status, 1);
    EXPECT_EQ(tightest.writes,
              std::vector<std::string>{message("prova.txt", "input file is output file")});
}

// A copy of the program in a directory of its own, and what lies where its
// catalogs may be looked for: the words it then gives for standard input in
// German, as the language whose catalog they come from.
struct Placed : Row<Placed> {
    std::function<void(const fs::path &bin)> beside;
    const char *catalog = nullptr; // the .po file's language of the words expected
};

// The build's catalog of language, as a file at to.
void catalog_at(const char *language, const fs::path &to, const char *name = "line-recorder") {
    const fs::path from =
        fs::path(LINE_RECORDER_CATALOGS_BUILT) / language / "LC_MESSAGES" / "line-recorder.mo";
    fs::create_directories(to / "LC_MESSAGES");
    fs::copy_file(from, to / "LC_MESSAGES" / (std::string(name) + ".mo"));
}

const Placed placings[] = {
    // Installed with its catalogs, under a prefix of its own: the French
    // catalog stands in for German there, so that only it gives French.
    {{"InstalledWithItsCatalogs"},
     [](const fs::path &bin) { catalog_at("fr", bin / LINE_RECORDER_CATALOGS_INSTALLED / "de"); },
     "fr"},
    // Run from the tree it was built in, not yet installed: its catalogs are
    // beside it there, in any build, not only a test build.
    {{"InItsBuildTree"},
     [](const fs::path &bin) { catalog_at("fr", bin / "locale" / "de"); },
     "fr"},
    // Copied beside other programs' catalogs, where the directories it would
    // be installed beside or built beside are: they are not its own, and the
    // build's catalogs speak.
    {{"CopiedBesideOtherProgramsCatalogs"},
     [](const fs::path &bin) {
         catalog_at("fr", bin / LINE_RECORDER_CATALOGS_INSTALLED / "de", "another-program");
         catalog_at("fr", bin / "locale" / "de", "another-program");
     },
     "de"},
};

class CatalogsFound : public ::testing::TestWithParam<Placed> {};

TEST_P_ON_LINUX(CatalogsFound, WhereTheProgramIsOrElseWhereTheBuildPutThem) {
    if (!translates() || !target().has("PROC_SELF_EXE"))
        GTEST_SKIP() << "the program has no catalogs, or does not know its own directory";
    if (!fs::exists(fs::path(LINE_RECORDER_CATALOGS_BUILT) / "fr"))
        GTEST_SKIP() << "the program's catalogs are not built in this tree";
    const Language &german = languages[0];
    if (const std::string why = unavailable(german); !why.empty())
        GTEST_SKIP() << why;
    const Placed &placed = GetParam();
    TempDir prefix;
    const fs::path bin = fs::path(prefix.path()) / "bin";
    fs::create_directory(bin);
    fs::copy_file(target().program, bin / "line-recorder");
    fs::permissions(bin / "line-recorder", fs::perms(0755));
    placed.beside(bin);
    TempDir dir;
    Options options{typed};
    input_a_directory(dir, options);
    options.program = (bin / "line-recorder").string();
    options.environment = {"LOCPATH=" + locales().path(), "LC_ALL=" + german.locale_name()};

    Result r = run(dir.path(), options);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message(translated(placed.catalog, "standard input"),
                             reason_as_tools_give(options.environment, EISDIR)));
}

INSTANTIATE_TEST_SUITE_P(Placings, CatalogsFound, ::testing::ValuesIn(placings), RowName());

} // namespace
