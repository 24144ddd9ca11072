// Built exactly as vorn-demo is, with its compiler, flags and C library, so
// that the tests learn from it what that build gives the program:
//
//   vorn-demo-facts library      "musl" or "glibc"
//   vorn-demo-facts fortify      the fortification level its headers chose
//   vorn-demo-facts reason NAME  the C library's text for the error NAME (EPIPE,
//                                say), which each processor numbers its own way
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace {

#ifdef __USE_FORTIFY_LEVEL
constexpr std::string_view fortify_level = __USE_FORTIFY_LEVEL == 3   ? "3"
                                           : __USE_FORTIFY_LEVEL == 2 ? "2"
                                                                      : "1";
#else
constexpr std::string_view fortify_level = "0";
#endif

// musl, unlike glibc, defines no macro that names it.
#ifdef __GLIBC__
constexpr std::string_view library = "glibc";
#else
constexpr std::string_view library = "musl";
#endif

// The errors that the tests make vorn-demo meet, by name.
constexpr std::pair<std::string_view, int> errors[] = {
    {"EBADF", EBADF},           {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},         {"EIO", EIO},
    {"ECONNRESET", ECONNRESET}, {"ECONNREFUSED", ECONNREFUSED},
    {"ENOTCONN", ENOTCONN},     {"EDESTADDRREQ", EDESTADDRREQ},
    {"EMSGSIZE", EMSGSIZE},     {"EFBIG", EFBIG},
    {"ENOMEM", ENOMEM},         {"EAGAIN", EAGAIN},
    {"EPERM", EPERM},           {"ENOBUFS", ENOBUFS},
};

bool say(std::string_view text) {
    return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           write(STDOUT_FILENO, "\n", 1) == 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string_view question = argc > 1 ? argv[1] : "";
    bool answered = false;
    if (question == "library" && argc == 2) {
        answered = say(library);
    } else if (question == "fortify" && argc == 2) {
        answered = say(fortify_level);
    } else if (question == "reason" && argc == 3) {
        for (const auto& [name, number] : errors) {
            if (name == argv[2]) {
                answered = say(std::strerror(number));
            }
        }
    }
    return answered ? EXIT_SUCCESS : EXIT_FAILURE;
}
