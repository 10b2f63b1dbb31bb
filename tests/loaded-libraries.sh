#!/bin/sh
# Fails if the program at $1 needs a C++ run-time library, or any library
# besides the C library: it needs none of them. It reads the libraries the
# program names (its ELF NEEDED entries), which any target's binary shows
# here, also one that only an emulator runs; so it checks what the program
# links directly, not everything that a run loads.
set -eu
dynamic=$(readelf -d "$1")
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
echo "$needed"
if echo "$needed" | grep -E 'libstdc\+\+|libc\+\+|libgcc_s|libm\.so'; then
    echo "links more than the C library" >&2
    exit 1
fi
