// Where the line goes: each kind of standard output, each way it can fail,
// and the broken pipe in every starting state of SIGPIPE.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using harness::argv_of;
using harness::Child;
using harness::expected_line;
using harness::Fd;
using harness::finish;
using harness::Launch;
using harness::read_all;
using harness::run_with_stdout;
using harness::spawn;

namespace {

const std::vector<std::string> some_args{"hello", "wide world"};

Launch with_some_args() {
    Launch launch;
    launch.argv = argv_of(some_args);
    return launch;
}

// The same file opened again through /proc, with other flags.
Fd reopened(const Fd& file, int flags) {
    return Fd(open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), flags | O_CLOEXEC));
}

std::string contents_of(const Fd& file) {
    lseek(file.get(), 0, SEEK_SET);
    return read_all(file.get());
}

TEST(Output, RegularFileGetsExactlyTheLine) {
    Fd file = harness::temporary_file();
    const auto ended = run_with_stdout(file.get(), with_some_args());
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
    EXPECT_EQ(contents_of(file), expected_line(some_args));
}

TEST(Output, FileInAppendModeKeepsWhatWasThere) {
    Fd file = harness::temporary_file();
    ASSERT_EQ(write(file.get(), "before\n", 7), 7);
    Fd appending = reopened(file, O_WRONLY | O_APPEND);
    const auto ended = run_with_stdout(appending.get(), with_some_args());
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(contents_of(file), "before\n" + expected_line(some_args));
}

TEST(Output, PipeGetsExactlyTheLine) {
    const auto run = harness::run_to_pipe(with_some_args());
    EXPECT_EQ(run.out, expected_line(some_args));
    EXPECT_EQ(run.ended.how, "exit 0");
    EXPECT_EQ(run.ended.stderr_text, "");
}

TEST(Output, SocketGetsExactlyTheLine) {
    auto sockets = harness::make_socket_pair();
    Launch launch = with_some_args();
    launch.stdout_fd = sockets.write.get();
    Child child = spawn(launch);
    sockets.write.reset();
    EXPECT_EQ(read_all(sockets.read.get()), expected_line(some_args));
    const auto ended = finish(child);
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
}

TEST(Output, RawTerminalGetsExactlyTheLine) {
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(master.get(), 0);
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    Fd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.get(), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal.get(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal.get(), TCSANOW, &raw), 0);

    // Control bytes and a line feed inside an argument reach the terminal as they are.
    const std::vector<std::string> args{"tab\there", "bell\a", "two\nlines"};
    Launch launch;
    launch.argv = argv_of(args);
    launch.stdout_fd = terminal.get();
    Child child = spawn(launch);
    terminal.reset();
    EXPECT_EQ(read_all(master.get()), expected_line(args));
    const auto ended = finish(child);
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
}

TEST(Output, DevNullTakesTheLineSilently) {
    Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const auto ended = run_with_stdout(null.get(), with_some_args());
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
}

// A connected TCP socket whose peer has closed it with a reset.
Fd reset_tcp_connection() {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    if (bind(listener.get(), generic, length) != 0 || listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), generic, &length) != 0) {
        return {};
    }
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client.get(), generic, length) != 0) {
        return {};
    }
    Fd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    peer.reset();  // sends the reset
    return client;
}

// Every output failure but the broken pipe is reported once on standard
// error, with the system's reason, and ends with status 1.
struct FailureCase {
    const char* name;
    Fd (*make_stdout)();  // an invalid Fd leaves descriptor 1 closed
    const char* reason;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

const FailureCase failure_cases[] = {
    {"StdoutClosed", [] { return Fd(); }, "Bad file descriptor"},
    {"StdoutOpenedReadOnly", [] { return Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }, "Bad file descriptor"},
    {"StdoutARegularFileOpenedReadOnly", [] { return reopened(harness::temporary_file(), O_RDONLY); },
     "Bad file descriptor"},
    {"StdoutTakesOnlyEightByteWrites", [] { return Fd(eventfd(0, EFD_CLOEXEC)); }, "Invalid argument"},
    {"DeviceFull", [] { return Fd(open("/dev/full", O_WRONLY | O_CLOEXEC)); }, "No space left on device"},
    {"TerminalWhoseMasterHasGone",
     [] {
         Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
         grantpt(master.get());
         unlockpt(master.get());
         return Fd(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
     },
     "Input/output error"},
    // A TCP peer that resets the connection is not a reader that has gone
    // quietly: the reset is an error of its own, and no SIGPIPE.
    {"TcpPeerResetTheConnection", reset_tcp_connection, "Connection reset by peer"},
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, IsReportedWithStatusOne) {
    Fd out = GetParam().make_stdout();
    const auto ended = run_with_stdout(out.get(), with_some_args());
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, std::string("vorn-demo: write error: ") + GetParam().reason + "\n");
}

TEST_P(Failure, StillHasStatusOneWhenStandardErrorIsClosedToo) {
    Fd out = GetParam().make_stdout();
    Launch launch = with_some_args();
    launch.stderr_fd = harness::closed;
    EXPECT_EQ(run_with_stdout(out.get(), launch).how, "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, testing::ValuesIn(failure_cases), testing::PrintToStringParamName());

// A reader that has gone away ends vorn-demo by SIGPIPE, silently, whatever
// its parent did to the signal.
struct BrokenPipeCase {
    const char* name;
    bool ignored;
    bool blocked;
    bool socket;
};

void PrintTo(const BrokenPipeCase& c, std::ostream* out) {
    *out << c.name;
}

const BrokenPipeCase broken_pipe_cases[] = {
    {"PipeDefault", false, false, false},  {"PipeIgnored", true, false, false},
    {"PipeBlocked", false, true, false},   {"PipeIgnoredAndBlocked", true, true, false},
    {"SocketDefault", false, false, true}, {"SocketIgnored", true, false, true},
    {"SocketBlocked", false, true, true},  {"SocketIgnoredAndBlocked", true, true, true},
};

class BrokenPipe : public testing::TestWithParam<BrokenPipeCase> {};

TEST_P(BrokenPipe, EndsTheProcessBySigpipe) {
    auto ends = GetParam().socket ? harness::make_socket_pair() : harness::make_pipe();
    ends.read.reset();
    Launch launch = with_some_args();
    launch.sigpipe_ignored = GetParam().ignored;
    launch.sigpipe_blocked = GetParam().blocked;
    const auto ended = run_with_stdout(ends.write.get(), launch);
    EXPECT_EQ(ended.how, "signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(ended.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenPipe, testing::ValuesIn(broken_pipe_cases), testing::PrintToStringParamName());

// Once vorn-demo is reporting a failure, its status is 1 whatever becomes of
// the report: a signal from writing it would tell the caller another story.
struct ReportFailureCase {
    const char* name;
    Fd (*make_stderr)();
    std::vector<std::pair<int, rlim_t>> limits;
};

void PrintTo(const ReportFailureCase& c, std::ostream* out) {
    *out << c.name;
}

const ReportFailureCase report_failure_cases[] = {
    {"StderrAPipeWhoseReaderHasGone", [] { return harness::make_pipe().write; }, {}},
    {"StderrAFilePastTheFileSizeLimit", harness::temporary_file, {{RLIMIT_FSIZE, 0}}},
};

class ReportFailure : public testing::TestWithParam<ReportFailureCase> {};

TEST_P(ReportFailure, LeavesTheStatusAtOne) {
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    Fd err = GetParam().make_stderr();
    Launch launch = with_some_args();
    launch.stderr_fd = err.get();
    launch.limits = GetParam().limits;
    EXPECT_EQ(run_with_stdout(full.get(), launch).how, "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportFailure, testing::ValuesIn(report_failure_cases),
                         testing::PrintToStringParamName());

// Past the file size limit, the kernel ends the process by SIGXFSZ, as it
// would any program; what fitted under the limit stays written.
TEST(Output, FileSizeLimitOnStandardOutputEndsTheProcessBySigxfsz) {
    Fd file = harness::temporary_file();
    Launch launch = with_some_args();
    constexpr rlim_t limit = 10;
    launch.limits = {{RLIMIT_FSIZE, limit}};
    const auto ended = run_with_stdout(file.get(), launch);
    EXPECT_EQ(ended.how, "signal " + std::to_string(SIGXFSZ));
    EXPECT_EQ(ended.stderr_text, "");
    EXPECT_EQ(contents_of(file), expected_line(some_args).substr(0, limit));
}

}  // namespace
