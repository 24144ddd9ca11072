// The bytes of the line: what vorn-demo writes for a given argument vector.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::expected_line;
using harness::Launch;
using harness::run_to_pipe;
using harness::WroteCleanly;

namespace {

struct LineCase {
    const char* name;
    std::vector<std::string> argv;  // element 0 included
    // The arguments whose plain rendering the line must equal, where that is
    // not simply argv's own arguments.
    std::optional<std::vector<std::string>> written_as;
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

std::string every_byte_but_nul() {
    std::string bytes;
    for (int byte = 1; byte < 256; ++byte) {
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

const LineCase line_cases[] = {
    {"NoArguments", {"vorn-demo"}, {}},
    {"OneEmptyArgumentIsLikeNone", {"vorn-demo", ""}, {{}}},
    {"TwoEmptyArgumentsLeaveOneSpace", {"vorn-demo", "", ""}, {{" "}}},
    {"TwoArguments", {"vorn-demo", "a", "b"}, {}},
    {"SpaceInsideAnArgumentIsLikeTwoArguments", {"vorn-demo", "a b"}, {{"a", "b"}}},
    {"LineFeedInsideAnArgument", {"vorn-demo", "one\ntwo"}, {}},
    {"ArgumentEndingInLineFeed", {"vorn-demo", "x\n"}, {}},
    {"ControlBytesAndInvalidUtf8", {"vorn-demo", "\x01\t\r\x1b[0m", "\xff\xfe\xc3(\x80"}, {}},
    {"EveryByteButNul", {"vorn-demo", every_byte_but_nul()}, {}},
    {"BracketsAndSpacesAreNotEscaped", {"vorn-demo", "]", "[", "  ", "args=[x]"}, {}},
    {"OptionsAreOnlyEchoed", {"vorn-demo", "-h", "--help", "--version", "--", "-", "-v"}, {}},
    {"PercentAndBackslashAreNotFormatted", {"vorn-demo", "%s%n", "\\n", "\\c"}, {}},
    // Element 0 is never written, whatever it is.
    {"NameIsAPath", {"/usr/local/bin/vorn-demo", "a"}, {}},
    {"NameIsEmpty", {"", "a"}, {}},
    {"NameLooksLikeAnArgument", {"a b", "c"}, {}},
    // Recent kernels give an empty vector one empty name; older ones give none.
    {"EmptyArgumentVector", {}, {{}}},
};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, IsWrittenExactlyAndAlone) {
    const LineCase& c = GetParam();
    if (c.argv.empty() && !harness::emulator().empty()) {
        GTEST_SKIP() << "an emulator cannot hand on an empty argument vector";
    }
    Launch launch;
    launch.argv = c.argv;
    const std::vector<std::string> args(c.argv.begin() + (c.argv.empty() ? 0 : 1), c.argv.end());
    EXPECT_THAT(run_to_pipe(launch), WroteCleanly(expected_line(c.written_as.value_or(args))));
}

INSTANTIATE_TEST_SUITE_P(Cases, Line, testing::ValuesIn(line_cases),
                         testing::PrintToStringParamName());

// Random argument vectors from a fixed seed, so that a failure reproduces.
TEST(Line, MatchesRandomArgumentVectors) {
    std::mt19937 random(20261215);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible on purpose
    std::uniform_int_distribution<int> count_of(0, 12);
    std::uniform_int_distribution<int> length_of(0, 24);
    std::uniform_int_distribution<int> byte_of(1, 255);
    std::uniform_int_distribution<int> kind_of(0, 3);
    for (int round = 0; round < 150; ++round) {
        std::vector<std::string> args(static_cast<std::size_t>(count_of(random)));
        for (std::string& arg : args) {
            const int length = length_of(random);
            const bool printable = kind_of(random) != 0;
            for (int i = 0; i < length; ++i) {
                const int byte = printable ? 32 + byte_of(random) % 95 : byte_of(random);
                arg += static_cast<char>(byte);
            }
        }
        ASSERT_THAT(run_to_pipe(harness::with_args(args)), WroteCleanly(expected_line(args)))
            << "round " << round;
    }
}

// What a tracer must know of the executable under test, from its ELF
// header: its processor's word and byte order, where a debugger's register
// list holds the stack pointer, and where its program headers begin.
struct Target {
    std::size_t word = 0;
    bool big_endian = false;
    std::size_t stack_register = 0;  // its number in gdb's remote protocol
    unsigned long program_headers = 0;
};

// The number that `bytes` hold, in the byte order given.
unsigned long number_in(const std::string& bytes, bool big_endian) {
    unsigned long value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        value =
            value << 8 | static_cast<unsigned char>(bytes[big_endian ? i : bytes.size() - 1 - i]);
    }
    return value;
}

Target target_of(const std::string& executable) {
    std::ifstream file(executable, std::ios::binary);
    std::string header(64, '\0');
    file.read(header.data(), static_cast<std::streamsize>(header.size()));
    Target target;
    target.word = header[EI_CLASS] == ELFCLASS64 ? 8 : 4;
    target.big_endian = header[EI_DATA] == ELFDATA2MSB;
    const auto field = [&](std::size_t at, std::size_t size) {
        return number_in(header.substr(at, size), target.big_endian);
    };
    const unsigned long machine = field(18, 2);
    target.program_headers = target.word == 8 ? field(32, 8) : field(28, 4);
    const std::map<unsigned long, std::size_t> stack_registers{
        {EM_X86_64, 7}, {EM_386, 4},   {EM_AARCH64, 31}, {EM_ARM, 13},
        {EM_PPC64, 1},  {EM_S390, 17}, {EM_MIPS, 29}};
    EXPECT_TRUE(file && stack_registers.contains(machine)) << executable << ": machine " << machine;
    target.stack_register = stack_registers.contains(machine) ? stack_registers.at(machine) : 0;
    return target;
}

// The child, held by a tracer at its exec before it has run a single
// instruction of its own: its initial stack and its memory.
class HeldAtExec {
  public:
    HeldAtExec() = default;
    HeldAtExec(const HeldAtExec&) = delete;
    HeldAtExec& operator=(const HeldAtExec&) = delete;
    virtual ~HeldAtExec() = default;

    [[nodiscard]] virtual std::string read(unsigned long address, std::size_t size) const = 0;
    virtual void write(unsigned long address, const std::string& bytes) const = 0;
    // Lets the child run on, untraced.
    virtual void resume() = 0;

    // At exec the stack holds argc, then argv[0..argc] and a null, then the
    // environment's pointers, each a word.
    [[nodiscard]] unsigned long argc() const { return word_at(stack_); }
    [[nodiscard]] unsigned long argv_slot(unsigned long index) const {
        return stack_ + target_.word * (1 + index);
    }
    [[nodiscard]] unsigned long envp_slot(unsigned long index) const {
        return argv_slot(argc() + 1 + index);
    }
    [[nodiscard]] const Target& target() const { return target_; }

    // Where the auxiliary vector, after the environment's pointers, holds
    // the value of the entry of `type`.
    [[nodiscard]] unsigned long auxiliary_slot(unsigned long type) const {
        unsigned long slot = envp_slot(0);
        while (word_at(slot) != 0) {
            slot += target_.word;
        }
        for (slot += target_.word; word_at(slot) != AT_NULL; slot += 2 * target_.word) {
            if (word_at(slot) == type) {
                return slot + target_.word;
            }
        }
        ADD_FAILURE() << "no entry " << type << " in the auxiliary vector";
        return 0;
    }

    // Where the executable's first page, its ELF header, lies: its program
    // headers' address (AT_PHDR) less their offset in the file.
    [[nodiscard]] unsigned long executable_start() const {
        return word_at(auxiliary_slot(AT_PHDR)) - target_.program_headers;
    }

    // The word `value` as the child's memory holds it.
    [[nodiscard]] std::string bytes_of(unsigned long value) const {
        std::string bytes(target_.word, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[target_.big_endian ? bytes.size() - 1 - i : i] =
                static_cast<char>(value >> (8 * i));
        }
        return bytes;
    }
    [[nodiscard]] unsigned long value_of(const std::string& bytes) const {
        return number_in(bytes, target_.big_endian);
    }
    [[nodiscard]] unsigned long word_at(unsigned long address) const {
        return value_of(read(address, target_.word));
    }
    void set_word(unsigned long address, unsigned long value) const {
        write(address, bytes_of(value));
    }

  protected:
    void hold(unsigned long stack) { stack_ = stack; }

  private:
    Target target_ = target_of(harness::program());
    unsigned long stack_ = 0;
};

// Natively: the child traced by ptrace, stopped with SIGTRAP at its exec,
// and its memory through /proc/PID/mem.
class StoppedAtExec : public HeldAtExec {
  public:
    explicit StoppedAtExec(pid_t pid) : pid_(pid) {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << status;
#if defined(__s390x__)
        _user_regs_struct registers{};
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
        user_regs_struct registers{};
#else
        elf_gregset_t registers{};  // as a core file holds them
#endif
        iovec buffer{&registers, sizeof registers};
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, pid_, NT_PRSTATUS, &buffer), 0);
#if defined(__x86_64__)
        hold(registers.rsp);
#elif defined(__i386__)
        hold(static_cast<unsigned long>(registers.esp));
#elif defined(__aarch64__)
        hold(registers.sp);
#elif defined(__s390x__)
        hold(registers.gprs[15]);
#elif defined(__arm__)
        hold(registers[13]);
#elif defined(__powerpc64__)
        hold(registers[1]);
#elif defined(__mips__) && _MIPS_SIM == _ABI64
        hold(registers[29]);
#elif defined(__mips__)
        hold(registers[6 + 29]);  // o32's layout has six words before r0
#else
#error "the stack pointer of this processor is not known here"
#endif
        memory_ = harness::Fd(
            open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_GE(memory_.get(), 0) << std::strerror(errno);
    }

    [[nodiscard]] std::string read(unsigned long address, std::size_t size) const override {
        std::string bytes(size, '\0');
        EXPECT_EQ(pread(memory_.get(), bytes.data(), size, static_cast<off_t>(address)),
                  static_cast<ssize_t>(size))
            << std::strerror(errno);
        return bytes;
    }
    void write(unsigned long address, const std::string& bytes) const override {
        EXPECT_EQ(pwrite(memory_.get(), bytes.data(), bytes.size(), static_cast<off_t>(address)),
                  static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }
    void resume() override {
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid_, nullptr, nullptr), 0);
    }

  private:
    pid_t pid_;
    harness::Fd memory_;
};

// Under qemu-user: the program held at its first instruction by the
// emulator's debugger stub (its -g option), spoken to in gdb's remote
// protocol on a local socket.
class HeldByEmulator : public HeldAtExec {
  public:
    explicit HeldByEmulator(const std::string& socket_path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        harness::wait_until(
            [&] {
                stub_ = harness::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                return connect(stub_.get(), reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) == 0;
            },
            "the emulator's debugger stub at " + socket_path);
        // Where the stub describes its registers, it answers for one only
        // once the debugger has read that (and qemu 7.2 fails a 'g', of all
        // of them, on ppc64le); where it does not, as for mips64el, 'g' lists
        // them, words all up to the stack pointer.
        std::string stack;
        if (exchange("qXfer:features:read:target.xml:0,fff").empty()) {
            const std::string registers = from_hex(exchange("g"));
            const std::size_t at = target().word * target().stack_register;
            EXPECT_GE(registers.size(), at + target().word);
            stack = registers.substr(std::min(at, registers.size()), target().word);
        } else {
            std::ostringstream command;
            command << 'p' << std::hex << target().stack_register;
            stack = from_hex(exchange(command.str()));
        }
        hold(value_of(stack));
    }

    [[nodiscard]] std::string read(unsigned long address, std::size_t size) const override {
        std::ostringstream command;
        command << 'm' << std::hex << address << ',' << size;
        std::string bytes = from_hex(exchange(command.str()));
        EXPECT_EQ(bytes.size(), size) << "reading " << command.str();
        bytes.resize(size);
        return bytes;
    }
    void write(unsigned long address, const std::string& bytes) const override {
        std::ostringstream command;
        command << 'M' << std::hex << address << ',' << bytes.size() << ':' << to_hex(bytes);
        EXPECT_EQ(exchange(command.str()), "OK") << "writing " << command.str();
    }
    void resume() override {
        EXPECT_EQ(exchange("D"), "OK");  // detaches, and the program runs on
    }

  private:
    static std::string to_hex(const std::string& bytes) {
        std::string hex;
        for (const char byte : bytes) {
            hex += "0123456789abcdef"[static_cast<unsigned char>(byte) >> 4];
            hex += "0123456789abcdef"[static_cast<unsigned char>(byte) & 15];
        }
        return hex;
    }
    static std::string from_hex(const std::string& hex) {
        std::string bytes;
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
            bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
        }
        return bytes;
    }

    // Sends one packet and returns the body of the reply, acknowledging it.
    [[nodiscard]] std::string exchange(const std::string& command) const {
        unsigned sum = 0;
        for (const char byte : command) {
            sum += static_cast<unsigned char>(byte);
        }
        const std::string packet =
            '$' + command + '#' + to_hex(std::string(1, static_cast<char>(sum)));
        EXPECT_EQ(send(stub_.get(), packet.data(), packet.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(packet.size()));
        std::string reply;
        char byte = 0;
        while (recv(stub_.get(), &byte, 1, 0) == 1 && byte != '$') {  // skips the stub's '+'
        }
        while (recv(stub_.get(), &byte, 1, 0) == 1 && byte != '#') {
            reply += byte;
        }
        std::array<char, 2> checksum{};
        EXPECT_EQ(recv(stub_.get(), checksum.data(), checksum.size(), MSG_WAITALL), 2);
        EXPECT_EQ(send(stub_.get(), "+", 1, MSG_NOSIGNAL), 1);
        return reply;
    }

    harness::Fd stub_;
};

// A folder of the test's own under /tmp, removed with the object.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string name = "/tmp/vorn-demo-test-XXXXXX";
        EXPECT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
        folder_ = name;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() { std::filesystem::remove_all(folder_); }
    [[nodiscard]] const std::string& path() const { return folder_; }

  private:
    std::string folder_;
};

// Runs `launch`, letting `act` change the child while a tracer holds it at
// its exec: ptrace natively, qemu's debugger stub under the emulator. Its
// standard output is a pipe, read to the end, where `to_pipe`.
harness::Outcome run_held(Launch launch, bool to_pipe,
                          const std::function<void(const HeldAtExec&)>& act) {
    const ScratchFolder folder;
    const std::string stub = folder.path() + "/stub";  // the debugger stub's socket
    const bool native = harness::emulator().empty();
    launch.stop_at_exec = native;
    if (!native) {
        launch.emulator_options = {"-g", stub};
    }
    const auto hold = [&](pid_t child) {
        const std::unique_ptr<HeldAtExec> held =
            native ? std::unique_ptr<HeldAtExec>(new StoppedAtExec(child))
                   : std::unique_ptr<HeldAtExec>(new HeldByEmulator(stub));
        act(*held);
        held->resume();
    };
    if (to_pipe) {
        return harness::run_reading(launch, harness::make_pipe(), hold);
    }
    harness::Child child = harness::spawn(launch);
    hold(child.pid);
    return {"", harness::finish(child)};
}

// Runs vorn-demo with `args` and `environment`, letting `rearrange` change
// its initial stack at its exec.
harness::Outcome run_rearranged(const std::vector<std::string>& args,
                                const std::vector<std::string>& environment,
                                const std::function<void(const HeldAtExec&)>& rearrange) {
    Launch launch = harness::with_args(args);
    launch.environment = environment;
    return run_held(launch, true, rearrange);
}

// Four arguments laid back to back over the argument vector's own slots 2 to
// 4 and its closing null, where those slots point to the last three: so the
// strings are made of the pointers' bytes. Joining them by writing a space
// over each NUL, one pointer at a time, would write over a pointer before
// reading it. None where the stack's addresses hold too few zero bytes, as
// on a 32-bit processor.
struct Overlay {
    std::array<unsigned long, 4> pointers{};
    std::vector<std::string> strings;
};

std::optional<Overlay> overlay_on(const HeldAtExec& child) {
    const unsigned long from = child.argv_slot(2);
    const std::size_t word = child.target().word;
    const unsigned long slot_3 = from + word;
    const unsigned long slot_5 = from + 3 * word;
    for (unsigned long second = from + 1; second < slot_5; ++second) {
        for (unsigned long third = second + 1; third < slot_5; ++third) {
            for (unsigned long fourth = third + 1; fourth < slot_5; ++fourth) {
                const std::string bytes = child.bytes_of(second) + child.bytes_of(third) +
                                          child.bytes_of(fourth) + std::string(word, '\0');
                const auto string_at = [&](unsigned long at) {
                    return std::string(bytes.c_str() + (at - from));
                };
                // Whether the string at `at` ends right before `next`.
                const auto ends_before = [&](unsigned long at, unsigned long next) {
                    return at + string_at(at).size() + 1 == next;
                };
                // The string before the second: the longest that ends there.
                unsigned long first = second - 1;
                while (first > from && bytes[first - 1 - from] != '\0') {
                    --first;
                }
                // The join would write at second - 1 and third - 1 before
                // reading slots 3 and 4.
                const bool overwrites_unread = (second - 1 >= slot_3 && second - 1 < slot_5) ||
                                               (third - 1 >= slot_3 + word && third - 1 < slot_5);
                if (bytes[second - 1 - from] == '\0' && ends_before(second, third) &&
                    ends_before(third, fourth) && overwrites_unread) {
                    return Overlay{
                        {first, second, third, fourth},
                        {string_at(first), string_at(second), string_at(third), string_at(fourth)}};
                }
            }
        }
    }
    return std::nullopt;
}

// The kernel lays the arguments out back to back, and vorn-demo joins them
// where they lie; a tracer can point them anywhere, and the line must not
// change. Here: the empty argument first, then the environment string, the
// fourth argument, and the environment string again.
TEST(RearrangedLine, IsTheSameWhenTheArgumentsLieApart) {
    const std::string elsewhere = "ELSEWHERE=in the environment";
    const auto run =
        run_rearranged({"first", "", "third", "fourth"}, {elsewhere}, [](const HeldAtExec& child) {
            ASSERT_EQ(child.argc(), 5U);
            const unsigned long environment_string = child.word_at(child.envp_slot(0));
            child.set_word(child.argv_slot(1), child.word_at(child.argv_slot(2)));
            child.set_word(child.argv_slot(2), environment_string);
            child.set_word(child.argv_slot(3), child.word_at(child.argv_slot(4)));
            child.set_word(child.argv_slot(4), environment_string);
        });
    EXPECT_THAT(run, WroteCleanly(expected_line({"", elsewhere, "fourth", elsewhere})));
}

TEST(RearrangedLine, IsTheSameWhenTheArgumentsLieOverTheirOwnPointers) {
    std::optional<Overlay> overlay;
    const auto run = run_rearranged({"1", "2", "3", "4"}, {}, [&](const HeldAtExec& child) {
        ASSERT_EQ(child.argc(), 5U);
        overlay = overlay_on(child);
        for (std::size_t i = 0; overlay && i < overlay->pointers.size(); ++i) {
            child.set_word(child.argv_slot(1 + i), overlay->pointers.at(i));
        }
    });
    if (!overlay) {
        GTEST_SKIP() << "no string can end inside a pointer to this stack: its addresses hold too "
                        "few zero bytes";
    }
    EXPECT_THAT(run, WroteCleanly(expected_line(overlay->strings)));
}

// Strings that lie back to back but in read-only memory must not be joined
// where they lie: here two empty arguments in adjacent zero bytes of the
// executable's ELF header (bytes 9 and 10 of its identification: padding).
TEST(RearrangedLine, IsTheSameWhenTheArgumentsLieBackToBackInReadOnlyMemory) {
    const auto run = run_rearranged({"a", "b"}, {}, [](const HeldAtExec& child) {
        const unsigned long header = child.executable_start();
        const std::string identification = child.read(header, 11);
        ASSERT_EQ(identification.substr(0, 4),
                  "\x7f"
                  "ELF");
        ASSERT_EQ(identification.substr(9, 2), std::string(2, '\0'));
        child.set_word(child.argv_slot(1), header + 9);
        child.set_word(child.argv_slot(2), header + 10);
    });
    EXPECT_THAT(run, WroteCleanly(expected_line({"", ""})));
}

// Joined where the kernel laid them out, the arguments show as one in
// /proc/PID/cmdline while the program runs, here stopped in its writev by a
// full pipe. Natively only: an emulator's file shows the emulator's own.
using CommandLine = harness::NeedsNativeRun<>;

TEST_F(CommandLine, ShowsTheArgumentsJoinedWhileTheProgramRuns) {
    auto ends = harness::make_full_pipe(false);
    Launch launch = harness::with_args({"hello", "wide", "world"});
    launch.stdout_fd = ends.write.get();
    harness::Child child = harness::spawn(launch);
    ends.write.reset();
    harness::wait_until_blocked_in_writev(child.pid, SIZE_MAX);
    const harness::Fd file(
        open(("/proc/" + std::to_string(child.pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    const std::string shown = harness::read_all(file.get());
    harness::read_all(ends.read.get());
    EXPECT_EQ(harness::finish(child).how, "exit 0");
    EXPECT_EQ(shown, std::string("vorn-demo\0hello wide world\0", 27));
}

// Where the kernel marks an exec secure (a set-user-ID or set-group-ID
// executable, or one with file capabilities), musl's start-up opens
// /dev/null on each of descriptors 0 to 2 that is closed, and crashes on
// purpose where it cannot. A tracer sets AT_SECURE here, as the kernel would.
// Natively only: under qemu, its debugger's socket takes the closed descriptor.
struct SecureCase {
    const char* name;
    bool stdout_open;
    rlim_t files;  // RLIMIT_NOFILE
    std::string how;
};

void PrintTo(const SecureCase& c, std::ostream* out) {
    *out << c.name;
}

const SecureCase secure_cases[] = {
    {"WithStandardOutputClosedWritesToDevNull", false, RLIM_INFINITY, "exit 0"},
    // musl's crash; a limit below 3 refuses the look at all three.
    {"WithNoDescriptorsToSpareDies", true, 0, harness::crashed},
    {"WithTwoDescriptorsAllowedDies", true, 2, harness::crashed},
};

class SecureExecution : public harness::NeedsNativeRun<testing::TestWithParam<SecureCase>> {};

TEST_P(SecureExecution, IsMusls) {
    const SecureCase& c = GetParam();
    if (harness::library_fact({"library"}) != "musl") {
        GTEST_SKIP() << "this is musl's start-up";
    }
    Launch launch = harness::with_args({"a", "b"});
    if (c.files != RLIM_INFINITY) {
        launch.limits = {{RLIMIT_NOFILE, c.files}};
    }
    const harness::Outcome run = run_held(launch, c.stdout_open, [](const HeldAtExec& child) {
        child.set_word(child.auxiliary_slot(AT_SECURE), 1);
    });
    EXPECT_EQ(run.ended.how, c.how);
    EXPECT_EQ(run.ended.stderr_text, "");
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureExecution, testing::ValuesIn(secure_cases),
                         testing::PrintToStringParamName());

// Whether an exec is secure is the kernel's to decide; these are examples,
// as root, who alone can make them, with standard output closed. Secure: a
// set-user-ID copy of another user's, and real and effective user IDs that
// differ (as a set-user-ID parent that kept its privileges leaves them).
// Not secure: a set-user-ID copy of root's, and the other user's copy under
// no_new_privs. A secure start-up with no /dev/null to open dies as with no
// descriptor to spare.
struct SecureExecCase {
    const char* name;
    // a set-user-ID copy of the executable, owned by "root" or "nobody"; nullptr: none
    const char* copy_owner;
    bool real_uid_nobody;  // started with the real user ID 65534, the effective one root's
    bool no_new_privs;
    bool without_dev;  // in a root folder of nothing but the executable
    std::string how;
    const char* error;  // the write error reported, or nullptr: none
};

void PrintTo(const SecureExecCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr uid_t nobody = 65534;

const SecureExecCase secure_exec_cases[] = {
    {"WhereRealAndEffectiveIdsDifferTakesTheLine", nullptr, true, false, false, "exit 0", nullptr},
    {"OfASetUserIdCopyOfAnotherUserTakesTheLine", "nobody", false, false, false, "exit 0", nullptr},
    {"IsNotSoForACopyThatChangesNoId", "root", false, false, false, "exit 1", "EBADF"},
    {"IsNotSoUnderNoNewPrivileges", "nobody", false, true, false, "exit 1", "EBADF"},
    {"WithNoDevNullToOpenDies", nullptr, true, false, true, harness::crashed, nullptr},
};

class SecureByIds : public harness::NeedsNativeRun<testing::TestWithParam<SecureExecCase>> {};

TEST_P(SecureByIds, FollowsWhatTheKernelMarks) {
    const SecureExecCase& c = GetParam();
    if (harness::library_fact({"library"}) != "musl") {
        GTEST_SKIP() << "this is musl's start-up";
    }
    if (geteuid() != 0) {
        GTEST_SKIP()
            << "only root can start a process whose IDs differ, or own a copy as another user";
    }
    const ScratchFolder folder;
    struct statvfs about {};
    if (c.copy_owner != nullptr &&
        (statvfs(folder.path().c_str(), &about) != 0 || (about.f_flag & ST_NOSUID) != 0)) {
        GTEST_SKIP() << folder.path() << " is on a file system that honours no set-user-ID bit";
    }
    Launch launch = harness::with_args({"a", "b"});
    if (c.copy_owner != nullptr || c.without_dev) {
        const std::string copy = folder.path() + "/vorn-demo";
        std::filesystem::copy_file(harness::program(), copy);
        const uid_t owner =
            c.copy_owner == nullptr || std::string_view(c.copy_owner) == "root" ? 0 : nobody;
        ASSERT_EQ(chown(copy.c_str(), owner, owner), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(copy.c_str(), c.copy_owner == nullptr ? 0755 : 04755), 0)
            << std::strerror(errno);
        launch.path = c.without_dev ? "/vorn-demo" : copy;
    }
    if (c.without_dev) {
        launch.root = folder.path();
    }
    if (c.real_uid_nobody) {
        launch.real_uid = nobody;
    }
    launch.no_new_privs = c.no_new_privs;
    const harness::Ended ended = harness::run_with_stdout(harness::closed, launch);
    EXPECT_EQ(ended.how, c.how);
    EXPECT_EQ(ended.stderr_text,
              c.error == nullptr ? "" : harness::report_line("write error", c.error));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureByIds, testing::ValuesIn(secure_exec_cases),
                         testing::PrintToStringParamName());

// Arguments that lie apart are copied, and where there is no memory for the
// copy the process says so, writes nothing and ends with status 1. A data
// limit of the executable's writable pages leaves musl's start-up room
// enough, and none for the copy of two 50,000-byte arguments, here handed
// over in reverse order.
using NoMemory = harness::NeedsNativeRun<>;

TEST_F(NoMemory, ForTheCopyIsReportedWithStatusOne) {
    if (harness::library_fact({"library"}) != "musl") {
        GTEST_SKIP() << "the GNU C library's start-up needs more data than the copy would";
    }
    if (harness::readelf_path().empty()) {
        GTEST_SKIP() << "readelf (binutils) is needed to count the executable's writable pages";
    }
    Launch launch = harness::with_args({std::string(50000, 'a'), std::string(50000, 'b')});
    launch.limits = {{RLIMIT_DATA, harness::pages_writable_at_exec()}};
    const auto run = run_held(launch, true, [](const HeldAtExec& child) {
        const unsigned long first = child.word_at(child.argv_slot(1));
        child.set_word(child.argv_slot(1), child.word_at(child.argv_slot(2)));
        child.set_word(child.argv_slot(2), first);
    });
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.ended.how, "exit 1");
    EXPECT_EQ(run.ended.stderr_text, harness::report_line("cannot assemble the line", "ENOMEM"));
}

}  // namespace
