// The executable as shipped: self-contained and hardened, read from its own
// ELF headers and code rather than from the switches that asked for it.
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using testing::HasSubstr;
using testing::Not;

namespace {

std::string run_tool(const std::string& path, const std::vector<std::string>& options) {
    harness::Launch launch;
    launch.path = path;
    launch.argv = {path};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.argv.push_back(harness::program());
    const auto run = harness::run_to_pipe(launch);
    EXPECT_EQ(run.ended.how, "exit 0") << path << ": " << run.ended.stderr_text;
    return run.out;
}

class Executable : public testing::Test {
  protected:
    void SetUp() override {
        if (!VORN_DEMO_STATIC) {
            GTEST_SKIP() << "this build links dynamically, as sanitizer builds must";
        }
        if (harness::readelf_path().empty() || harness::objdump_path().empty()) {
            GTEST_SKIP() << "readelf and objdump (binutils) are needed to read the executable";
        }
    }
    static std::string readelf(const std::string& option) { return run_tool(harness::readelf_path(), {"-W", option}); }
};

TEST_F(Executable, NeedsNoInterpreterAndNoSharedLibraries) {
    EXPECT_THAT(readelf("--program-headers"), Not(HasSubstr("INTERP")));
    EXPECT_THAT(readelf("--dynamic"), Not(HasSubstr("(NEEDED)")));
}

TEST_F(Executable, IsPositionIndependent) {
    EXPECT_THAT(readelf("--file-header"), HasSubstr("DYN (Position-Independent Executable file)"));
    EXPECT_THAT(readelf("--dynamic"), HasSubstr("PIE"));
}

TEST_F(Executable, HasFullRelroAndANonExecutableStack) {
    const std::string segments = readelf("--program-headers");
    EXPECT_THAT(segments, HasSubstr("GNU_RELRO"));
    EXPECT_THAT(segments, testing::ContainsRegex("GNU_STACK( +0x[0-9a-f]+){5} RW "));
    EXPECT_THAT(readelf("--dynamic"), HasSubstr("BIND_NOW"));
}

// The program's own functions (main, and those of its unnamed namespace):
// their stack frames are guarded, and copies of unknown size are checked.
TEST_F(Executable, OwnCodeHasStackCanariesAndFortifiedCopies) {
    std::istringstream listing(run_tool(harness::objdump_path(), {"--disassemble", "--no-show-raw-insn"}));
    std::string own_calls;
    bool own = false;
    for (std::string line; std::getline(listing, line);) {
        if (line.ends_with(">:")) {
            own = line.find(" <main>:") != std::string::npos || line.find("_GLOBAL__N_1") != std::string::npos;
        } else if (own && line.find("call") != std::string::npos) {
            own_calls += line + "\n";
        }
    }
    EXPECT_THAT(own_calls, HasSubstr("<__stack_chk_fail>"));
    EXPECT_THAT(own_calls, HasSubstr("<__memcpy_chk>"));
}

}  // namespace
