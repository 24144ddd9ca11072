#include "harness.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The strings' bytes, as exec wants them; valid while `strings` lives.
std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& text : strings) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Makes `fd` the child's descriptor `target`, or closes `target`.
bool place(int fd, int target) {
    if (fd == closed) {
        return close(target) == 0 || errno == EBADF;
    }
    if (fd == target) {
        return fcntl(target, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

}  // namespace

std::string program() {
    return VORN_DEMO_PATH;
}

std::string expected_line(const std::vector<std::string>& args) {
    std::string list;
    for (std::size_t i = 0; i < args.size(); ++i) {
        list += (i == 0 ? "" : " ") + args[i];
    }
    return "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[" + list + "]\n";
}

Fd& Fd::operator=(Fd&& other) noexcept {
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
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

FdPair make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

FdPair make_socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fail("socketpair");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

Fd temporary_file() {
    char name[] = "/tmp/vorn-demo-test-XXXXXX";
    Fd fd(mkostemp(name, O_CLOEXEC));
    if (fd.get() < 0) {
        fail("mkostemp");
    }
    unlink(name);
    return fd;
}

std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"vorn-demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> args_totalling(std::size_t bytes, std::size_t each) {
    std::vector<std::string> args;
    for (char fill = 'a'; bytes > 0; fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1)) {
        const std::size_t size = std::min(bytes, each);
        args.emplace_back(size, fill);
        bytes -= size;
    }
    return args;
}

Child spawn(const Launch& launch) {
    FdPair err = make_pipe();

    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    std::vector<char*> argv = pointers_to(launch.argv);
    std::vector<char*> given_environment;
    if (launch.environment) {
        given_environment = pointers_to(*launch.environment);
    }
    char** const envp = launch.environment ? given_environment.data() : environ;
    const int stderr_fd = launch.stderr_fd == collected ? err.write.get() : launch.stderr_fd;
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    struct sigaction disposition {};
    disposition.sa_handler = launch.sigpipe_ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&disposition.sa_mask);

    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        sigaction(SIGPIPE, &disposition, nullptr);
        sigprocmask(launch.sigpipe_blocked ? SIG_BLOCK : SIG_UNBLOCK, &sigpipe_only, nullptr);
        if (!place(launch.stdout_fd, STDOUT_FILENO) || !place(stderr_fd, STDERR_FILENO)) {
            _exit(126);
        }
        for (const auto& [resource, value] : launch.limits) {
            const rlimit limit{value, value};
            if (setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) {
                _exit(126);
            }
        }
        if (launch.stop_at_exec && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        execve(launch.path.c_str(), argv.data(), envp);
        _exit(127);
    }
    err.write.reset();
    return {pid, std::move(err.read)};
}

Ended finish(Child& child) {
    Ended ended;
    ended.stderr_text = read_all(child.stderr_read.get());
    child.stderr_read.reset();
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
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

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            data.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EIO) {
            return data;
        } else if (errno != EINTR) {
            fail("read");
        }
    }
}

PipeRun run_to_pipe(Launch launch) {
    FdPair out = make_pipe();
    launch.stdout_fd = out.write.get();
    Child child = spawn(launch);
    out.write.reset();
    PipeRun run;
    run.out = read_all(out.read.get());
    run.ended = finish(child);
    return run;
}

namespace {

// What /proc says the process is blocked in: the system call number and its
// first three arguments, or an empty vector when it is not in a system call.
std::vector<unsigned long> blocked_syscall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    file >> first;
    if (!file || first == "running" || first.starts_with('-')) {
        return {};
    }
    std::vector<unsigned long> fields{std::stoul(first)};
    for (int i = 0; i < 3; ++i) {
        std::string field;
        file >> field;
        fields.push_back(std::stoul(field, nullptr, 16));
    }
    return fields;
}

// The bytes that a writev blocked in `pid` asks for: the sum of its pieces.
std::size_t bytes_asked(pid_t pid, unsigned long pieces_at, unsigned long count) {
    std::vector<iovec> pieces(count);
    const iovec local{pieces.data(), pieces.size() * sizeof(iovec)};
    // An address in the other process, never dereferenced here.
    const iovec remote{reinterpret_cast<void*>(pieces_at), local.iov_len};  // NOLINT(performance-no-int-to-ptr)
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

std::size_t wait_until_blocked_in_writev(pid_t pid, std::size_t below) {
    for (int tries = 0; tries < 20000; ++tries) {
        const std::vector<unsigned long> call = blocked_syscall(pid);
        if (!call.empty() && call[0] == SYS_writev) {
            if (const std::size_t asked = bytes_asked(pid, call[2], call[3]); asked < below) {
                return asked;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the process never blocked in writev");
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

Launch traced(const std::vector<std::string>& strace_options, const std::vector<std::string>& args,
              const std::string& log) {
    Launch launch;
    launch.path = strace_path();
    // LeakSanitizer cannot run under ptrace; other runs of the sanitizer build check for leaks.
    launch.argv = {"strace", "-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0"};
    launch.argv.insert(launch.argv.end(), strace_options.begin(), strace_options.end());
    launch.argv.emplace_back("--");
    launch.argv.push_back(program());
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return launch;
}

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

std::vector<std::string> TraceLog::lines() const {
    std::ifstream file(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace harness
