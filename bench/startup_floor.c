/* The start-up floor: vorn-demo's line in the plainest C (bench/README.md). */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    static const char head[] = VORN_DEMO_LINE_HEAD;
    size_t size = sizeof head - 1 + 2;
    for (int i = 1; i < argc; ++i) {
        size += strlen(argv[i]) + (i > 1 ? 1U : 0U);
    }
    char* line = malloc(size);
    if (line == NULL) {
        return 1;
    }
    char* out = line;
    memcpy(out, head, sizeof head - 1);
    out += sizeof head - 1;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            *out++ = ' ';
        }
        size_t length = strlen(argv[i]);
        memcpy(out, argv[i], length);
        out += length;
    }
    *out++ = ']';
    *out = '\n';
    /* The benchmark writes to /dev/null, which takes every write whole. */
    const ssize_t written = write(STDOUT_FILENO, line, size);
    free(line);
    return written > 0 ? 0 : 1;
}
