// Tests and the device sandbox (sim/sandbox).
//
// Two ways to use the sandbox from a test:
//  - link `zvk_test_sandbox_main` (see zvk_sandboxed_test() in CMakeLists.txt):
//    the whole test binary re-executes itself inside a sandbox and its tests
//    see the camera's paths (/run/.__properties__, /dev/i2c-N, /run/devsim ...);
//  - call RunSandbox() from an ordinary host-side test to run one command (for
//    instance the service) in a fresh sandbox and inspect the run afterwards.
//
// Run directories: a run that passes is removed at the end of its test; a
// failing one is kept and named, and ZVK_KEEP_RUNS=1 keeps every one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "program.h"

namespace zvk::test {

// True only inside a device sandbox: the marker file /run/sim/sandbox exists
// AND the environment says ZVK_SANDBOX=1. Either alone is not enough, so a
// stray variable on the host can't make a test believe it is on the camera.
bool InsideSandbox();

// sim/sandbox of the repository.
std::string SandboxScript();

// The service's log file and devsim's frames, relative to a run directory.
extern const char kRunLog[];
extern const char kRunFrames[];

// ZVK_KEEP_RUNS=1: keep the run directory of passing tests too.
bool KeepRuns();
// "run directory DIR (service log: DIR/..., frames: DIR/...)"
std::string DescribeRunDir(const std::string& run_dir);
// A new directory under $ZVK_RUNS (default /tmp/zvk-runs); empty on
// failure, the reason in `error`.
std::string NewRunDir(std::string* error);

// Exit status of GuardedCommand() when it finds itself outside a sandbox.
constexpr int kGuardRefused = 99;

// The command that starts `argv` inside a device sandbox only: a shell that
// runs `prelude` and then replaces itself with argv (so `$$` in the
// prelude is the program's pid) when /run/sim/sandbox and ZVK_SANDBOX=1
// are there, and otherwise refuses with kGuardRefused. The service reboots,
// writes /etc/fstab and makes a 4 GB swap file: every test starts it
// through this, so that a run that misses the sandbox does no harm.
std::vector<std::string> GuardedCommand(const std::vector<std::string>& argv,
                                        const std::string& prelude = "");

struct SandboxOptions {
    std::vector<std::string> command;  // program and arguments; required
    std::string run_dir;     // empty: a new one (see NewRunDir), removed if the test passes
    std::string build_dir;   // empty: BuildDir()
    std::string props_file;  // key=value file for the property service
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
    std::string run_dir;             // kept at least until the test ends
    std::string out;                 // COMMAND's standard output
    std::string err;                 // COMMAND's and the sandbox's standard error
    std::vector<std::string> calls;  // records/calls.log, one entry per line

    // Path of a file of the device root, e.g. Root("etc/fstab").
    std::string Root(const std::string& rel = "") const;
    // Path of a file of the run directory, e.g. Run("devsim/frames/last.png").
    std::string Run(const std::string& rel) const;
    // True when some recorded call starts with `prefix` ("reboot", "dd if=").
    bool Called(const std::string& prefix) const;
    // How many recorded calls start with `prefix`.
    int Calls(const std::string& prefix) const;
};

// Runs one command in a fresh device sandbox and waits for it. Standard
// output and error are kept in the run directory (command.out, command.err)
// and returned. Never throws; a failure to start sim/sandbox at all gives
// exit_code -1 and the reason in `err`.
SandboxResult RunSandbox(const SandboxOptions& options);

}  // namespace zvk::test
