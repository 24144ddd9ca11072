// Where the line goes: each kind of standard output, each way it can fail,
// and the broken pipe in every starting state of SIGPIPE.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

using harness::contents_of;
using harness::expected_line;
using harness::Fd;
using harness::FdPair;
using harness::Launch;
using harness::Outcome;
using harness::run_reading;
using harness::run_with_stdout;
using harness::with_args;
using harness::WroteCleanly;

namespace {

const std::vector<std::string> some_args{"hello", "wide world"};

// The same file opened again through /proc, with other flags.
Fd reopened(const Fd& file, int flags) {
    return Fd(open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), flags | O_CLOEXEC));
}

// Standard output a file: what the file holds afterwards is the output.
Outcome run_to_file(const Fd& file, Launch launch) {
    const harness::Ended ended = run_with_stdout(file.get(), std::move(launch));
    return {contents_of(file), ended};
}

TEST(Output, RegularFileGetsExactlyTheLine) {
    EXPECT_THAT(run_to_file(harness::temporary_file(), with_args(some_args)),
                WroteCleanly(expected_line(some_args)));
}

TEST(Output, FileInAppendModeKeepsWhatWasThere) {
    Fd file = harness::temporary_file();
    ASSERT_EQ(write(file.get(), "before\n", 7), 7);
    Fd appending = reopened(file, O_WRONLY | O_APPEND);
    const harness::Ended ended = run_with_stdout(appending.get(), with_args(some_args));
    EXPECT_THAT((Outcome{contents_of(file), ended}),
                WroteCleanly("before\n" + expected_line(some_args)));
}

// Pipes, sockets and terminals: what the reading end gets is exactly the
// line. Control bytes and a line feed inside an argument reach a raw
// terminal as they are; a terminal in its usual mode shows its reader a
// carriage return before each line feed, as it would for any program.
struct ReaderCase {
    const char* name;
    FdPair (*make)();
    bool carriage_returns = false;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

const ReaderCase reader_cases[] = {
    {"Pipe", harness::make_pipe},
    {"StreamSocket", [] { return harness::make_socket_pair(SOCK_STREAM); }},
    {"SeqpacketSocket", [] { return harness::make_socket_pair(SOCK_SEQPACKET); }},
    {"RawTerminal", [] { return harness::make_pseudo_terminal(true); }},
    {"TerminalInItsUsualMode", [] { return harness::make_pseudo_terminal(false); }, true},
};

class Reader : public testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, GetsExactlyTheLine) {
    const std::vector<std::string> args{"tab\there", "bell\a", "two\nlines"};
    std::string shown = expected_line(args);
    if (GetParam().carriage_returns) {
        for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2) {
            shown.insert(at, 1, '\r');
        }
    }
    EXPECT_THAT(run_reading(with_args(args), GetParam().make()), WroteCleanly(shown));
}

INSTANTIATE_TEST_SUITE_P(Cases, Reader, testing::ValuesIn(reader_cases),
                         testing::PrintToStringParamName());

// A datagram socket has no end of file to read to: the line is one
// datagram, queued by the time vorn-demo has ended.
TEST(Output, DatagramSocketGetsTheLineAsOneDatagram) {
    FdPair ends = harness::make_socket_pair(SOCK_DGRAM);
    const harness::Ended ended = run_with_stdout(ends.write.get(), with_args(some_args));
    std::string datagram(65536, '\0');
    const ssize_t got = recv(ends.read.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    ASSERT_GE(got, 0) << std::strerror(errno);
    datagram.resize(static_cast<std::size_t>(got));
    EXPECT_THAT((Outcome{datagram, ended}), WroteCleanly(expected_line(some_args)));
    EXPECT_LT(recv(ends.read.get(), datagram.data(), datagram.size(), MSG_DONTWAIT), 0)
        << "a second datagram";
}

TEST(Output, DevNullTakesTheLineSilently) {
    Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const auto ended = run_with_stdout(null.get(), with_args(some_args));
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
}

// A socket of `domain` and `type` that was never connected.
Fd unconnected_socket(int domain, int type) {
    return Fd(socket(domain, type | SOCK_CLOEXEC, 0));
}

// This host's loopback address, at `port`; 0 lets the kernel choose one.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A TCP socket that listens on a loopback port of the kernel's choosing.
Fd listening_tcp_socket() {
    Fd listener = unconnected_socket(AF_INET, SOCK_STREAM);
    const sockaddr_in address = loopback(0);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1) != 0) {
        return {};
    }
    return listener;
}

// Both ends of a TCP connection over loopback: `write` the client, `read`
// the peer; with send and receive buffers of `buffer` bytes where given.
FdPair tcp_connection(int buffer = 0) {
    Fd listener = listening_tcp_socket();
    Fd client = unconnected_socket(AF_INET, SOCK_STREAM);
    if (buffer != 0) {  // before connect, so that the window follows
        setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    if (getsockname(listener.get(), generic, &length) != 0 ||
        connect(client.get(), generic, length) != 0) {
        return {};
    }
    return {Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)), std::move(client)};
}

// Closes `peer` with a reset (SO_LINGER of 0) rather than in the ordinary way.
void reset(Fd& peer) {
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    peer.reset();
}

// A connected TCP socket; its peer ends the connection with a reset when
// `abortive`, and closes it in the ordinary way otherwise.
Fd tcp_connection_closed_by_peer(bool abortive) {
    FdPair ends = tcp_connection();
    if (abortive) {
        reset(ends.read);
    }
    return std::move(ends.write);  // `ends.read` closes here
}

// A local socket of `type` whose peer has closed; with data left unread in
// its queue when `unread`.
Fd local_socket_closed_by_peer(int type, bool unread) {
    FdPair ends = harness::make_socket_pair(type);
    if (unread && write(ends.write.get(), "x", 1) != 1) {
        return {};
    }
    return std::move(ends.write);
}

// A UDP socket connected to this host's discard port, where nobody need listen.
Fd udp_socket_to_the_discard_port() {
    Fd udp = unconnected_socket(AF_INET, SOCK_DGRAM);
    const sockaddr_in discard = loopback(9);
    if (connect(udp.get(), reinterpret_cast<const sockaddr*>(&discard), sizeof discard) != 0) {
        return {};
    }
    return udp;
}

// A local datagram socket whose send buffer is smaller than a long line.
Fd local_datagram_socket_with_a_small_buffer() {
    FdPair ends = harness::make_socket_pair(SOCK_DGRAM);
    const int bytes = 4096;
    if (setsockopt(ends.write.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        return {};
    }
    return std::move(ends.write);
}

// An anonymous file whose seals (`seals`, of F_ADD_SEALS) forbid a change.
Fd sealed_memfd(int seals) {
    Fd file(memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fcntl(file.get(), F_ADD_SEALS, seals) != 0) {
        return {};
    }
    return file;
}

// More than a datagram of any socket here can hold: 65,507 bytes for UDP,
// and a local one's send buffer above.
const std::vector<std::string> long_args = harness::args_totalling(100000, 10000);

// Every output failure but the broken pipe is reported once on standard
// error, with the C library's reason, and ends with status 1.
struct FailureCase {
    const char* name;
    Fd (*make_stdout)();  // an invalid Fd leaves descriptor 1 closed
    const char* error;    // the error's name, which each processor numbers its own way
    const std::vector<std::string>& args = some_args;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

const FailureCase failure_cases[] = {
    {"StdoutClosed", [] { return Fd(); }, "EBADF"},
    {"StdoutOpenedReadOnly", [] { return Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }, "EBADF"},
    {"StdoutARegularFileOpenedReadOnly",
     [] { return reopened(harness::temporary_file(), O_RDONLY); }, "EBADF"},
    // Open for writing, but refusing a write of the line's size.
    {"StdoutTakesOnlyEightByteWrites", [] { return Fd(eventfd(0, EFD_CLOEXEC)); }, "EINVAL"},
    {"DeviceFull", [] { return Fd(open("/dev/full", O_WRONLY | O_CLOEXEC)); }, "ENOSPC"},
    {"TerminalWhoseMasterHasGone",
     [] { return std::move(harness::make_pseudo_terminal(false).write); }, "EIO"},
    // Sockets whose peer has gone tell it in their own ways, none of them
    // the broken pipe: the error is reported, and no SIGPIPE comes.
    {"TcpPeerResetTheConnection", [] { return tcp_connection_closed_by_peer(true); }, "ECONNRESET"},
    {"DatagramSocketWhosePeerHasClosed",
     [] { return local_socket_closed_by_peer(SOCK_DGRAM, false); }, "ECONNREFUSED"},
    {"SeqpacketSocketWhosePeerClosedWithDataUnread",
     [] { return local_socket_closed_by_peer(SOCK_SEQPACKET, true); }, "ECONNRESET"},
    // Sockets that cannot take the line as it is.
    {"LocalStreamSocketNeverConnected", [] { return unconnected_socket(AF_UNIX, SOCK_STREAM); },
     "ENOTCONN"},
    {"LocalDatagramSocketNeverConnected", [] { return unconnected_socket(AF_UNIX, SOCK_DGRAM); },
     "ENOTCONN"},
    {"UdpSocketNeverConnected", [] { return unconnected_socket(AF_INET, SOCK_DGRAM); },
     "EDESTADDRREQ"},
    // Files that refuse to change.
    {"MemfdSealedAgainstWriting", [] { return sealed_memfd(F_SEAL_WRITE); }, "EPERM"},
    {"MemfdSealedAgainstGrowing", [] { return sealed_memfd(F_SEAL_GROW); }, "EPERM"},
    {"UdpSocketGivenALineLongerThanADatagram", udp_socket_to_the_discard_port, "EMSGSIZE",
     long_args},
    {"LocalDatagramSocketGivenALineLargerThanItsBuffer", local_datagram_socket_with_a_small_buffer,
     "EMSGSIZE", long_args},
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, IsReportedWithStatusOne) {
    Fd out = GetParam().make_stdout();
    const auto ended = run_with_stdout(out.get(), with_args(GetParam().args));
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, harness::report_line("write error", GetParam().error));
}

// A blocking socket with a send timeout bounds each write. When one times out
// with nothing taken, the write has failed, and is not waited on as a
// non-blocking one would be: status 1, and the peer holds the line's start.
TEST(SocketLimit, ASendTimeoutThatPassesIsReportedWithStatusOne) {
    FdPair ends = harness::make_socket_pair(SOCK_STREAM);
    const timeval timeout{.tv_sec = 0, .tv_usec = 200000};
    ASSERT_EQ(setsockopt(ends.write.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
    const std::vector<std::string> args = harness::args_totalling(400000, 100000);
    // nobody reads meanwhile
    const auto ended = run_with_stdout(ends.write.get(), with_args(args));
    ends.write.reset();
    const std::string received = harness::read_all(ends.read.get());
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, harness::report_line("write error", "EAGAIN"));
    const std::string line = expected_line(args);
    EXPECT_LT(received.size(), line.size());
    EXPECT_EQ(received, line.substr(0, received.size()));
}

// A sequenced-packet socket cannot split the line: one of 5,044 bytes, with
// the send buffer set to 2,304, is refused whole, and the peer gets nothing.
// Where the kernel draws that line is its own affair.
TEST(SocketLimit, ASeqpacketSocketRefusesALineLargerThanItsSendBuffer) {
    FdPair ends = harness::make_socket_pair(SOCK_SEQPACKET);
    const int bytes = 2304;  // the kernel keeps twice as much, for its own bookkeeping
    ASSERT_EQ(setsockopt(ends.write.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
    const auto ended =
        run_with_stdout(ends.write.get(), with_args(harness::args_totalling(5000, 1000)));
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, harness::report_line("write error", "EMSGSIZE"));
    EXPECT_EQ(harness::unread_bytes(ends.read.get()), 0U);
}

// A UDP line longer than the path's MTU goes out in fragments, which must
// fit in the socket's send buffer: with a small one, the line is refused.
TEST(SocketLimit, AUdpLineInMoreFragmentsThanTheSendBufferHoldsIsRefused) {
    Fd udp = unconnected_socket(AF_INET6, SOCK_DGRAM);
    sockaddr_in6 discard{};
    discard.sin6_family = AF_INET6;
    discard.sin6_addr = in6addr_loopback;
    discard.sin6_port = htons(9);
    if (connect(udp.get(), reinterpret_cast<const sockaddr*>(&discard), sizeof discard) != 0) {
        GTEST_SKIP() << "this host has no IPv6 loopback address: " << std::strerror(errno);
    }
    const int smallest = 1;  // the kernel keeps its minimum, some 4 KiB
    const int mtu = 1280;    // IPv6's least
    ASSERT_EQ(setsockopt(udp.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    ASSERT_EQ(setsockopt(udp.get(), IPPROTO_IPV6, IPV6_MTU, &mtu, sizeof mtu), 0);
    const auto ended = run_with_stdout(udp.get(), with_args({std::string(20000, 'u')}));
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, harness::report_line("write error", "ENOBUFS"));
}

// A reset that comes while a long line is being written, its start taken
// and read, is a write error like any other: status 1, and no SIGPIPE.
TEST(SocketLimit, AResetWhileALongLineIsWrittenIsReportedWithStatusOne) {
    FdPair ends = tcp_connection(64 * 1024);
    ASSERT_NE(ends.write.get(), Fd::invalid);
    const std::vector<std::string> args = harness::args_totalling(1000000, 100000);
    Launch launch = with_args(args);
    launch.stdout_fd = ends.write.get();
    harness::Child child = harness::spawn(launch);
    ends.write.reset();
    // Blocked with its first bytes in the peer's queue: the reset comes mid-line.
    harness::wait_until_blocked_in_writev(child.pid, SIZE_MAX);
    harness::wait_until([&] { return harness::unread_bytes(ends.read.get()) > 0; },
                        "the first bytes at the peer");
    reset(ends.read);
    const harness::Ended ended = harness::finish(child);
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, harness::report_line("write error", "ECONNRESET"));
}

// UDP takes a line up to the largest datagram of its protocol, 65,535 bytes
// less its headers, and refuses a line one byte longer.
struct UdpCase {
    const char* name;
    int domain;
    std::size_t largest;
};

void PrintTo(const UdpCase& c, std::ostream* out) {
    *out << c.name;
}

const UdpCase udp_cases[] = {
    {"OverIpv4", AF_INET, 65507},
    {"OverIpv6", AF_INET6, 65527},
};

class UdpLimit : public testing::TestWithParam<UdpCase> {};

TEST_P(UdpLimit, IsTheLargestDatagram) {
    const UdpCase& c = GetParam();
    Fd receiver = unconnected_socket(c.domain, SOCK_DGRAM);
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in);
    if (c.domain == AF_INET) {
        *reinterpret_cast<sockaddr_in*>(&address) = loopback(0);
    } else {
        length = sizeof(sockaddr_in6);
        auto& ipv6 = *reinterpret_cast<sockaddr_in6*>(&address);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_addr = in6addr_loopback;
    }
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    if (bind(receiver.get(), generic, length) != 0) {
        GTEST_SKIP() << "this host has no loopback address of this protocol: "
                     << std::strerror(errno);
    }
    ASSERT_EQ(getsockname(receiver.get(), generic, &length), 0);
    const std::size_t head = expected_line({}).size();
    for (const std::size_t size : {c.largest, c.largest + 1}) {
        Fd sender = unconnected_socket(c.domain, SOCK_DGRAM);
        ASSERT_EQ(connect(sender.get(), generic, length), 0) << std::strerror(errno);
        const std::vector<std::string> args{std::string(size - head, 'u')};
        const harness::Ended ended = run_with_stdout(sender.get(), with_args(args));
        std::string datagram(size + 1, '\0');
        if (size == c.largest) {
            // Loopback may deliver it after the sender has ended.
            harness::wait_until([&] { return harness::unread_bytes(receiver.get()) > 0; },
                                "the datagram");
        }
        const ssize_t got = recv(receiver.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
        datagram.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (size == c.largest) {
            EXPECT_THAT((Outcome{datagram, ended}), WroteCleanly(expected_line(args)))
                << size << " bytes";
        } else {
            EXPECT_EQ(ended.how, "exit 1") << size << " bytes";
            EXPECT_EQ(ended.stderr_text, harness::report_line("write error", "EMSGSIZE"));
            EXPECT_EQ(got, -1) << "a datagram of " << size << " bytes arrived";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpLimit, testing::ValuesIn(udp_cases),
                         testing::PrintToStringParamName());

TEST_P(Failure, StillHasStatusOneWhenStandardErrorIsClosedToo) {
    Fd out = GetParam().make_stdout();
    Launch launch = with_args(GetParam().args);
    launch.stderr_fd = harness::closed;
    EXPECT_EQ(run_with_stdout(out.get(), launch).how, "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, testing::ValuesIn(failure_cases),
                         testing::PrintToStringParamName());

// Sockets that take the line although nobody will read it: a TCP peer that
// closed in the ordinary way, or a UDP port with no listener, has refused
// nothing yet. The status is 0.
struct UnreadCase {
    const char* name;
    Fd (*make_stdout)();
};

void PrintTo(const UnreadCase& c, std::ostream* out) {
    *out << c.name;
}

const UnreadCase unread_cases[] = {
    {"TcpPeerThatClosedNormally", [] { return tcp_connection_closed_by_peer(false); }},
    {"UdpPortWithNoListener", udp_socket_to_the_discard_port},
};

class Unread : public testing::TestWithParam<UnreadCase> {};

TEST_P(Unread, TakesTheLineWithStatusZero) {
    Fd out = GetParam().make_stdout();
    ASSERT_NE(out.get(), Fd::invalid);
    const auto ended = run_with_stdout(out.get(), with_args(some_args));
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Unread, testing::ValuesIn(unread_cases),
                         testing::PrintToStringParamName());

// Waits until poll reports `event` on `fd` (POLLERR is reported unasked).
void wait_for_poll_event(int fd, short event, const std::string& what) {
    harness::wait_until(
        [&] {
            pollfd target{.fd = fd, .events = event, .revents = 0};
            return poll(&target, 1, 0) == 1 && (target.revents & event) != 0;
        },
        what);
}

// The refusal that a UDP port with no listener sends back fails the next
// write to that socket: a second run on it reports the refused connection.
TEST(SocketLimit, AUdpPortWithNoListenerRefusesTheNextLine) {
    Fd udp = udp_socket_to_the_discard_port();
    ASSERT_NE(udp.get(), Fd::invalid);
    ASSERT_EQ(run_with_stdout(udp.get(), with_args(some_args)).how, "exit 0");
    wait_for_poll_event(udp.get(), POLLERR, "the refusal to come back");
    const auto ended = run_with_stdout(udp.get(), with_args(some_args));
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text, harness::report_line("write error", "ECONNREFUSED"));
}

// A TCP peer that closed in the ordinary way resets the connection when the
// first bytes reach it; a line longer than the socket's buffers meets that
// reset while it is written, as a broken pipe, since the peer had closed.
// Started with SIGPIPE ignored, so that vorn-demo itself must end by it.
TEST(SocketLimit, ALongLineToATcpPeerThatClosedNormallyEndsBySigpipe) {
    FdPair ends = tcp_connection(64 * 1024);
    ASSERT_NE(ends.write.get(), Fd::invalid);
    ends.read.reset();
    wait_for_poll_event(ends.write.get(), POLLRDHUP, "the peer's close to arrive");
    Launch launch = with_args(harness::args_totalling(1000000, 100000));
    launch.ignored = {SIGPIPE};
    const auto ended = run_with_stdout(ends.write.get(), launch);
    EXPECT_EQ(ended.how, "signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(ended.stderr_text, "");
}

// Sockets that refuse every write as a broken pipe does: no reader has
// gone, but the kernel says EPIPE, and that too ends vorn-demo by SIGPIPE.
struct UnwritableCase {
    const char* name;
    Fd (*make_stdout)();
};

void PrintTo(const UnwritableCase& c, std::ostream* out) {
    *out << c.name;
}

Fd socket_shut_for_writing() {
    FdPair ends = harness::make_socket_pair(SOCK_STREAM);
    if (shutdown(ends.write.get(), SHUT_WR) != 0) {
        return {};
    }
    return std::move(ends.write);
}

const UnwritableCase unwritable_cases[] = {
    {"TcpSocketNeverConnected", [] { return unconnected_socket(AF_INET, SOCK_STREAM); }},
    {"ListeningTcpSocket", listening_tcp_socket},
    {"SocketShutForWriting", socket_shut_for_writing},
    {"SeqpacketSocketWhosePeerClosedWithNothingUnread",
     [] { return local_socket_closed_by_peer(SOCK_SEQPACKET, false); }},
};

class Unwritable : public testing::TestWithParam<UnwritableCase> {};

TEST_P(Unwritable, EndsTheProcessBySigpipe) {
    Fd out = GetParam().make_stdout();
    ASSERT_NE(out.get(), Fd::invalid);
    const auto ended = run_with_stdout(out.get(), with_args(some_args));
    EXPECT_EQ(ended.how, "signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(ended.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Unwritable, testing::ValuesIn(unwritable_cases),
                         testing::PrintToStringParamName());

// A full standard error is waited on as standard output is: the report
// arrives once the reader makes room, and the status is still 1.
TEST(Output, FullStandardErrorIsWaitedOnBeforeTheStatus) {
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    FdPair err = harness::make_full_pipe(true);
    const std::size_t filled = harness::unread_bytes(err.read.get());
    Launch launch = with_args(some_args);
    launch.stdout_fd = full.get();
    launch.stderr_fd = err.write.get();
    harness::Child child = harness::spawn(launch);
    err.write.reset();
    harness::wait_until([&] { return harness::waiting_for_room(child.pid); },
                        "vorn-demo to wait for standard error");
    const std::string written = harness::read_all(err.read.get());
    EXPECT_EQ(harness::finish(child).how, "exit 1");
    EXPECT_EQ(written.substr(std::min(filled, written.size())),
              harness::report_line("write error", "ENOSPC"));
}

// O_DIRECT asks for aligned writes, and the line is not: a file system that
// honours it refuses the write, one that does not (tmpfs) takes it.
struct DirectCase {
    const char* name;
    long file_system;  // statfs's f_type
    const char* folders[3];
    bool refused;
};

void PrintTo(const DirectCase& c, std::ostream* out) {
    *out << c.name;
}

const DirectCase direct_cases[] = {
    {"Ext4RefusesTheUnalignedWrite", 0xEF53, {"/tmp", "/var/tmp", "."}, true},
    {"TmpfsTakesTheLine", 0x0102'1994, {"/dev/shm", "/run", "/tmp"}, false},
};

class DirectOutput : public testing::TestWithParam<DirectCase> {};

TEST_P(DirectOutput, FollowsTheFileSystem) {
    const DirectCase& c = GetParam();
    const char* folder = nullptr;
    for (const char* candidate : c.folders) {
        struct statfs about {};
        if (folder == nullptr && statfs(candidate, &about) == 0 && about.f_type == c.file_system &&
            access(candidate, W_OK) == 0) {
            folder = candidate;
        }
    }
    if (folder == nullptr) {
        GTEST_SKIP() << "no writable folder here is on the file system this case needs";
    }
    Fd file = harness::temporary_file(folder);
    Fd direct = reopened(file, O_WRONLY | O_DIRECT);
    if (direct.get() < 0) {
        GTEST_SKIP() << "the file system in " << folder << " refuses O_DIRECT when opening";
    }
    const harness::Ended ended = run_with_stdout(direct.get(), with_args(some_args));
    const Outcome run{contents_of(file), ended};
    if (c.refused) {
        EXPECT_EQ(run.ended.how, "exit 1");
        EXPECT_EQ(run.ended.stderr_text, harness::report_line("write error", "EINVAL"));
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_THAT(run, WroteCleanly(expected_line(some_args)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectOutput, testing::ValuesIn(direct_cases),
                         testing::PrintToStringParamName());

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

// vorn-demo with some arguments, started with `signal` ignored, blocked, or both.
Launch with_signal_state(int signal, bool ignored, bool blocked) {
    Launch launch = with_args(some_args);
    if (ignored) {
        launch.ignored = {signal};
    }
    if (blocked) {
        launch.blocked = {signal};
    }
    return launch;
}

class BrokenPipe : public testing::TestWithParam<BrokenPipeCase> {};

TEST_P(BrokenPipe, EndsTheProcessBySigpipe) {
    const BrokenPipeCase& c = GetParam();
    auto ends = c.socket ? harness::make_socket_pair(SOCK_STREAM) : harness::make_pipe();
    ends.read.reset();
    const auto ended =
        run_with_stdout(ends.write.get(), with_signal_state(SIGPIPE, c.ignored, c.blocked));
    EXPECT_EQ(ended.how, "signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(ended.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenPipe, testing::ValuesIn(broken_pipe_cases),
                         testing::PrintToStringParamName());

// Once vorn-demo is reporting a failure, its status is 1 whatever becomes of
// the report: a signal from writing it would tell the caller another story.
// Where a filter refuses to change a signal's action, the signal is blocked
// instead; where it refuses that too, nothing is written.
struct ReportFailureCase {
    const char* name;
    Fd (*make_stderr)();
    std::vector<std::pair<harness::Resource, rlim_t>> limits;
    std::vector<long> refused_calls;
};

void PrintTo(const ReportFailureCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<long> actions_refused{SYS_rt_sigaction};
const std::vector<long> actions_and_masks_refused{SYS_rt_sigaction, SYS_rt_sigprocmask};

const ReportFailureCase report_failure_cases[] = {
    {"StderrAPipeWhoseReaderHasGone", [] { return harness::make_pipe().write; }, {}, {}},
    {"StderrAFilePastTheFileSizeLimit",
     [] { return harness::temporary_file(); },
     {{RLIMIT_FSIZE, 0}},
     {}},
    {"StderrAPipeWhoseReaderHasGoneAndActionsRefused",
     [] { return harness::make_pipe().write; },
     {},
     actions_refused},
    {"StderrAFilePastTheFileSizeLimitAndActionsRefused",
     [] { return harness::temporary_file(); },
     {{RLIMIT_FSIZE, 0}},
     actions_refused},
    {"StderrAPipeWhoseReaderHasGoneAndMasksRefusedToo",
     [] { return harness::make_pipe().write; },
     {},
     actions_and_masks_refused},
};

class ReportFailure : public testing::TestWithParam<ReportFailureCase> {};

TEST_P(ReportFailure, LeavesTheStatusAtOne) {
    if (const std::string why = harness::why_no_filter(GetParam().refused_calls); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    Fd err = GetParam().make_stderr();
    Launch launch = with_args(some_args);
    launch.stderr_fd = err.get();
    launch.limits = GetParam().limits;
    launch.refused_calls = GetParam().refused_calls;
    EXPECT_EQ(run_with_stdout(full.get(), launch).how, "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportFailure, testing::ValuesIn(report_failure_cases),
                         testing::PrintToStringParamName());

// Where a filter refuses to change signals' actions, the report is written
// with the signals blocked; where it refuses to block them too, no report.
struct ReportRefusalCase {
    const char* name;
    const std::vector<long>& refused_calls;
    bool reported;
};

void PrintTo(const ReportRefusalCase& c, std::ostream* out) {
    *out << c.name;
}

const ReportRefusalCase report_refusal_cases[] = {
    {"ActionsRefusedIsWrittenWithTheSignalsBlocked", actions_refused, true},
    {"ActionsAndMasksRefusedIsNotWritten", actions_and_masks_refused, false},
};

class Report : public testing::TestWithParam<ReportRefusalCase> {};

TEST_P(Report, FollowsWhatTheFilterLeaves) {
    if (const std::string why = harness::why_no_filter(GetParam().refused_calls); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    Launch launch = with_args(some_args);
    launch.refused_calls = GetParam().refused_calls;
    const harness::Ended ended = run_with_stdout(full.get(), launch);
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(ended.stderr_text,
              GetParam().reported ? harness::report_line("write error", "ENOSPC") : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Report, testing::ValuesIn(report_refusal_cases),
                         testing::PrintToStringParamName());

// Past the file size limit, the kernel ends the process by SIGXFSZ, as it
// would any program, when the signal is at its default; ignored or blocked,
// the write fails instead, and that is reported. Either way, what fitted
// under the limit stays written.
struct FileSizeLimitCase {
    const char* name;
    bool ignored;
    bool blocked;
    std::string how;
    bool reported;
};

void PrintTo(const FileSizeLimitCase& c, std::ostream* out) {
    *out << c.name;
}

const FileSizeLimitCase file_size_limit_cases[] = {
    {"SignalAtItsDefault", false, false, "signal " + std::to_string(SIGXFSZ), false},
    {"SignalIgnored", true, false, "exit 1", true},
    {"SignalBlocked", false, true, "exit 1", true},
};

class FileSizeLimit : public testing::TestWithParam<FileSizeLimitCase> {};

TEST_P(FileSizeLimit, KeepsWhatFitted) {
    const FileSizeLimitCase& c = GetParam();
    constexpr rlim_t limit = 10;
    Launch launch = with_signal_state(SIGXFSZ, c.ignored, c.blocked);
    launch.limits = {{RLIMIT_FSIZE, limit}};
    Fd file = harness::temporary_file();
    const Outcome run = run_to_file(file, launch);
    EXPECT_EQ(run.ended.how, c.how);
    EXPECT_EQ(run.ended.stderr_text,
              c.reported ? harness::report_line("write error", "EFBIG") : "");
    EXPECT_EQ(run.out, expected_line(some_args).substr(0, limit));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizeLimit, testing::ValuesIn(file_size_limit_cases),
                         testing::PrintToStringParamName());

// Resource limits at exec, as examples of what the kernel does with them:
// with short arguments, a data or address space limit too small for what
// exec and the start-up map ends the process by SIGSEGV before it writes.
// musl's start-up needs no more data than the executable's pages that are
// writable at exec; glibc's grows the heap by about 132 KiB first. Arguments
// several times the stack limit make exec refuse them: the program never
// starts.
struct StartUpLimitCase {
    const char* name;
    const char* library;  // nullptr: any
    harness::Resource resource;
    // the limit is the executable's pages that are writable at exec, less `kib`
    bool pages_writable;
    rlim_t kib;       // the limit; or, where `pages_writable`, that many KiB under those pages
    const char* how;  // "exit 0" (and the line), "signal 11", or "exit 127": exec failed
    const std::vector<std::string>& args = some_args;
};

void PrintTo(const StartUpLimitCase& c, std::ostream* out) {
    *out << c.name;
}

// Arguments several times larger than the stack limit that refuses them.
const std::vector<std::string> more_than_exec_takes = harness::args_totalling(300000, 100000);

const StartUpLimitCase start_up_limit_cases[] = {
    {"MuslRunsUnderADataLimitOfItsWritablePages", "musl", RLIMIT_DATA, true, 0, "exit 0"},
    {"MuslDiesUnderADataLimitOfOnePageLess", "musl", RLIMIT_DATA, true, 4, "signal 11"},
    {"GlibcDiesUnderADataLimitOfSixtyFourKiB", "glibc", RLIMIT_DATA, false, 64, "signal 11"},
    {"RunsInAMebibyteOfAddressSpace", "musl", RLIMIT_AS, false, 1024, "exit 0"},
    {"DiesInSixtyFourKiBOfAddressSpace", nullptr, RLIMIT_AS, false, 64, "signal 11"},
    {"IsRefusedByExecUnderAStackLimitTooSmallForTheArguments", nullptr, RLIMIT_STACK, false, 64,
     "exit 127", more_than_exec_takes},
};

class StartUpLimit : public harness::NeedsNativeRun<testing::TestWithParam<StartUpLimitCase>> {};

TEST_P(StartUpLimit, IsMetOrEndsTheProcessBeforeItWrites) {
    const StartUpLimitCase& c = GetParam();
    if (!VORN_DEMO_STATIC) {
        GTEST_SKIP() << "this is the static start-up; a dynamic build starts another way";
    }
    if (c.library != nullptr && harness::library_fact({"library"}) != c.library) {
        GTEST_SKIP() << "this build's C library is " << harness::library_fact({"library"})
                     << ", not " << c.library;
    }
    if (c.pages_writable && harness::readelf_path().empty()) {
        GTEST_SKIP() << "readelf (binutils) is needed to count the executable's writable pages";
    }
    Launch launch = with_args(c.args);
    launch.limits = {{c.resource, c.pages_writable
                                      ? harness::pages_writable_at_exec() - c.kib * 1024
                                      : c.kib * 1024}};
    const Outcome run = harness::run_to_pipe(launch);
    if (std::string_view(c.how) == "exit 0") {
        EXPECT_THAT(run, WroteCleanly(expected_line(c.args)));
    } else {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.ended.how, c.how);
        const bool exec_failed = std::string_view(c.how) == "exit 127";
        EXPECT_EQ(run.ended.stderr_text,
                  exec_failed ? "exec: " + std::string(std::strerror(E2BIG)) + "\n" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpLimit, testing::ValuesIn(start_up_limit_cases),
                         testing::PrintToStringParamName());

// As process 1 of a PID namespace, a container's entry point, vorn-demo gets
// no signal at its default action from the kernel, nor from itself: a broken
// pipe gives status 2, and a write past the file size limit is an error.
// Started by unshare(1), which gives its child's status as its own.
struct FirstProcessCase {
    const char* name;
    bool broken_pipe;  // else a file under a file size limit of 10 bytes
    const char* how;
    const char* error;  // the write error reported, or nullptr: none
};

void PrintTo(const FirstProcessCase& c, std::ostream* out) {
    *out << c.name;
}

const FirstProcessCase first_process_cases[] = {
    {"ABrokenPipeGivesStatusTwo", true, "exit 2", nullptr},
    {"PastTheFileSizeLimitIsAWriteError", false, "exit 1", "EFBIG"},
};

class FirstProcess : public harness::NeedsNativeRun<testing::TestWithParam<FirstProcessCase>> {};

TEST_P(FirstProcess, OfAPidNamespaceGetsNoSignal) {
    const FirstProcessCase& c = GetParam();
    const char* const unshare = "/usr/bin/unshare";
    if (geteuid() != 0 || access(unshare, X_OK) != 0) {
        GTEST_SKIP() << "only root can make a PID namespace here, with " << unshare;
    }
    Launch launch;
    launch.path = unshare;
    launch.on_target = false;
    launch.argv = {"unshare", "--pid", "--fork", "--kill-child", "--", harness::program()};
    launch.argv.insert(launch.argv.end(), some_args.begin(), some_args.end());
    FdPair pipe = harness::make_pipe();
    pipe.read.reset();
    Fd file = harness::temporary_file();
    if (!c.broken_pipe) {
        launch.limits = {{RLIMIT_FSIZE, 10}};
    }
    const harness::Ended ended =
        run_with_stdout(c.broken_pipe ? pipe.write.get() : file.get(), launch);
    EXPECT_EQ(ended.how, c.how);
    EXPECT_EQ(ended.stderr_text,
              c.error == nullptr ? "" : harness::report_line("write error", c.error));
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstProcess, testing::ValuesIn(first_process_cases),
                         testing::PrintToStringParamName());

}  // namespace
