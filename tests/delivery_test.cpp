// How the line is delivered: in one write request, in full across short,
// interrupted and would-block writes, and at the kernel's size limits.
// strace stands in where the kernel cannot be made to misbehave on demand.
// No test rests on how many bytes the kernel takes at a time, nor on a
// fixed pause: each waits for a state that it can see.
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::args_totalling;
using harness::Child;
using harness::expected_line;
using harness::Fd;
using harness::finish;
using harness::Launch;
using harness::Outcome;
using harness::read_all;
using harness::spawn;
using harness::traced;
using harness::TraceLog;
using harness::WroteCleanly;

namespace {

using TracedDelivery = harness::NeedsStrace<>;

TEST_F(TracedDelivery, WholeLineGoesOutInOneWriteRequest) {
    const std::vector<std::string> args = args_totalling(300000, 100000);
    const std::string line = expected_line(args);
    TraceLog log;
    Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const auto ended = harness::run_with_stdout(
        null.get(), traced({"-e", "trace=write,writev"}, args, log.path()));
    ASSERT_EQ(ended.how, "exit 0");

    std::vector<std::string> requests;
    for (const std::string& entry : log.lines()) {
        if (entry.starts_with("write(") || entry.starts_with("writev(")) {
            requests.push_back(entry.substr(0, entry.find('(')) + " = " +
                               entry.substr(entry.rfind(" = ") + 3));
        }
    }
    EXPECT_THAT(requests, testing::ElementsAre("writev = " + std::to_string(line.size())));
}

TEST_F(TracedDelivery, InterruptedWriteIsRetried) {
    const std::vector<std::string> args{"interrupted", "once"};
    EXPECT_THAT(harness::run_to_pipe(
                    traced({"-e", "trace=writev", "-e", "inject=writev:error=EINTR:when=1"}, args)),
                WroteCleanly(expected_line(args)));
}

TEST_F(TracedDelivery, WriteThatMakesNoProgressIsAFailure) {
    const auto run = harness::run_to_pipe(
        traced({"-e", "trace=writev", "-e", "inject=writev:retval=0:when=1"}, {"x"}));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.ended.how, "exit 1");
    EXPECT_EQ(run.ended.stderr_text, harness::report_line("write error", "ENOSPC"));
}

// Should raising SIGPIPE fail to end the process, it still must not report
// success. C libraries raise by tgkill or by tkill: both fail here.
TEST_F(TracedDelivery, BrokenPipeThatSigpipeCannotEndExitsWithStatusTwo) {
    auto ends = harness::make_pipe();
    ends.read.reset();
    Launch launch =
        traced({"-e", "trace=tgkill,tkill", "-e", "inject=tgkill,tkill:error=EPERM"}, {"x"});
    launch.ignored = {SIGPIPE};
    const auto ended = harness::run_with_stdout(ends.write.get(), launch);
    EXPECT_EQ(ended.how, "exit 2");
    EXPECT_EQ(ended.stderr_text, "");
}

// A write cut short anywhere resumes at the exact next byte, across the
// pieces of the request. strace makes the first writev report `written`
// bytes without writing any, so what arrives is the line from there on.
struct ShortWriteCase {
    const char* name;
    std::size_t (*written)(const std::string& line);
};

void PrintTo(const ShortWriteCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<std::string> short_write_args{"first", "second"};

std::size_t head_size(const std::string& line) {
    return line.find('[') + 1;
}

const ShortWriteCase short_write_cases[] = {
    {"InsideTheHead", [](const std::string&) -> std::size_t { return 5; }},
    {"AtTheEndOfTheHead", head_size},
    {"InsideTheArguments", [](const std::string& line) { return head_size(line) + 7; }},
    {"AtTheEndOfTheArguments", [](const std::string& line) { return line.rfind(']'); }},
    {"InsideTheTail", [](const std::string& line) { return line.size() - 1; }},
};

class ShortWrite : public harness::NeedsStrace<testing::TestWithParam<ShortWriteCase>> {};

TEST_P(ShortWrite, ResumesAtTheNextByte) {
    const std::string line = expected_line(short_write_args);
    const std::size_t written = GetParam().written(line);
    const std::string injection = "inject=writev:retval=" + std::to_string(written) + ":when=1";
    EXPECT_THAT(
        harness::run_to_pipe(traced({"-e", "trace=writev", "-e", injection}, short_write_args)),
        WroteCleanly(line.substr(written)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortWrite, testing::ValuesIn(short_write_cases),
                         testing::PrintToStringParamName());

// A stop signal cuts a blocked pipe write short; the rest must follow, in a
// request of its own that asks for less than the whole line.
TEST(Delivery, ShortWriteFromStopAndContinueIsCompleted) {
    auto ends = harness::make_pipe();
    // Smaller than the line at any page size: with pages of 64 KiB a pipe holds 1 MiB.
    ASSERT_GE(fcntl(ends.write.get(), F_SETPIPE_SZ, 65536), 0) << std::strerror(errno);
    const std::vector<std::string> args = args_totalling(256000, 16000);
    const std::string line = expected_line(args);
    Launch launch = harness::with_args(args);
    launch.stdout_fd = ends.write.get();
    Child child = spawn(launch);
    ends.write.reset();

    // Blocked in its first request with part of the line in the pipe: a stop
    // now must cut that request short, whatever part the kernel took.
    ASSERT_EQ(harness::wait_until_blocked_in_writev(child.pid, SIZE_MAX), line.size());
    harness::wait_until([&] { return harness::unread_bytes(ends.read.get()) > 0; },
                        "the first bytes in the pipe");
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    // The pipe is still full, so the request for the rest blocks where we can see it.
    EXPECT_LT(harness::wait_until_blocked_in_writev(child.pid, line.size()), line.size());

    Outcome run;
    run.out = read_all(ends.read.get());
    run.ended = finish(child);
    EXPECT_THAT(run, WroteCleanly(line));
}

// A non-blocking pipe whose reader reads only while the writer waits for
// room: the writer must wait, not spin, and must leave the shared flags alone.
struct NonBlockingRun {
    Outcome run;
    bool still_non_blocking = false;
};

// The writer is vorn-demo itself, or, in a traced run, the tracer's child.
NonBlockingRun run_to_non_blocking_pipe(Launch launch, std::size_t expected, bool traced_run) {
    auto ends = harness::make_pipe();
    const int flags = fcntl(ends.write.get(), F_GETFL);
    EXPECT_EQ(fcntl(ends.write.get(), F_SETFL, flags | O_NONBLOCK), 0);
    launch.stdout_fd = ends.write.get();
    Child child = spawn(launch);
    const pid_t writer = traced_run ? harness::program_child_of(child.pid) : child.pid;

    // The test holds the write end until it has read all that it expects, so
    // that it can see the end's flags afterwards.
    NonBlockingRun result;
    std::string& data = result.run.out;
    char buffer[65536];
    while (data.size() < expected) {
        // Then the pipe holds data, so the read below cannot block.
        harness::wait_until(
            [&] {
                const std::size_t unread = harness::unread_bytes(ends.read.get());
                return (unread > 0 && harness::waiting_for_room(writer)) ||
                       unread >= expected - data.size();
            },
            "the writer to wait for room, or the rest of the line, after " +
                std::to_string(data.size()) + " bytes");
        const ssize_t got = read(ends.read.get(), buffer, sizeof buffer);
        if (got <= 0) {
            ADD_FAILURE() << "read: " << (got == 0 ? "end of file" : std::strerror(errno));
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    result.still_non_blocking = (fcntl(ends.write.get(), F_GETFL) & O_NONBLOCK) != 0;
    ends.write.reset();
    data += read_all(ends.read.get());
    result.run.ended = finish(child);
    return result;
}

const std::vector<std::string> more_than_a_mebibyte = args_totalling(1200000, 100000);

// vorn-demo, started as `launch` says with more than a mebibyte of arguments
// (under strace where `traced_run`), delivers all of its line to a
// non-blocking pipe and leaves the pipe so.
void expect_everything_through_a_non_blocking_pipe(const Launch& launch, bool traced_run) {
    const std::string line = expected_line(more_than_a_mebibyte);
    const auto result = run_to_non_blocking_pipe(launch, line.size(), traced_run);
    EXPECT_THAT(result.run, WroteCleanly(line));
    EXPECT_TRUE(result.still_non_blocking);
}

TEST(Delivery, NonBlockingPipeWithAReaderThatWaitsForTheWriterGetsEverything) {
    expect_everything_through_a_non_blocking_pipe(harness::with_args(more_than_a_mebibyte), false);
}

TEST_F(TracedDelivery, NonBlockingPipeIsWaitedForNotSpunOn) {
    TraceLog log;
    const std::string line = expected_line(more_than_a_mebibyte);
    const auto result = run_to_non_blocking_pipe(
        traced({"-e", "trace=writev,poll"}, more_than_a_mebibyte, log.path()), line.size(), true);
    ASSERT_THAT(result.run, WroteCleanly(line));

    // Each write that would block is followed by a wait that lasts until the
    // pipe has room, never by another write.
    int would_block = 0;
    bool waiting_owed = false;
    for (const std::string& entry : log.lines()) {
        if (entry.starts_with("writev(1,")) {
            ASSERT_FALSE(waiting_owed) << "write retried without waiting: " << entry;
            waiting_owed = entry.find("EAGAIN") != std::string::npos;
            would_block += waiting_owed ? 1 : 0;
        } else if (entry.starts_with("poll(")) {
            EXPECT_EQ(entry.find("Timeout"), std::string::npos)
                << "a wait that does not wait: " << entry;
            waiting_owed = false;
        }
    }
    // The reader read only once the writer waited, so it must have waited.
    EXPECT_GT(would_block, 0);
}

// The wait for room must not depend on poll, which can be refused: under a
// descriptor limit of zero (poll counts its one descriptor against
// RLIMIT_NOFILE), or by a filter of system calls, as strace's injection
// stands in for here. A wait that a signal interrupts is resumed.
struct PollRefusedCase {
    const char* name;
    std::vector<std::string> injected;  // strace's injections; none: the limit
};

void PrintTo(const PollRefusedCase& c, std::ostream* out) {
    *out << c.name;
}

const PollRefusedCase poll_refused_cases[] = {
    {"UnderANoFileLimitOfZero", {}},
    {"ByAFilterWithEPERM", {"poll,ppoll:error=EPERM"}},
    {"ByAFilterWithENOSYS", {"poll,ppoll:error=ENOSYS"}},
    {"InterruptedOnceBySignal", {"poll,ppoll:error=EINTR:when=1"}},
    {"AndSelectInterruptedOnce", {"poll,ppoll:error=EPERM", "select,pselect6:error=EINTR:when=1"}},
};

class PollRefused : public harness::NeedsNativeRun<testing::TestWithParam<PollRefusedCase>> {};

TEST_P(PollRefused, NonBlockingPipeIsStillWaitedFor) {
    const std::vector<std::string>& injected = GetParam().injected;
    if (injected.empty() && !VORN_DEMO_STATIC) {
        GTEST_SKIP() << "a dynamic executable cannot load its libraries without descriptors";
    }
    if (!injected.empty() && harness::strace_path().empty()) {
        GTEST_SKIP() << "strace is not installed, and this case needs it to refuse poll";
    }
    Launch launch = harness::with_args(more_than_a_mebibyte);
    launch.limits = {{RLIMIT_NOFILE, 0}};
    if (!injected.empty()) {
        std::vector<std::string> options{"-e", "trace=poll,ppoll,select,pselect6"};
        for (const std::string& injection : injected) {
            options.insert(options.end(), {"-e", "inject=" + injection});
        }
        launch = traced(options, more_than_a_mebibyte);
    }
    expect_everything_through_a_non_blocking_pipe(launch, !injected.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PollRefused, testing::ValuesIn(poll_refused_cases),
                         testing::PrintToStringParamName());

// Flags that cannot be read, as where a filter refuses fcntl, may be those of
// a non-blocking descriptor, and the line is still owed: it is waited for.
using FlagsUnread = harness::NeedsNativeRun<>;

const std::vector<long> fcntl_refused{
    SYS_fcntl,
#ifdef SYS_fcntl64
    SYS_fcntl64,
#endif
};

TEST_F(FlagsUnread, NonBlockingPipeIsStillWaitedFor) {
    Launch launch = harness::with_args(more_than_a_mebibyte);
    launch.refused_calls = fcntl_refused;
    expect_everything_through_a_non_blocking_pipe(launch, false);
}

// So is a blocking socket whose send timeout passed: with its flags unread,
// the write that timed out may as well have been a non-blocking one.
TEST_F(FlagsUnread, ASocketsSendTimeoutIsWaitedOut) {
    harness::FdPair ends = harness::make_socket_pair(SOCK_STREAM);
    const timeval timeout{.tv_sec = 0, .tv_usec = 50000};
    ASSERT_EQ(setsockopt(ends.write.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
    const std::vector<std::string> args = args_totalling(400000, 100000);
    Launch launch = harness::with_args(args);
    launch.refused_calls = fcntl_refused;
    // Nobody reads until the timeout has passed and vorn-demo waits for room.
    const Outcome run = harness::run_reading(launch, std::move(ends), [](pid_t pid) {
        harness::wait_until([&] { return harness::waiting_for_room(pid); },
                            "vorn-demo to wait for room");
    });
    EXPECT_THAT(run, WroteCleanly(expected_line(args)));
}

// Where no call can wait for room, as where a filter refuses poll and select
// alike, the wait's failure ends the writing: reported, status 1.
using NoWait = harness::NeedsNativeRun<>;

TEST_F(NoWait, IsReportedWithStatusOne) {
    harness::FdPair ends = harness::make_full_pipe(true);
    const std::size_t filled = harness::unread_bytes(ends.read.get());
    Launch launch = harness::with_args({"a", "b"});
    launch.refused_calls = harness::wait_calls();
    const harness::Ended ended = harness::run_with_stdout(ends.write.get(), launch);
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, harness::report_line("write error", "EPERM"));
    EXPECT_EQ(harness::unread_bytes(ends.read.get()), filled);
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
    const std::vector<std::string> args =
        args_totalling(arguments * largest_argument, largest_argument);
    EXPECT_THAT(harness::run_to_pipe(harness::with_args(args)), WroteCleanly(expected_line(args)));
}

}  // namespace
