// Spawns the real vorn-demo the way a shell or another program would, with a
// chosen argument vector, environment, standard output and error, resource
// limits and starting state of SIGPIPE, and collects what it delivered.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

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

// An unlinked temporary file, open for reading and writing.
Fd temporary_file();

// What a child's descriptor 1 or 2 can be, besides a descriptor of the test's.
constexpr int closed = -1;
constexpr int collected = -2;  // a pipe whose contents `finish` returns (stderr only)

struct Launch {
    // Path of the executable to start; defaults to vorn-demo itself.
    std::string path = program();
    // The whole argument vector, element 0 included; empty means none at all.
    std::vector<std::string> argv{"vorn-demo"};
    // The environment; the test's own when not given.
    std::optional<std::vector<std::string>> environment;
    int stdout_fd = closed;
    int stderr_fd = collected;
    bool sigpipe_ignored = false;
    bool sigpipe_blocked = false;
    // setrlimit calls, soft and hard limit alike, made just before exec.
    std::vector<std::pair<int, rlim_t>> limits;
    // The child asks to be traced, so that it stops with SIGTRAP at its exec.
    bool stop_at_exec = false;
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

// The argument vector vorn-demo gets for these arguments.
std::vector<std::string> argv_of(const std::vector<std::string>& args);

// Arguments of `each` bytes (the last may be shorter), `bytes` in all; the
// i-th is made of the i-th letter, so that a byte out of place shows.
std::vector<std::string> args_totalling(std::size_t bytes, std::size_t each);

Child spawn(const Launch& launch);
// Reads the child's standard error to its end, then waits for the child.
Ended finish(Child& child);

// Runs `launch` with standard output `fd` and waits for it to end.
Ended run_with_stdout(int fd, Launch launch);

// Reads `fd` until end of file (or EIO, as a pseudo-terminal reports it).
std::string read_all(int fd);

struct PipeRun {
    std::string out;
    Ended ended;
};

// Runs `launch` with standard output a pipe that the test reads to the end.
PipeRun run_to_pipe(Launch launch);

// Waits until `pid` is blocked in writev asking for fewer than `below` bytes,
// and returns how many it asks for.
std::size_t wait_until_blocked_in_writev(pid_t pid, std::size_t below);

// The tools the build found; empty where it found none.
std::string strace_path();
std::string readelf_path();
std::string objdump_path();

// vorn-demo run under strace with these options, the trace going to `log`.
Launch traced(const std::vector<std::string>& strace_options, const std::vector<std::string>& args,
              const std::string& log = "/dev/null");

// A file for strace's log, removed with the object.
class TraceLog {
  public:
    TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;
    ~TraceLog();
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::vector<std::string> lines() const;

  private:
    std::string path_;
};

// A test that strace must watch over: skipped where strace is not installed.
template <class Base = testing::Test>
class NeedsStrace : public Base {
  protected:
    void SetUp() override {
        if (strace_path().empty()) {
            GTEST_SKIP() << "strace is not installed, and this test needs it to trace or to inject errors";
        }
    }
};

}  // namespace harness
