// Small OS helpers shared by the stages: an existence test and running a
// program without a shell.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log_wrapper.h"
#include "update_app.h"

bool path_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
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
