/*
 * Starts programs as child processes with chosen descriptors, limits, signal settings and system
 * call filters, and gathers what they wrote and how they ended. spawn forks and hands back a Child
 * that owns the process and the reading end of its standard error; finish reads that to its end
 * and reaps the process, and the run_ functions join the two around a given standard output. Ends
 * of pipes held here must be closed before the other end is read, or the reading never ends.
 * Further helpers watch a running child through /proc, and run readelf, objdump and strace by way
 * of the same spawn. A failed system call here mostly becomes an exception that carries the text
 * of errno.
 */
#include "harness.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace harness {

namespace {

// The reason comes from errno, so this must be called before another call can overwrite it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// At most `size` bytes of `text` from `at`, quoted and escaped.
std::string excerpt(const std::string& text, std::size_t at, std::size_t size = 32) {
    // substr throws for a start past the end, so the start is held to the text's size, where the
    // excerpt is simply empty.
    return testing::PrintToString(text.substr(std::min(at, text.size()), size));
}

class WroteCleanlyMatcher : public testing::MatcherInterface<const Outcome&> {
  public:
    explicit WroteCleanlyMatcher(std::string line) : line_(std::move(line)) {}

    bool MatchAndExplain(const Outcome& run,
                         testing::MatchResultListener* listener) const override {
        // Faults are collected rather than returned at the first one, so a failed test shows the
        // ending, standard error and output together.
        std::vector<std::string> faults;
        if (run.ended.how != "exit 0") {
            faults.push_back("it ended by " + run.ended.how);
        }
        if (!run.ended.stderr_text.empty()) {
            faults.push_back("it wrote " + excerpt(run.ended.stderr_text, 0, 200) +
                             " to standard error");
        }
        if (run.out != line_) {
            // This form of mismatch stops at the end of the shorter text. Output "ab" against a
            // line "abc" differs from byte 2, where the output's excerpt is empty and the line's
            // is "c".
            const auto differ =
                std::mismatch(run.out.begin(), run.out.end(), line_.begin(), line_.end());
            const auto at = static_cast<std::size_t>(differ.first - run.out.begin());
            faults.push_back("its " + std::to_string(run.out.size()) +
                             " bytes of output differ from the line's " +
                             std::to_string(line_.size()) + " from byte " + std::to_string(at) +
                             " on: " + excerpt(run.out, at) + " where the line has " +
                             excerpt(line_, at));
        }
        for (std::size_t i = 0; i < faults.size(); ++i) {
            *listener << (i == 0 ? "" : "; ") << faults[i];
        }
        return faults.empty();
    }

    void DescribeTo(std::ostream* out) const override {
        *out << "wrote the " << line_.size() << " bytes of the line, " << excerpt(line_, 0, 60)
             << (line_.size() > 60 ? "..." : "")
             << ", ended by exit 0 and wrote nothing to standard error";
    }

  private:
    std::string line_;
};

// The strings' bytes, as exec wants them; valid while `strings` lives.
std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& text : strings) {
        // exec takes pointers to non-const characters but does not write through them, so the cast
        // changes nothing in the strings.
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    // exec finds the end of the vector by this null pointer; an empty list still yields a valid
    // vector that holds it alone.
    pointers.push_back(nullptr);
    return pointers;
}

// Makes `fd` the child's descriptor `target`, or closes `target`.
bool place(int fd, int target) {
    if (fd == closed) {
        // A descriptor that was not open to begin with is already in the wanted state, so EBADF
        // counts as success.
        return close(target) == 0 || errno == EBADF;
    }
    if (fd == target) {
        // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so the
        // flag is cleared by hand. A real copy by dup2 starts without it.
        return fcntl(target, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

// What /proc says `pid` is blocked in: the system call's number and its
// arguments, or nothing when it is running or not in a system call.
std::vector<unsigned long> blocked_syscall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    file >> first;
    // The kernel writes "running" for a process that is not blocked, and a leading -1 for one
    // blocked outside a system call.
    if (!file || first == "running" || first.starts_with('-')) {
        return {};
    }
    // The call's number is decimal and its arguments are hexadecimal. Reading stops at four
    // fields, the number and three arguments, which is all that writev takes.
    std::vector<unsigned long> fields{std::stoul(first)};
    for (std::string field; fields.size() < 4 && file >> field;) {
        fields.push_back(std::stoul(field, nullptr, 16));
    }
    return fields;
}

// The bytes that a writev blocked in `pid` asks for: the sum of its pieces.
std::size_t bytes_asked(pid_t pid, unsigned long pieces_at, unsigned long count) {
    std::vector<iovec> pieces(count);
    const iovec local{pieces.data(), pieces.size() * sizeof(iovec)};
    // An address in the other process, never dereferenced here.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const iovec remote{reinterpret_cast<void*>(pieces_at), local.iov_len};
    // A partial read counts as a failure too, as the sum would otherwise include pieces that were
    // never filled in.
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) {
        fail("process_vm_readv");
    }
    std::size_t total = 0;
    for (const iovec& piece : pieces) {
        total += piece.iov_len;
    }
    return total;
}

}  // namespace

std::string program() {
    // An empty variable counts as unset here, unlike in emulator(), where an empty value has a
    // meaning.
    const char* const chosen = std::getenv("VORN_DEMO_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : VORN_DEMO_PATH;
}

std::string emulator() {
    // A variable that is set but empty selects no emulator, even where the build names one.
    const char* const chosen = std::getenv("VORN_DEMO_EMULATOR");
    return chosen != nullptr ? chosen : VORN_DEMO_EMULATOR;
}

// The arguments are joined by single spaces without quoting: {"a", "b"} gives args=[a b], and no
// arguments give args=[].
std::string expected_line(const std::vector<std::string>& args) {
    std::string list;
    for (std::size_t i = 0; i < args.size(); ++i) {
        list += (i == 0 ? "" : " ") + args[i];
    }
    return "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[" + list + "]\n";
}

std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"vorn-demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> args_totalling(std::size_t bytes, std::size_t each) {
    std::vector<std::string> args;
    // Each argument is filled with the next letter, so that a lost or repeated piece shows: 5
    // bytes by 2 give "aa", "bb", "c". After 'z' comes 'a' again. `each` must be above 0, since
    // the loop ends only by `bytes` shrinking.
    for (char fill = 'a'; bytes > 0; fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1)) {
        const std::size_t size = std::min(bytes, each);
        args.emplace_back(size, fill);
        bytes -= size;
    }
    return args;
}

std::string library_fact(const std::vector<std::string>& question) {
    static std::map<std::vector<std::string>, std::string> answers;
    // try_emplace runs no second child for a question already answered: `added` is true just for a
    // new key, whose empty value is filled in below. The question needs at least one element, as
    // the error message names the first.
    auto [known, added] = answers.try_emplace(question);
    if (added) {
        Launch launch;
        launch.path = VORN_DEMO_FACTS_PATH;
        launch.argv = {launch.path};
        launch.argv.insert(launch.argv.end(), question.begin(), question.end());
        const Outcome run = run_to_pipe(launch);
        if (run.ended.how != "exit 0" || !run.out.ends_with('\n')) {
            // The empty placeholder has to go before the throw, or the next call with this
            // question would return "" as if it were the answer.
            answers.erase(known);
            throw std::runtime_error("vorn-demo-facts " + question.front() + ": " + run.ended.how);
        }
        known->second = run.out.substr(0, run.out.size() - 1);
    }
    return known->second;
}

std::string report_line(const std::string& failure, const std::string& error) {
    return "vorn-demo: " + failure + ": " + library_fact({"reason", error}) + "\n";
}

void PrintTo(const Outcome& run, std::ostream* out) {
    *out << run.out.size() << " bytes starting " << excerpt(run.out, 0, 60) << ", " << run.ended.how
         << ", standard error " << excerpt(run.ended.stderr_text, 0, 200);
}

testing::Matcher<const Outcome&> WroteCleanly(const std::string& line) {
    // The matcher that MakeMatcher returns takes ownership of the new object.
    return testing::MakeMatcher(new WroteCleanlyMatcher(line));
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, assigning an Fd to itself would close its descriptor and leave it
    // invalid.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    reset();
}

int Fd::release() {
    const int fd = fd_;
    fd_ = invalid;
    return fd;
}

void Fd::reset() {
    if (fd_ != invalid) {
        close(fd_);
        fd_ = invalid;
    }
}

// Close-on-exec keeps the ends out of the program started later, except where spawn places one on
// purpose. A program that kept the reading end of its own output could never meet a broken pipe.
FdPair make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

FdPair make_socket_pair(int type) {
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
        fail("socketpair");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

FdPair make_pseudo_terminal(bool raw) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process. The
    // master serves as the pair's reading end and the terminal as its writing end.
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        fail("posix_openpt");
    }
    Fd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) {
        fail("open the pseudo-terminal");
    }
    if (raw) {
        termios settings{};
        if (tcgetattr(terminal.get(), &settings) != 0) {
            fail("tcgetattr");
        }
        // Raw mode turns off output processing, which could otherwise change the bytes on their
        // way, such as "\n" into "\r\n".
        cfmakeraw(&settings);
        if (tcsetattr(terminal.get(), TCSANOW, &settings) != 0) {
            fail("tcsetattr");
        }
    }
    return {std::move(master), std::move(terminal)};
}

FdPair make_full_pipe(bool non_blocking) {
    FdPair ends = make_pipe();
    const int flags = fcntl(ends.write.get(), F_GETFL);
    // The filling needs a non-blocking end, as the last write would otherwise wait for ever. The
    // flag belongs to the open pipe end and not to the descriptor, so a child given a copy sees
    // whatever is left set here.
    if (fcntl(ends.write.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("fcntl");
    }
    const char byte = 'x';
    // Single bytes fill the pipe to the last one; a larger write could be refused while some room
    // remained.
    while (write(ends.write.get(), &byte, 1) == 1) {
        // until the pipe is full
    }
    // EAGAIN is the one ending that means full. For a blocking pipe the flags from before the
    // filling are then put back.
    if (errno != EAGAIN || (!non_blocking && fcntl(ends.write.get(), F_SETFL, flags) != 0)) {
        fail("fill the pipe");
    }
    return ends;
}

Fd temporary_file(const std::string& folder) {
    std::string name = folder + "/vorn-demo-test-XXXXXX";
    // mkostemp writes the chosen name over the X's, so the string must be modifiable, and it then
    // holds the name to unlink.
    Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        fail("mkostemp in " + folder);
    }
    // The file lives on without a name until its last descriptor closes, so nothing is left behind
    // even if a test ends early.
    unlink(name.c_str());
    return fd;
}

std::string contents_of(const Fd& file) {
    // A child that wrote through a copy of this descriptor shares its offset and has moved it to
    // the end of its output, so reading starts with a rewind.
    if (lseek(file.get(), 0, SEEK_SET) != 0) {
        fail("lseek");
    }
    return read_all(file.get());
}

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            data.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EIO) {
            // Reading a pseudo-terminal's master gives EIO once the other side is closed, so that
            // is an end like the 0 of a pipe.
            return data;
        } else if (errno != EINTR) {
            fail("read");
        }
    }
}

std::size_t unread_bytes(int fd) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0) {
        fail("FIONREAD");
    }
    return static_cast<std::size_t>(count);
}

std::string why_no_filter(const std::vector<long>& calls) {
    // An empty result means that nothing stands in the way of the filter; otherwise the text is
    // the reason to skip. A filter survives exec and binds whatever process runs, which under
    // emulation is the emulator.
    if (!calls.empty() && !emulator().empty()) {
        return "a system call filter would refuse the emulator's own calls too";
    }
    if (!VORN_DEMO_STATIC &&
        std::find(calls.begin(), calls.end(), SYS_rt_sigaction) != calls.end()) {
        return "the sanitizers' runtime of a dynamic build cannot start without changing signals' "
               "actions";
    }
    return "";
}

Launch with_args(const std::vector<std::string>& args) {
    Launch launch;
    launch.argv = argv_of(args);
    return launch;
}

Child spawn(const Launch& launch) {
    // This pipe is made even where the launch names another standard error. Its writing ends then
    // close unused, and finish reads an empty text.
    FdPair err = make_pipe();

    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls. An emulator runs the program with the
    // same argument vector, element 0 included.
    std::string path = launch.path;
    std::vector<std::string> arguments = launch.argv;
    if (launch.on_target && !emulator().empty()) {
        // Element 0 is handed over through the emulator's -0 option below, so there must be one.
        if (arguments.empty()) {
            throw std::runtime_error(
                "an emulator cannot start a program with an empty argument vector");
        }
        arguments.clear();
        std::istringstream words(emulator());
        for (std::string word; words >> word;) {
            arguments.push_back(word);
        }
        arguments.insert(arguments.end(), launch.emulator_options.begin(),
                         launch.emulator_options.end());
        // With an emulator given as "E -x" and the vector {"vorn-demo", "a"}, the result is E -x,
        // the launch's emulator options, -0 vorn-demo, the program's path, then a.
        arguments.insert(arguments.end(), {"-0", launch.argv.front(), launch.path});
        arguments.insert(arguments.end(), launch.argv.begin() + 1, launch.argv.end());
        path = arguments.front();
    }
    // These pointers refer into `arguments`, which must not change from here on.
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<char*> given_environment;
    if (launch.environment) {
        given_environment = pointers_to(*launch.environment);
    }
    // No environment given means the parent's own; a given but empty one starts the program with
    // no variables at all.
    char** const envp = launch.environment ? given_environment.data() : environ;
    const int stderr_fd = launch.stderr_fd == collected ? err.write.get() : launch.stderr_fd;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : launch.blocked) {
        sigaddset(&blocked, signal);
    }
    // Ignored signals stay ignored across exec, so these two are first set to their default
    // whatever the test runner inherited. Entries of `ignored` come later in the list and win:
    // SIGPIPE listed there is reset, then ignored.
    std::vector<std::pair<int, bool>> dispositions{{SIGPIPE, false}, {SIGXFSZ, false}};
    for (const int signal : launch.ignored) {
        dispositions.emplace_back(signal, true);
    }
    // The filter: each refused call's number gives EPERM, any other passes.
    std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (const long call : launch.refused_calls) {
        // On a match the jump is 0 and the next statement refuses the call; otherwise it is 1 and
        // skips that statement. Two refused calls thus make six statements: the load, two pairs,
        // and the final allow.
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    const bool filtered = !launch.refused_calls.empty();

    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        for (const auto& [signal, ignored] : dispositions) {
            std::signal(signal, ignored ? SIG_IGN : SIG_DFL);
        }
        // The mask is replaced, not added to, and survives exec, so the program starts with
        // exactly the signals blocked that the launch lists.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        if (!place(launch.stdout_fd, STDOUT_FILENO) || !place(stderr_fd, STDERR_FILENO)) {
            _exit(126);
        }
        for (const auto& [resource, value] : launch.limits) {
            // The hard limit is lowered along with the soft one, so an unprivileged program cannot
            // raise it again.
            const rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) {
                _exit(126);
            }
        }
        // chroot leaves the working directory where it was, outside the new root, hence the chdir.
        // The path given to execve is then looked up inside that root.
        if (!launch.root.empty() && (chroot(launch.root.c_str()) != 0 || chdir("/") != 0)) {
            _exit(126);
        }
        // An id of -1 leaves the effective and saved ids as they are, so just the real one
        // changes.
        if (launch.real_uid &&
            setresuid(*launch.real_uid, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) {
            _exit(126);
        }
        // Without this flag the kernel refuses a filter from an unprivileged process.
        if ((launch.no_new_privs || filtered) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            _exit(126);
        }
        // A traced child stops with SIGTRAP once its exec succeeds, and stays there until the
        // parent lets it go on.
        if (launch.stop_at_exec && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        // The filter binds the child at once, so it goes in after the other steps, whose own calls
        // it might refuse. The execve below already runs under it.
        if (filtered && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(126);
        }
        execve(path.c_str(), argv.data(), envp);
        char* const reason = std::strerror(errno);
        const std::array<iovec, 3> message{{{const_cast<char*>("exec: "), 6},
                                            {reason, std::strlen(reason)},
                                            {const_cast<char*>("\n"), 1}}};
        const bool told = writev(STDERR_FILENO, message.data(), message.size()) > 0;
        // 127 means that exec failed and the reason reached standard error; 126 stands for a
        // failed step before it, or a reason that could not be written.
        _exit(told ? 127 : 126);
    }
    // While the parent held this end, the reading of standard error in finish would never meet its
    // end.
    err.write.reset();
    return {pid, std::move(err.read)};
}

Child::~Child() {
    // finish sets the pid to -1, which must not reach kill: there it means every process that may
    // be signalled. A child left over when a test ends early is killed and reaped here.
    if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

Ended finish(Child& child) {
    Ended ended;
    // Standard error is read before the wait, because a child that fills the pipe would block and
    // never exit if nobody read it.
    ended.stderr_text = read_all(child.stderr_read.get());
    child.stderr_read.reset();
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    // Once reaped, the number may be given to another process, so the destructor must no longer
    // signal it.
    child.pid = -1;
    if (WIFEXITED(status)) {
        ended.how = "exit " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        ended.how = "signal " + std::to_string(WTERMSIG(status));
    } else {
        ended.how = "status " + std::to_string(status);
    }
    return ended;
}

Ended run_with_stdout(int fd, Launch launch) {
    launch.stdout_fd = fd;
    Child child = spawn(launch);
    return finish(child);
}

Outcome run_reading(Launch launch, FdPair ends, const std::function<void(pid_t)>& meanwhile) {
    launch.stdout_fd = ends.write.get();
    Child child = spawn(launch);
    ends.write.reset();
    // This runs before any output is read, so the callback can watch a child that is blocked on a
    // full pipe.
    if (meanwhile) {
        meanwhile(child.pid);
    }
    Outcome run;
    run.out = read_all(ends.read.get());
    run.ended = finish(child);
    return run;
}

Outcome run_to_pipe(Launch launch) {
    return run_reading(std::move(launch), make_pipe());
}

void wait_until(const std::function<bool()>& state, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The state is tested before the clock, so one that already holds returns without a sleep.
    while (!state()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("waited 30 s in vain: " + what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The bound is strict: passing an earlier result as `below` waits for a later writev that asks for
// fewer bytes, while SIZE_MAX takes practically any.
std::size_t wait_until_blocked_in_writev(pid_t pid, std::size_t below) {
    std::size_t asked = 0;
    wait_until(
        [&] {
            const std::vector<unsigned long> call = blocked_syscall(pid);
            // The size test also covers the empty list of a process that is running, before
            // call[0] is read.
            if (call.size() < 4 || call[0] != SYS_writev) {
                return false;
            }
            asked = bytes_asked(pid, call[2], call[3]);
            return asked < below;
        },
        "process " + std::to_string(pid) + " to block in a writev of fewer than " +
            std::to_string(below) + " bytes");
    return asked;
}

bool waiting_for_room(pid_t pid) {
    const std::vector<unsigned long> call = blocked_syscall(pid);
    const std::vector<long> waits = wait_calls();
    return !call.empty() &&
           std::find(waits.begin(), waits.end(), static_cast<long>(call[0])) != waits.end();
}

std::vector<long> wait_calls() {
    // Each processor has its own: aarch64 only the newer two, i386
    // _newselect, and 32-bit processors the calls with 64-bit times too.
    return {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS__newselect
        SYS__newselect,
#endif
#ifdef SYS_ppoll_time64
        SYS_ppoll_time64, SYS_pselect6_time64,
#endif
        SYS_ppoll,        SYS_pselect6};
}

std::vector<Mapping> mappings_of(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<Mapping> mappings;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        Mapping mapping;
        std::string range;
        std::string offset;
        std::string device;
        std::string inode;
        // "1000-3000 r--p 00000000 08:01 12 /bin/x" gives start 0x1000, end 0x3000, offset 0 and
        // that path. An anonymous mapping has no last field, and its path stays empty.
        fields >> range >> mapping.permissions >> offset >> device >> inode >> mapping.path;
        const std::size_t dash = range.find('-');
        mapping.start = std::stoul(range.substr(0, dash), nullptr, 16);
        mapping.end = std::stoul(range.substr(dash + 1), nullptr, 16);
        mapping.offset = std::stoul(offset, nullptr, 16);
        mappings.push_back(mapping);
    }
    // A process that has ended but is not yet reaped has an empty list, which is an error here and
    // not a result.
    if (mappings.empty()) {
        fail("/proc/" + std::to_string(pid) + "/maps");
    }
    return mappings;
}

namespace {

// The parent of process `pid`, from /proc/PID/stat, or 0 where it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // "pid (name) state ppid ...", where the name may hold anything but the last ')'.
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    // For "42 (a) b) S 7" the text after the last ')' is " S 7", so the parent is 7. With an empty
    // line rfind gives npos, npos + 1 wraps to 0, and the failed extraction leaves the parent at
    // 0.
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

}  // namespace

pid_t program_child_of(pid_t pid) {
    // /proc/PID/task/TID/children can miss a child that the kernel is
    // changing, so every process is asked for its parent instead.
    const std::filesystem::path executable = std::filesystem::canonical(program());
    pid_t found = 0;
    wait_until(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const std::string name = entry.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) {
                    continue;
                }
                const pid_t child = std::stoi(name);
                // Processes come and go during the scan, and others may not be readable, so an
                // error passes over the entry instead of throwing.
                std::error_code unreadable;
                const auto path = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
                // A child that has forked but not yet called exec still shows its parent's
                // executable, so the path tells when the program itself has started.
                if (!unreadable && path == executable && parent_of(child) == pid) {
                    found = child;
                    return true;
                }
            }
            return false;
        },
        "process " + std::to_string(pid) + " to start " + executable.string());
    return found;
}

std::string strace_path() {
    return VORN_DEMO_STRACE;
}

std::string readelf_path() {
    return VORN_DEMO_READELF;
}

std::string objdump_path() {
    return VORN_DEMO_OBJDUMP;
}

std::string tool_output(const std::string& tool, const std::vector<std::string>& options) {
    Launch launch;
    launch.path = tool;
    // The tool is the host's own, so it must not be run through the emulator; the program is
    // merely its last argument.
    launch.on_target = false;
    // What the tool prints is read, so it must not come in the builder's language.
    launch.environment = {"LC_ALL=C"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        if (!variable.starts_with("LC_") && !variable.starts_with("LANG")) {
            launch.environment->emplace_back(variable);
        }
    }
    launch.argv = {tool};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.argv.push_back(program());
    const Outcome run = run_to_pipe(launch);
    // A failed tool marks the test as failed but does not end it: the caller still gets what was
    // printed.
    EXPECT_EQ(run.ended.how, "exit 0") << tool << ": " << run.ended.stderr_text;
    return run.out;
}

Segments segments_of_the_executable() {
    std::istringstream headers(tool_output(readelf_path(), {"-W", "--program-headers"}));
    Segments found;
    bool has_relro = false;
    for (std::string line; std::getline(headers, line);) {
        std::istringstream fields(line);
        std::string type;
        std::string offset;
        std::string address;
        std::string physical;
        std::string file_size;
        std::string memory_size;
        if (!(fields >> type >> offset >> address >> physical >> file_size >> memory_size) ||
            !address.starts_with("0x")) {
            continue;
        }
        std::string flags;  // "R", "RW" or "R E", then the alignment
        // The flags are read as the rest of the line because "R E" holds a space.
        std::getline(fields, flags);
        const std::uintptr_t start = std::stoul(address, nullptr, 16);
        // The size in memory is used, not that in the file, so that zero-initialised data counts.
        // Address 0x3db0 with size 0x270 gives the range 0x3db0 to 0x4020, whose end is exclusive.
        const Range range{start, start + std::stoul(memory_size, nullptr, 16)};
        if (type == "GNU_RELRO") {
            found.relro = range;
            has_relro = true;
        } else if (type == "LOAD" && flags.find('W') != std::string::npos) {
            found.writable.push_back(range);
        }
    }
    EXPECT_TRUE(has_relro && !found.writable.empty())
        << "the executable has no GNU_RELRO or no writable segment";
    return found;
}

rlim_t pages_writable_at_exec() {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // A set counts a page shared by two segments once. With 4096-byte pages, 0x3db0 to 0x4020
    // touches the pages at 0x3000 and 0x4000, so the result is 8192, in bytes and not in pages.
    std::set<std::uintptr_t> pages;
    for (const Range& writable : segments_of_the_executable().writable) {
        for (std::uintptr_t at = writable.start & ~(page - 1); at < writable.end; at += page) {
            pages.insert(at);
        }
    }
    return pages.size() * page;
}

Launch traced(const std::vector<std::string>& strace_options, const std::vector<std::string>& args,
              const std::string& log) {
    Launch launch;
    launch.path = strace_path();
    launch.on_target = false;
    // LeakSanitizer cannot run under ptrace; other runs of the sanitizer build check for leaks.
    launch.argv = {"strace", "-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0"};
    launch.argv.insert(launch.argv.end(), strace_options.begin(), strace_options.end());
    // What follows is the command, whatever it begins with. Its element 0 is the program's path
    // here, not the name that argv_of gives.
    launch.argv.emplace_back("--");
    launch.argv.push_back(program());
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return launch;
}

// The writer opens the log by name, so unlike temporary_file this keeps the name, and closes the
// descriptor; the destructor removes the file.
TraceLog::TraceLog() {
    char name[] = "/tmp/vorn-demo-trace-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        fail("mkstemp");
    }
    close(fd);
    path_ = name;
}

TraceLog::~TraceLog() {
    unlink(path_.c_str());
}

// The file is read afresh at each call, so the lines are complete only once the process that
// writes them has ended.
std::vector<std::string> TraceLog::lines() const {
    std::ifstream file(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace harness
