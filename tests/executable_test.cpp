// The executable under test: self-contained and hardened, read from its own
// ELF headers and code rather than from the switches that asked for it. What
// is checked is what this build promises: a static build is static, and
// copies are checked where the build's fortification level gives checks.
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using testing::HasSubstr;
using testing::Not;

// The fortification level that the build applied to vorn-demo's own code,
// read from the C library's headers under the same flags (build_facts.cpp).
extern const int vorn_demo_fortify_level;

namespace {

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
    static std::string readelf(const std::string& option) {
        return harness::tool_output(harness::readelf_path(), {"-W", option});
    }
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

// The calls made by the program's own functions (main, and those of its
// unnamed namespace), which only the symbol table can tell apart from the C
// library's: a stripped executable, as a package ships, has none.
class OwnCode : public Executable {
  protected:
    void SetUp() override {
        Executable::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (readelf("--sections").find(".symtab") == std::string::npos) {
            GTEST_SKIP() << "the executable is stripped, and only its symbols tell its own code from the C library's";
        }
        std::istringstream listing(
            harness::tool_output(harness::objdump_path(), {"--disassemble", "--no-show-raw-insn"}));
        bool own = false;
        for (std::string line; std::getline(listing, line);) {
            if (line.ends_with(">:")) {
                own = line.find(" <main>:") != std::string::npos || line.find("_GLOBAL__N_1") != std::string::npos;
            } else if (own && line.find("call") != std::string::npos) {
                calls_ += line + "\n";
            }
        }
    }
    std::string calls_;
};

TEST_F(OwnCode, HasStackCanaries) {
    EXPECT_THAT(calls_, HasSubstr("<__stack_chk_fail>"));
}

// At level 3 the compiler checks the copy of the arguments, whose size it
// knows only at run time; lower levels check only sizes known when compiling,
// and the program has no such copy.
TEST_F(OwnCode, HasFortifiedCopiesWhereTheBuildsLevelGivesThem) {
    if (vorn_demo_fortify_level < 3) {
        GTEST_SKIP() << "this build's fortification level is " << vorn_demo_fortify_level
                     << ", which checks no copy of a size known only at run time";
    }
    EXPECT_THAT(calls_, HasSubstr("<__memcpy_chk>"));
}

}  // namespace
