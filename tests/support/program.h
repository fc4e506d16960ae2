// Running a program from a test: fork and exec with everything the child
// needs prepared beforehand, so that between fork() and exec() the child
// makes only async-signal-safe calls and allocates nothing (the test may
// have threads, and another thread may hold the allocator's lock).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zvk::test {

struct ProgramOptions {
    // Set in the program's environment, on top of this process's.
    std::vector<std::pair<std::string, std::string>> env;
    std::string stdin_path = "/dev/null";
    // RunProgram only: this text on standard input instead of stdin_path.
    std::string input;
    // Files for the output, created or truncated. Empty: Process leaves the
    // stream as this process has it, RunProgram captures it.
    std::string stdout_path;
    std::string stderr_path;
    bool stderr_to_stdout = false;  // 2>&1, after the redirections above
    // More descriptors handed over: {number in the program, descriptor here}.
    std::vector<std::pair<int, int>> fds;
    // Directory the program starts in; empty: this process's.
    std::string working_dir;
    // The program gets SIGKILL when this process dies (a killed test must
    // not leave it behind).
    bool die_with_parent = false;
};

// A started program. A program still running when the object goes is
// killed and reaped.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // argv[0] without a slash is looked up in PATH. False (reason in
    // `error`) when the program could not be started; a program that starts
    // but cannot be executed exits with 127.
    bool Start(const std::vector<std::string>& argv, const ProgramOptions& options = {},
               std::string* error = nullptr);

    pid_t pid() const { return pid_; }
    // Whether it is still running (reaps it once it has ended).
    bool Running();
    void Signal(int sig);
    // Waits for the end; the raw wait status (-1 if never started).
    int Wait();
    // Waits at most `seconds`; false if it is still running then.
    bool WaitFor(double seconds);
    // Sends `sig`, waits up to `grace_seconds`, then kills; the raw status.
    int Stop(int sig, double grace_seconds);
    // The raw wait status once it has ended, else -1.
    int status() const { return status_; }

private:
    bool Reap(int flags);

    pid_t pid_ = -1;
    int status_ = -1;
};

struct ProgramResult {
    int wait_status = -1;  // raw; -1 when the program never ran
    std::string out;       // standard output, unless options sent it to a file
    std::string err;       // standard error, likewise
    std::string error;     // why it could not be started; empty when it ran

    bool Exited() const;
    int ExitCode() const;  // the exit status, or -1 when it did not exit
    int Signal() const;    // the signal that ended it, or 0
    // "exit 3" / "killed by signal 9" / "not started: ..." and the output.
    std::string Describe() const;
};

// Runs a program to its end.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

}  // namespace zvk::test
