#pragma once
// Runs a program as a child on a fresh pseudo-terminal and copies what it
// writes on standard output and standard error into the log (tag
// "forkUtil"). A terminal rather than a pipe: tools line-buffer their
// progress on a terminal, so it reaches the log as it happens.

#include <pthread.h>
#include <sys/types.h>

// Held for a whole child run: one child at a time through the runner.
extern pthread_mutex_t fd_mutex;

// Runs argv[0] (searched in PATH when it holds no slash) with the argc
// entries of argv as its arguments; argv needs no null terminator. Waits
// for the child, then stores its raw wait status in *status.
// Returns 0 once the child has been reaped; -1 when the terminal or the
// child cannot be set up or poll() fails; the error code of a failed lock
// or waitpid(). With status null, a reaped child yields its exit code, or
// -10 when it did not exit normally.
// bIgnorIntQuit: ignore SIGINT and SIGQUIT in this process while waiting.
int forkExecvpExt(int argc, const char* const argv[], int* status, bool bIgnorIntQuit);

// In the forked child: execs argv (argc entries followed by a null entry).
// When the exec fails it logs why and ends the child with exit code 127;
// it never returns.
[[noreturn]] void child(int argc, const char* const argv[]);

// The parent's wait loop: logs the child's output from parent_read as it
// arrives, and everything still buffered after the child's last writer has
// gone; then reaps pid and reports how it ended. tag is not used.
int parent(const char* tag, int parent_read, pid_t pid, int* chld_sts);
