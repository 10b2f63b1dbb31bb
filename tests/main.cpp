// The suite's entry point: GoogleTest's options, then the suite's own.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support.h"

namespace fs = std::filesystem;

// Usage: line-recorder-tests --program=PATH [--program-sanitized]
//            [--program-portable] [--wine=PATH]
//            [--driver=PATH] [--wine-environment=NAME=VALUE...] [gtest options]
// Under Wine, WINEPREFIX names a prefix whose server is already running (the
// CTest fixture sets both up); each --wine-environment is set for Wine.
int main(int argc, char **argv) {
    constexpr std::string_view wine_setting = "--wine-environment=";
    ::testing::InitGoogleTest(&argc, argv);
    Target target;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--program=", 0) == 0)
            target.program = fs::absolute(arg.substr(10)).string();
        else if (arg == "--program-sanitized")
            target.sanitized = true;
        else if (arg == "--program-portable")
            target.portable = true;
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
    if (target.program.empty() && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr,
                     "usage: %s --program=PATH [--program-sanitized] [--program-portable] "
                     "[--wine=PATH] "
                     "[--driver=PATH] [--wine-environment=NAME=VALUE...]\n",
                     argv[0]);
        return 2;
    }
    set_target(target);
    // A child that stops reading must not kill the harness.
    std::signal(SIGPIPE, SIG_IGN);
    if (target.windows())
        unsetenv("DISPLAY"); // no windows, and no waiting for an X server
    return RUN_ALL_TESTS();
}
