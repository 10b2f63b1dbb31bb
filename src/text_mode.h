// Text mode, done by the program where it reads and writes below the C
// runtime (Windows).
//
// Reading: a CR LF pair is one LF, a CR before anything else is kept, and a
// Ctrl+Z ends the input for the rest of the run, what follows it in the same
// read dropped. Only a CR that ends a read is held, until the next read or the
// end of input shows what it is.
//
// Writing: each LF goes out as CR LF, whatever comes before it, as the
// runtime's own text mode writes it, so that reading the file back in text
// mode gives the very text written.
#pragma once

#include <cstddef>

class TextInput {
  public:
    static constexpr char end_of_text = '\x1a'; // Ctrl+Z
    // Where a read is to put its bytes: one byte is kept before them, for a
    // held CR that turns out to be text.
    static constexpr std::size_t room = 1;

    // Turns the size bytes read to data + room into text at data; its length.
    std::size_t translate(char *data, std::size_t size);
    // At the end of input, or a failed read: the held CR, a CR like any other,
    // put at data; its length.
    std::size_t finish(char *data);
    bool ended() const { return ended_; }

  private:
    bool held_cr_ = false;
    bool ended_ = false;
};

class TextOutput {
  public:
    // An LF takes two bytes.
    static constexpr std::size_t most_per_byte = 2;

    // Puts as much of the size bytes of text at data as fits in room bytes at
    // to, never half a line end: how many bytes it put there. *taken is set to
    // the bytes of text they hold.
    static std::size_t translate(const char *data, std::size_t size, char *to, std::size_t room,
                                 std::size_t *taken);
};
