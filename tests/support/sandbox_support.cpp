#include "sandbox_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace zvk::test {

const char kRunLog[] = "root/home/nvidia/zorvik/log/ua_log";
const char kRunFrames[] = "devsim/frames";

bool InsideSandbox() {
    const char* pEnv = getenv("ZVK_SANDBOX");
    return pEnv != nullptr && strcmp(pEnv, "1") == 0 && access("/run/sim/sandbox", F_OK) == 0;
}

std::string SandboxScript() { return SourceDir() + "/sim/sandbox"; }

bool KeepRuns() {
    const char* pEnv = getenv("ZVK_KEEP_RUNS");
    return pEnv != nullptr && pEnv[0] != '\0' && strcmp(pEnv, "0") != 0;
}

std::string DescribeRunDir(const std::string& run_dir) {
    return "run directory " + run_dir + " (service log: " + run_dir + "/" + kRunLog +
           ", frames: " + run_dir + "/" + kRunFrames + ")";
}

std::string NewRunDir(std::string* error) {
    const char* pBase = getenv("ZVK_RUNS");
    std::string base = (pBase != nullptr && pBase[0] != '\0') ? pBase : "/tmp/zvk-runs";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string tmpl = base + "/test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        int iErr = errno;
        *error = "mkdtemp " + tmpl + ": " + strerror(iErr);
        return "";
    }
    return buf.data();
}

std::vector<std::string> GuardedCommand(const std::vector<std::string>& argv,
                                        const std::string& prelude) {
    std::vector<std::string> command = {
        "/bin/sh", "-c",
        "if [ -e /run/sim/sandbox ] && [ \"$ZVK_SANDBOX\" = 1 ]; then\n" + prelude +
            "\nexec \"$@\"\nfi\n"
            "echo \"update_app: refusing to start outside the device sandbox\" >&2\n"
            "exit " +
            std::to_string(kGuardRefused) + "\n",
        "guard"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::string SandboxResult::Root(const std::string& rel) const {
    return rel.empty() ? run_dir + "/root" : run_dir + "/root/" + rel;
}

std::string SandboxResult::Run(const std::string& rel) const { return run_dir + "/" + rel; }

bool SandboxResult::Called(const std::string& prefix) const { return Calls(prefix) > 0; }

int SandboxResult::Calls(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : calls) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

namespace {

// Run directories made during the current test; the test's end decides
// whether they stay. Scenarios may run in several threads at once.
std::mutex gRunsMutex;
std::vector<std::string> gRuns;

class RunDirKeeper : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override {
        std::vector<std::string> runs;
        {
            std::lock_guard<std::mutex> lock(gRunsMutex);
            runs.swap(gRuns);
        }
        const bool keep = KeepRuns() || !info.result()->Passed();
        for (const std::string& run : runs) {
            if (keep) {
                printf("kept %s\n", DescribeRunDir(run).c_str());
            } else if (!RemoveTree(run)) {
                printf("could not remove run directory %s\n", run.c_str());
            }
        }
        fflush(stdout);
    }
};

void Remember(const std::string& run_dir) {
    static const bool installed = [] {
        testing::UnitTest::GetInstance()->listeners().Append(new RunDirKeeper);
        return true;
    }();
    (void)installed;
    // Outside a test (no one to judge it) the run is simply kept.
    if (testing::UnitTest::GetInstance()->current_test_info() == nullptr) return;
    std::lock_guard<std::mutex> lock(gRunsMutex);
    gRuns.push_back(run_dir);
}

std::vector<std::string> SandboxArgv(const SandboxOptions& options, const std::string& run_dir) {
    std::vector<std::string> argv = {SandboxScript(), "--quiet", "--run-dir", run_dir};
    argv.insert(argv.end(),
                {"--build-dir", options.build_dir.empty() ? BuildDir() : options.build_dir});
    argv.insert(argv.end(), {"--timeout", std::to_string(options.timeout_sec)});
    if (!options.props_file.empty()) argv.insert(argv.end(), {"--props", options.props_file});
    for (const auto& [key, value] : options.props) {
        argv.insert(argv.end(), {"--prop", key + "=" + value});
    }
    if (!options.profile.empty()) argv.insert(argv.end(), {"--profile", options.profile});
    if (!options.stage.empty()) argv.insert(argv.end(), {"--stage", options.stage});
    if (!options.devsim) argv.push_back("--no-devsim");
    if (!options.propertyd) argv.push_back("--no-propertyd");
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    argv.push_back("--");
    argv.insert(argv.end(), options.command.begin(), options.command.end());
    return argv;
}

}  // namespace

SandboxResult RunSandbox(const SandboxOptions& options) {
    SandboxResult result;
    if (options.command.empty()) {
        result.err = "RunSandbox: no command";
        return result;
    }
    result.run_dir = options.run_dir;
    if (result.run_dir.empty()) {
        result.run_dir = NewRunDir(&result.err);
        if (result.run_dir.empty()) return result;
        Remember(result.run_dir);
    } else {
        std::error_code ec;
        std::filesystem::create_directories(result.run_dir, ec);
    }

    ProgramOptions o;
    o.stdout_path = result.Run("command.out");
    o.stderr_path = result.Run("command.err");
    Process sandbox;
    std::string error;
    if (!sandbox.Start(SandboxArgv(options, result.run_dir), o, &error)) {
        result.err = "RunSandbox: " + error;
        return result;
    }
    result.wait_status = sandbox.Wait();
    result.exit_code = WIFEXITED(result.wait_status) ? WEXITSTATUS(result.wait_status) : -1;
    result.out = ReadFileOr(o.stdout_path);
    result.err = ReadFileOr(o.stderr_path);
    result.calls = ReadLines(result.Run("records/calls.log"));
    return result;
}

}  // namespace zvk::test
