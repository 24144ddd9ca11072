// The executable under test: self-contained and hardened, read from its own
// ELF headers and code, and from the running process, rather than from the
// switches that asked for it. What is checked is what this build promises: a
// static build is static, and copies are checked where the build's
// fortification level gives checks.
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <sstream>

using testing::HasSubstr;
using testing::Not;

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
        if (!harness::emulator().empty()) {
            GTEST_SKIP() << "the host's objdump reads the host's instructions, not those of an emulated processor";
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
    if (harness::library_fact({"library"}) == "musl") {
        GTEST_SKIP() << "musl has no fortified functions: the sanitizer build and the tests check the copy instead";
    }
    if (const std::string level = harness::library_fact({"fortify"}); level != "3") {
        GTEST_SKIP() << "this build's fortification level is " << level
                     << ", which checks no copy of a size known only at run time";
    }
    EXPECT_THAT(calls_, HasSubstr("<__memcpy_chk>"));
}

// The range that the program's GNU_RELRO segment covers, as readelf gives
// it: its start and end, relative to where the executable is loaded.
struct Range {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

Range relro_segment() {
    std::istringstream headers(harness::tool_output(harness::readelf_path(), {"-W", "--program-headers"}));
    for (std::string line; std::getline(headers, line);) {
        std::istringstream fields(line);
        std::string type;
        std::string offset;
        std::string address;
        std::string physical;
        std::string file_size;
        std::string memory_size;
        if (fields >> type >> offset >> address >> physical >> file_size >> memory_size && type == "GNU_RELRO") {
            const std::uintptr_t start = std::stoul(address, nullptr, 16);
            return {start, start + std::stoul(memory_size, nullptr, 16)};
        }
    }
    ADD_FAILURE() << "the executable has no GNU_RELRO segment";
    return {};
}

// Once it runs its own code, the data that start-up relocated is read-only,
// whichever C library started it: seen in the process, stopped in its writev
// by a full pipe.
using RunningProcess = harness::NeedsNativeRun<>;

TEST_F(RunningProcess, HasItsRelocatedDataReadOnly) {
    if (harness::readelf_path().empty()) {
        GTEST_SKIP() << "readelf (binutils) is needed to find the executable's GNU_RELRO segment";
    }
    const Range relro = relro_segment();
    auto ends = harness::make_full_pipe(false);
    harness::Launch launch = harness::with_args({"a", "b"});
    launch.stdout_fd = ends.write.get();
    harness::Child child = harness::spawn(launch);
    ends.write.reset();
    harness::wait_until_blocked_in_writev(child.pid, SIZE_MAX);

    const std::vector<harness::Mapping> mappings = harness::mappings_of(child.pid);
    const std::string executable = std::filesystem::canonical(harness::program());
    std::uintptr_t base = 0;
    for (const harness::Mapping& mapping : mappings) {
        if (mapping.offset == 0 && mapping.path == executable && base == 0) {
            base = mapping.start;
        }
    }
    ASSERT_NE(base, 0U) << "no mapping of " << executable;
    // The kernel protects whole pages: those that the segment covers entirely.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (base + relro.start) & ~(page - 1);
    const std::uintptr_t last = (base + relro.end) & ~(page - 1);
    EXPECT_LT(first, last) << "the GNU_RELRO segment covers no whole page";
    for (std::uintptr_t at = first; at < last; at += page) {
        bool read_only = false;
        for (const harness::Mapping& mapping : mappings) {
            if (mapping.start <= at && at < mapping.end) {
                read_only = mapping.permissions.starts_with("r--");
            }
        }
        EXPECT_TRUE(read_only) << "the page at " << std::hex << at - base << " of the image is not read-only";
    }
    harness::read_all(ends.read.get());
    EXPECT_EQ(harness::finish(child).how, "exit 0");
}

// On musl, only what the line needs happens at start-up: no file, no
// entropy, no heap. glibc's start-up makes calls of its own.
using StartUp = harness::NeedsStrace<>;

TEST_F(StartUp, MakesOnlyTheSystemCallsThatTheLineNeeds) {
    if (harness::library_fact({"library"}) != "musl") {
        GTEST_SKIP() << "the GNU C library's start-up makes system calls of its own";
    }
    harness::TraceLog log;
    harness::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(harness::run_with_stdout(null.get(), harness::traced({}, {"a", "b"}, log.path())).how, "exit 0");
    std::vector<std::string> calls;
    for (const std::string& entry : log.lines()) {
        if (const std::size_t name_end = entry.find('('); name_end != std::string::npos) {
            calls.push_back(entry.substr(0, name_end));
        }
    }
    std::vector<std::string> needed{"execve", "set_tid_address", "mprotect", "writev", "exit_group"};
#ifdef __x86_64__
    // The thread pointer, which aarch64 sets without the kernel.
    needed.insert(needed.begin() + 1, "arch_prctl");
#endif
    EXPECT_EQ(calls, needed);
}

}  // namespace
