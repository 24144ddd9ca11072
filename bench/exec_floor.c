/* The exec floor (bench/README.md): no C library, not even start-up code; the
 * arguments joined where they lie and one writev. */
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/uio.h>

/* Prints one line without libc: _start passes the initial stack pointer to start, which turns the
   NULs between arguments into spaces and hands head, joined arguments and tail to the kernel
   through system_call. */
static long system_call(long number, long first, long second, long third) {
#if defined(__x86_64__)
    long result;
    /* The syscall instruction itself overwrites rcx and r11; "memory" makes the compiler store the
       iovec array and the joined bytes beforehand. */
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(first), "S"(second), "d"(third)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = first;
    register long x1 __asm__("x1") = second;
    register long x2 __asm__("x2") = third;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
#else
#error "the exec floor knows how to call the kernel on x86_64 and aarch64 only"
#endif
}

/* Called from _start with the initial stack: argc, then the argument vector. */
_Noreturn void start(long* stack);

_Noreturn void start(long* stack) {
    static char head[] = VORN_DEMO_LINE_HEAD;
    static char tail[] = "]\n";
    const long argc = stack[0];
    char** const argv = (char**)(stack + 1);
    char* const first = argc > 1 ? argv[1] : tail;
    char* end = first;
    for (long i = 1; i < argc; ++i) {
        if (i > 1) {
            /* Relies on the kernel's back-to-back layout, where this byte is the previous
               argument's NUL. */
            argv[i][-1] = ' ';
        }
        for (end = argv[i]; *end != '\0'; ++end) {
        }
        ++end;
    }
    /* For "ab" and "c", end stops 5 bytes past first, so the length is 4: "ab c" without its final
       NUL. */
    struct iovec pieces[] = {
        {head, sizeof head - 1},
        {first, argc > 1 ? (size_t)(end - 1 - first) : 0},
        {tail, sizeof tail - 1},
    };
    system_call(SYS_writev, 1, (long)pieces, 3);
    for (;;) {
        system_call(SYS_exit_group, 0, 0, 0);
    }
}

#if defined(__x86_64__)
/* rsp must be copied before it is aligned, since it points at argc. */
__asm__(
    ".globl _start\n_start:\n  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n  and $-16, %rsp\n  call start\n");
#elif defined(__aarch64__)
__asm__(".globl _start\n_start:\n  mov x29, #0\n  mov x0, sp\n  bl start\n");
#endif
