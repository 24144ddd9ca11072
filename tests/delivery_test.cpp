// How the line is delivered: in one write request, in full across short,
// interrupted and would-block writes, and at the kernel's size limits.
// strace stands in where the kernel cannot be made to misbehave on demand.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::argv_of;
using harness::Child;
using harness::expected_line;
using harness::Fd;
using harness::finish;
using harness::Launch;
using harness::read_all;
using harness::spawn;

namespace {

std::vector<std::string> args_totalling(std::size_t bytes, std::size_t each) {
    std::vector<std::string> args;
    for (char fill = 'a'; bytes > 0; fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1)) {
        const std::size_t size = std::min(bytes, each);
        args.emplace_back(size, fill);
        bytes -= size;
    }
    return args;
}

// vorn-demo run under strace with the given strace options; the trace goes to `log`.
Launch traced(const std::vector<std::string>& strace_options, const std::vector<std::string>& args,
              const std::string& log = "/dev/null") {
    Launch launch;
    launch.path = harness::strace_path();
    // LeakSanitizer cannot run under ptrace; other runs of the sanitizer build check for leaks.
    launch.argv = {"strace", "-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0"};
    launch.argv.insert(launch.argv.end(), strace_options.begin(), strace_options.end());
    launch.argv.emplace_back("--");
    launch.argv.push_back(harness::program());
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return launch;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

class TraceLog {
  public:
    TraceLog() {
        char name[] = "/tmp/vorn-demo-trace-XXXXXX";
        close(mkstemp(name));
        path_ = name;
    }
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;
    ~TraceLog() { unlink(path_.c_str()); }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(Delivery, WholeLineGoesOutInOneWriteRequest) {
    const std::vector<std::string> args = args_totalling(300000, 100000);
    const std::string line = expected_line(args);
    TraceLog log;
    Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    Launch launch = traced({"-e", "trace=write"}, args, log.path());
    launch.stdout_fd = null.get();
    Child child = spawn(launch);
    ASSERT_EQ(finish(child).how, "exit 0");

    std::vector<std::string> results;
    for (const std::string& entry : lines_of(log.path())) {
        if (entry.starts_with("write(1,")) {
            results.push_back(entry.substr(entry.rfind(" = ") + 3));
        }
    }
    EXPECT_EQ(results, std::vector<std::string>{std::to_string(line.size())});
}

TEST(Delivery, InterruptedWriteIsRetried) {
    const std::vector<std::string> args{"interrupted", "once"};
    const auto run = harness::run_to_pipe(traced({"-e", "trace=write", "-e", "inject=write:error=EINTR:when=1"}, args));
    EXPECT_EQ(run.out, expected_line(args));
    EXPECT_EQ(run.ended.how, "exit 0");
    EXPECT_EQ(run.ended.stderr_text, "");
}

TEST(Delivery, WriteThatMakesNoProgressIsAFailure) {
    const auto run = harness::run_to_pipe(traced({"-e", "trace=write", "-e", "inject=write:retval=0:when=1"}, {"x"}));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.ended.how, "exit 1");
    EXPECT_EQ(run.ended.stderr_text, "vorn-demo: write error: No space left on device\n");
}

// Should raising SIGPIPE fail to end the process, it still must not report success.
TEST(Delivery, BrokenPipeThatSigpipeCannotEndExitsWithStatusTwo) {
    auto ends = harness::make_pipe();
    ends.read.reset();
    Launch launch = traced({"-e", "trace=tgkill", "-e", "inject=tgkill:error=EPERM"}, {"x"});
    launch.sigpipe_ignored = true;
    launch.stdout_fd = ends.write.get();
    Child child = spawn(launch);
    const auto ended = finish(child);
    EXPECT_EQ(ended.how, "exit 2");
    EXPECT_EQ(ended.stderr_text, "");
}

// A stop signal cuts a blocked pipe write short; the rest must follow.
TEST(Delivery, ShortWriteFromStopAndContinueIsCompleted) {
    auto ends = harness::make_pipe();
    constexpr int pipe_size = 4096;
    ASSERT_EQ(fcntl(ends.write.get(), F_SETPIPE_SZ, pipe_size), pipe_size);
    const std::vector<std::string> args = args_totalling(64000, 16000);
    const std::string line = expected_line(args);
    Launch launch;
    launch.argv = argv_of(args);
    launch.stdout_fd = ends.write.get();
    Child child = spawn(launch);
    ends.write.reset();

    ASSERT_EQ(harness::wait_until_blocked_in_write(child.pid, ULONG_MAX), line.size());
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    // The pipe is still full, so the write of the rest blocks where we can see it.
    EXPECT_EQ(harness::wait_until_blocked_in_write(child.pid, line.size()), line.size() - pipe_size);

    EXPECT_EQ(read_all(ends.read.get()), line);
    const auto ended = finish(child);
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
}

// A non-blocking pipe with a reader that comes late and reads slowly: the
// writer must wait for room, not spin, and must leave the shared flags alone.
std::string read_late_and_slowly(int fd, std::size_t size) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string data;
    char buffer[65536];
    while (data.size() < size) {
        // A writer that gave up early would leave us waiting for ever.
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&readable, 1, 10000) == 0) {
            ADD_FAILURE() << "no data for 10 s after " << data.size() << " bytes";
            return data;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            data.append(buffer, static_cast<std::size_t>(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (got == 0) {
            return data;
        } else if (errno != EINTR) {
            ADD_FAILURE() << "read: " << std::strerror(errno);
            return data;
        }
    }
    return data;
}

struct NonBlockingRun {
    std::string out;
    harness::Ended ended;
    bool still_non_blocking;
};

// Reads the `expected` bytes while the test still holds the write end, so that
// it can see the end's flags afterwards; then reads on to the end of file.
NonBlockingRun run_to_non_blocking_pipe(Launch launch, std::size_t expected) {
    auto ends = harness::make_pipe();
    const int flags = fcntl(ends.write.get(), F_GETFL);
    EXPECT_EQ(fcntl(ends.write.get(), F_SETFL, flags | O_NONBLOCK), 0);
    launch.stdout_fd = ends.write.get();
    Child child = spawn(launch);
    NonBlockingRun run;
    run.out = read_late_and_slowly(ends.read.get(), expected);
    run.still_non_blocking = (fcntl(ends.write.get(), F_GETFL) & O_NONBLOCK) != 0;
    ends.write.reset();
    run.out += read_all(ends.read.get());
    run.ended = finish(child);
    return run;
}

const std::vector<std::string> more_than_a_mebibyte = args_totalling(1200000, 100000);

TEST(Delivery, NonBlockingPipeWithLateSlowReaderGetsEverything) {
    Launch launch;
    launch.argv = argv_of(more_than_a_mebibyte);
    const auto run = run_to_non_blocking_pipe(launch, expected_line(more_than_a_mebibyte).size());
    EXPECT_EQ(run.out.size(), expected_line(more_than_a_mebibyte).size());
    EXPECT_TRUE(run.out == expected_line(more_than_a_mebibyte));
    EXPECT_EQ(run.ended.how, "exit 0");
    EXPECT_EQ(run.ended.stderr_text, "");
    EXPECT_TRUE(run.still_non_blocking);
}

TEST(Delivery, NonBlockingPipeIsWaitedForNotSpunOn) {
    TraceLog log;
    const auto run = run_to_non_blocking_pipe(traced({"-e", "trace=write,poll"}, more_than_a_mebibyte, log.path()),
                                              expected_line(more_than_a_mebibyte).size());
    ASSERT_EQ(run.ended.how, "exit 0");
    EXPECT_TRUE(run.out == expected_line(more_than_a_mebibyte));

    // Each write that would block is followed by a wait that lasts until the
    // pipe has room, never by another write.
    int would_block = 0;
    bool waiting_owed = false;
    for (const std::string& entry : lines_of(log.path())) {
        if (entry.starts_with("write(1,")) {
            ASSERT_FALSE(waiting_owed) << "write retried without waiting: " << entry;
            waiting_owed = entry.find("EAGAIN") != std::string::npos;
            would_block += waiting_owed ? 1 : 0;
        } else if (entry.starts_with("poll(")) {
            EXPECT_EQ(entry.find("Timeout"), std::string::npos) << "a wait that does not wait: " << entry;
            waiting_owed = false;
        }
    }
    EXPECT_GT(would_block, 0) << "the late reader should have made a write block";
}

// The kernel's limits: the largest single argument, and a vector that fills
// almost all of the space exec allows for arguments and environment.
TEST(Delivery, ArgumentsNearTheKernelLimit) {
    constexpr std::size_t largest_argument = 128 * 1024 - 1;
    auto budget = static_cast<std::size_t>(sysconf(_SC_ARG_MAX));
    std::size_t environment = 0;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment += std::strlen(*entry) + 1 + sizeof(char*);
    }
    budget -= environment + harness::program().size() + std::size_t{64} * 1024;
    const std::size_t arguments = budget / (largest_argument + 1 + sizeof(char*));
    const std::vector<std::string> args = args_totalling(arguments * largest_argument, largest_argument);

    Launch launch;
    launch.argv = argv_of(args);
    const auto run = harness::run_to_pipe(launch);
    ASSERT_EQ(run.ended.how, "exit 0");
    EXPECT_EQ(run.out.size(), expected_line(args).size());
    EXPECT_TRUE(run.out == expected_line(args));
    EXPECT_EQ(run.ended.stderr_text, "");
}

}  // namespace
