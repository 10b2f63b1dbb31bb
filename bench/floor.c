// The floor of line-recorder's job: the calls the program makes, and nothing
// it makes to check or report. It records standard input in prova.txt through
// one 128 KiB buffer, then replays the file: into a pipe or a socket by read
// and write through that buffer, since the kernel's copy would hand over
// references to the file's pages; anywhere else by the kernel's copy. Then one
// read of standard input, for the closing pause. Failures are not looked at.

#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#define BUFFER_SIZE (128 * 1024)
// As the program aligns its buffer: whole pages copy fastest.
#define BUFFER_ALIGNMENT 4096
// What the program enlarges a pipe on either side to.
#define PIPE_CAPACITY (1 << 20)
// The most one call of the kernel's copy takes at once.
#define SEND_SIZE (1L << 30)
#define FILE_MODE 0666

static char buffer[BUFFER_SIZE] __attribute__((aligned(BUFFER_ALIGNMENT)));

int main(void) {
    // Refused on anything but a pipe, which is then left as it is.
    fcntl(STDIN_FILENO, F_SETPIPE_SZ, PIPE_CAPACITY);
    const int file =
        open("prova.txt", O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, FILE_MODE);
    off_t size = 0;
    ssize_t got;
    while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        (void)!write(file, buffer, (size_t)got);
        size += got;
    }

    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, PIPE_CAPACITY);
    struct stat out;
    fstat(STDOUT_FILENO, &out);
    off_t at = 0;
    if (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)) {
        while (at < size && (got = pread(file, buffer, sizeof buffer, at)) > 0) {
            (void)!write(STDOUT_FILENO, buffer, (size_t)got);
            at += got;
        }
    } else {
        while (at < size && sendfile(STDOUT_FILENO, file, &at,
                                     (size_t)(size - at < SEND_SIZE ? size - at : SEND_SIZE)) > 0) {
        }
    }

    (void)!read(STDIN_FILENO, buffer, sizeof buffer);
    return 0;
}
