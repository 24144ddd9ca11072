/* The zero-copy floor (bench/README.md): the arguments joined where they lie
 * and one writev, with no copy path, no waiting and no report. */
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    static char head[] = VORN_DEMO_LINE_HEAD;
    static char tail[] = "]\n";
    char* start = argc > 1 ? argv[1] : tail;
    char* end = start;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != end) {
            return 1;
        }
        end = argv[i] + strlen(argv[i]) + 1;
        if (i > 1) {
            argv[i][-1] = ' ';
        }
    }
    struct iovec pieces[] = {
        {head, sizeof head - 1},
        {start, argc > 1 ? (size_t)(end - 1 - start) : 0},
        {tail, sizeof tail - 1},
    };
    /* The benchmark writes to /dev/null, which takes every write whole. */
    return writev(STDOUT_FILENO, pieces, 3) > 0 ? 0 : 1;
}
