// Helpers for tests that run inside or drive the device sandbox (sim/sandbox).
//
// Two ways to use the sandbox from a test:
//  - link `zvk_test_sandbox_main` (see zvk_sandboxed_test() in CMakeLists.txt):
//    the whole test binary re-executes itself inside a sandbox and its tests
//    see the camera's paths (/run/.__properties__, /dev/i2c-N, /run/devsim ...);
//  - call RunSandbox() from an ordinary host-side test to run one command (for
//    instance the service) in a fresh sandbox and inspect the run afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zvk::test {

// True only inside a device sandbox: the marker file /run/sim/sandbox exists
// AND the environment says ZVK_SANDBOX=1. Either alone is not enough, so a
// stray variable on the host can't make a test believe it is on the camera.
bool InsideSandbox();

// The repository and the build tree this test binary was compiled for.
std::string SourceDir();
std::string BuildDir();
// sim/sandbox of the repository.
std::string SandboxScript();

struct SandboxOptions {
    std::vector<std::string> command;  // program and arguments; required
    std::string run_dir;               // empty: a new directory under $ZVK_RUNS or /tmp/zvk-runs
    std::string build_dir;             // empty: BuildDir()
    std::string props_file;            // key=value file for the property service
    std::vector<std::pair<std::string, std::string>> props;  // win over props_file
    std::string profile;  // devsim profile; empty: the sandbox's default
    std::string stage;    // tree copied into the device root first
    bool devsim = true;
    bool propertyd = true;
    int timeout_sec = 300;
    std::vector<std::string> extra_args;  // more sim/sandbox options, e.g. {"--mnt-size", "65536"}
};

struct SandboxResult {
    int exit_code = -1;              // sim/sandbox's: COMMAND's, 124 time-out, 125 no sandbox
    int wait_status = 0;             // raw, as waitpid() gave it
    std::string run_dir;             // kept after the run
    std::string out;                 // COMMAND's standard output
    std::string err;                 // COMMAND's and the sandbox's standard error
    std::vector<std::string> calls;  // records/calls.log, one entry per line

    // Path of a file of the device root, e.g. Root("etc/fstab").
    std::string Root(const std::string& rel = "") const;
    // Path of a file of the run directory, e.g. Run("devsim/frames/last.png").
    std::string Run(const std::string& rel) const;
    // True when some recorded call starts with `prefix` ("reboot", "dd if=").
    bool Called(const std::string& prefix) const;
};

// Runs one command in a fresh device sandbox and waits for it. Standard
// output and error are kept in the run directory (command.out, command.err)
// and returned. Never throws; a failure to start sim/sandbox at all gives
// exit_code -1 and the reason in `err`.
SandboxResult RunSandbox(const SandboxOptions& options);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zvk-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // path() + "/" + rel
    std::string Path(const std::string& rel) const;

private:
    std::string mPath;
};

// Whole-file helpers; parent directories are created on write.
bool ReadFile(const std::string& path, std::string* content);
std::string ReadFileOr(const std::string& path, const std::string& fallback = "");
std::vector<std::string> ReadLines(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// A tiny shell script: "#!/bin/sh\n" + body, mode 0755.
bool WriteScript(const std::string& path, const std::string& body);
bool FileExists(const std::string& path);

}  // namespace zvk::test
