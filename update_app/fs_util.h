#pragma once
// What every stage of the service shares: its log tag, an existence test,
// making directories and running a program without a shell.

#include <sys/types.h>

#define UPDATE_APP_TAG "update_app"

// True when path names an existing file or directory.
bool path_exists(const char* path);
// Creates the directory path and its missing parents, each with exactly
// mode. 0, or -1 with errno set (ENOTDIR when a part is not a directory).
int make_dirs(const char* path, mode_t mode);

// Runs argv[0] with the argument vector (null-terminated) as a child, no
// shell, and waits. Returns the raw wait status, or -1 when it could not be
// started or waited for.
int run_program(const char* const argv[]);
