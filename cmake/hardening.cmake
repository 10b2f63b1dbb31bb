# The hardening Debian builds its packages with, added to line-recorder one
# flag at a time, each only where the caller's flags (caller_compile_flags and
# caller_link_flags, from CMakeLists.txt) say nothing on the matter: a
# distribution's own choice, a lower or higher fortify level or none at all,
# is kept as it was given.
include(CheckCXXSourceCompiles)

# Fortified calls need the optimiser. A compiler that defines the macro on its
# own when optimising has made the choice too; redefining it would warn.
if(NOT caller_compile_flags MATCHES "_FORTIFY_SOURCE")
    set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS} -O2")
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles([[
        #ifdef _FORTIFY_SOURCE
        #error the compiler chooses a level of its own
        #endif
        int main() { return 0; }
        ]] LINE_RECORDER_FORTIFY_LEFT_TO_US)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_QUIET)
    if(LINE_RECORDER_FORTIFY_LEFT_TO_US)
        target_compile_definitions(line-recorder PRIVATE
            "$<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>")
    endif()
endif()

if(NOT caller_compile_flags MATCHES "-f(no-)?stack-protector")
    target_compile_options(line-recorder PRIVATE -fstack-protector-strong)
endif()

# A position-independent executable, unless the caller asked for either kind.
if(NOT "${caller_compile_flags} ${caller_link_flags}" MATCHES "-f(no-)?(pie|PIE)|-(no-)?pie")
    include(CheckPIESupported)
    check_pie_supported()
    set_target_properties(line-recorder PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

# Full RELRO: relocations read-only, all bound at start.
if(NOT caller_link_flags MATCHES "relro")
    target_link_options(line-recorder PRIVATE -Wl,-z,relro)
endif()
if(NOT caller_link_flags MATCHES "-z,?(now|lazy)|-z (now|lazy)")
    target_link_options(line-recorder PRIVATE -Wl,-z,now)
endif()
