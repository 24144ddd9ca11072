/* Times whole runs of a command whose arguments are too large for hyperfine
 * to pass on (no single string of exec's may exceed 128 KiB).
 *
 * Usage: spawn_timer WARMUP RUNS COUNT SIZE program [argument...]
 * Runs the program WARMUP times untimed, then RUNS times timed, each time with
 * the given arguments followed by COUNT arguments of SIZE letters, standard
 * output to /dev/null. Prints the mean and standard deviation in seconds. */
#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void run(char* argv[], posix_spawn_file_actions_t* actions) {
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[0], actions, NULL, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "spawn_timer: %s did not run cleanly\n", argv[0]);
        exit(1);
    }
}

int main(int argc, char* argv[]) {
    if (argc < 6) {
        fprintf(stderr, "usage: spawn_timer WARMUP RUNS COUNT SIZE program [argument...]\n");
        return 2;
    }
    const int warmup = atoi(argv[1]);
    const int runs = atoi(argv[2]);
    const int count = atoi(argv[3]);
    const size_t size = (size_t)atol(argv[4]);
    const int fixed = argc - 5;

    char** command = calloc((size_t)(fixed + count + 1), sizeof *command);
    for (int i = 0; i < fixed; ++i) {
        command[i] = argv[5 + i];
    }
    for (int i = 0; i < count; ++i) {
        command[fixed + i] = malloc(size + 1);
        memset(command[fixed + i], 'a' + i % 26, size);
        command[fixed + i][size] = '\0';
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    for (int i = 0; i < warmup; ++i) {
        run(command, &actions);
    }
    double sum = 0;
    double squares = 0;
    for (int i = 0; i < runs; ++i) {
        const double start = now();
        run(command, &actions);
        const double took = now() - start;
        sum += took;
        squares += took * took;
    }
    const double mean = sum / runs;
    printf("%.9f %.9f\n", mean, sqrt(fmax(squares / runs - mean * mean, 0)));
    return 0;
}
