#include "harness.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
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
    return "VORN client-tool demo ver=1.0.0 args=[" + list + "]\n";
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

std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"vorn-demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Child spawn(const Launch& launch) {
    FdPair err = make_pipe();

    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& arg : launch.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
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
        if (launch.stdout_fd < 0) {
            close(STDOUT_FILENO);
        } else if (launch.stdout_fd == STDOUT_FILENO) {
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        } else if (dup2(launch.stdout_fd, STDOUT_FILENO) < 0) {
            _exit(126);
        }
        if (launch.stderr_closed) {
            close(STDERR_FILENO);
        } else if (dup2(err.write.get(), STDERR_FILENO) < 0) {
            _exit(126);
        }
        execve(launch.path.c_str(), argv.data(), environ);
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

unsigned long wait_until_blocked_in_write(pid_t pid, unsigned long below) {
    constexpr unsigned long write_syscall = 1;
    for (int tries = 0; tries < 20000; ++tries) {
        const std::vector<unsigned long> call = blocked_syscall(pid);
        if (!call.empty() && call[0] == write_syscall && call[3] < below) {
            return call[3];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the process never blocked in write");
}

std::string strace_path() {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error("strace is needed for this test and is not installed");
}

}  // namespace harness
