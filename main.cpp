// vorn-demo: writes one line that names the tool, its version and the
// arguments it was started with, then ends.
//
// Output goes out without stdio or iostreams: the line is assembled whole in
// one buffer of exactly its size and handed to descriptor 1, and every write
// is checked.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::string_view product_banner = "VORN client-tool demo";
constexpr std::string_view version_field = "ver=1.0.0";
constexpr std::string_view argument_field_prefix = "args=";

constexpr std::string_view program_name = "vorn-demo";

using Arguments = std::span<char* const>;

// Every argument is data, so there is no option parsing here at all.
Arguments arguments_of(int argc, char* const argv[]) {
    // Element 0 is the program's name and is never written. A process
    // started with an empty vector may not even have an element 0.
    if (argc < 2) {
        return {};
    }
    return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

// The banner, the version field and the prefix with a space after each of the
// first two, the brackets and the line feed: the line with no arguments.
constexpr std::size_t fixed_length = product_banner.size() + 1 + version_field.size() + 1 +
                                     argument_field_prefix.size() + std::string_view("[]\n").size();
static_assert(fixed_length == 40);

std::size_t line_length(Arguments args) {
    std::size_t length = fixed_length;
    for (const char* arg : args) {
        length += std::strlen(arg);
    }
    if (!args.empty()) {
        length += args.size() - 1;
    }
    return length;
}

char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* put(char* out, char byte) {
    *out = byte;
    return out + 1;
}

// Fills exactly line_length(args) bytes at `out`. Arguments are copied as
// bytes: nothing is quoted, escaped or re-encoded.
void assemble_line(Arguments args, char* out) {
    out = put(out, product_banner);
    out = put(out, ' ');
    out = put(out, version_field);
    out = put(out, ' ');
    out = put(out, argument_field_prefix);
    out = put(out, '[');
    const char* separator = "";
    for (const char* arg : args) {
        out = put(out, separator);
        out = put(out, arg);
        separator = " ";
    }
    out = put(out, ']');
    put(out, '\n');
}

// Returns 0 once `fd` can take more data, or the errno that stopped the wait.
// The descriptor may have come to us non-blocking; its flags belong to an open
// file that other processes share, so we wait for room instead of changing them.
int wait_until_writable(int fd) {
    pollfd target{.fd = fd, .events = POLLOUT, .revents = 0};
    while (poll(&target, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Delivers all `size` bytes at `data` to `fd`, continuing short writes.
// Returns 0, or the errno of the failure that ended the writing.
int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written == 0) {
            // No progress and no reason given: retrying could loop forever.
            return ENOSPC;
        } else if (errno == EAGAIN) {  // EWOULDBLOCK is the same value on Linux
            if (const int error = wait_until_writable(fd); error != 0) {
                return error;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// A reader that has gone away ends us as it ends any other stage of a
// pipeline: by SIGPIPE, even if our parent left the signal ignored or blocked.
void end_by_sigpipe() {
    std::raise(SIGPIPE);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &sigpipe_only, nullptr);
    std::raise(SIGPIPE);
}

// Cuts `text` to at most `limit` bytes. Unlike substr, it has no failure case.
std::string_view clipped(std::string_view text, std::size_t limit) {
    return {text.data(), std::min(text.size(), limit)};
}

// Writes "vorn-demo: <failure>: <reason>" to standard error. If even that
// fails there is nobody left to tell, and the exit status says it instead.
void report(std::string_view failure, int error) {
    constexpr std::size_t longest_failure = 32;
    constexpr std::size_t longest_reason = 100;
    std::array<char, program_name.size() + longest_failure + longest_reason + 5> message{};

    char* out = message.data();
    out = put(out, program_name);
    out = put(out, ": ");
    out = put(out, clipped(failure, longest_failure));
    out = put(out, ": ");
    out = put(out, clipped(std::strerror(error), longest_reason));
    out = put(out, '\n');
    write_all(STDERR_FILENO, message.data(), static_cast<std::size_t>(out - message.data()));
}

}  // namespace

int main(int argc, char* argv[]) {
    const Arguments args = arguments_of(argc, argv);

    const std::size_t size = line_length(args);
    char* const line = static_cast<char*>(std::malloc(size));
    if (line == nullptr) {
        report("cannot assemble the line", ENOMEM);
        return EXIT_FAILURE;
    }
    assemble_line(args, line);

    const int error = write_all(STDOUT_FILENO, line, size);
    std::free(line);
    if (error == EPIPE) {
        end_by_sigpipe();
        return 2;
    }
    if (error != 0) {
        report("write error", error);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
