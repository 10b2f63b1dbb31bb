// The suite's entry point: GoogleTest's options, then the suite's own.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;

// Built twice: line-recorder-tests for the Linux program, and, with
// LINE_RECORDER_WINDOWS_SUITE, line-recorder-windows-tests for the Windows
// one under Wine. Each lists and runs only the cases that apply to its
// program, even when CTest asks it for its list with no other argument.
namespace {

#ifdef LINE_RECORDER_WINDOWS_SUITE
constexpr bool windows_suite = true;
#else
constexpr bool windows_suite = false;
#endif
// And, for the Linux program, with LINE_RECORDER_PROGRAM_WITHOUT: the calls
// of its own it is built without, by CMakeLists.txt's names, separated by
// commas. Without /proc's links to its descriptors, for one, it alone reads
// prova.txt back by its name.
#ifdef LINE_RECORDER_PROGRAM_WITHOUT
constexpr std::string_view program_without = LINE_RECORDER_PROGRAM_WITHOUT;
#else
constexpr std::string_view program_without;
#endif

// The names in a list separated by commas.
std::set<std::string> names_in(std::string_view list) {
    std::set<std::string> names;
    while (!list.empty()) {
        const std::size_t end = list.find(',');
        names.emplace(list.substr(0, end));
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    return names;
}

// Whether name matches pattern as GoogleTest reads one: '*' any run of
// characters, '?' any one.
bool matches(std::string_view pattern, std::string_view name) {
    if (pattern.empty())
        return name.empty();
    if (pattern.front() == '*')
        return matches(pattern.substr(1), name) ||
               (!name.empty() && matches(pattern, name.substr(1)));
    return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
           matches(pattern.substr(1), name.substr(1));
}

// Whether one of the patterns, separated by ':', matches name.
bool matches_one_of(std::string_view patterns, std::string_view name) {
    for (;;) {
        const std::size_t end = patterns.find(':');
        if (matches(patterns.substr(0, end), name))
            return true;
        if (end == std::string_view::npos)
            return false;
        patterns.remove_prefix(end + 1);
    }
}

// Whether GoogleTest's filter, POSITIVE[-NEGATIVE], chooses the case name.
bool chosen(std::string_view filter, std::string_view name) {
    const std::size_t dash = filter.find('-');
    if (dash == std::string_view::npos)
        return matches_one_of(filter, name);
    const std::string_view positive = dash == 0 ? "*" : filter.substr(0, dash);
    return matches_one_of(positive, name) && !matches_one_of(filter.substr(dash + 1), name);
}

// Leaves out of the run, and out of the list, the cases that cannot apply to
// this suite's program. Only those that the filter given would choose are
// added to it: CTest runs one case at a time, by its name, and its output
// then shows that name alone rather than every case left out.
void leave_out_other_platforms_cases() {
    const std::string given = GTEST_FLAG_GET(filter);
    std::string left_out;
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo &info = *suite.GetTestInfo(j);
            const std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (!(windows_suite ? applies_to_windows(info) : applies_to_linux(info)) &&
                chosen(given, name))
                left_out += (left_out.empty() ? "" : ":") + name;
        }
    }
    if (left_out.empty())
        return;
    GTEST_FLAG_SET(filter, given + (given.find('-') == std::string::npos ? "-" : ":") + left_out);
}

} // namespace

// Usage: line-recorder-tests --program=PATH [--program-sanitized]
//            [--fault-library=PATH --c-library-reasons=PATH]
//            [--wine=PATH] [--driver=PATH] [--wine-environment=NAME=VALUE...]
//            [gtest options]
// --fault-library and --c-library-reasons are for a program built against
// another C library than the suite's (see Target). --wine and --driver are for
// line-recorder-windows-tests, and it needs them.
// Under Wine, WINEPREFIX names a prefix whose server is already running (the
// CTest fixture sets both up); each --wine-environment is set for Wine.
int main(int argc, char **argv) {
    constexpr std::string_view wine_setting = "--wine-environment=";
    constexpr std::string_view reasons_setting = "--c-library-reasons=";
    Target target;
    target.without = names_in(program_without);
    // The tables' rows, made as GoogleTest reads its options, ask the
    // program's C library for its reasons.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).rfind(reasons_setting, 0) == 0)
            target.reasons = fs::absolute(argv[i] + reasons_setting.size()).string();
    set_target(target);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--program=", 0) == 0)
            target.program = fs::absolute(arg.substr(10)).string();
        else if (arg == "--program-sanitized")
            target.sanitized = true;
        else if (arg.rfind("--fault-library=", 0) == 0)
            target.fault_library = fs::absolute(arg.substr(16)).string();
        else if (arg.rfind(reasons_setting, 0) == 0)
            continue; // taken above
        else if (arg.rfind("--wine=", 0) == 0)
            target.wine = arg.substr(7);
        else if (arg.rfind("--driver=", 0) == 0)
            target.driver = fs::absolute(arg.substr(9)).string();
        else if (arg.rfind(wine_setting, 0) == 0 &&
                 arg.find('=', wine_setting.size()) != std::string::npos) {
            const std::string setting = arg.substr(wine_setting.size());
            const std::size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    const bool usable = !target.program.empty() && target.windows() == windows_suite;
    if (!usable && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr,
                     "usage: %s --program=PATH [--program-sanitized] "
                     "[--fault-library=PATH --c-library-reasons=PATH] [--wine=PATH] "
                     "[--driver=PATH] [--wine-environment=NAME=VALUE...]\n",
                     argv[0]);
        return 2;
    }
    set_target(target);
    try {
        leave_out_other_platforms_cases();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    // A child that stops reading must not kill the harness.
    std::signal(SIGPIPE, SIG_IGN);
    if (target.windows())
        unsetenv("DISPLAY"); // no windows, and no waiting for an X server
    return RUN_ALL_TESTS();
}
