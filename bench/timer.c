// Runs one job of the benchmark with its standard streams set up as SETUP
// says, and prints on its own standard output the wall time of the whole
// set-up and the job's CPU time:
//
//   timer SETUP INPUT OUTPUT COMMAND [ARGUMENT...]
//
// SETUP is FROM-TO: FROM `pipe` (`cat INPUT` feeds a pipe) or `file` (INPUT
// itself); TO `null` (/dev/null), `pipe` (a pipe that `cat` drains into
// /dev/null, or into OUTPUT when KEEP_DRAINED is set and not empty, so that
// the replay can be checked) or `file` (OUTPUT, made anew). prova.txt in the
// current directory and OUTPUT are removed first, so that every job starts
// alike.
//
// It prints "WALL_US CPU_US": the microseconds from the first process started
// to the last one ended, and the user and system time of COMMAND with every
// process it waited for (its rusage from wait4), the feeding and draining cats
// left out. It exits 1, saying why, if anything it started failed.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FILE_MODE 0666
#define MICROSECONDS 1000000L
#define NANOSECONDS_PER_MICROSECOND 1000L

extern char **environ;

static void fail(const char *what) {
    fprintf(stderr, "timer: %s: %s\n", what, strerror(errno));
    exit(1);
}

// Starts argv with in and out as its standard input and output.
static pid_t start(char **argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        fail(argv[0]);
    }
    return pid;
}

static long microseconds(struct timeval t) { return t.tv_sec * MICROSECONDS + t.tv_usec; }

int main(int argc, char **argv) {
    const char *const setups[] = {"pipe-null", "pipe-pipe", "pipe-file",
                                  "file-null", "file-pipe", "file-file"};
    int known = 0;
    for (size_t i = 0; argc >= 5 && i < sizeof setups / sizeof *setups; ++i) {
        known |= strcmp(argv[1], setups[i]) == 0;
    }
    if (!known) {
        fprintf(stderr,
                "usage: timer {pipe,file}-{null,pipe,file} INPUT OUTPUT COMMAND [ARG...]\n");
        return 2;
    }
    const char *from = argv[1];
    const char *to = strchr(from, '-') + 1;
    char *input = argv[2];
    const char *output = argv[3];
    char **command = argv + 4;

    if ((unlink("prova.txt") != 0 && errno != ENOENT) || (unlink(output) != 0 && errno != ENOENT)) {
        fail("removing the last run's files");
    }
    // Every descriptor here is closed on exec: each process gets only its own
    // two, so that a pipe ends when its one writer ends.
    int job_in, job_out, feed = -1, drain = -1;
    int ends[2];
    if (strncmp(from, "pipe-", strlen("pipe-")) == 0) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        job_in = ends[0];
        feed = ends[1];
    } else if ((job_in = open(input, O_RDONLY | O_CLOEXEC)) < 0) {
        fail(input);
    }
    if (strcmp(to, "pipe") == 0) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        drain = ends[0];
        job_out = ends[1];
    } else if (strcmp(to, "file") == 0) {
        job_out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE);
    } else {
        job_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const char *const keep = getenv("KEEP_DRAINED");
    const int drained = drain >= 0 && keep != NULL && *keep != '\0'
                            ? open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE)
                            : null;
    if (job_out < 0 || null < 0 || drained < 0) {
        fail("standard output");
    }

    char cat[] = "cat";
    char *feeder[] = {cat, input, NULL};
    char *drainer[] = {cat, NULL};
    struct timespec began, ended;
    clock_gettime(CLOCK_MONOTONIC, &began);
    const pid_t job = start(command, job_in, job_out);
    pid_t others[2] = {-1, -1};
    if (feed >= 0) {
        others[0] = start(feeder, null, feed);
        close(feed);
    }
    if (drain >= 0) {
        others[1] = start(drainer, drain, drained);
        close(drain);
    }
    close(job_in);
    close(job_out);

    int children = 1 + (others[0] > 0) + (others[1] > 0);
    int failed = 0;
    struct rusage usage, job_usage;
    memset(&job_usage, 0, sizeof job_usage);
    while (children > 0) {
        int status;
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("wait4");
        }
        --children;
        if (pid == job) {
            job_usage = usage;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const char *who = pid == job         ? command[0]
                              : pid == others[0] ? "feeding cat"
                                                 : "draining cat";
            if (WIFSIGNALED(status)) {
                fprintf(stderr, "timer: %s: killed by signal %d\n", who, WTERMSIG(status));
            } else {
                fprintf(stderr, "timer: %s: exit status %d\n", who, WEXITSTATUS(status));
            }
            failed = 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &ended);

    const long wall = (ended.tv_sec - began.tv_sec) * MICROSECONDS +
                      (ended.tv_nsec - began.tv_nsec) / NANOSECONDS_PER_MICROSECOND;
    const long cpu = microseconds(job_usage.ru_utime) + microseconds(job_usage.ru_stime);
    printf("%ld %ld\n", wall, cpu);
    return failed;
}
