/*
 * Converts line ends both ways between the program's text and the bytes outside it. Input shrinks
 * in place and carries a held CR between calls, so finish has to follow the last translate. Output
 * keeps no state: it fills a separate buffer until text or room runs out, and the caller goes on
 * from *taken.
 */
#include "text_mode.h"

#include <algorithm>
#include <cstring>
#include <utility>

std::size_t TextInput::translate(char *data, std::size_t size) {
    const char *from = data + room;
    const char *const end = from + size;
    // Starts one byte behind from, so even a restored CR never overwrites a byte not yet read.
    char *to = data;
    if (held_cr_ && from < end) {
        held_cr_ = false;
        if (*from != '\n') {
            *to++ = '\r';
        }
    }
    for (; from < end; ++from) {
        if (*from == end_of_text) {
            ended_ = true;
            break;
        }
        if (*from == '\r' && from + 1 == end) {
            held_cr_ = true;
            break;
        }
        // In CR CR LF only the second CR is dropped, which leaves CR LF.
        if (*from != '\r' || from[1] != '\n') {
            *to++ = *from;
        }
    }
    return static_cast<std::size_t>(to - data);
}

std::size_t TextInput::finish(char *data) {
    const bool held = std::exchange(held_cr_, false);
    if (held) {
        *data = '\r';
    }
    return held ? 1 : 0;
}

std::size_t TextOutput::translate(const char *data, std::size_t size, char *to, std::size_t room,
                                  std::size_t *taken) {
    const char *from = data;
    const char *const end = data + size;
    char *out = to;
    const char *const out_end = to + room;
    while (from < end && out < out_end) {
        // The run up to the next LF, or as much of it as fits, goes in one copy.
        const void *found = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
        const char *const lf = found != nullptr ? static_cast<const char *>(found) : end;
        const auto run =
            std::min(static_cast<std::size_t>(lf - from), static_cast<std::size_t>(out_end - out));
        std::memcpy(out, from, run);
        out += run;
        from += run;
        // With "ab\n" and room for 3, ab is copied and the LF left for the next call: *taken and
        // the result are both 2.
        if (from != lf || lf == end || out_end - out < 2) {
            break;
        }
        *out++ = '\r';
        *out++ = '\n';
        ++from;
    }
    *taken = static_cast<std::size_t>(from - data);
    return static_cast<std::size_t>(out - to);
}
