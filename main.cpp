// vorn-demo: writes one line that names the tool, its version and the
// arguments it was started with, then ends.
//
// Output goes out without stdio or iostreams, in one writev: the fixed texts,
// the argument list and the closing "]\n". The argument list is, where it can
// be, the process's own argument strings joined where they lie, so that no
// byte of it is copied.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

// The linker places the executable's ELF header at the start of its image.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace {

constexpr std::string_view product_banner = "VORN client-tool demo";
// The one place the version is written: CMakeLists.txt reads it from this
// line for the manual page, the package and the tests.
constexpr std::string_view version_field = "ver=1.0.0";
constexpr std::string_view argument_field_prefix = "args=";

constexpr std::string_view program_name = "vorn-demo";

// The broken pipe was seen, yet raising SIGPIPE did not end the process.
constexpr int status_sigpipe_survived = 2;

using Arguments = std::span<char* const>;

// Makes the data that start-up relocated (the GNU_RELRO segment) read-only,
// as a dynamic loader would: musl's static start-up relocates the executable
// but leaves that range writable, where an overwritten pointer could steer
// the program. Applying it again, where the C library already did, changes
// nothing. Should it fail, the line is still owed, so that is all.
void protect_relocated_data() {
    const auto* const header = reinterpret_cast<const char*>(&__ehdr_start);
    const void* const table = header + __ehdr_start.e_phoff;  // aligned, as the ELF format requires
    const std::span segments{static_cast<const ElfW(Phdr)*>(table), __ehdr_start.e_phnum};
    const auto image = reinterpret_cast<std::uintptr_t>(header);
    // Where address 0 of the segments lies: the image itself, for a PIE.
    std::uintptr_t bias = image;
    const ElfW(Phdr)* relro = nullptr;
    for (const auto& segment : segments) {
        if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            bias = image - segment.p_vaddr;
        }
        if (segment.p_type == PT_GNU_RELRO) {
            relro = &segment;
        }
    }
    if (relro == nullptr) {
        return;
    }
    // The kernel protects whole pages. A linker pads the segment's end to a
    // page of 4 KiB, which on a kernel with pages of 16 or 64 KiB can lie
    // inside the last one: that page is protected too, up to where the bytes
    // of another segment, which must stay writable, begin.
    const std::uintptr_t page = getauxval(AT_PAGESZ);
    const std::uintptr_t relro_end = relro->p_vaddr + relro->p_memsz;
    std::uintptr_t end = (relro_end + page - 1) & ~(page - 1);
    for (const auto& segment : segments) {
        // Loadable segments come in order of address, as the ELF format requires.
        if (segment.p_type == PT_LOAD && segment.p_vaddr + segment.p_memsz > relro_end) {
            end = std::min(end, std::max<std::uintptr_t>(segment.p_vaddr, relro_end) & ~(page - 1));
            break;
        }
    }
    const std::uintptr_t start = relro->p_vaddr & ~(page - 1);
    if (end > start) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        mprotect(reinterpret_cast<void*>(bias + start), end - start, PROT_READ);
    }
}

// Every argument is data, so there is no option parsing here at all.
Arguments arguments_of(int argc, char* const argv[]) {
    // Element 0 is the program's name and is never written. A process
    // started with an empty vector may not even have an element 0.
    if (argc < 2) {
        return {};
    }
    return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
};

// The bytes between the brackets: the arguments with one space between
// neighbours, and the buffer that holds them if they had to be copied.
struct ArgumentList {
    std::string_view text;
    std::unique_ptr<char, Free> copy;
};

// True when the bytes from `first` to `last` lie in the block the kernel
// filled at exec: on the initial stack, past the pointers of `args`, so that
// writing it changes no pointer yet to be read, and below the executable's
// name, which the kernel stores last. That memory is the process's own to
// write; what a tracer points to instead may be read-only, or the pointers
// themselves.
bool in_exec_block(const char* first, const char* last, Arguments args) {
    return reinterpret_cast<std::uintptr_t>(first) >=
               reinterpret_cast<std::uintptr_t>(args.data() + args.size()) &&
           reinterpret_cast<std::uintptr_t>(last) < getauxval(AT_EXECFN);
}

// Joins the arguments in place when each starts right after the previous
// one's NUL, as the kernel lays them out at exec; then the separating NULs
// become the spaces. The NUL after the last argument stays.
//
// The joined block is also what /proc/PID/cmdline shows while the process
// runs: one argument with spaces, instead of several. That is harmless: the
// process has nothing left to do but write those same bytes and end.
bool join_in_place(Arguments args, ArgumentList& list) {
    if (args.empty()) {
        return true;
    }
    const char* end = args.front();
    for (const char* arg : args) {
        if (arg != end) {
            return false;
        }
        end = arg + std::strlen(arg) + 1;
    }
    if (!in_exec_block(args.front(), end - 1, args)) {
        return false;
    }
    for (char* arg : args.subspan(1)) {
        arg[-1] = ' ';
    }
    list.text = {args.front(), static_cast<std::size_t>(end - 1 - args.front())};
    return true;
}

// A tracer or another loader can hand over arguments that lie anywhere: then
// they are copied into one buffer. False when there is no memory for it.
bool join_by_copy(Arguments args, ArgumentList& list) {
    if (args.empty()) {
        list.text = {};
        return true;
    }
    std::size_t size = args.size() - 1;  // the separating spaces
    for (const char* arg : args) {
        size += std::strlen(arg);
    }
    // The buffer's own pointer, not the owner's, lets the compiler check the
    // copies against its size.
    // + 1: room for a space after the last
    char* const buffer = static_cast<char*>(std::malloc(size + 1));
    if (buffer == nullptr) {
        return false;
    }
    list.copy.reset(buffer);
    char* out = buffer;
    for (const char* arg : args) {
        const std::size_t length = std::strlen(arg);
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a C string
        std::memcpy(out, arg, length);
        out += length;
        *out++ = ' ';
    }
    list.text = {buffer, size};
    return true;
}

bool join_arguments(Arguments args, ArgumentList& list) {
    return join_in_place(args, list) || join_by_copy(args, list);
}

// Returns 0 once `fd` can take more data, or the errno that stopped the wait.
// The descriptor may have come to us non-blocking; its flags belong to an open
// file that other processes share, so we wait for room instead of changing them.
int wait_until_writable(int fd) {
    pollfd target{.fd = fd, .events = POLLOUT, .revents = 0};
    while (poll(&target, 1, -1) < 0) {
        if (errno != EINTR) {
            // poll can be refused where select is not: poll counts against
            // RLIMIT_NOFILE, even one descriptor, and a system call filter
            // may allow only one of them. Our descriptors are small.
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(fd, &writable);
            if (select(fd + 1, nullptr, &writable, nullptr, nullptr) >= 0) {
                return 0;
            }
            if (errno != EINTR) {
                return errno;
            }
        }
    }
    return 0;
}

// Skips `count` written bytes of the pieces, which stay valid for the rest.
std::span<iovec> after(std::span<iovec> pieces, std::size_t count) {
    while (!pieces.empty() && count >= pieces.front().iov_len) {
        count -= pieces.front().iov_len;
        pieces = pieces.subspan(1);
    }
    if (!pieces.empty()) {
        pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + count;
        pieces.front().iov_len -= count;
    }
    return pieces;
}

// Delivers every byte of `pieces` to `fd` in one writev request, continuing
// short writes. Returns 0, or the errno of the failure that ended the writing.
int write_all(int fd, std::span<iovec> pieces) {
    pieces = after(pieces, 0);  // empty pieces alone would make writev report 0
    while (!pieces.empty()) {
        const ssize_t written = writev(fd, pieces.data(), static_cast<int>(pieces.size()));
        if (written > 0) {
            pieces = after(pieces, static_cast<std::size_t>(written));
        } else if (written == 0) {
            // No progress and no reason given: retrying could loop forever.
            return ENOSPC;
        } else if (errno == EAGAIN) {  // EWOULDBLOCK is the same value on Linux
            // Only a descriptor in non-blocking mode is waited on. On a
            // blocking one the owner set a bound, such as a socket's send
            // timeout, and the write has failed. Flags that cannot be read
            // (a filter may refuse fcntl) may be non-blocking ones, and the
            // line is still owed, so they are waited on too. Asked only
            // here, so that start-up makes no call for it.
            const int flags = fcntl(fd, F_GETFL);
            if (flags != -1 && (static_cast<unsigned>(flags) & O_NONBLOCK) == 0) {
                return EAGAIN;
            }
            if (const int error = wait_until_writable(fd); error != 0) {
                return error;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

iovec piece(std::string_view text) {
    return {const_cast<char*>(text.data()), text.size()};  // writev only reads
}

int write_line(const ArgumentList& list) {
    std::array pieces{piece(product_banner),        piece(" "), piece(version_field), piece(" "),
                      piece(argument_field_prefix), piece("["), piece(list.text),     piece("]\n")};
    return write_all(STDOUT_FILENO, pieces);
}

// Blocks or unblocks (`how`) `signal` alone; false where that is refused.
bool mask(int how, int signal) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    return sigprocmask(how, &only, nullptr) == 0;
}

// A reader that has gone away ends us as it ends any other stage of a
// pipeline: by SIGPIPE, even if our parent left the signal ignored or blocked.
void end_by_sigpipe() {
    std::raise(SIGPIPE);
    std::signal(SIGPIPE, SIG_DFL);
    mask(SIG_UNBLOCK, SIGPIPE);
    std::raise(SIGPIPE);
}

// Ignores `signal`, or blocks it where changing its action is refused (a
// filter may refuse it): false when neither can be done.
bool hold_back(int signal) {
    return std::signal(signal, SIG_IGN) != SIG_ERR || mask(SIG_BLOCK, signal);
}

// Writes "vorn-demo: <failure>: <reason>" to standard error. If even that
// fails there is nobody left to tell, and the exit status says it instead:
// so a broken or oversized standard error must not end us by a signal, and
// where nothing holds those signals back, nothing is written.
void report(std::string_view failure, int error) {
    if (!hold_back(SIGPIPE) || !hold_back(SIGXFSZ)) {
        return;
    }
    std::array pieces{piece(program_name),         piece(": "), piece(failure), piece(": "),
                      piece(std::strerror(error)), piece("\n")};
    write_all(STDERR_FILENO, pieces);
}

}  // namespace

int main(int argc, char* argv[]) {
    protect_relocated_data();
    const Arguments args = arguments_of(argc, argv);

    ArgumentList list;
    if (!join_arguments(args, list)) {
        report("cannot assemble the line", ENOMEM);
        return EXIT_FAILURE;
    }

    const int error = write_line(list);
    if (error == EPIPE) {
        end_by_sigpipe();
        return status_sigpipe_survived;
    }
    if (error != 0) {
        report("write error", error);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
