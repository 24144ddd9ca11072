// The bytes of the line: what vorn-demo writes for a given argument vector.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <random>
#include <string_view>

#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

using harness::argv_of;
using harness::expected_line;
using harness::Launch;
using harness::run_to_pipe;

namespace {

struct LineCase {
    const char* name;
    std::vector<std::string> argv;  // element 0 included
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

std::string with_nul_free_bytes() {
    std::string bytes;
    for (int byte = 1; byte < 256; ++byte) {
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

const std::string no_arguments = "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[]\n";

const LineCase line_cases[] = {
    {"NoArguments", {"vorn-demo"}, no_arguments},
    {"OneEmptyArgumentIsLikeNone", {"vorn-demo", ""}, no_arguments},
    {"TwoEmptyArgumentsLeaveOneSpace",
     {"vorn-demo", "", ""},
     "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[ ]\n"},
    {"TwoArguments", {"vorn-demo", "a", "b"}, "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[a b]\n"},
    {"SpaceInsideAnArgument", {"vorn-demo", "a b"}, "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[a b]\n"},
    {"LineFeedInsideAnArgument",
     {"vorn-demo", "one\ntwo"},
     "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[one\ntwo]\n"},
    {"ArgumentEndingInLineFeed", {"vorn-demo", "x\n"}, "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[x\n]\n"},
    {"ControlBytesAndInvalidUtf8",
     {"vorn-demo", "\x01\t\r\x1b[0m", "\xff\xfe\xc3(\x80"},
     "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[\x01\t\r\x1b[0m \xff\xfe\xc3(\x80]\n"},
    {"EveryByteButNul",
     {"vorn-demo", with_nul_free_bytes()},
     "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[" + with_nul_free_bytes() + "]\n"},
    {"BracketsAndSpacesAreNotEscaped",
     {"vorn-demo", "]", "[", "  ", "args=[x]"},
     "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[] [    args=[x]]\n"},
    {"OptionsAreOnlyEchoed",
     {"vorn-demo", "-h", "--help", "--version", "--", "-", "-v"},
     "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[-h --help --version -- - -v]\n"},
    {"PercentAndBackslashAreNotFormatted",
     {"vorn-demo", "%s%n", "\\n", "\\c"},
     "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[%s%n \\n \\c]\n"},
    // Element 0 is never written, whatever it is.
    {"NameIsAPath", {"/usr/local/bin/vorn-demo", "a"}, "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[a]\n"},
    {"NameIsEmpty", {"", "a"}, "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[a]\n"},
    {"NameLooksLikeAnArgument", {"a b", "c"}, "VORN client-tool demo ver=" VORN_DEMO_VERSION " args=[c]\n"},
    // Recent kernels give an empty vector one empty name; older ones give none.
    {"EmptyArgumentVector", {}, no_arguments},
};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, IsWrittenExactlyAndAlone) {
    Launch launch;
    launch.argv = GetParam().argv;
    const auto run = run_to_pipe(launch);
    EXPECT_EQ(run.out, GetParam().line);
    EXPECT_EQ(run.ended.how, "exit 0");
    EXPECT_EQ(run.ended.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Line, testing::ValuesIn(line_cases), testing::PrintToStringParamName());

// 40 bytes at a version of five characters, such as 1.0.0.
TEST(Line, WithNoArgumentsIsThirtyFiveBytesAndTheVersion) {
    EXPECT_EQ(run_to_pipe(Launch{}).out.size(), 35 + std::string_view(VORN_DEMO_VERSION).size());
}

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
        Launch launch;
        launch.argv = argv_of(args);
        const auto run = run_to_pipe(launch);
        ASSERT_EQ(run.out, expected_line(args)) << "round " << round;
        ASSERT_EQ(run.ended.how, "exit 0") << "round " << round;
    }
}

// The kernel lays the arguments out back to back, and vorn-demo joins them
// where they lie; a tracer can point them anywhere, and the line must not
// change. Stopped at its exec, the child gets its arguments rearranged: the
// empty one first, then its environment string, the fourth argument, and the
// environment string again.
TEST(Line, IsTheSameWhenTheArgumentsLieApart) {
    auto out = harness::make_pipe();
    Launch launch;
    launch.argv = argv_of({"first", "", "third", "fourth"});
    launch.environment = {{"ELSEWHERE=in the environment"}};
    launch.stop_at_exec = true;
    launch.stdout_fd = out.write.get();
    harness::Child child = harness::spawn(launch);
    out.write.reset();

    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << status;
    user_regs_struct registers{};
    ASSERT_EQ(ptrace(PTRACE_GETREGS, child.pid, nullptr, &registers), 0);
    // At exec the stack holds argc, then argv[0..argc], then the environment.
    const auto slot = [&](unsigned long index) { return registers.rsp + 8 * index; };
    const auto peek = [&](unsigned long index) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, child.pid, slot(index), nullptr);
        EXPECT_EQ(errno, 0);
        return word;
    };
    const auto poke = [&](unsigned long index, long word) {
        EXPECT_EQ(ptrace(PTRACE_POKEDATA, child.pid, slot(index), word), 0);
    };
    ASSERT_EQ(peek(0), 5);
    const long environment_string = peek(7);
    poke(2, peek(3));
    poke(3, environment_string);
    poke(4, peek(5));
    poke(5, environment_string);
    ASSERT_EQ(ptrace(PTRACE_DETACH, child.pid, nullptr, nullptr), 0);

    const std::string written = harness::read_all(out.read.get());
    EXPECT_EQ(written, expected_line({"", "ELSEWHERE=in the environment", "fourth", "ELSEWHERE=in the environment"}));
    const auto ended = harness::finish(child);
    EXPECT_EQ(ended.how, "exit 0");
    EXPECT_EQ(ended.stderr_text, "");
}

}  // namespace
