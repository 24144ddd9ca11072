/* Times whole runs of a command whose arguments are too large for hyperfine
 * to pass on (no single string of exec's may exceed 128 KiB), and reads each
 * run's peak resident memory.
 *
 * Usage: spawn_timer WARMUP RUNS ARGUMENTS program [argument...]
 * Runs the program WARMUP times untimed, then RUNS times timed, each time with
 * the given arguments followed by those in the file ARGUMENTS (each ended by
 * a NUL byte), standard output to /dev/null. Prints the median time in
 * seconds and the median peak resident memory in KiB: medians, since a run
 * that the machine interrupts can take several times as long as the others. */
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

/* Ends the timer: a benchmark has no use for a partial result. */
static _Noreturn void die(const char* what) {
    fprintf(stderr, "spawn_timer: %s\n", what);
    exit(2);
}

/* A count of at least 0 from `text`. */
static int count_of(const char* text) {
    char* end = NULL;
    const long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > 1000000) {
        die("WARMUP and RUNS must be whole numbers");
    }
    return (int)value;
}

/* The whole file at `path`, and its size in `size`. */
static char* read_file(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    if (file == NULL || fseek(file, 0, SEEK_END) != 0) {
        die("ARGUMENTS cannot be read");
    }
    const long length = ftell(file);
    char* data = length < 0 ? NULL : malloc((size_t)length + 1);
    if (data == NULL || fseek(file, 0, SEEK_SET) != 0 || fread(data, 1, (size_t)length, file) != (size_t)length) {
        die("ARGUMENTS cannot be read");
    }
    fclose(file);
    *size = (size_t)length;
    return data;
}

int main(int argc, char* argv[]) {
    if (argc < 5) {
        die("usage: spawn_timer WARMUP RUNS ARGUMENTS program [argument...]");
    }
    const int warmup = count_of(argv[1]);
    const int runs = count_of(argv[2]);
    size_t size = 0;
    char* const given = read_file(argv[3], &size);
    const size_t fixed = (size_t)argc - 4;
    if (runs < 1 || (size > 0 && given[size - 1] != '\0')) {
        die("RUNS must be at least 1, and ARGUMENTS a file of NUL-ended strings");
    }

    size_t count = 0;
    for (size_t i = 0; i < size; ++i) {
        count += given[i] == '\0' ? 1U : 0U;
    }
    char** command = calloc(fixed + count + 1, sizeof *command);
    long* peaks = calloc((size_t)runs, sizeof *peaks);
    double* times = calloc((size_t)runs, sizeof *times);
    if (command == NULL || peaks == NULL || times == NULL) {
        die("out of memory");
    }
    for (size_t i = 0; i < fixed; ++i) {
        command[i] = argv[4 + i];
    }
    for (size_t i = 0, at = 0; i < count; ++i) {
        command[fixed + i] = given + at;
        at += strlen(given + at) + 1;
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
    posix_spawn_file_actions_destroy(&actions);
    free(times);
    free(peaks);
    free(command);
    free(given);
    return 0;
}
