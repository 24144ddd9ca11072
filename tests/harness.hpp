// Spawns the real vorn-demo the way a shell or another program would, with a
// chosen argument vector, environment, standard output and error, resource
// limits and signal states, and collects what it delivered.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace harness {

// ---- The program and what it must write ------------------------------------

// The executable under test: the one named by the environment variable
// VORN_DEMO_BINARY (say, the one a package ships), or else the build's.
std::string program();

// The emulator that runs executables built for another processor: the
// command line in VORN_DEMO_EMULATOR (say, qemu-aarch64-static), its words
// separated by spaces, or else the build's; empty where they run natively.
// It takes qemu-user's options.
std::string emulator();

// A test that watches the program's own process (its registers, memory,
// system calls or start-up limits): skipped under an emulator, where the
// process is the emulator's.
template <class Base = testing::Test>
class NeedsNativeRun : public Base {
  protected:
    void SetUp() override {
        if (!emulator().empty()) {
            GTEST_SKIP()
                << "the program runs under " << emulator()
                << ", and this test would watch the emulator's process instead of the program";
        }
    }
};

// How a process ends by musl's crash on purpose, as where a secure start-up
// finds no descriptor to spare: a store to address 0 or a privileged
// instruction, which the kernel answers with SIGSEGV, or on these processors
// an instruction that is undefined, SIGILL.
#if defined(__arm__) || defined(__powerpc64__) || defined(__s390x__)
const std::string crashed = "signal " + std::to_string(SIGILL);
#else
const std::string crashed = "signal " + std::to_string(SIGSEGV);
#endif

// The line vorn-demo must write for these arguments, computed apart from it.
std::string expected_line(const std::vector<std::string>& args);

// The argument vector vorn-demo gets for these arguments.
std::vector<std::string> argv_of(const std::vector<std::string>& args);

// Arguments of `each` bytes (the last may be shorter), `bytes` in all; the
// i-th is made of the i-th letter, so that a byte out of place shows.
std::vector<std::string> args_totalling(std::size_t bytes, std::size_t each);

// ---- The C library under test ----------------------------------------------

// What vorn-demo-facts, built as vorn-demo is, answers: {"library"} (musl or
// glibc), {"fortify"} (the build's level), {"reason", "EPIPE"} (the text of
// the error of that name; each processor has its own numbers for them).
std::string library_fact(const std::vector<std::string>& question);

// The line vorn-demo writes to standard error when `failure` ("write error")
// ends it with the error named `error` ("ENOSPC"), in the words of its own
// C library.
std::string report_line(const std::string& failure, const std::string& error);

// How a child ended, "exit N" or "signal N" (compact, and readable in a
// failed assertion), and what it wrote to standard error.
struct Ended {
    std::string how;
    std::string stderr_text;
};

// What a run gave: what reached standard output, and how the child ended.
struct Outcome {
    std::string out;
    Ended ended;
};

// Prints sizes and the start of the output only: runs can carry megabytes.
void PrintTo(const Outcome& run, std::ostream* out);

// A clean run: exactly `line` on standard output, "exit 0", nothing on
// standard error. A mismatch names the first differing byte.
testing::Matcher<const Outcome&> WroteCleanly(const std::string& line);

// ---- Descriptors -------------------------------------------------------------

// A descriptor owned by the test; closed when it goes out of scope.
class Fd {
  public:
    static constexpr int invalid = -1;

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
    int fd_ = invalid;
};

// Two connected ends: what the child writes into `write` comes out of `read`.
struct FdPair {
    Fd read;
    Fd write;
};

FdPair make_pipe();
FdPair make_socket_pair(int type);
// A pseudo-terminal: `read` is the master, `write` the terminal, in raw mode
// when asked, so that every byte passes unchanged.
FdPair make_pseudo_terminal(bool raw);
// A pipe that holds all it can: a writer to it must wait, or is told it would
// block where the end is `non_blocking`.
FdPair make_full_pipe(bool non_blocking);

// An unlinked temporary file in `folder`, open for reading and writing.
Fd temporary_file(const std::string& folder = "/tmp");
// All that `file` holds, read from its start.
std::string contents_of(const Fd& file);
// Reads `fd` until end of file (or EIO, as a pseudo-terminal's master reports it).
std::string read_all(int fd);
// How many bytes a pipe or socket holds unread.
std::size_t unread_bytes(int fd);

// ---- Launching ---------------------------------------------------------------

// What a child's descriptor 1 or 2 can be besides a descriptor of the test's.
// An invalid Fd's value leaves the descriptor closed, on purpose.
constexpr int closed = Fd::invalid;
constexpr int collected = -2;  // a pipe whose contents `finish` returns (stderr only)

// The type that setrlimit takes for a resource.
using Resource = decltype(RLIMIT_NOFILE);

struct Launch {
    // Path of the executable to start; defaults to vorn-demo itself.
    std::string path = program();
    // Built for the target, as vorn-demo is, so run by the emulator if any;
    // false for the host's own tools.
    bool on_target = true;
    // The whole argument vector, element 0 included; empty means none at all.
    std::vector<std::string> argv{"vorn-demo"};
    // The environment; the test's own when not given.
    std::optional<std::vector<std::string>> environment;
    int stdout_fd = closed;
    int stderr_fd = collected;
    // Signals the child starts with ignored, and with blocked; SIGPIPE and
    // SIGXFSZ are otherwise at their defaults, and nothing else is blocked.
    std::vector<int> ignored;
    std::vector<int> blocked;
    // setrlimit calls, soft and hard limit alike, made just before exec.
    std::vector<std::pair<Resource, rlim_t>> limits;
    // The child asks to be traced, so that it stops with SIGTRAP at its exec.
    bool stop_at_exec = false;
    // System calls that a filter (seccomp) refuses with EPERM from exec on,
    // as a service manager's or a container's can (natively only).
    std::vector<long> refused_calls;
    // A real user ID for the child other than its effective one, as a
    // set-user-ID parent that kept its privileges leaves it (needs root).
    std::optional<uid_t> real_uid;
    // Set-ID bits and file capabilities grant nothing (no_new_privs).
    bool no_new_privs = false;
    // A folder to change the root to before exec, `path` naming the
    // executable inside it (needs root).
    std::string root;
    // qemu-user's options besides the emulator's own, where there is one.
    std::vector<std::string> emulator_options;
};

// Why a launch whose filter refuses `calls` cannot run here, or nothing:
// an emulator makes calls of its own, and the sanitizers' runtime changes
// signals' actions as it starts.
std::string why_no_filter(const std::vector<long>& calls);

// vorn-demo started with these arguments.
Launch with_args(const std::vector<std::string>& args);

// A started child; its standard error is read through `stderr_read`. A
// child that `finish` did not reap, as when an assertion returns early, is
// killed and reaped when it goes out of scope.
struct Child {
    pid_t pid = -1;
    Fd stderr_read;

    Child(pid_t started, Fd err) : pid(started), stderr_read(std::move(err)) {}
    Child(Child&& other) noexcept
        : pid(std::exchange(other.pid, -1)), stderr_read(std::move(other.stderr_read)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
};

// A child whose exec fails writes "exec: <reason>" to its standard error
// and exits with status 127 (126 where it cannot say so, as for any other
// step before exec that fails).
Child spawn(const Launch& launch);
// Reads the child's standard error to its end, then waits for the child.
Ended finish(Child& child);

// Runs `launch` with standard output `fd` and waits for it to end.
Ended run_with_stdout(int fd, Launch launch);

// Runs `launch` writing into `ends.write` (the test keeps no copy of it) and
// reads `ends.read` to the end: for pipes, sockets and terminals alike.
// `meanwhile`, when given, acts on the started child before the reading.
Outcome run_reading(Launch launch, FdPair ends, const std::function<void(pid_t)>& meanwhile = {});
Outcome run_to_pipe(Launch launch);

// ---- Watching a running child ------------------------------------------------

// Waits, checking every millisecond, until `state` holds; a state that has
// not come about within 30 seconds fails the test with `what`.
void wait_until(const std::function<bool()>& state, const std::string& what);

// Waits until `pid` is blocked in writev asking for fewer than `below`
// bytes, and returns how many it asks for.
std::size_t wait_until_blocked_in_writev(pid_t pid, std::size_t below);

// True while `pid` sleeps in poll or select: it found no room and waits for some.
bool waiting_for_room(pid_t pid);
// The system calls that wait for a descriptor to take data, poll and select
// under all the names this processor has for them.
std::vector<long> wait_calls();

// One line of /proc/PID/maps: a range of addresses and what backs it.
struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    std::string permissions;  // as "r-xp"
    unsigned long offset = 0;
    std::string path;  // empty for anonymous memory
};
std::vector<Mapping> mappings_of(pid_t pid);

// The child of `pid` that runs the executable under test, once there is
// one: the process that a tracer traces.
pid_t program_child_of(pid_t pid);

// ---- Tools -------------------------------------------------------------------

// The tools the build found; empty where it found none.
std::string strace_path();
std::string readelf_path();
std::string objdump_path();

// Runs a tool in the C locale with these options and the executable under
// test as its last argument, and returns what it printed. A tool that fails
// fails the test.
std::string tool_output(const std::string& tool, const std::vector<std::string>& options);

// A range of addresses, relative to where the executable is loaded.
struct Range {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// The GNU_RELRO segment of the executable under test and its writable
// loadable segments, in order of address, as readelf gives them.
struct Segments {
    Range relro;
    std::vector<Range> writable;
};
Segments segments_of_the_executable();
// The bytes of the pages, at this kernel's page size, that the executable's
// writable segments cover: the least data limit that its start-up runs under.
rlim_t pages_writable_at_exec();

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

// A test that strace must watch over: skipped where strace is not
// installed, and under an emulator.
template <class Base = testing::Test>
class NeedsStrace : public NeedsNativeRun<Base> {
  protected:
    void SetUp() override {
        NeedsNativeRun<Base>::SetUp();
        if (this->IsSkipped()) {
            return;
        }
        if (strace_path().empty()) {
            GTEST_SKIP()
                << "strace is not installed, and this test needs it to trace or to inject errors";
        }
    }
};

}  // namespace harness
