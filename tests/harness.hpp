// Spawns the real vorn-demo the way a shell or another program would, with a
// chosen argument vector, standard output and starting state of SIGPIPE, and
// collects what it delivered.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The executable under test, as the build gave it.
std::string program();

// The line vorn-demo must write for these arguments, computed apart from it.
std::string expected_line(const std::vector<std::string>& args);

// A descriptor owned by the test; closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] int get() const { return fd_; }
    int release();
    void reset();

  private:
    int fd_ = -1;
};

struct FdPair {
    Fd read;
    Fd write;
};

FdPair make_pipe();
FdPair make_socket_pair();

struct Launch {
    // Path of the executable to start; defaults to vorn-demo itself.
    std::string path = program();
    // The whole argument vector, element 0 included; empty means none at all.
    std::vector<std::string> argv{"vorn-demo"};
    // What the child gets as descriptor 1; -1 leaves descriptor 1 closed.
    int stdout_fd = -1;
    bool stderr_closed = false;
    bool sigpipe_ignored = false;
    bool sigpipe_blocked = false;
};

// A started child; its standard error is read through `stderr_read`.
struct Child {
    pid_t pid = -1;
    Fd stderr_read;
};

struct Ended {
    // "exit N" or "signal N": compact, and readable in a failed assertion.
    std::string how;
    std::string stderr_text;
};

// Convenience: the argument vector vorn-demo gets for these arguments.
std::vector<std::string> argv_of(const std::vector<std::string>& args);

Child spawn(const Launch& launch);
// Reads the child's standard error to its end, then waits for the child.
Ended finish(Child& child);

// Reads `fd` until end of file (or EIO, as a pseudo-terminal reports it).
std::string read_all(int fd);

// Names each case of a parameterised test after its `name` field.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& test) const {
        return test.param.name;
    }
};

struct PipeRun {
    std::string out;
    Ended ended;
};

// Runs `launch` with standard output a pipe that the test reads to the end.
PipeRun run_to_pipe(Launch launch);

// What /proc says the process is blocked in: the system call number and its
// first three arguments, or an empty vector when it is not in a system call.
std::vector<unsigned long> blocked_syscall(pid_t pid);

// Waits until `pid` is blocked in write(2) with a count below `below`, and
// returns that count.
unsigned long wait_until_blocked_in_write(pid_t pid, unsigned long below);

std::string strace_path();

}  // namespace harness
