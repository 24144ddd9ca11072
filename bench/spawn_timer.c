/* spawn_timer WARMUP RUNS ARGUMENTS program [argument...]: runs the program
 * WARMUP times, then RUNS times timed, with the arguments given and those of
 * the file ARGUMENTS (each ended by a NUL), standard output /dev/null, and
 * prints the median time in seconds and the median peak memory in KiB. */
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

/* Ends the timer: a benchmark has no use for a partial result. */
static _Noreturn void die(const char* what) {
    fprintf(stderr, "spawn_timer: %s\n", what);
    exit(2);
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char* argv[]) {
    if (argc < 5) {
        die("usage: spawn_timer WARMUP RUNS ARGUMENTS program [argument...]");
    }
    const int warmup = (int)strtol(argv[1], NULL, 10);
    const int runs = (int)strtol(argv[2], NULL, 10);
    FILE* file = fopen(argv[3], "rb");
    /* Room for any argument vector that exec takes, and a thousand runs. */
    static char given[4 << 20];
    static char* command[sizeof given + 64];
    static double times[1000];
    static double peaks[1000];
    const size_t size = file == NULL ? 0 : fread(given, 1, sizeof given, file);
    if (file == NULL || !feof(file) || warmup < 0 || runs < 1 || runs > 1000 || argc > 64 ||
        (size > 0 && given[size - 1] != '\0')) {
        die("RUNS must be 1 to 1000, and ARGUMENTS a file of NUL-ended strings under 4 MiB");
    }
    fclose(file);

    const size_t fixed = (size_t)argc - 4;
    memcpy(command, argv + 4, fixed * sizeof *command);
    for (size_t at = 0, i = fixed; at < size; at += strlen(given + at) + 1) {
        command[i++] = given + at;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (int i = -warmup; i < runs; ++i) {
        struct timespec start;
        struct timespec end;
        struct rusage usage;
        pid_t pid;
        int status;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (posix_spawn(&pid, command[0], &actions, NULL, command, environ) != 0 ||
            wait4(pid, &status, 0, &usage) != pid) {
            die("the program did not start");
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            die("the program did not run cleanly");
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (i >= 0) {
            double seconds = (double)(end.tv_sec - start.tv_sec);
            times[i] = seconds + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
            peaks[i] = (double)usage.ru_maxrss;
        }
    }
    qsort(times, (size_t)runs, sizeof *times, by_value);
    qsort(peaks, (size_t)runs, sizeof *peaks, by_value);
    printf("%.9f %ld\n", times[runs / 2], (long)peaks[runs / 2]);
    return 0;
}
