// Text mode's reading of standard input, as the Windows build does it, tested
// here on its own: the text must not depend on how the input was cut into
// reads.

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "text_input.h"

namespace {

struct Translated {
    std::string text;
    bool ended = false;
};

// Feeds the reads through one TextInput as the capture does: each read lands
// after the room, its text is taken, and the input's end releases what is
// held unless a Ctrl+Z ended it first.
Translated through(const std::vector<std::string> &reads) {
    TextInput input;
    Translated result;
    std::vector<char> buffer;
    for (const std::string &read : reads) {
        buffer.assign(TextInput::room + read.size(), '\0');
        std::memcpy(buffer.data() + TextInput::room, read.data(), read.size());
        result.text.append(buffer.data(), input.translate(buffer.data(), read.size()));
        if (input.ended()) {
            result.ended = true;
            return result;
        }
    }
    char last = '\0';
    result.text.append(&last, input.finish(&last));
    return result;
}

// The text of the whole input read at once: CR LF is LF, any other CR is kept,
// and Ctrl+Z ends it.
Translated model(const std::string &input) {
    Translated result;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == TextInput::end_of_text) {
            result.ended = true;
            break;
        }
        if (input[i] != '\r' || i + 1 == input.size() || input[i + 1] != '\n')
            result.text += input[i];
    }
    return result;
}

struct TranslationCase : Row<TranslationCase> {
    std::vector<std::string> reads;
    std::string text;
    bool ended;
};

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, GivesTheText) {
    const TranslationCase &c = GetParam();
    const Translated got = through(c.reads);
    EXPECT_EQ(got.text, c.text) << show(got.text);
    EXPECT_EQ(got.ended, c.ended);
}

INSTANTIATE_TEST_SUITE_P(
    TextInput, Translation,
    ::testing::Values(
        TranslationCase{"CrLfInOneRead", {"one\r\ntwo\r\n"}, "one\ntwo\n", false},
        TranslationCase{"CrLfSplitAcrossReads", {"one\r", "\ntwo"}, "one\ntwo", false},
        TranslationCase{"LoneCrInsideARead", {"50%\r100%\n"}, "50%\r100%\n", false},
        TranslationCase{"LoneCrEndingAReadThenText", {"50%\r", "100%"}, "50%\r100%", false},
        TranslationCase{"CrAtTheEndOfInput", {"last\r"}, "last\r", false},
        TranslationCase{"CrBeforeCrLf", {"a\r\r\n"}, "a\r\n", false},
        TranslationCase{"CtrlZInsideARead", {"kept\x1alost", "never read"}, "kept", true},
        TranslationCase{"CtrlZAfterAHeldCr", {"kept\r", "\x1alost"}, "kept\r", true},
        TranslationCase{"CtrlZAtOnce", {"\x1a"}, "", true},
        TranslationCase{"EmptyReadsKeepAHeldCr", {"a\r", "", "", "\nb"}, "a\nb", false},
        TranslationCase{"NoInputAtAll", {}, "", false},
        TranslationCase{"OtherBytesPassUnchanged",
                        {std::string("\0\t\xff\n", 4)},
                        std::string("\0\t\xff\n", 4),
                        false}),
    RowName());

// Any cut of an input into reads gives the text of the whole: inputs of about
// ten lines, heavy in CR, LF and the odd Ctrl+Z, cut at random places.
TEST(TextInput, AnySplitIntoReadsGivesTheWholeText) {
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> byte(0, 15);
    std::uniform_int_distribution<int> cuts(0, 12);
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        for (int lines = 0; lines < 10; ++lines) {
            for (int i = byte(random); i > 0; --i) {
                const int b = byte(random);
                input += b < 3 ? '\r' : b == 3 ? '\n' : b == 4 && round % 5 == 0 ? '\x1a' : 'x';
            }
            input += round % 2 == 0 ? "\r\n" : "\n";
        }
        std::vector<std::size_t> at{0, input.size()};
        for (int i = cuts(random); i > 0; --i)
            at.push_back(std::uniform_int_distribution<std::size_t>(0, input.size())(random));
        std::sort(at.begin(), at.end());
        std::vector<std::string> reads;
        for (std::size_t i = 1; i < at.size(); ++i)
            reads.push_back(input.substr(at[i - 1], at[i] - at[i - 1]));

        const Translated got = through(reads);
        const Translated whole = model(input);
        ASSERT_EQ(got.text, whole.text) << "input " << show(input);
        ASSERT_EQ(got.ended, whole.ended) << "input " << show(input);
    }
}

} // namespace
