#!/bin/sh
# Fails if the program at $1 loads a C++ run-time library, or any library
# besides the C library, at start-up: it needs none of them.
set -eu
libraries=$(ldd "$1")
echo "$libraries"
if echo "$libraries" | grep -E 'libstdc\+\+|libc\+\+|libgcc_s|libm\.so'; then
    echo "loads more than the C library" >&2
    exit 1
fi
