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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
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
            GTEST_SKIP() << "the host's objdump reads the host's instructions, not those of an "
                            "emulated processor";
        }
        if (readelf("--sections").find(".symtab") == std::string::npos) {
            GTEST_SKIP() << "the executable is stripped, and only its symbols tell its own code "
                            "from the C library's";
        }
        std::istringstream listing(
            harness::tool_output(harness::objdump_path(), {"--disassemble", "--no-show-raw-insn"}));
        bool own = false;
        for (std::string line; std::getline(listing, line);) {
            if (line.ends_with(">:")) {
                own = line.find(" <main>:") != std::string::npos ||
                      line.find("_GLOBAL__N_1") != std::string::npos;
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
        GTEST_SKIP() << "musl has no fortified functions: the sanitizer build and the tests check "
                        "the copy instead";
    }
    if (const std::string level = harness::library_fact({"fortify"}); level != "3") {
        GTEST_SKIP() << "this build's fortification level is " << level
                     << ", which checks no copy of a size known only at run time";
    }
    EXPECT_THAT(calls_, HasSubstr("<__memcpy_chk>"));
}

// Where a native process maps the image: its mapping of the executable's start.
std::uintptr_t image_in(const std::vector<harness::Mapping>& mappings) {
    const std::string executable = std::filesystem::canonical(harness::program());
    for (const harness::Mapping& mapping : mappings) {
        if (mapping.offset == 0 && mapping.path == executable) {
            return mapping.start;
        }
    }
    ADD_FAILURE() << "no mapping of " << executable;
    return 0;
}

// Where qemu-user maps the image in its own memory: where its log (-d page)
// says that it put the first writable segment, less that segment's address,
// moved by the base of the emulated memory.
std::uintptr_t image_in(const harness::TraceLog& log, const harness::Segments& segments) {
    std::uintptr_t guest_base = 0;
    std::optional<std::uintptr_t> data;
    for (const std::string& line : log.lines()) {
        const std::string value = line.substr(line.find_last_of(' ') + 1);
        if (line.starts_with("guest_base ")) {
            guest_base = value == "(nil)" ? 0 : std::stoul(value, nullptr, 16);
        } else if (line.starts_with("start_data ")) {
            data = std::stoul(value, nullptr, 16);
        }
    }
    EXPECT_TRUE(data) << "the emulator's log says nowhere where the data lies";
    return guest_base + data.value_or(0) - segments.writable.front().start;
}

// Whether this processor's kernels use pages of `kib` KiB (cmake/processors.txt).
bool kernels_use_pages_of(std::size_t kib) {
    std::istringstream sizes(VORN_DEMO_PAGE_SIZES);
    for (std::string size; std::getline(sizes, size, ',');) {
        if (std::stoul(size) == kib) {
            return true;
        }
    }
    return false;
}

// Once it runs its own code, every page that holds the data that start-up
// relocated is read-only, at each page size that the processor's kernels
// use, and every page that holds other writable data stays writable, as seen
// in the process stopped in its writev by a full pipe. The emulator chooses
// the page size (its -p) and keeps the process's memory in its own, where
// pages of the emulated size are protected as whole pages of its host.
class RelocatedData : public testing::TestWithParam<std::size_t> {};

TEST_P(RelocatedData, IsReadOnlyAndTheRestWritableAtThisPageSize) {
    const std::size_t kib = GetParam();
    const std::size_t page = kib * 1024;
    const auto host_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const bool emulated = !harness::emulator().empty();
    if (!kernels_use_pages_of(kib)) {
        GTEST_SKIP() << "this processor's kernels use no pages of " << kib << " KiB";
    }
    if (!emulated && page != host_page) {
        GTEST_SKIP() << "this kernel's pages are of " << host_page / 1024
                     << " KiB, and only an emulator runs the program with pages of another size";
    }
    if (harness::readelf_path().empty()) {
        GTEST_SKIP() << "readelf (binutils) is needed to find the executable's segments";
    }
    const harness::Segments segments = harness::segments_of_the_executable();
    const harness::TraceLog log;
    auto ends = harness::make_full_pipe(false);
    harness::Launch launch = harness::with_args({"a", "b"});
    launch.stdout_fd = ends.write.get();
    if (emulated) {
        launch.emulator_options = {"-p", std::to_string(page), "-d", "page", "-D", log.path()};
    }
    harness::Child child = harness::spawn(launch);
    ends.write.reset();
    harness::wait_until_blocked_in_writev(child.pid, SIZE_MAX);
    const std::vector<harness::Mapping> mappings = harness::mappings_of(child.pid);
    harness::read_all(ends.read.get());
    ASSERT_EQ(harness::finish(child).how, "exit 0");

    const std::uintptr_t base = emulated ? image_in(log, segments) : image_in(mappings);
    // Each page of the host's that holds a byte from `from` to `to` has
    // permissions that start with `expected`.
    const auto expect_pages = [&](std::uintptr_t from, std::uintptr_t to,
                                  const std::string& expected) {
        for (std::uintptr_t at = from & ~(host_page - 1); from < to && at < to; at += host_page) {
            std::string permissions = "none";
            for (const harness::Mapping& mapping : mappings) {
                if (mapping.start <= base + at && base + at < mapping.end) {
                    permissions = mapping.permissions;
                }
            }
            EXPECT_TRUE(permissions.starts_with(expected))
                << "the page at " << std::hex << at << " of the image is " << permissions
                << ", not " << expected;
        }
    };
    const harness::Range relro = segments.relro;
    expect_pages(relro.start & ~(page - 1), (relro.end + page - 1) & ~(page - 1), "r--");
    for (const harness::Range& writable : segments.writable) {
        expect_pages(writable.start, std::min(writable.end, relro.start), "rw");
        expect_pages(std::max(writable.start, relro.end), writable.end, "rw");
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, RelocatedData, testing::Values(4, 16, 64),
                         [](const testing::TestParamInfo<std::size_t>& pages) {
                             return std::to_string(pages.param) + "KiB";
                         });

// On musl, only what the line needs happens at start-up: no file, no
// entropy, no heap. glibc's start-up makes calls of its own.
using StartUp = harness::NeedsStrace<>;

TEST_F(StartUp, MakesOnlyTheSystemCallsThatTheLineNeeds) {
    if (harness::library_fact({"library"}) != "musl") {
        GTEST_SKIP() << "the GNU C library's start-up makes system calls of its own";
    }
    harness::TraceLog log;
    harness::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(harness::run_with_stdout(null.get(), harness::traced({}, {"a", "b"}, log.path())).how,
              "exit 0");
    std::vector<std::string> calls;
    for (const std::string& entry : log.lines()) {
        if (const std::size_t name_end = entry.find('('); name_end != std::string::npos) {
            calls.push_back(entry.substr(0, name_end));
        }
    }
    std::vector<std::string> needed{"execve", "set_tid_address", "mprotect", "writev",
                                    "exit_group"};
#ifdef __x86_64__
    // The thread pointer, which aarch64 sets without the kernel.
    needed.insert(needed.begin() + 1, "arch_prctl");
#endif
    EXPECT_EQ(calls, needed);
}

// Making the relocated data read-only is hardening, not the line's to wait
// on: where the kernel refuses it, the line is written all the same.
TEST_F(StartUp, WritesTheLineWhereTheProtectionIsRefused) {
    if (harness::library_fact({"library"}) != "musl") {
        GTEST_SKIP() << "the GNU C library's loader makes its own calls to mprotect, and ends "
                        "where they fail";
    }
    const std::vector<std::string> args{"a", "b"};
    EXPECT_THAT(harness::run_to_pipe(harness::traced(
                    {"-e", "trace=mprotect", "-e", "inject=mprotect:error=ENOMEM"}, args)),
                harness::WroteCleanly(harness::expected_line(args)));
}

}  // namespace
