// main() for test binaries that must run on the (simulated) camera.
//
// Run on the host, the binary runs itself again through sim/sandbox with the
// same arguments and returns the sandbox's exit status; inside the sandbox it
// runs its tests. Listing the tests (gtest_discover_tests does that at build
// time) needs no sandbox and runs directly.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sandbox_defaults.h"
#include "sandbox_support.h"

// The binary's own defaults come from zvk_sandboxed_test() in CMake, which
// generates a strong definition; a binary linked without it gets these.
__attribute__((weak)) const zvk::test::SandboxDefaults* zvk_test_sandbox_defaults() {
    static const zvk::test::SandboxDefaults kNone{};
    return &kNone;
}

namespace {

// Set before re-executing; if it is still set and we are not inside, the
// sandbox did not give us the marker and another round would never end.
constexpr const char* kReexecVar = "ZVK_TEST_SANDBOX_REEXEC";

bool RunsDirectly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--gtest_list_tests") == 0 || strcmp(a, "--help") == 0 ||
            strcmp(a, "-h") == 0 || strcmp(a, "-?") == 0 || strcmp(a, "/?") == 0 ||
            strcmp(a, "--gtest_help") == 0) {
            return true;
        }
    }
    return false;
}

// An environment variable wins over the binary's default; an empty one
// clears the default.
std::string Setting(const char* pVar, const char* pDefault) {
    const char* pEnv = getenv(pVar);
    if (pEnv != nullptr) return pEnv;
    return pDefault != nullptr ? pDefault : "";
}

bool Flag(const char* pVar, bool bDefault) {
    const char* pEnv = getenv(pVar);
    if (pEnv == nullptr || pEnv[0] == '\0') return bDefault;
    return strcmp(pEnv, "0") != 0;
}

// Runs this binary again inside a sandbox and waits for it: a passing run's
// directory is removed (unless ZVK_KEEP_RUNS=1), any other is kept and named.
int RunInSandbox(int argc, char** argv) {
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        int iErr = errno;
        fprintf(stderr, "test: cannot find own binary: %s\n", strerror(iErr));
        return 125;
    }
    self[n] = '\0';
    std::string error;
    const std::string run_dir = zvk::test::NewRunDir(&error);
    if (run_dir.empty()) {
        fprintf(stderr, "test: %s\n", error.c_str());
        return 125;
    }

    const zvk::test::SandboxDefaults& defaults = *zvk_test_sandbox_defaults();
    std::vector<std::string> args = {zvk::test::SandboxScript(), "--run-dir", run_dir,
                                     "--build-dir", zvk::test::BuildDir()};
    const std::string props = Setting("ZVK_TEST_PROPS", defaults.props_file);
    const std::string profile = Setting("ZVK_TEST_PROFILE", defaults.profile);
    const std::string stage = Setting("ZVK_TEST_STAGE", defaults.stage);
    const std::string timeout = Setting("ZVK_TEST_TIMEOUT", defaults.timeout);
    if (!props.empty()) args.insert(args.end(), {"--props", props});
    for (const char* const* p = defaults.props; p != nullptr && *p != nullptr; ++p) {
        args.insert(args.end(), {"--prop", *p});
    }
    if (!profile.empty()) args.insert(args.end(), {"--profile", profile});
    if (!stage.empty()) args.insert(args.end(), {"--stage", stage});
    if (!timeout.empty()) args.insert(args.end(), {"--timeout", timeout});
    if (!Flag("ZVK_TEST_DEVSIM", defaults.devsim)) args.push_back("--no-devsim");
    if (!Flag("ZVK_TEST_PROPERTYD", defaults.propertyd)) args.push_back("--no-propertyd");
    args.push_back("--");
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);

    zvk::test::ProgramOptions options;
    options.stdin_path.clear();  // the terminal's, if any
    options.env = {{kReexecVar, "1"}};
    options.die_with_parent = true;  // ctest's time-out kills this process, not the sandbox
    zvk::test::Process sandbox;
    if (!sandbox.Start(args, options, &error)) {
        fprintf(stderr, "test: cannot run %s: %s\n", args[0].c_str(), error.c_str());
        return 125;
    }
    const int status = sandbox.Wait();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0 && !zvk::test::KeepRuns()) {
        (void)zvk::test::RemoveTree(run_dir);
        fprintf(stderr, "test: passed; its run directory is removed (ZVK_KEEP_RUNS=1 keeps it)\n");
    } else {
        fprintf(stderr, "test: kept %s\n", zvk::test::DescribeRunDir(run_dir).c_str());
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (!zvk::test::InsideSandbox() && !RunsDirectly(argc, argv)) {
        if (getenv(kReexecVar) != nullptr) {
            fprintf(stderr,
                    "test: started through sim/sandbox but /run/sim/sandbox or ZVK_SANDBOX=1 is "
                    "missing; refusing to run on the host\n");
            return 125;
        }
        return RunInSandbox(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
