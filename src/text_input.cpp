/*
 * Turns raw input bytes into text within the caller's own buffer, carrying a CR that ends one read
 * over to the next translate, or to finish when no more comes.
 */
#include "text_input.h"

#include <utility>

std::size_t TextInput::translate(char *data, std::size_t size) {
    const char *from = data + room;
    const char *const end = from + size;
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
        // This comes before the pair test below, which reads from[1] and would run past the last
        // byte here.
        if (*from == '\r' && from + 1 == end) {
            held_cr_ = true;
            break;
        }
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
