// Small OS helpers shared by the stages: an existence test and running a
// program without a shell.

#include "fs_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log_wrapper.h"

bool path_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

int make_dirs(const char* path, mode_t mode) {
    std::string dir(path);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Each prefix up to a slash, then the whole path: parents first.
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? dir : dir.substr(0, at);
        if (mkdir(part.c_str(), mode) == 0) {
            // The mode asked for, whatever the process's file-creation mask.
            if (chmod(part.c_str(), mode) != 0) return -1;
        } else if (errno != EEXIST) {
            return -1;
        } else {
            struct stat st;
            if (stat(part.c_str(), &st) != 0) return -1;
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
        }
        if (at == std::string::npos) return 0;
    }
}

int run_program(const char* const argv[]) {
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        ZLOG(6, UPDATE_APP_TAG, "fork for %s failed: %s", argv[0], strerror(err));
        return -1;
    }
    if (pid == 0) {
        // execvp's vector is char* const[] for C's sake; it does not write.
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) {
            int err = errno;
            ZLOG(6, UPDATE_APP_TAG, "waitpid for %s failed: %s", argv[0], strerror(err));
            return -1;
        }
    }
}
