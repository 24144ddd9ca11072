// The bytes of the line: what vorn-demo writes for a given argument vector.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>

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

INSTANTIATE_TEST_SUITE_P(Cases, Line, testing::ValuesIn(line_cases), testing::PrintToStringParamName());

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
        ASSERT_THAT(run_to_pipe(harness::with_args(args)), WroteCleanly(expected_line(args))) << "round " << round;
    }
}

// The child, stopped at its exec under ptrace, before it has run a single
// instruction of its own: its registers, its initial stack and its memory.
class StoppedAtExec {
  public:
    explicit StoppedAtExec(pid_t pid) : pid_(pid) {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << status;
#if defined(__s390x__)
        _user_regs_struct registers{};
#else
        user_regs_struct registers{};
#endif
        iovec buffer{&registers, sizeof registers};
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, pid_, NT_PRSTATUS, &buffer), 0);
#if defined(__x86_64__)
        stack_ = registers.rsp;
#elif defined(__i386__)
        stack_ = static_cast<unsigned long>(registers.esp);
#elif defined(__aarch64__)
        stack_ = registers.sp;
#elif defined(__s390x__)
        stack_ = registers.gprs[15];
#else
#error "the stack pointer of this processor is not known here"
#endif
    }

    // At exec the stack holds argc, then argv[0..argc] and a null, then the
    // environment's pointers, each a word.
    [[nodiscard]] long argc() const {
        return peek(stack_);
    }
    [[nodiscard]] unsigned long argv_slot(long index) const {
        return stack_ + sizeof(long) * static_cast<unsigned long>(1 + index);
    }
    [[nodiscard]] unsigned long envp_slot(long index) const {
        return argv_slot(argc() + 1 + index);
    }

    [[nodiscard]] long peek(unsigned long address) const {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, pid_, address, nullptr);
        EXPECT_EQ(errno, 0);
        return word;
    }
    // The bytes of the word at `address`, in the order memory holds them.
    [[nodiscard]] std::string peek_bytes(unsigned long address) const {
        const long word = peek(address);
        std::string bytes(sizeof word, '\0');
        std::memcpy(bytes.data(), &word, sizeof word);
        return bytes;
    }
    void poke(unsigned long address, long word) const {
        EXPECT_EQ(ptrace(PTRACE_POKEDATA, pid_, address, word), 0);
    }

    // Where the kernel mapped the start of the executable file: its ELF header.
    [[nodiscard]] unsigned long executable_start() const {
        // At the exec stop, the lowest mapping of a file is the executable's
        // first page: an interpreter, where there is one, lies above it.
        for (const harness::Mapping& mapping : harness::mappings_of(pid_)) {
            if (mapping.offset == 0 && mapping.path.starts_with('/')) {
                return mapping.start;
            }
        }
        ADD_FAILURE() << "no mapping of the executable";
        return 0;
    }

    void resume() const {
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid_, nullptr, nullptr), 0);
    }

  private:
    pid_t pid_;
    unsigned long stack_ = 0;
};

// Runs vorn-demo with `args`, letting `rearrange` change its initial stack
// at the exec stop first.
harness::Outcome run_rearranged(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                                const std::function<void(const StoppedAtExec&)>& rearrange) {
    Launch launch = harness::with_args(args);
    launch.environment = environment;
    launch.stop_at_exec = true;
    return harness::run_reading(launch, harness::make_pipe(), [&](pid_t child) {
        const StoppedAtExec stopped(child);
        rearrange(stopped);
        stopped.resume();
    });
}

using RearrangedLine = harness::NeedsNativeRun<>;

// The kernel lays the arguments out back to back, and vorn-demo joins them
// where they lie; a tracer can point them anywhere, and the line must not
// change. Here: the empty argument first, then the environment string, the
// fourth argument, and the environment string again.
TEST_F(RearrangedLine, IsTheSameWhenTheArgumentsLieApart) {
    const std::string elsewhere = "ELSEWHERE=in the environment";
    const auto run = run_rearranged({"first", "", "third", "fourth"}, {elsewhere}, [](const StoppedAtExec& child) {
        ASSERT_EQ(child.argc(), 5);
        const long environment_string = child.peek(child.envp_slot(0));
        child.poke(child.argv_slot(1), child.peek(child.argv_slot(2)));
        child.poke(child.argv_slot(2), environment_string);
        child.poke(child.argv_slot(3), child.peek(child.argv_slot(4)));
        child.poke(child.argv_slot(4), environment_string);
    });
    EXPECT_THAT(run, WroteCleanly(expected_line({"", elsewhere, "fourth", elsewhere})));
}

// Strings that lie back to back but in read-only memory must not be joined
// where they lie: here two empty arguments in adjacent zero bytes of the
// executable's ELF header (bytes 9 and 10 of its identification: padding).
TEST_F(RearrangedLine, IsTheSameWhenTheArgumentsLieBackToBackInReadOnlyMemory) {
    const auto run = run_rearranged({"a", "b"}, {}, [](const StoppedAtExec& child) {
        const unsigned long header = child.executable_start();
        ASSERT_EQ(child.peek_bytes(header).substr(0, 4),
                  "\x7f"
                  "ELF");
        ASSERT_EQ(child.peek_bytes(header + 8).substr(1, 2), std::string(2, '\0'));  // bytes 9 and 10
        child.poke(child.argv_slot(1), static_cast<long>(header + 9));
        child.poke(child.argv_slot(2), static_cast<long>(header + 10));
    });
    EXPECT_THAT(run, WroteCleanly(expected_line({"", ""})));
}

// Arguments that lie apart are copied, and where there is no memory for the
// copy the process says so, writes nothing and ends with status 1. A data
// limit of 16 KiB leaves musl's start-up room enough, and none for the
// copy of two 50,000-byte arguments, here handed over in reverse order.
TEST_F(RearrangedLine, WithNoMemoryForTheCopyIsReportedWithStatusOne) {
    if (harness::library_fact({"library"}) != "musl") {
        GTEST_SKIP() << "the GNU C library's start-up needs more data than the copy would";
    }
    Launch launch = harness::with_args({std::string(50000, 'a'), std::string(50000, 'b')});
    launch.stop_at_exec = true;
    launch.limits = {{RLIMIT_DATA, 16 * 1024}};
    const auto run = harness::run_reading(launch, harness::make_pipe(), [](pid_t child) {
        const StoppedAtExec stopped(child);
        const long first = stopped.peek(stopped.argv_slot(1));
        stopped.poke(stopped.argv_slot(1), stopped.peek(stopped.argv_slot(2)));
        stopped.poke(stopped.argv_slot(2), first);
        stopped.resume();
    });
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.ended.how, "exit 1");
    EXPECT_EQ(run.ended.stderr_text, harness::report_line("cannot assemble the line", "ENOMEM"));
}

}  // namespace
