/* Times whole runs of a command whose arguments are too large for hyperfine
 * to pass on (no single string of exec's may exceed 128 KiB), and reads each
 * run's peak resident memory.
 *
 * Usage: spawn_timer WARMUP RUNS TOTAL EACH program [argument...]
 * Runs the program WARMUP times untimed, then RUNS times timed, each time with
 * the given arguments followed by TOTAL bytes of arguments of EACH bytes (the
 * last may be shorter; the i-th is made of the i-th letter), standard output
 * to /dev/null. Prints the median time in seconds and the median peak
 * resident memory in KiB: medians, since a run that the machine interrupts
 * can take several times as long as the others. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Runs the command once and returns its peak resident memory in KiB. */
static long run(char* argv[], posix_spawn_file_actions_t* actions) {
    pid_t pid;
    int status;
    struct rusage usage;
    if (posix_spawn(&pid, argv[0], actions, NULL, argv, environ) != 0 || wait4(pid, &status, 0, &usage) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "spawn_timer: %s did not run cleanly\n", argv[0]);
        exit(1);
    }
    return usage.ru_maxrss;
}

static int by_peak(const void* a, const void* b) {
    const long x = *(const long*)a;
    const long y = *(const long*)b;
    return (x > y) - (x < y);
}

static int by_time(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char* argv[]) {
    if (argc < 6) {
        fprintf(stderr, "usage: spawn_timer WARMUP RUNS TOTAL EACH program [argument...]\n");
        return 2;
    }
    const int warmup = atoi(argv[1]);
    const int runs = atoi(argv[2]);
    size_t total = (size_t)atol(argv[3]);
    const size_t each = (size_t)atol(argv[4]);
    const int fixed = argc - 5;
    if (runs < 1 || (total > 0 && each == 0)) {
        fprintf(stderr, "spawn_timer: RUNS must be at least 1, and EACH too when TOTAL is not 0\n");
        return 2;
    }

    const size_t count = total == 0 ? 0 : (total + each - 1) / each;
    char** command = calloc((size_t)fixed + count + 1, sizeof *command);
    long* peaks = calloc((size_t)runs, sizeof *peaks);
    double* times = calloc((size_t)runs, sizeof *times);
    if (command == NULL || peaks == NULL || times == NULL) {
        return 1;
    }
    for (int i = 0; i < fixed; ++i) {
        command[i] = argv[5 + i];
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t size = total < each ? total : each;
        total -= size;
        command[fixed + i] = malloc(size + 1);
        if (command[fixed + i] == NULL) {
            return 1;
        }
        memset(command[fixed + i], 'a' + (int)(i % 26), size);
        command[fixed + i][size] = '\0';
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    for (int i = 0; i < warmup; ++i) {
        run(command, &actions);
    }
    for (int i = 0; i < runs; ++i) {
        const double start = now();
        peaks[i] = run(command, &actions);
        times[i] = now() - start;
    }
    qsort(peaks, (size_t)runs, sizeof *peaks, by_peak);
    qsort(times, (size_t)runs, sizeof *times, by_time);
    printf("%.9f %ld\n", times[runs / 2], peaks[runs / 2]);
    return 0;
}
