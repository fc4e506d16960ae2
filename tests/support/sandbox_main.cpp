// main() for test binaries that must run on the (simulated) camera.
//
// Run on the host, the binary re-executes itself through sim/sandbox with the
// same arguments and returns the sandbox's exit status; inside the sandbox it
// runs its tests. Listing the tests (gtest_discover_tests does that at build
// time) needs no sandbox and runs directly.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int Reexec(int argc, char** argv) {
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        int iErr = errno;
        fprintf(stderr, "test: cannot find own binary: %s\n", strerror(iErr));
        return 125;
    }
    self[n] = '\0';

    const zvk::test::SandboxDefaults& defaults = *zvk_test_sandbox_defaults();
    std::vector<std::string> args = {zvk::test::SandboxScript(), "--build-dir",
                                     zvk::test::BuildDir()};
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

    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    (void)setenv(kReexecVar, "1", 1);
    fflush(nullptr);
    execv(cargv[0], cargv.data());
    int iErr = errno;
    fprintf(stderr, "test: cannot run %s: %s\n", cargv[0], strerror(iErr));
    return 125;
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
        return Reexec(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
