// Text mode's reading of standard input, done by the program where the system
// hands over the bytes as they are (Windows): a CR LF pair is one LF, a CR
// before anything else is kept, and a Ctrl+Z ends the input for the rest of
// the run, what follows it in the same read dropped. Only a CR that ends a
// read is held, until the next read or the end of input shows what it is.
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
