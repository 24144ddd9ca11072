// The executable as shipped: self-contained and hardened, read from its own
// ELF headers.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string readelf(const std::string& option) {
    harness::Launch launch;
    launch.path = "/usr/bin/readelf";
    launch.argv = {"readelf", "-W", option, harness::program()};
    const auto run = harness::run_to_pipe(launch);
    EXPECT_EQ(run.ended.how, "exit 0") << "readelf " << option << ": " << run.ended.stderr_text;
    return run.out;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Executable : public testing::Test {
  protected:
    void SetUp() override {
        if (!VORN_DEMO_STATIC) {
            GTEST_SKIP() << "this build links dynamically, as sanitizer builds must";
        }
    }
};

TEST_F(Executable, NeedsNoInterpreterAndNoSharedLibraries) {
    EXPECT_FALSE(has(readelf("--program-headers"), "INTERP"));
    EXPECT_FALSE(has(readelf("--dynamic"), "(NEEDED)"));
}

TEST_F(Executable, IsPositionIndependent) {
    EXPECT_TRUE(has(readelf("--file-header"), "DYN (Position-Independent Executable file)"));
    EXPECT_TRUE(has(readelf("--dynamic"), "PIE"));
}

TEST_F(Executable, HasFullRelroAndANonExecutableStack) {
    const std::string segments = readelf("--program-headers");
    EXPECT_TRUE(has(segments, "GNU_RELRO"));
    std::istringstream lines(segments);
    bool stack_seen = false;
    for (std::string line; std::getline(lines, line);) {
        if (has(line, "GNU_STACK")) {
            stack_seen = true;
            EXPECT_TRUE(has(line, " RW ")) << line;
        }
    }
    EXPECT_TRUE(stack_seen);
    EXPECT_TRUE(has(readelf("--dynamic"), "BIND_NOW"));
}

TEST_F(Executable, WasCompiledWithStackAndControlFlowProtection) {
    const std::string switches = readelf("--string-dump=.GCC.command.line");
    for (const char* wanted : {"-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection"}) {
        EXPECT_TRUE(has(switches, wanted)) << wanted << " missing from: " << switches;
    }
}

// Fortification leaves no mark in the executable when the compiler proves
// every copy safe, so read the command that compiled main.cpp instead.
TEST_F(Executable, WasCompiledWithFortification) {
    std::ifstream file(VORN_DEMO_BUILD_DIR "/compile_commands.json");
    ASSERT_TRUE(file) << "the build records no compile commands";
    std::stringstream commands;
    commands << file.rdbuf();
    std::istringstream lines(commands.str());
    bool main_seen = false;
    for (std::string line; std::getline(lines, line);) {
        if (has(line, "\"command\"") && has(line, " -c " VORN_DEMO_SOURCE_DIR "/main.cpp")) {
            main_seen = true;
            EXPECT_TRUE(has(line, "-D_FORTIFY_SOURCE=3")) << line;
        }
    }
    EXPECT_TRUE(main_seen);
}

}  // namespace
