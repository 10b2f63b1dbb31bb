// line-recorder: records the lines read from standard input in prova.txt,
// plays the file back on standard output, then waits for one more key press.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

int main() {
    // Read standard input straight from its descriptor, not through C stdio:
    // stdio latches end of file, and the closing pause must still reach the
    // terminal after Ctrl+D. Unsynced streams are also much faster.
    std::ios::sync_with_stdio(false);

    int status = 0;
    auto report = [&status](const char *what, const std::string &reason) {
        // One insertion, so the message leaves in one piece.
        std::cerr << "line-recorder: " + std::string(what) + ": " + reason + "\n";
        status = 1;
    };

    std::fstream file;
    std::string line; // the unfinished last line, kept until its newline arrives
    std::string block(std::size_t{64} * 1024, '\0');
    const auto block_size = static_cast<std::streamsize>(block.size());

    file.open("prova.txt", std::ios::out);
    bool recording = file.is_open();
    if (!recording) {
        report("prova.txt", std::strerror(errno));
    }
    auto check_file = [&] {
        if (recording && !file) {
            report("prova.txt", std::strerror(errno));
            recording = false;
        }
    };

    // Capture. Whatever standard input has buffered is taken in one go and its
    // complete lines are written together; the file is flushed each time that
    // buffer runs dry, so every line taken is in the file before standard
    // input is read again. On a terminal that means as soon as Enter is pressed.
    std::streambuf *in = std::cin.rdbuf();
    try {
        for (;;) {
            if (recording) {
                file.flush();
                check_file();
            }
            if (in->sgetc() == std::char_traits<char>::eof()) {
                break;
            }
            const std::streamsize wanted = std::max<std::streamsize>(in->in_avail(), 1);
            const std::streamsize got = in->sgetn(block.data(), std::min(wanted, block_size));
            const std::string_view chunk(block.data(), static_cast<std::size_t>(got));
            const std::size_t end = chunk.rfind('\n');
            if (end == std::string_view::npos) {
                line.append(chunk);
                continue;
            }
            if (recording) {
                file.write(line.data(), static_cast<std::streamsize>(line.size()));
                file.write(chunk.data(), static_cast<std::streamsize>(end + 1));
                check_file();
            }
            line.assign(chunk.substr(end + 1));
        }
    } catch (const std::ios_base::failure &e) {
        // A read error ends the input like end of file does, but is not hidden.
        report("standard input", e.code().message());
    } catch (const std::bad_alloc &) {
        // A line too long to hold: keep the lines before it, not a torn part of it.
        report("standard input", std::strerror(ENOMEM));
        line.clear();
    }

    // A last line without a newline is still a line the user typed.
    if (recording && !line.empty()) {
        file.write(line.data(), static_cast<std::streamsize>(line.size())).put('\n');
        check_file();
    }
    file.close();
    check_file();

    // Replay, only from a file that was written in full.
    if (recording) {
        file.open("prova.txt", std::ios::in);
        if (!file.is_open()) {
            report("prova.txt", std::strerror(errno));
        }
        char last = '\n';
        bool writing = true;
        while (writing && file.is_open() &&
               (file.read(block.data(), block_size) || file.gcount() > 0)) {
            last = block[static_cast<std::size_t>(file.gcount() - 1)];
            if (!std::cout.write(block.data(), file.gcount())) {
                report("standard output", std::strerror(errno));
                writing = false;
            }
        }
        if (file.bad()) {
            report("prova.txt", std::strerror(errno));
        }
        // Someone else may have cut the file short of its final newline.
        if (writing && last != '\n') {
            std::cout.put('\n');
        }
        if (writing && !std::cout.flush()) {
            report("standard output", std::strerror(errno));
        }
        file.close();
    }

    // Closing pause: wait for one more key press (Enter, on a terminal).
    std::cin.get();
    return status;
}
